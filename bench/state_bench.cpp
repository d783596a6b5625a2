// State tree write speed and memory with a million random 32-byte keys and
// 16-byte values (about the size of a balance and a nonce).
//
//   StateBuild    inserts 1,000,000 keys into an empty state and reads the
//                 root; reports writes/s and the resident memory the state
//                 holds per key (growth of the resident set, from statm).
//   StateInsert/N inserts new keys into a state of 1,000,000 keys, reading
//                 the root after every N writes.
//   StateUpdate/N writes new values to random keys of that state, likewise.
//
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// for medians.
#include <benchmark/benchmark.h>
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
  double rss_per_key = 0;
  for (auto _ : st) {
    st.PauseTiming();
    size_t rss0 = resident_bytes();
    auto s = std::make_unique<z1::State>();
    st.ResumeTiming();
    for (size_t i = 0; i < keys.size(); ++i) {
      auto v = value_for(i);
      s->insert(keys[i], v);
    }
    benchmark::DoNotOptimize(s->root());  // the hashing is part of the cost
    st.PauseTiming();
    rss_per_key = double(resident_bytes() - rss0) / double(keys.size());
    s.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * keys.size()));
  st.counters["bytes_per_key"] = rss_per_key;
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

// Writes `per_root` keys between reads of the root: 1 makes every write pay
// for hashing its whole path, 1000 is a block's worth of writes sharing the
// top of the tree.
void StateInsert(benchmark::State& st) {
  z1::State& s = big_state();
  const size_t per_root = static_cast<size_t>(st.range(0));
  static const std::vector<Hash> fresh = make_keys(200'000, 2);
  size_t n = 0;
  for (auto _ : st) {
    for (size_t i = 0; i < per_root; ++i, ++n) {
      auto v = value_for(n);
      s.insert(fresh[n % fresh.size()], v);
    }
    benchmark::DoNotOptimize(s.root());
  }
  st.SetItemsProcessed(static_cast<int64_t>(n));
  // Back to the million keys for the next run.
  for (size_t i = 0; i < std::min(n, fresh.size()); ++i) s.remove(fresh[i]);
  if (s.len() != kKeys) st.SkipWithError("state did not return to its size");
}
BENCHMARK(StateInsert)->Arg(1)->Iterations(200'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(StateInsert)->Arg(1000)->Iterations(200)->Unit(benchmark::kMicrosecond);

void StateUpdate(benchmark::State& st) {
  z1::State& s = big_state();
  const size_t per_root = static_cast<size_t>(st.range(0));
  // Keys picked at random beforehand and laid out in order, as a caller
  // would have its key at hand.
  static const std::vector<Hash> picks = [] {
    std::mt19937_64 rng(3);
    std::vector<Hash> out(200'000);
    for (Hash& k : out) k = base_keys()[rng() % kKeys];
    return out;
  }();
  static uint64_t n = kKeys;  // keeps every written value new across runs
  size_t i = 0;
  for (auto _ : st) {
    for (size_t j = 0; j < per_root; ++j, ++i) {
      auto v = value_for(n++);
      s.insert(picks[i % picks.size()], v);
    }
    benchmark::DoNotOptimize(s.root());
  }
  st.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(StateUpdate)->Arg(1)->Iterations(200'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(StateUpdate)->Arg(1000)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
