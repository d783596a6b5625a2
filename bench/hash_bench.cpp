// Domain hashing at the sizes that dominate: 32 (keys, leaves), 64 (tree
// nodes), 93 (a transfer body) and 3,413 bytes (a signed one-key transfer).
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/hash.h"

static void BM_Hash(benchmark::State& state) {
  z1::Bytes data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    auto h = z1::hash(z1::domains::kTxId, data);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash)->Arg(32)->Arg(64)->Arg(93)->Arg(3413);

static void BM_HashParts64(benchmark::State& state) {
  z1::Hash a{}, b{};
  a[0] = 1;
  for (auto _ : state) {
    auto h = z1::hash_parts(z1::domains::kListNode, {a, b});
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashParts64);

// Several signed transfers hashed together (a block's witness digests):
// time per batch; compare with BM_Hash/3413 times the batch size.
static void BM_HashMany3413(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<z1::Bytes> data(n, z1::Bytes(3413));
  for (size_t k = 0; k < n; ++k)
    for (size_t i = 0; i < data[k].size(); ++i) data[k][i] = static_cast<uint8_t>(i + k);
  std::vector<z1::HashInput> inputs;
  for (const auto& d : data) inputs.push_back({&z1::domains::kTxId, d});
  std::vector<z1::Hash> out(n);
  for (auto _ : state) {
    z1::hash_many(inputs, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 3413));
}
BENCHMARK(BM_HashMany3413)->Arg(8)->Arg(16);
