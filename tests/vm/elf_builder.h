// Builds small ELF32 RISC-V executables for the machine's tests: a header,
// a program-header table right after it, then each segment's file bytes.
// Fields can be patched afterwards to produce the malformed files the
// loader must refuse.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace z1::vm::test {

struct Segment {
  uint32_t type = 1;  // PT_LOAD
  uint32_t vaddr = 0;
  std::vector<uint8_t> bytes;
  uint32_t memsz = 0;  // 0: the size of `bytes`
};

inline void put_u16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> words_to_bytes(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}
inline std::vector<uint8_t> words_to_bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

inline constexpr size_t kElfHeaderSize = 52;
inline constexpr size_t kPhEntrySize = 32;

// page_align: pad the file so that each segment's file offset and address
// agree modulo 4096, which loaders that map files page by page (qemu) need.
inline std::vector<uint8_t> make_elf(const std::vector<Segment>& segments, uint32_t entry, bool page_align = false) {
  std::vector<uint8_t> b(kElfHeaderSize + kPhEntrySize * segments.size(), 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  for (size_t i = 0; i < sizeof ident; ++i) b[i] = ident[i];
  put_u16(b, 16, 2);    // ET_EXEC
  put_u16(b, 18, 243);  // EM_RISCV
  put_u32(b, 20, 1);    // version
  put_u32(b, 24, entry);
  put_u32(b, 28, kElfHeaderSize);  // phoff
  put_u16(b, 40, kElfHeaderSize);  // ehsize
  put_u16(b, 42, kPhEntrySize);
  put_u16(b, 44, static_cast<uint16_t>(segments.size()));
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    const size_t ph = kElfHeaderSize + i * kPhEntrySize;
    if (page_align) b.resize(b.size() + ((s.vaddr - b.size()) & 0xFFF), 0);
    put_u32(b, ph + 0, s.type);
    put_u32(b, ph + 4, static_cast<uint32_t>(b.size()));
    put_u32(b, ph + 8, s.vaddr);
    put_u32(b, ph + 12, s.vaddr);  // physical address: ignored by the loader
    put_u32(b, ph + 16, static_cast<uint32_t>(s.bytes.size()));
    put_u32(b, ph + 20, s.memsz ? s.memsz : static_cast<uint32_t>(s.bytes.size()));
    put_u32(b, ph + 24, 7);  // flags RWX
    put_u32(b, ph + 28, 4);
    b.insert(b.end(), s.bytes.begin(), s.bytes.end());
  }
  return b;
}

// A program of one loadable segment holding `words` at `base`, entered at base.
inline std::vector<uint8_t> make_program(const std::vector<uint32_t>& words, uint32_t base = 0x1000) {
  return make_elf({Segment{1, base, words_to_bytes(words), 0}}, base);
}

// Offsets of program header i's fields, for patching.
inline size_t ph_field(size_t i, size_t field) { return kElfHeaderSize + i * kPhEntrySize + field; }

}  // namespace z1::vm::test
