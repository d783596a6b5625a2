// Interpreter speed of the contract machine, in instructions per second
// (items_per_second; the MIPS counter is the same figure in millions).
//   TightLoop: an endless arithmetic loop (programs/spin.S) run until a
//     budget of 50 million instructions is spent.
//   CompiledProgram: cross-compiled C (programs/algorithms.c and
//     programs/recursion.c) run to completion; instructions = gas used.
// Loading (1 MiB of fresh memory and the segment copies) is part of every
// run, as it is for a contract call.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "vm/machine.h"

namespace {

using namespace z1::vm;

std::vector<uint8_t> program(const char* name) {
  std::ifstream in(std::string(Z1_VM_PROGRAMS_DIR) + "/" + name + ".elf", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The Linux write and exit calls the test programs make.
class BenchHost : public Host {
 public:
  HostAnswer host_call(void*, uint32_t number, const HostArgs& args, Memory memory, uint64_t&) override {
    if (number == 64) return memory.contains(args[1], args[2]) ? HostAnswer::proceed(args[2])
                                                                : HostAnswer::memory_fault(args[1]);
    if (number == 93) return HostAnswer::halt({});
    return HostAnswer::host_error("unknown request");
  }
};

void report(benchmark::State& state, uint64_t instructions) {
  state.SetItemsProcessed(static_cast<int64_t>(instructions));
  state.counters["MIPS"] = benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}

void BM_TightLoop(benchmark::State& state) {
  const auto elf = program("spin");
  BenchHost host;
  constexpr uint64_t kBudget = 50'000'000;
  uint64_t total = 0;
  for (auto _ : state) {
    RunOutcome out = run(elf, kBudget, host, nullptr);
    if (out.kind != RunOutcome::Kind::OutOfGas) state.SkipWithError("the loop should run out of gas");
    total += out.gas_used;
  }
  report(state, total);
}
BENCHMARK(BM_TightLoop)->Unit(benchmark::kMillisecond);

void BM_CompiledProgram(benchmark::State& state, const char* name) {
  const auto elf = program(name);
  BenchHost host;
  uint64_t total = 0;
  for (auto _ : state) {
    RunOutcome out = run(elf, 1'000'000'000, host, nullptr);
    if (out.kind != RunOutcome::Kind::Halted) state.SkipWithError("the program should halt");
    total += out.gas_used;
  }
  report(state, total);
  state.counters["instructions"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_CompiledProgram, algorithms, "algorithms")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompiledProgram, recursion, "recursion")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
