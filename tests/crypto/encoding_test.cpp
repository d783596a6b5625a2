/*
 * Pins the exact bytes that Writer produces for a record using every encoding rule, round-trips
 * them through decode_exact, and checks that each kind of malformed input fails with its own
 * message. encode_to and decode_from must write and read fields in the same order, because the
 * expected layout and the error offsets depend on it.
 */
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <functional>

namespace z1 {
namespace {

// A record using every encoding rule, to exercise the reader and writer.
struct Sample {
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  int64_t e = 0;
  bool f = false;
  Hash g{};
  Bytes h;
  std::optional<uint32_t> i;
  std::vector<Bytes> j;
  uint8_t variant = 0;  // tag 0..6
  bool operator==(const Sample&) const = default;
};

void encode_to(Writer& w, const Sample& s) {
  w.u8(s.a);
  w.u16(s.b);
  w.u32(s.c);
  w.u64(s.d);
  w.i64(s.e);
  w.boolean(s.f);
  w.fixed(s.g);
  w.bytes(s.h);
  w.optional(s.i, [](Writer& w, uint32_t v) { w.u32(v); });
  w.list(s.j, [](Writer& w, const Bytes& b) { w.bytes(b); });
  w.u8(s.variant);
}

void decode_from(Reader& r, Sample& s) {
  s.a = r.u8();
  s.b = r.u16();
  s.c = r.u32();
  s.d = r.u64();
  s.e = r.i64();
  s.f = r.boolean();
  s.g = r.fixed<32>();
  s.h = r.bytes();
  r.optional(s.i, [](Reader& r, uint32_t& v) { v = r.u32(); });
  r.list(s.j, [](Reader& r, Bytes& b) { b = r.bytes(); });
  s.variant = r.tag(7);
}

Sample sample() {
  Sample s;
  s.a = 0xAB;
  s.b = 0x1234;
  s.c = 0xDEADBEEF;
  s.d = 0x0102030405060708ull;
  s.e = -2;
  s.f = true;
  s.g.fill(0x11);
  s.h = {1, 2, 3};
  s.i = 7;
  s.j = {{9}, {}, {8, 8}};
  s.variant = 6;
  return s;
}

TEST(Encoding, LayoutIsLittleEndianWithCounts) {
  Bytes e = encode(sample());
  Bytes want = {0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 8, 7, 6, 5, 4, 3, 2, 1};
  for (int k = 0; k < 8; ++k) want.push_back(0xFF);  // -2 is FE FF .. FF
  // Index 15 is the first byte of e, because a, b, c and d take 1 + 2 + 4 + 8 bytes.
  want[15] = 0xFE;
  want.push_back(1);
  for (int k = 0; k < 32; ++k) want.push_back(0x11);
  // h is written as a four-byte little-endian count of 3 followed by its bytes; the next line is
  // the optional, written as presence byte 1 and then u32 7.
  for (uint8_t x : {3, 0, 0, 0, 1, 2, 3}) want.push_back(x);
  for (uint8_t x : {1, 7, 0, 0, 0}) want.push_back(x);
  // The list count 3 comes first, then each element as a counted byte string; the empty element is
  // a bare zero count.
  for (uint8_t x : {3, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 2, 0, 0, 0, 8, 8}) want.push_back(x);
  want.push_back(6);
  EXPECT_EQ(e, want);
  auto back = decode_exact<Sample>(e);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, sample());
}

TEST(Encoding, DecodeErrors) {
  const Bytes good = encode(sample());
  // The bool sits at 23, after 15 bytes for a to d and 8 for e. The option byte sits at 63, after
  // the bool, the 32-byte hash and h (a 4-byte count plus 3 bytes).
  const size_t bool_at = 23, opt_at = 23 + 1 + 32 + 7, tag_at = good.size() - 1;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    std::string message;
  };
  std::vector<Case> cases = {
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, "Not all bytes read"},
      {"one short", [](Bytes& b) { b.pop_back(); }, "Unexpected length of input"},
      {"empty", [](Bytes& b) { b.clear(); }, "Unexpected length of input"},
      {"bool 2", [&](Bytes& b) { b[bool_at] = 2; }, "Invalid bool representation: 2"},
      {"option 2", [&](Bytes& b) { b[opt_at] = 2; },
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"tag 7", [&](Bytes& b) { b[tag_at] = 7; }, "Unexpected variant tag: 7"},
      {"huge byte-string count",
       [&](Bytes& b) {
         // The record is cut just before h, and h is given a count of 2^32-1 with only three bytes
         // behind it; this must be reported as a short input.
         b.resize(bool_at + 1 + 32);
         for (uint8_t x : {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}) b.push_back(x);
       },
       "Unexpected length of input"},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.mutate(b);
    auto r = decode_exact<Sample>(b);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(Encoding, HugeListCountDoesNotAllocate) {
  // A list of byte strings declaring 2^32-1 elements, then a few bytes.
  Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1};
  Reader r(b);
  std::vector<Bytes> out;
  // The first element reads 0,0,0,0 as an empty string. The second element then finds one byte
  // where a four-byte count is needed.
  r.list(out, [](Reader& r, Bytes& x) { x = r.bytes(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message(), "Unexpected length of input");
  // Capacity stays small even though the count claims 2^32-1 elements, so the list is not sized
  // from the declared count.
  EXPECT_LT(out.capacity(), 1024u);
}

}  // namespace
}  // namespace z1
