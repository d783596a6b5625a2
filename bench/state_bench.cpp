// State tree write speed and memory with a million random 32-byte keys and
// 16-byte values (about the size of a balance and a nonce).
//
//   StateBuild    inserts 1,000,000 keys into an empty state; reports
//                 writes/s and the memory the state holds per key, both as
//                 heap bytes in use (mallinfo2) and resident bytes (statm).
//   StateInsert   inserts new keys into a state of 1,000,000 keys.
//   StateUpdate   writes new values to random keys of that state.
//
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// for medians.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "state/state.h"

namespace {

using z1::Hash;

constexpr size_t kKeys = 1'000'000;
constexpr size_t kValueLen = 16;

std::vector<Hash> make_keys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Hash> keys(n);
  for (Hash& k : keys) {
    for (size_t i = 0; i < 32; i += 8) {
      uint64_t w = rng();
      for (size_t j = 0; j < 8; ++j) k[i + j] = static_cast<uint8_t>(w >> (8 * j));
    }
  }
  return keys;
}

// A 16-byte value that differs for every counter.
std::array<uint8_t, kValueLen> value_for(uint64_t n) {
  std::array<uint8_t, kValueLen> v{};
  for (size_t j = 0; j < 8; ++j) v[j] = static_cast<uint8_t>(n >> (8 * j));
  for (size_t j = 8; j < kValueLen; ++j) v[j] = static_cast<uint8_t>(n * 31 + j);
  return v;
}

const std::vector<Hash>& base_keys() {
  static const std::vector<Hash> keys = make_keys(kKeys, 1);
  return keys;
}

size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

size_t resident_bytes() {
  long pages_total = 0, pages_resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(f);
  return static_cast<size_t>(pages_resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void StateBuild(benchmark::State& st) {
  const auto& keys = base_keys();
  double heap_per_key = 0, rss_per_key = 0;
  for (auto _ : st) {
    st.PauseTiming();
    size_t heap0 = heap_in_use(), rss0 = resident_bytes();
    auto s = std::make_unique<z1::State>();
    st.ResumeTiming();
    for (size_t i = 0; i < keys.size(); ++i) {
      auto v = value_for(i);
      s->insert(keys[i], v);
    }
    benchmark::DoNotOptimize(s->root());
    st.PauseTiming();
    heap_per_key = double(heap_in_use() - heap0) / double(keys.size());
    rss_per_key = double(resident_bytes() - rss0) / double(keys.size());
    s.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * keys.size()));
  st.counters["heap_bytes_per_key"] = heap_per_key;
  st.counters["rss_bytes_per_key"] = rss_per_key;
}
BENCHMARK(StateBuild)->Iterations(1)->Unit(benchmark::kMillisecond);

z1::State& big_state() {
  static z1::State s = [] {
    z1::State s;
    const auto& keys = base_keys();
    for (size_t i = 0; i < keys.size(); ++i) {
      auto v = value_for(i);
      s.insert(keys[i], v);
    }
    return s;
  }();
  return s;
}

void StateInsert(benchmark::State& st) {
  z1::State& s = big_state();
  static const std::vector<Hash> fresh = make_keys(200'000, 2);
  size_t n = 0;
  for (auto _ : st) {
    auto v = value_for(n);
    s.insert(fresh[n % fresh.size()], v);
    ++n;
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  // Back to the million keys for the next run.
  for (size_t i = 0; i < std::min(n, fresh.size()); ++i) s.remove(fresh[i]);
  if (s.len() != kKeys) st.SkipWithError("state did not return to its size");
}
BENCHMARK(StateInsert)->Iterations(200'000)->Unit(benchmark::kMicrosecond);

void StateUpdate(benchmark::State& st) {
  z1::State& s = big_state();
  const auto& keys = base_keys();
  std::mt19937_64 rng(3);
  uint64_t n = kKeys;
  for (auto _ : st) {
    auto v = value_for(n++);
    s.insert(keys[rng() % keys.size()], v);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(StateUpdate)->Iterations(200'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
