// The contract machine on arbitrary code: the input becomes the single
// segment of a well-formed ELF file, so every input reaches the
// interpreter. The first byte picks the entry word and how much zeroed
// memory follows the code. Runs are deterministic: a second run of the
// same program must end the same way.
#include "../vm/elf_builder.h"
#include "vm/machine.h"
#include "fuzz_support.h"
#include "vm_host.h"

using namespace z1;

namespace {

bool same(const vm::RunOutcome& a, const vm::RunOutcome& b) {
  return a.kind == b.kind && a.data == b.data && a.message == b.message && a.word == b.word &&
         a.address == b.address && a.gas_used == b.gas_used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65'536) return 0;
  constexpr uint32_t kBase = 0x10000;
  const uint8_t shape = data[0];
  std::vector<uint8_t> code(data + 1, data + size);
  const uint32_t words = static_cast<uint32_t>(code.size() / 4);
  const uint32_t entry = kBase + 4 * (words ? (shape & 0x0F) % words : 0);
  vm::test::Segment segment{1, kBase, code, static_cast<uint32_t>(code.size()) + (shape >> 4) * 4096u};
  if (segment.memsz == 0) segment.memsz = 4;
  const std::vector<uint8_t> program = vm::test::make_elf({segment}, entry);

  fuzz::FuzzHost host;
  vm::RunOutcome first = vm::run(program, fuzz::kGasBudget, host, nullptr);
  fuzz::require(first.kind != vm::RunOutcome::Kind::BadProgram, "a well-formed program loads");
  fuzz::check_outcome(first, fuzz::kGasBudget);
  fuzz::FuzzHost host2;
  vm::RunOutcome second = vm::run(program, fuzz::kGasBudget, host2, nullptr);
  fuzz::require(same(first, second), "runs are deterministic");
  return 0;
}
