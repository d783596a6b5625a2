// ELF32 loader for contract programs (little-endian RISC-V executables).
//
// `load` checks the program bytes and copies its loadable segments into a
// fresh zero-filled memory. The checks run in a fixed order and the first
// that fails gives its message (the k*Message constants below). The same
// function decides whether a program may be deployed, so a program that
// loads here is exactly a program that can be deployed. Physical addresses,
// segment flags and alignment, the file type and the section table are
// ignored; later segments overwrite earlier ones where their file bytes
// overlap, and only the file bytes are copied (the rest of a segment's
// memory size keeps whatever is there, which is zero unless an earlier
// segment wrote it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vm/memory.h"

namespace z1::vm {

inline constexpr size_t kMaxProgramSize = 524'288;

inline constexpr std::string_view kTooLargeMessage = "too large";
inline constexpr std::string_view kNotRiscvMessage = "not a 32-bit RISC-V program";
inline constexpr std::string_view kTruncatedHeaderMessage = "truncated header";
inline constexpr std::string_view kUnexpectedSegmentTableMessage = "unexpected segment table";
inline constexpr std::string_view kTruncatedSegmentTableMessage = "truncated segment table";
inline constexpr std::string_view kSegmentOutsideFileMessage = "segment outside the file";
inline constexpr std::string_view kSegmentOutsideMemoryMessage = "segment outside memory";
inline constexpr std::string_view kEntryOutsideMemoryMessage = "entry point outside memory";

// The memory and the entry point of a checked program.
struct LoadedImage {
  MachineMemory memory;
  uint32_t entry = 0;
};

// Either an image or the loader message (one of the constants above).
struct LoadResult {
  std::optional<LoadedImage> image;
  std::string_view error;
  bool ok() const { return image.has_value(); }
};

LoadResult load(std::span<const uint8_t> program);

}  // namespace z1::vm
