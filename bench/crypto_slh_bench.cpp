// SHA-256 (portable and accelerated compression, whole messages of 64 bytes
// and 1 KiB) and SLH-DSA-SHA2-128s key generation, signing and verification.
// Signing takes a sizeable fraction of a second, so it runs few iterations.
#include <benchmark/benchmark.h>

#include "crypto/sha256.h"
#include "crypto/slhdsa128s.h"

namespace {

// Byte i is (i·13 + 1) mod 256, giving 1, 14, 27, …, so inputs are the same on every run.
z1::Bytes pattern(size_t n) {
  z1::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
  return b;
}

void BM_Sha256(benchmark::State& state) {
  const z1::Bytes data = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = z1::sha256::hash(data);
    benchmark::DoNotOptimize(d);
  }
  // Reports throughput as iterations times message length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1024);

// One compression of one block, each implementation.
void BM_Sha256BlockPortable(benchmark::State& state) {
  const z1::Bytes block = pattern(64);
  // s carries over between iterations, so each compression starts from the previous result, as in
  // a chain of blocks.
  z1::sha256::State s = z1::sha256::kInitialState;
  for (auto _ : state) {
    z1::sha256::compress_portable(s, block.data(), 1);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Sha256BlockPortable);

void BM_Sha256BlockAccelerated(benchmark::State& state) {
  // Without acceleration the benchmark reports an error instead of a time.
  if (!z1::sha256::accelerated()) {
    state.SkipWithError("no accelerated SHA-256 on this processor");
    return;
  }
  const z1::Bytes block = pattern(64);
  z1::sha256::State s = z1::sha256::kInitialState;
  for (auto _ : state) {
    z1::sha256::compress_accelerated(s, block.data(), 1);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Sha256BlockAccelerated);

// Independent blocks from one starting state, the shape of SLH-DSA's
// hashes; reported per block.
void BM_Sha256CompressEach(benchmark::State& state) {
  // Each of the 64 blocks is compressed from the initial state into its own entry of out.
  const size_t count = 64;
  const z1::Bytes blocks = pattern(64 * count);
  std::vector<z1::sha256::State> out(count);
  for (auto _ : state) {
    z1::sha256::compress_each(z1::sha256::kInitialState, blocks.data(), out.data(), count);
    benchmark::DoNotOptimize(out.data());
  }
  // Items are iterations × 64, so the rate is given per block.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_Sha256CompressEach);

std::array<uint8_t, 16> seed16(uint8_t start) {
  std::array<uint8_t, 16> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(start + i);
  return a;
}

// A function-local static: the key pair is made on the first call and reused afterwards.
const z1::slhdsa128s::KeyPair& key() {
  static const auto kp = z1::slhdsa128s::keygen_internal(seed16(1), seed16(17), seed16(33));
  return kp;
}

const z1::Bytes kMessage = pattern(32);
const z1::ByteView kContext = z1::as_bytes("l1/sig/v1");

void BM_SlhKeygen(benchmark::State& state) {
  for (auto _ : state) {
    // Same seeds as key(), so every iteration repeats one identical key generation.
    auto kp = z1::slhdsa128s::keygen_internal(seed16(1), seed16(17), seed16(33));
    benchmark::DoNotOptimize(kp);
  }
}
BENCHMARK(BM_SlhKeygen)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly();

void BM_SlhSign(benchmark::State& state) {
  auto opt_rand = seed16(99);
  for (auto _ : state) {
    auto sig = z1::slhdsa128s::sign(key().secret_key, kMessage, kContext, opt_rand);
    benchmark::DoNotOptimize(sig);
    // Changing the random input each iteration gives a different signature every time.
    ++opt_rand[0];
  }
}
BENCHMARK(BM_SlhSign)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly();

void BM_SlhVerify(benchmark::State& state) {
  // The signature is made once before the loop, so only verification is timed.
  const auto sig = z1::slhdsa128s::sign(key().secret_key, kMessage, kContext, seed16(7));
  for (auto _ : state) {
    bool ok = z1::slhdsa128s::verify(key().public_key, kMessage, kContext, sig);
    // A failed verification marks the benchmark as an error.
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SlhVerify)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
