// The RV32IM contract machine: runs a loaded program one instruction at a
// time, charging one unit of gas per instruction, and hands every ECALL to a
// host supplied by the caller.
//
// Registers x0..x31 and pc start at 0, except sp (x2) = 0xFFFF0 and pc = the
// ELF entry point. Each step, in this order:
//   1. pc not a multiple of 4 (only after a jump or taken branch) ->
//      BadInstruction carrying the word of that jump or branch;
//   2. no gas left -> OutOfGas, else take one unit;
//   3. pc + 4 > 1 MiB -> MemoryFault at pc; fetch the word;
//   4. decode: compressed words and anything outside RV32IM (plus FENCE/
//      FENCE.I as no-ops and the exact ECALL word) -> BadInstruction;
//   5. execute; loads and stores of s bytes at a need a + s <= 1 MiB (any
//      alignment), else MemoryFault at a.
// Gas is therefore tested before every instruction: a run never executes
// more instructions than its budget. The gas used is the budget minus the
// gas left when the run ends, however it ends, including what the host
// charged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vm/loader.h"
#include "vm/memory.h"

namespace z1::vm {

inline constexpr uint32_t kStackStart = 0xFFFF0;  // sp: 16 bytes below the top of memory
inline constexpr uint32_t kEcallWord = 0x00000073;

// What the host answers to one ECALL.
struct HostAnswer {
  enum class Kind : uint8_t {
    Continue,     // write `value` to a0 and go on at pc + 4
    Halt,         // end as Halted with `bytes` as output
    Revert,       // end as Reverted with `bytes` as message
    OutOfGas,     // the host has set the remaining gas to 0
    MemoryFault,  // end as MemoryFault at `value`
    HostError,    // end as HostError with the fixed `message`
  };
  Kind kind = Kind::Continue;
  uint32_t value = 0;
  std::vector<uint8_t> bytes;
  std::string message;

  static HostAnswer proceed(uint32_t a0) { return {Kind::Continue, a0, {}, {}}; }
  static HostAnswer halt(std::vector<uint8_t> output) { return {Kind::Halt, 0, std::move(output), {}}; }
  static HostAnswer revert(std::vector<uint8_t> message) { return {Kind::Revert, 0, std::move(message), {}}; }
  static HostAnswer out_of_gas() { return {Kind::OutOfGas, 0, {}, {}}; }
  static HostAnswer memory_fault(uint32_t address) { return {Kind::MemoryFault, address, {}, {}}; }
  static HostAnswer host_error(std::string message) { return {Kind::HostError, 0, {}, std::move(message)}; }
};

// The six argument registers a0..a5 (x10..x15).
using HostArgs = std::array<uint32_t, 6>;

// Implemented by whoever runs contracts. `host_call` gets the context given
// to `run`, the call number (a7 = x17), a0..a5, the memory (readable and
// writable; check every range with Memory::contains or the checked
// accessors) and the remaining gas, which it may lower but never raise (a
// host that raises it is a broken invariant and stops the process). The
// ECALL itself has already cost its unit. Answering OutOfGas sets the
// remaining gas to 0 whatever the host left in it. The host sees no other
// registers: a0..a5 and a7 come in, and only a0 (on Continue) goes back.
class Host {
 public:
  virtual ~Host() = default;
  virtual HostAnswer host_call(void* context, uint32_t number, const HostArgs& args, Memory memory,
                               uint64_t& gas) = 0;
};

// Watches a run instruction by instruction without changing it: the local
// runner's trace and instruction count. Called before each instruction
// executes (after its gas unit is taken), with its pc and word.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void instruction(uint32_t pc, uint32_t word) = 0;
};

struct RunOutcome {
  enum class Kind : uint8_t {
    Halted,          // success: `data` is the output given by the host
    Reverted,        // `data` is the message given by the host
    OutOfGas,
    BadProgram,      // `message` is the loader's message
    BadInstruction,  // `word` is the offending 32-bit instruction word
    MemoryFault,     // `address` is the faulting address
    HostError,       // `message` is the host's fixed message
  };
  Kind kind = Kind::Halted;
  std::vector<uint8_t> data;
  std::string message;
  uint32_t word = 0;
  uint32_t address = 0;
  uint64_t gas_used = 0;
  // Where the run ended: the pc of the instruction that ended it (the ECALL
  // for host answers, the jump or branch for a misaligned target). Not part
  // of the failure text, which is chain data; see failure_detail.
  uint32_t pc = 0;
  // The call number (a7) when an ECALL ended the run.
  std::optional<uint32_t> host_call;
  // The run reached address 0 with ra = 0: the entry point returned instead
  // of ending through the return call.
  bool returned_from_entry = false;

  bool ok() const { return kind == Kind::Halted; }
};

// The text a failed run reports: "out of gas", "bad program: " + message,
// "bad instruction 0x..." / "memory fault at 0x..." (lower-case hex, no
// leading zeros), or the Reverted / HostError bytes as they are. Empty for
// Halted, which is not a failure.
std::vector<uint8_t> failure_message(const RunOutcome& outcome);

// The failure text with where it happened, for people (never stored):
// "<failure text> at pc 0x10024", "... in host call 4 (storage write)",
// and a hint for the common mistakes (returning from the entry point,
// running into zero bytes, compressed instructions). Empty for Halted.
std::string failure_detail(const RunOutcome& outcome);

// The name of host call `number` ("storage write"), or "unknown".
std::string_view host_call_name(uint32_t number);

// Loads `program` (a loader failure ends the run as BadProgram with no gas
// used) and runs it with `budget` gas.
// With a `tracer`, the same interpreter runs with a call before every
// instruction; the outcome and gas are identical.
RunOutcome run(std::span<const uint8_t> program, uint64_t budget, Host& host, void* context,
               Tracer* tracer = nullptr);

// Runs an already loaded image; the image's memory is consumed by the run.
RunOutcome run_image(LoadedImage& image, uint64_t budget, Host& host, void* context, Tracer* tracer = nullptr);

}  // namespace z1::vm
