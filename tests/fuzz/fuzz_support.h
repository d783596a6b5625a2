// Shared by the fuzz targets: a check that stops the run where libFuzzer can
// see it, and the round trip every canonical record must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <optional>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/encoding.h"

namespace z1::fuzz {

// A broken property is a finding: say which and abort so the input is kept.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline void require(bool ok, const char* what) {
  if (!ok) broken(what);
}

inline ByteView view(const uint8_t* data, size_t size) { return ByteView(data, size); }
inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Decodes a T from the whole input; when that works, encoding it again must
// give exactly the input, since every record has one byte form. Returns the
// record for further checks, or nothing when the input does not decode.
template <class T>
std::optional<T> round_trip(ByteView bytes, const char* what) {
  auto decoded = decode_exact<T>(bytes);
  if (!decoded.ok()) {
    // The error must have one of the fixed texts (never empty).
    require(!decoded.error().message().empty(), "decode error has a text");
    return std::nullopt;
  }
  Bytes again = encode(decoded.value());
  if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) broken(what);
  return std::move(decoded.value());
}

}  // namespace z1::fuzz
