// A contract program as a deploy carries it: the ELF loader on raw bytes,
// then a short metered run of whatever loads.
#include "vm/loader.h"
#include "vm/machine.h"
#include "fuzz_support.h"
#include "vm_host.h"

using namespace z1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> program(data, size);
  vm::LoadResult loaded = vm::load(program);
  fuzz::FuzzHost host;
  vm::RunOutcome out = vm::run(program, fuzz::kGasBudget, host, nullptr);
  fuzz::check_outcome(out, fuzz::kGasBudget);
  if (!loaded.ok()) {
    fuzz::require(!loaded.error.empty(), "a refused program says why");
    fuzz::require(out.kind == vm::RunOutcome::Kind::BadProgram && out.message == loaded.error,
                  "a run refuses what the loader refuses");
  } else {
    fuzz::require(out.kind != vm::RunOutcome::Kind::BadProgram, "a run takes what the loader takes");
  }
  return 0;
}
