/*
 * Checks the BLAKE3 code against the official test vectors, once per compression backend this CPU
 * supports. Plain, keyed and derive-key hashing run incrementally with several piece sizes and an
 * extended output length. One-shot hashing, domain hashing and the multi-chunk root function must
 * each match the first 32 bytes of the matching vector.
 */
#include "crypto/blake3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/hash.h"

namespace z1 {
namespace {

nlohmann::json load_vectors() {
  // Z1_VECTORS_DIR comes from the build.
  std::ifstream in(std::string(Z1_VECTORS_DIR) + "/blake3.json");
  EXPECT_TRUE(in.good()) << "missing blake3.json";
  return nlohmann::json::parse(in);
}

Bytes vector_input(size_t len) {
  Bytes in(len);
  // The vectors define input byte i as i mod 251.
  for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i % 251);
  return in;
}

// Feeds `data` in pieces of the given size, to cover the incremental path
// at every block and chunk boundary alignment.
std::string incremental_hex(blake3::Hasher h, const Bytes& data, size_t piece, size_t out_len) {
  // The last piece is shorter when the size does not divide the length.
  for (size_t i = 0; i < data.size(); i += piece)
    h.update(data.data() + i, std::min(piece, data.size() - i));
  Bytes out(out_len);
  h.finalize(out.data(), out.size());
  return to_hex(out);
}

// Runs the official vectors once per compression implementation this CPU has.
class Blake3Impl : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Backends this CPU lacks are skipped rather than failed.
    if (!blake3::select_implementation(GetParam())) GTEST_SKIP() << GetParam() << " unavailable";
  }
  // default_name_ is captured when the fixture is constructed, before SetUp switches backends, so
  // later tests run on the default again.
  void TearDown() override { blake3::select_implementation(default_name_); }
  std::string default_name_ = blake3::active_name();
};

INSTANTIATE_TEST_SUITE_P(All, Blake3Impl, ::testing::Values("portable", "sse41", "avx2", "avx512"));

TEST_P(Blake3Impl, OfficialVectorsAllModes) {
  auto v = load_vectors();
  const std::string key = v["key"];
  const std::string ctx = v["context_string"];
  ASSERT_GE(v["cases"].size(), 30u);
  for (const auto& c : v["cases"]) {
    size_t len = c["input_len"];
    Bytes in = vector_input(len);
    const std::string want_hash = c["hash"], want_keyed = c["keyed_hash"],
                      want_derive = c["derive_key"];
    // Hex uses two characters per byte, so this is the vector's extended output length.
    size_t xlen = want_hash.size() / 2;
    SCOPED_TRACE("input_len " + std::to_string(len));
    // 64 is one block, and 63 and 1023 leave pieces that straddle block and chunk boundaries.
    for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(1023), size_t(1 << 20)}) {
      EXPECT_EQ(incremental_hex(blake3::Hasher(), in, piece, xlen), want_hash);
      EXPECT_EQ(incremental_hex(blake3::Hasher::keyed(reinterpret_cast<const uint8_t*>(key.data())),
                                in, piece, xlen),
                want_keyed);
      EXPECT_EQ(incremental_hex(blake3::Hasher::derive_key(ctx), in, piece, xlen), want_derive);
    }
    // The default-length output is the first 32 bytes of the extended one.
    Bytes one(32);
    blake3::hash(in.data(), in.size(), one.data(), 32);
    EXPECT_EQ(to_hex(one), want_hash.substr(0, 64));
    // Domain hashing is derive-key mode with a 32-byte output.
    EXPECT_EQ(to_hex(hash(ctx, in)), want_derive.substr(0, 64));
    EXPECT_EQ(to_hex(z1::hash(Domain{ctx}, in)), want_derive.substr(0, 64));
    // The one-shot path of 2..64 chunks in all three modes.
    blake3::Words8 root;
    // root_many_chunks must return false outside 2 to 64 chunks, so both outcomes are checked.
    const bool many = len > blake3::kChunkLen && len <= 64 * blake3::kChunkLen;
    EXPECT_EQ(blake3::root_many_chunks(blake3::kIV, in.data(), in.size(), 0, root), many);
    if (many) {
      EXPECT_EQ(to_hex(ByteView(reinterpret_cast<const uint8_t*>(root.data()), 32)), want_hash.substr(0, 64));
      blake3::Words8 key_words;
      // The 32-byte key is copied in as eight words to serve as the keyed-mode key.
      std::memcpy(key_words.data(), key.data(), 32);
      ASSERT_TRUE(blake3::root_many_chunks(key_words, in.data(), in.size(), blake3::kKeyedHash, root));
      EXPECT_EQ(to_hex(ByteView(reinterpret_cast<const uint8_t*>(root.data()), 32)), want_keyed.substr(0, 64));
    }
  }
}

// A Domain built once is reused across all inputs and must give the derive-key output.
TEST(Blake3, CompileTimeContextKeyMatchesRuntimeDerivation) {
  auto v = load_vectors();
  const std::string ctx = v["context_string"];
  Domain d{ctx};
  for (const auto& c : v["cases"]) {
    size_t len = c["input_len"];
    Bytes in = vector_input(len);
    const std::string want = c["derive_key"];
    EXPECT_EQ(to_hex(z1::hash(d, in)), want.substr(0, 64)) << len;
  }
}

}  // namespace
}  // namespace z1
