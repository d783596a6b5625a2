// The ELF loader: each check, its message, and the order in which the
// checks are made.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "elf_builder.h"
#include "rv32.h"
#include "test_host.h"
#include "vm/loader.h"
#include "vm/machine.h"

namespace z1::vm {
namespace {

using test::make_elf;
using test::ph_field;
using test::put_u16;
using test::put_u32;
using test::Segment;

// A valid program: one loadable segment of two words at 0x1000.
std::vector<uint8_t> base_program() { return test::make_program({0x00100513, 0x00000073}); }

// One table row: name labels failures through SCOPED_TRACE, make builds the file afresh for each
// run, and message is the exact loader error expected.
struct LoaderCase {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  std::string_view message;  // empty: must load
};

// Cuts the 92-byte valid program (52-byte header, one 32-byte table entry, 8 code bytes) to its
// first n bytes; the cases use n from 19 to 46 to find where each header check starts.
std::vector<uint8_t> prefix(size_t n) {
  auto b = base_program();
  b.resize(n);
  return b;
}

// Applies one in-place edit to a fresh copy of the valid program, so every patched case differs
// from a loadable file only in the fields the patch touches.
std::vector<uint8_t> patched(std::function<void(std::vector<uint8_t>&)> patch) {
  auto b = base_program();
  patch(b);
  return b;
}

// 16 non-loadable headers followed by whatever the test appends.
std::vector<uint8_t> with_headers(size_t count, uint32_t type) {
  // Each entry gets vaddr 0, no file bytes and memsz 0, so the file is 52 + 32 × count bytes, a
  // loadable entry of this kind has nothing to copy, and the entry point is 0x1000.
  std::vector<Segment> segs(count, Segment{type, 0, {}, 0});
  return make_elf(segs, 0x1000);
}

// The cases are checked in this order, and those named "wins over" or "before" fail two checks at
// once, so they pin which failure the loader reports first.
const LoaderCase kCases[] = {
    {"valid", base_program, ""},
    {"exactly 524288 bytes",
     [] {
       auto b = base_program();
       // Padding to exactly 524,288 bytes still loads, so the size limit is inclusive, and
       // trailing bytes that no segment refers to are ignored.
       b.resize(524'288, 0xAB);
       return b;
     },
     ""},
    {"524289 bytes is too large even when valid",
     [] {
       // One byte more than the limit fails on size alone, although the first 92 bytes are still a
       // valid program.
       auto b = base_program();
       b.resize(524'289, 0);
       return b;
     },
     kTooLargeMessage},
    {"too large wins over not an ELF", [] { return std::vector<uint8_t>(524'289, 0); }, kTooLargeMessage},
    {"empty", [] { return std::vector<uint8_t>{}; }, kNotRiscvMessage},
    {"six bytes of ident", [] { return std::vector<uint8_t>{0x7F, 'E', 'L', 'F', 1, 1}; }, kNotRiscvMessage},
    {"seven bytes of ident, no machine field",
     [] { return std::vector<uint8_t>{0x7F, 'E', 'L', 'F', 1, 1, 1}; }, kNotRiscvMessage},
    {"19 bytes", [] { return prefix(19); },
     kNotRiscvMessage},
    {"64-bit class", [] { return patched([](auto& b) { b[4] = 2; }); }, kNotRiscvMessage},
    {"big-endian", [] { return patched([](auto& b) { b[5] = 2; }); }, kNotRiscvMessage},
    {"ident version 0", [] { return patched([](auto& b) { b[6] = 0; }); }, kNotRiscvMessage},
    {"bad magic", [] { return patched([](auto& b) { b[1] = 'e'; }); }, kNotRiscvMessage},
    {"x86-64 machine", [] { return patched([](auto& b) { put_u16(b, 18, 62); }); }, kNotRiscvMessage},
    {"20 bytes: header truncated",
     [] { return prefix(20); },
     kTruncatedHeaderMessage},
    {"45 bytes: header truncated",
     [] { return prefix(45); },
     kTruncatedHeaderMessage},
    {"46 bytes, no segments, entry 0x1000",
     [] {
       // 46 bytes end right after the segment count at offsets 44 to 45; with that count set to 0
       // nothing beyond it is needed, and the entry 0x1000 kept from the valid program lies in
       // memory.
       auto b = prefix(46);
       put_u16(b, 44, 0);
       return b;
     },
     ""},
    {"entry size 31", [] { return patched([](auto& b) { put_u16(b, 42, 31); }); }, kUnexpectedSegmentTableMessage},
    {"entry size 40 (larger entries are fine)",
     [] {
       // With no entries the file is just the 52-byte header; the patch declares two 40-byte
       // entries and the resize appends 80 zero bytes to hold them.
       auto b = with_headers(0, 0);
       put_u16(b, 42, 40);
       put_u16(b, 44, 2);
       b.resize(52 + 80, 0);  // two all-zero (type 0) entries of 40 bytes
       return b;
     },
     ""},
    {"17 program headers", [] { return with_headers(17, 0); }, kUnexpectedSegmentTableMessage},
    {"16 program headers", [] { return with_headers(16, 6); }, ""},
    {"17 headers wins over segment errors",
     [] {
       // Seventeen loadable headers and entry 2, which like 0x10002 below is not a multiple of
       // four; 16 headers load, and the count of 17 is still what gets reported.
       auto b = with_headers(17, 1);
       put_u32(b, 24, 2);
       return b;
     },
     kUnexpectedSegmentTableMessage},
    {"table beyond the file", [] { return patched([](auto& b) { put_u32(b, 28, 0xFFFFFFF0u); }); },
     kTruncatedSegmentTableMessage},
    {"type field cut off",
     [] {
       // The header promises one entry at offset 52, but the file ends three bytes into it, before
       // the four-byte type field is complete.
       auto b = with_headers(1, 1);
       b.resize(52 + 3);
       return b;
     },
     kTruncatedSegmentTableMessage},
    {"loadable entry shorter than 24 bytes",
     [] {
       // Twenty-three bytes stop one short of the end of the memory-size field at offsets 20 to
       // 23, which a loadable entry needs.
       auto b = with_headers(1, 1);
       b.resize(52 + 23);
       return b;
     },
     kTruncatedSegmentTableMessage},
    {"non-loadable entry of only 4 bytes is skipped",
     [] {
       // A non-loadable entry with only its type field present still loads, so the length rule
       // above applies to loadable entries alone.
       auto b = with_headers(1, 0x70000003);
       b.resize(52 + 4);
       return b;
     },
     ""},
    {"file bytes beyond the end",
     [] { return patched([](auto& b) { put_u32(b, ph_field(0, 16), static_cast<uint32_t>(b.size())); }); },
     kSegmentOutsideFileMessage},
    {"offset + size would wrap in 32 bits",
     [] {
       // Offset 0xFFFFFFFF plus file size 2 is 0x100000001, which in 32 bits is 1 and would pass a
       // bound test done in 32 bits; memsz 2 keeps the memory check from failing first.
       return patched([](auto& b) {
         put_u32(b, ph_field(0, 4), 0xFFFFFFFFu);
         put_u32(b, ph_field(0, 16), 2);
         put_u32(b, ph_field(0, 20), 2);
       });
     },
     kSegmentOutsideFileMessage},
    {"file size above memory size", [] { return patched([](auto& b) { put_u32(b, ph_field(0, 20), 7); }); },
     kSegmentOutsideMemoryMessage},
    {"segment at 0xFFF00 with memsz 0x101",
     [] { return make_elf({Segment{1, 0xFFF00, {1, 2, 3}, 0x101}}, 0xFFF00); }, kSegmentOutsideMemoryMessage},
    {"segment at 0xFFF00 with memsz 0x100",
     [] { return make_elf({Segment{1, 0xFFF00, {1, 2, 3}, 0x100}}, 0xFFF00); }, ""},
    {"vaddr + memsz would wrap in 32 bits",
     [] { return make_elf({Segment{1, 0xFFFFFFFFu, {}, 2}}, 0x1000); }, kSegmentOutsideMemoryMessage},
    {"outside the file is checked before outside memory",
     [] {
       // The segment lies past memory (vaddr 0x200000) and past the file (0x100000 bytes from
       // offset 84 in a 92-byte file); the file error must be the one reported.
       return patched([](auto& b) {
         put_u32(b, ph_field(0, 8), 0x200000);
         put_u32(b, ph_field(0, 16), 0x100000);
       });
     },
     kSegmentOutsideFileMessage},
    {"entry 0x10002", [] { return patched([](auto& b) { put_u32(b, 24, 0x10002); }); }, kEntryOutsideMemoryMessage},
    {"entry 0x100000", [] { return patched([](auto& b) { put_u32(b, 24, 0x100000); }); },
     kEntryOutsideMemoryMessage},
    {"entry 0xFFFFC", [] { return patched([](auto& b) { put_u32(b, 24, 0xFFFFC); }); }, ""},
    {"segment errors win over the entry point",
     [] {
       // Entry 3 is not a multiple of four and memsz 1 is below the 8 file bytes; the segment's
       // memory error is reported, not the entry's.
       return patched([](auto& b) {
         put_u32(b, 24, 3);
         put_u32(b, ph_field(0, 20), 1);
       });
     },
     kSegmentOutsideMemoryMessage},
};

// Every case loads a freshly built file; an empty expected message means the load must succeed,
// and on an unexpected failure the loader's error text is printed.
TEST(VmLoader, ChecksAndMessagesInOrder) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.make();
    LoadResult r = load(bytes);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error;
    } else {
      // ASSERT_FALSE returns from the whole test, so the error text is compared only once the load
      // has failed, and a wrongly accepted file ends the remaining cases.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error, c.message);
    }
  }
}

// Four headers: 3 bytes at 0x2000 with memsz 0x10, 2 bytes ending on the last byte of memory, a
// note of type 4, and one byte at 0x2001.
TEST(VmLoader, CopiesSegmentsAndZeroFillsTheRest) {
  auto bytes = make_elf({Segment{1, 0x2000, {0x11, 0x22, 0x33}, 0x10}, Segment{1, 0xFFFFE, {0xAA, 0xBB}, 0},
                         Segment{4, 0x3000, {0x99}, 0},  // a note: not loaded
                         Segment{1, 0x2001, {0x44}, 0}},  // later segments overwrite earlier ones
                        0x2000);
  LoadResult r = load(bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  const uint8_t* m = r.image->memory.data();
  EXPECT_EQ(r.image->entry, 0x2000u);
  EXPECT_EQ(m[0x2000], 0x11);
  EXPECT_EQ(m[0x2001], 0x44);
  EXPECT_EQ(m[0x2002], 0x33);
  // 0x2003 lies in the first segment's zero-filled range, 0x2003 to 0x200F.
  EXPECT_EQ(m[0x2003], 0);
  EXPECT_EQ(m[0xFFFFE], 0xAA);
  EXPECT_EQ(m[0xFFFFF], 0xBB);
  EXPECT_EQ(m[0x3000], 0);
  size_t nonzero = 0;
  // Scanning all of kMemorySize finds only the five bytes written (0x11, 0x44, 0x33, 0xAA, 0xBB),
  // so no header or note bytes reach memory.
  for (uint32_t a = 0; a < kMemorySize; ++a) nonzero += m[a] != 0;
  EXPECT_EQ(nonzero, 5u);
}

// Overlapping segments: each later segment replaces its whole range,
// memsz included, so a later zero tail clears bytes an earlier segment
// wrote, and a still later segment's bytes land over that tail.
TEST(VmLoader, LaterZeroTailClearsEarlierBytes) {
  const std::vector<uint8_t> eight = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  auto bytes = make_elf({Segment{1, 0x4000, eight, 0},
                         // one file byte at 0x4002, then zeros to 0x4005
                         Segment{1, 0x4002, {0xCC}, 4},
                         // file bytes over the first one's tail
                         Segment{1, 0x4004, {0xDD}, 0}},
                        0x4000);
  // The header as written: the second segment has filesz 1 and memsz 4.
  const size_t ph2 = test::kElfHeaderSize + test::kPhEntrySize;
  // These guard the builder: make_elf must keep filesz 1 and memsz 4 as given, or the zero tail
  // this test relies on would not exist.
  ASSERT_EQ(bytes[ph2 + 16], 1);
  ASSERT_EQ(bytes[ph2 + 20], 4);
  LoadResult r = load(bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  const uint8_t* m = r.image->memory.data();
  const std::vector<uint8_t> want = {0x01, 0x02, 0xCC, 0x00, 0xDD, 0x00, 0x07, 0x08};
  // From 0x4000: the first segment's 01 02, CC at 0x4002, the tail's zeros at 0x4003 and 0x4005,
  // DD at 0x4004 over the tail, and 07 08 untouched past the tail's end at 0x4005.
  EXPECT_EQ(std::vector<uint8_t>(m + 0x4000, m + 0x4008), want);
  EXPECT_EQ(m[0x3FFF], 0);
  EXPECT_EQ(m[0x4008], 0);

  // In the other order the tail comes first and the later bytes stand.
  auto reversed = make_elf({Segment{1, 0x4002, {0xCC}, 4}, Segment{1, 0x4000, eight, 0}}, 0x4000);
  // Reversed, the eight-byte segment is copied last and covers both CC and the tail, so memory
  // matches eight exactly.
  LoadResult r2 = load(reversed);
  ASSERT_TRUE(r2.ok()) << r2.error;
  const uint8_t* m2 = r2.image->memory.data();
  EXPECT_EQ(std::vector<uint8_t>(m2 + 0x4000, m2 + 0x4008), eight);
}

// The same through a run: the program reads a word that an earlier segment
// set and a later segment's zero tail covers, and hands it to the host.
TEST(VmLoader, ARunSeesTheClearedBytes) {
  using namespace test::rv;
  // lui t0, 0x5 sets t0 to 0x5000; the lw reads the word there into a0, which the ecall hands to
  // the host as its first argument.
  const std::vector<uint32_t> code = {lui(t0, 0x5), lw(a0, t0, 0), ecall()};
  // The second segment writes 11 22 33 44 at 0x5000; the third puts 0x99 at 0x4FFF and zeros from
  // 0x5000 to 0x5006, covering that word, so the load must see 0.
  auto bytes = make_elf({Segment{1, 0x1000, test::words_to_bytes(code), 0},
                         Segment{1, 0x5000, {0x11, 0x22, 0x33, 0x44}, 0},
                         Segment{1, 0x4FFF, {0x99}, 8}},
                        0x1000);
  test::ScriptedHost host;
  RunOutcome out = run(bytes, 100, host, nullptr);
  ASSERT_EQ(out.kind, RunOutcome::Kind::Halted);
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].args[0], 0u);
}

// The file is read into memory byte by byte until EOF; the load must succeed and the image must
// carry the file's entry address 0x10000.
TEST(VmLoader, ARealCompiledProgramLoads) {
  // Cross-compiled by the build with the GNU toolchain: several header kinds
  // (the RISC-V attributes header is not loadable) and a section table.
  FILE* f = std::fopen(Z1_VM_PROGRAMS_DIR "/recursion.elf", "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> bytes;
  for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  LoadResult r = load(bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.image->entry, 0x10000u);
}

// Byte 4 set to 2 marks the 64-bit ELF class, which load rejects as not RISC-V; run must report
// this as BadProgram before executing anything, so no gas is charged and the host is never called.
TEST(VmLoader, RunReportsLoaderFailuresAsBadProgramWithoutGas) {
  test::ScriptedHost host;
  auto bytes = base_program();
  bytes[4] = 2;
  RunOutcome out = run(bytes, 1000, host, nullptr);
  EXPECT_EQ(out.kind, RunOutcome::Kind::BadProgram);
  EXPECT_EQ(out.message, kNotRiscvMessage);
  EXPECT_EQ(out.gas_used, 0u);
  // failure_message puts "bad program: " before the loader's own text.
  EXPECT_EQ(test::text(failure_message(out)), "bad program: not a 32-bit RISC-V program");
  EXPECT_TRUE(host.calls.empty());
}

}  // namespace
}  // namespace z1::vm
