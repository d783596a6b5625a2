// Helpers shared by the data-folder tests: a fresh folder per test under the
// build tree, whole-file reads and writes, and small blocks and commits
// whose encodings differ from height to height.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/block.h"
#include "core/validators.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"

namespace z1::store_test {

// An empty folder named after the running test, so tests run side by side.
inline std::string fresh_folder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  auto dir = std::filesystem::path(Z1_BINARY_DIR) / "test-tmp" / "store" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, ByteView bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::string& path, const std::string& text) { write_file(path, as_bytes(text)); }

inline uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

inline mode_t file_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline Bytes u32_le(uint32_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

// A block whose header says `height`, with a few bytes that vary with it;
// nothing here needs to validate, only to encode and decode.
inline Block sample_block(uint64_t height) {
  Block b;
  b.header.version = 3;
  b.header.chain_id = 77;
  b.header.height = height;
  b.header.time_ms = 1'700'000'000'000 + height * 1000;
  b.header.parent.fill(static_cast<uint8_t>(height));
  b.header.state_root.fill(static_cast<uint8_t>(0xA0 + height));
  Witness w;
  w.sigs.push_back(IndexedSig{0, Signature{SchemeId::MlDsa65, Bytes(40 + height, 0x5A)}});
  b.witnesses.push_back(w);
  return b;
}

inline Commit sample_commit(uint64_t height) {
  Commit c;
  c.round = static_cast<uint32_t>(height % 3);
  c.sigs.push_back(CommitSig{0, {IndexedSig{0, Signature{SchemeId::MlDsa65, Bytes(20 + height, 0xC3)}}}});
  return c;
}

}  // namespace z1::store_test
