// Shared pieces of the contract host and token tests: reading built
// programs, seeding a committed state, and the command language of the
// scriptable test contract (tests/core/contracts/script.c).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/account.h"
#include "core/contracts.h"
#include "core/host_overlay.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "state/state.h"

namespace z1::test {

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Address addr(uint8_t fill) {
  Address a;
  a.fill(fill);
  return a;
}

inline void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline Bytes u32_le(uint32_t v) {
  Bytes b;
  put_u32(b, v);
  return b;
}
inline Bytes u64_le(uint64_t v) {
  Bytes b;
  put_u64(b, v);
  return b;
}
inline Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void seed_account(State& state, const Address& a, uint64_t balance) {
  Account account;
  account.balance = balance;
  state.insert(account_key(a), encode(account));
}

// Builds the input of the scriptable contract.
class Script {
 public:
  // Free memory of the contract for the tests, and its output buffer.
  static constexpr uint32_t kScratch = 0x80000;
  static constexpr uint32_t kOutput = 0xE0000;

  Script& write(uint32_t address, ByteView data) {
    b_.push_back(1);
    put_u32(b_, address);
    put_u32(b_, static_cast<uint32_t>(data.size()));
    b_.insert(b_.end(), data.begin(), data.end());
    return *this;
  }
  Script& ecall(uint32_t a7, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0,
                uint32_t a5 = 0) {
    b_.push_back(2);
    for (uint32_t v : {a7, a0, a1, a2, a3, a4, a5}) put_u32(b_, v);
    return *this;
  }
  Script& out(uint32_t address, uint32_t length) {
    b_.push_back(3);
    put_u32(b_, address);
    put_u32(b_, length);
    return *this;
  }
  // The next command runs `count` times.
  Script& repeat(uint32_t count) {
    b_.push_back(4);
    put_u32(b_, count);
    return *this;
  }
  // Bytes that are no command of the language.
  Script& raw(ByteView data) {
    b_.insert(b_.end(), data.begin(), data.end());
    return *this;
  }
  const Bytes& bytes() const { return b_; }
  operator ByteView() const { return b_; }

 private:
  Bytes b_;
};

}  // namespace z1::test
