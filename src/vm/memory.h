// The machine's memory: one flat, zero-filled array of exactly 1 MiB,
// addresses 0 to 0xFFFFF, little-endian, with no protection (every byte is
// readable, writable and executable). A run owns its MachineMemory; the host
// sees it during ECALL through the non-owning Memory view.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace z1::vm {

inline constexpr uint32_t kMemorySize = 1u << 20;

// True when [address, address + length) lies inside the memory. Computed in
// 64 bits, so a range never wraps around the top of the address space.
constexpr bool in_memory(uint32_t address, uint64_t length) {
  return static_cast<uint64_t>(address) + length <= kMemorySize;
}

// Zero bytes kept just past the top of memory. Nothing can store there (every
// store, loader copy and host write is range-checked); the interpreter
// fetches the zero word when execution runs off the end, which decodes as
// invalid and is then reported as a fetch fault, so sequential execution
// needs no bounds test of its own.
inline constexpr uint32_t kGuardBytes = 4;

// Owning buffer of kMemorySize zero bytes (plus the guard) (calloc: the zero pages come
// from the kernel lazily, so a short run does not pay for 1 MiB of memset).
class MachineMemory {
 public:
  // Fault-stops when the allocation fails.
  MachineMemory();
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> bytes_;
};

// Non-owning view handed to the host. Every accessor checks its range; on
// false nothing was read or written, and the caller reports a memory fault
// at the range's start address.
class Memory {
 public:
  explicit Memory(uint8_t* bytes) : bytes_(bytes) {}

  bool contains(uint32_t address, uint64_t length) const { return in_memory(address, length); }
  // Precondition: contains(address, length).
  std::span<uint8_t> span(uint32_t address, uint32_t length) const { return {bytes_ + address, length}; }

  bool read(uint32_t address, std::span<uint8_t> out) const {
    if (!in_memory(address, out.size())) return false;
    if (!out.empty()) std::memcpy(out.data(), bytes_ + address, out.size());
    return true;
  }
  bool write(uint32_t address, std::span<const uint8_t> in) {
    if (!in_memory(address, in.size())) return false;
    if (!in.empty()) std::memcpy(bytes_ + address, in.data(), in.size());
    return true;
  }
  bool read_u32(uint32_t address, uint32_t& value) const {
    if (!in_memory(address, 4)) return false;
    value = static_cast<uint32_t>(bytes_[address]) | static_cast<uint32_t>(bytes_[address + 1]) << 8 |
            static_cast<uint32_t>(bytes_[address + 2]) << 16 | static_cast<uint32_t>(bytes_[address + 3]) << 24;
    return true;
  }
  bool read_u64(uint32_t address, uint64_t& value) const {
    if (!in_memory(address, 8)) return false;
    value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes_[address + i];
    return true;
  }
  bool write_u64(uint32_t address, uint64_t value) {
    if (!in_memory(address, 8)) return false;
    for (int i = 0; i < 8; ++i) bytes_[address + i] = static_cast<uint8_t>(value >> (8 * i));
    return true;
  }

  uint8_t* data() const { return bytes_; }

 private:
  uint8_t* bytes_;
};

}  // namespace z1::vm
