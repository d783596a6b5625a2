#include "vm/loader.h"

#include <cstring>

namespace z1::vm {

namespace {

constexpr uint16_t kMachineRiscv = 243;
constexpr uint32_t kLoadableSegment = 1;

// Readers for fields whose bounds the caller has already checked.
uint16_t u16_at(std::span<const uint8_t> b, uint64_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t u32_at(std::span<const uint8_t> b, uint64_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

LoadResult fail(std::string_view message) { return LoadResult{std::nullopt, message}; }

}  // namespace

LoadResult load(std::span<const uint8_t> program) {
  const uint64_t n = program.size();
  if (n > kMaxProgramSize) return fail(kTooLargeMessage);

  static constexpr uint8_t kIdent[7] = {0x7F, 'E', 'L', 'F', 1, 1, 1};  // ELF32, little-endian, version 1
  if (n <= 6 || std::memcmp(program.data(), kIdent, sizeof kIdent) != 0 || n < 20 ||
      u16_at(program, 18) != kMachineRiscv) {
    return fail(kNotRiscvMessage);
  }
  if (n < 46) return fail(kTruncatedHeaderMessage);

  const uint16_t entry_size = u16_at(program, 42);
  const uint16_t count = u16_at(program, 44);
  if (entry_size < 32 || count > 16) return fail(kUnexpectedSegmentTableMessage);

  LoadedImage image;
  uint8_t* const memory = image.memory.data();
  const uint64_t table = u32_at(program, 28);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = table + i * entry_size;  // 64-bit: never wraps
    if (at + 4 > n) return fail(kTruncatedSegmentTableMessage);
    if (u32_at(program, at) != kLoadableSegment) continue;
    if (at + 24 > n) return fail(kTruncatedSegmentTableMessage);
    const uint64_t offset = u32_at(program, at + 4);
    const uint64_t vaddr = u32_at(program, at + 8);
    const uint64_t filesz = u32_at(program, at + 16);
    const uint64_t memsz = u32_at(program, at + 20);
    if (offset + filesz > n) return fail(kSegmentOutsideFileMessage);
    if (filesz > memsz || vaddr + memsz > kMemorySize) return fail(kSegmentOutsideMemoryMessage);
    // A segment's image is its file bytes followed by zeros up to memsz.
    // Memory starts zeroed, but a later segment replaces whatever an earlier
    // one left in its range, the zero tail included.
    if (filesz > 0) std::memcpy(memory + vaddr, program.data() + offset, filesz);
    if (memsz > filesz) std::memset(memory + vaddr + filesz, 0, memsz - filesz);
  }

  const uint32_t entry = u32_at(program, 24);
  if (entry % 4 != 0 || entry >= kMemorySize) return fail(kEntryOutsideMemoryMessage);
  image.entry = entry;
  return LoadResult{std::move(image), {}};
}

}  // namespace z1::vm
