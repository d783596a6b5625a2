/*
 * Builds the texts that describe a run's outcome and routes runs into the interpreter. run loads
 * the program and either returns BadProgram or hands the image to run_image. run_image picks the
 * traced loop only when a tracer is given, and otherwise uses the plain loop instantiated in this
 * file. failure_message gives the failure text stored as chain data, and failure_detail adds the
 * pc, the host call and a hint for people.
 */
#include "vm/machine.h"

#include <bit>
#include <cstring>

#include "vm/interpreter.h"

namespace z1::vm {

// Loads and stores in the interpreter copy memory bytes straight into host integers, which matches
// RISC-V's little-endian layout only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the interpreter reads memory in host byte order");

namespace {

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_hex(std::vector<uint8_t>& out, uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  append(out, "0x");
  // Skips leading zero nibbles but always prints the last one. For example, 0 prints as 0x0, and
  // 0x10024 stops skipping at shift 16 and prints 0x10024.
  int shift = 28;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(static_cast<uint8_t>(kDigits[(value >> shift) & 0xF]));
}

}  // namespace

std::vector<uint8_t> failure_message(const RunOutcome& outcome) {
  std::vector<uint8_t> out;
  switch (outcome.kind) {
    case RunOutcome::Kind::Halted:
      break;
    case RunOutcome::Kind::Reverted:
      out = outcome.data;
      break;
    case RunOutcome::Kind::OutOfGas:
      append(out, "out of gas");
      break;
    case RunOutcome::Kind::BadProgram:
      append(out, "bad program: ");
      append(out, outcome.message);
      break;
    case RunOutcome::Kind::BadInstruction:
      append(out, "bad instruction ");
      append_hex(out, outcome.word);
      break;
    case RunOutcome::Kind::MemoryFault:
      append(out, "memory fault at ");
      append_hex(out, outcome.address);
      break;
    case RunOutcome::Kind::HostError:
      append(out, outcome.message);
      break;
  }
  return out;
}

std::string_view host_call_name(uint32_t number) {
  static constexpr std::string_view kNames[] = {
      "return", "revert", "input",    "storage read", "storage write", "caller",        "self",   "value",
      "transfer", "event", "hash",    "block",        "balance",       "init flag",     "call contract", "code id",
  };
  // Numbers past the sixteen names in the table give "unknown".
  return number < std::size(kNames) ? kNames[number] : std::string_view("unknown");
}

std::string failure_detail(const RunOutcome& outcome) {
  if (outcome.ok()) return {};
  const std::vector<uint8_t> text = failure_message(outcome);
  std::string out(text.begin(), text.end());
  // A BadProgram outcome never ran, so there is no pc or host call to add.
  if (outcome.kind == RunOutcome::Kind::BadProgram) return out;
  std::vector<uint8_t> pc;
  append_hex(pc, outcome.pc);
  out += " at pc ";
  out.append(pc.begin(), pc.end());
  if (outcome.host_call) {
    out += " in host call " + std::to_string(*outcome.host_call) + " (" +
           std::string(host_call_name(*outcome.host_call)) + ")";
  }
  // At most one hint is added, tried in this order. A word whose two low bits are not 0b11 is a
  // 16-bit compressed encoding.
  if (outcome.returned_from_entry) {
    out += ": the entry point returned; end a run with the return call (host call 0)";
  } else if (outcome.kind == RunOutcome::Kind::BadInstruction && outcome.word == 0) {
    out += ": zero bytes, no code here";
  } else if (outcome.kind == RunOutcome::Kind::BadInstruction && (outcome.word & 3) != 3) {
    out += ": a compressed instruction; build with -march=rv32im (no C extension)";
  }
  return out;
}

RunOutcome run(std::span<const uint8_t> program, uint64_t budget, Host& host, void* context, Tracer* tracer) {
  LoadResult loaded = load(program);
  if (!loaded.ok()) {
    // No instruction ran, so gas_used stays 0.
    RunOutcome out;
    out.kind = RunOutcome::Kind::BadProgram;
    out.message = std::string(loaded.error);
    return out;
  }
  return run_image(*loaded.image, budget, host, context, tracer);
}

RunOutcome run_image(LoadedImage& image, uint64_t budget, Host& host, void* context, Tracer* tracer) {
  // The traced loop is compiled elsewhere, so a null tracer never reaches it.
  if (tracer) return run_traced(image, budget, host, context, tracer);
  return detail::interpret<false>(image, budget, host, context, nullptr);
}

}  // namespace z1::vm
