// ML-DSA-65 key generation, signing (hedged, 32-byte digest, the system's
// context) and verification, plus the Keccak and NTT pieces they are made of.
#include <benchmark/benchmark.h>

#include "crypto/keccak.h"
#include "crypto/mldsa65.h"
#include "crypto/mldsa65_internal.h"

namespace {

using namespace z1;

const ByteView kCtx = as_bytes("l1/sig/v1");

std::array<uint8_t, 32> filled(uint8_t v) {
  std::array<uint8_t, 32> a;
  a.fill(v);
  return a;
}

// Runs the benchmark on the best kernels (arg 0) or forced portable (arg 1).
struct PathScope {
  explicit PathScope(const benchmark::State& state) { mldsa65::detail::force_portable(state.range(0) != 0); }
  ~PathScope() { mldsa65::detail::force_portable(false); }
};

void BM_MlDsa65_Keygen(benchmark::State& state) {
  PathScope path(state);
  auto xi = filled(1);
  for (auto _ : state) {
    auto kp = mldsa65::keygen_internal(xi);
    benchmark::DoNotOptimize(kp.public_key.data());
    ++xi[0];
  }
}
BENCHMARK(BM_MlDsa65_Keygen)->Arg(0)->Arg(1);

void BM_MlDsa65_Sign(benchmark::State& state) {
  PathScope path(state);
  const auto kp = mldsa65::keygen_internal(filled(2));
  Bytes digest(32, 0x5A);
  auto rnd = filled(3);
  for (auto _ : state) {
    Bytes sig = mldsa65::sign(*kp.secret, digest, kCtx, rnd);
    benchmark::DoNotOptimize(sig.data());
    // A different message each time, so the count of rejected attempts
    // averages out rather than repeating one case.
    ++digest[0];
    digest[1] += digest[0] == 0;
  }
}
BENCHMARK(BM_MlDsa65_Sign)->Arg(0)->Arg(1);

void BM_MlDsa65_Verify(benchmark::State& state) {
  PathScope path(state);
  const auto kp = mldsa65::keygen_internal(filled(4));
  const Bytes digest(32, 0x77);
  const Bytes sig = mldsa65::sign(*kp.secret, digest, kCtx, filled(5));
  for (auto _ : state) {
    bool ok = mldsa65::verify(kp.public_key, digest, kCtx, sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MlDsa65_Verify)->Arg(0)->Arg(1);

void BM_Keccak_Permute(benchmark::State& state) {
  keccak::State s{};
  for (auto _ : state) {
    keccak::permute(s);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_Keccak_Permute);

// Four-way permutation: 0 best available, 1 portable, 2 AVX2, 3 AVX-512VL.
void BM_Keccak_Permute4(benchmark::State& state) {
  void (*permute)(keccak::State4&) = state.range(0) == 1 ? keccak::permute4_portable : keccak::permute4;
#if defined(__x86_64__)
  if (state.range(0) == 2) permute = keccak::has_avx2() ? keccak::permute4_avx2 : nullptr;
  if (state.range(0) == 3) permute = keccak::has_avx512vl() ? keccak::permute4_avx512vl : nullptr;
#endif
  if (!permute) {
    state.SkipWithError("not supported on this CPU");
    return;
  }
  keccak::State4 s{};
  for (auto _ : state) {
    permute(s);
    benchmark::DoNotOptimize(s.lanes);
  }
}
BENCHMARK(BM_Keccak_Permute4)->DenseRange(0, 3);

// One forward or inverse NTT (arg 0: forward, 1: inverse), on the best
// kernels (second arg 0) or the portable ones (1).
void BM_MlDsa65_Ntt(benchmark::State& state) {
  const auto& k = state.range(1) ? mldsa65::detail::portable_kernels() : mldsa65::detail::kernels();
  const auto op = state.range(0) ? k.invntt : k.ntt;
  alignas(32) int32_t in[256], a[256];
  for (int i = 0; i < 256; ++i) in[i] = i * 7919 % 1000003 - 500000;
  for (auto _ : state) {
    std::copy(in, in + 256, a);
    op(a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_MlDsa65_Ntt)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace
