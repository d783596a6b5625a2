/*
 * Allocates the machine's zero-filled memory with calloc and fault-stops the run if the allocation
 * fails.
 */
#include "vm/memory.h"

#include "vm/fault.h"

namespace z1::vm {

MachineMemory::MachineMemory() : bytes_(static_cast<uint8_t*>(std::calloc(kMemorySize, 1))) {
  if (!bytes_) machine_fault_stop("allocate machine memory");
}

}  // namespace z1::vm
