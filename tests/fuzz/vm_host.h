// A host for running arbitrary programs under the fuzzer: each call number
// gives one kind of answer, so mutated ECALLs reach every way a run can end.
#pragma once

#include <algorithm>

#include "vm/machine.h"

namespace z1::fuzz {

inline constexpr uint64_t kGasBudget = 20'000;

class FuzzHost : public vm::Host {
 public:
  vm::HostAnswer host_call(void*, uint32_t number, const vm::HostArgs& a, vm::Memory memory,
                           uint64_t& gas) override {
    switch (number % 8) {
      case 0:  // halt with the bytes at a0, a1 long
      case 1:  // revert with them
        if (a[1] > 4096 || !memory.contains(a[0], a[1])) return vm::HostAnswer::memory_fault(a[0]);
        {
          auto s = memory.span(a[0], a[1]);
          std::vector<uint8_t> bytes(s.begin(), s.end());
          return number % 8 == 0 ? vm::HostAnswer::halt(std::move(bytes)) : vm::HostAnswer::revert(std::move(bytes));
        }
      case 2:  // charge a0 units
        if (a[0] >= gas) return vm::HostAnswer::out_of_gas();
        gas -= a[0];
        return vm::HostAnswer::proceed(0);
      case 3: return vm::HostAnswer::out_of_gas();
      case 4: return vm::HostAnswer::memory_fault(a[0]);
      case 5: return vm::HostAnswer::host_error("fuzz host error");
      case 6: {  // write a1 copies of the byte a2 at a0
        if (a[1] > 4096 || !memory.contains(a[0], a[1])) return vm::HostAnswer::memory_fault(a[0]);
        auto s = memory.span(a[0], a[1]);
        std::fill(s.begin(), s.end(), static_cast<uint8_t>(a[2]));
        return vm::HostAnswer::proceed(a[1]);
      }
      default: return vm::HostAnswer::proceed(a[0] + a[5]);
    }
  }
};

// What every run must satisfy, however it ends.
inline void check_outcome(const vm::RunOutcome& out, uint64_t budget) {
  require(out.gas_used <= budget, "a run never uses more than its budget");
  if (out.kind == vm::RunOutcome::Kind::BadProgram) require(out.gas_used == 0, "a refused program costs nothing");
  if (out.kind == vm::RunOutcome::Kind::OutOfGas) require(out.gas_used == budget, "out of gas uses the budget");
  const auto message = vm::failure_message(out);
  if (out.ok()) {
    require(message.empty(), "success has no failure text");
  } else if (out.kind != vm::RunOutcome::Kind::Reverted && out.kind != vm::RunOutcome::Kind::HostError) {
    require(!message.empty(), "a failure has a text");
  }
}

}  // namespace z1::fuzz
