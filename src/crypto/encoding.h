// Canonical binary encoding: little-endian fixed-width integers, a u32 count
// before every list and byte string, a 0/1 byte before an optional value and
// a one-byte tag before a union's fields. No framing, no padding.
//
// A record type T takes part by providing, in its own namespace,
//   void encode_to(Writer&, const T&);
//   void decode_from(Reader&, T&);
// after which encode(value) and decode_exact<T>(bytes) work for it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/result.h"

namespace z1 {

// The five decoding failures, with the exact texts users see.
struct DecodeError {
  enum class Kind { UnexpectedLength, NotAllBytesRead, InvalidBool, InvalidOption, UnexpectedTag };
  Kind kind;
  uint8_t byte = 0;  // the offending byte for the last three kinds

  std::string message() const;
  bool operator==(const DecodeError&) const = default;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { buf_.reserve(reserve); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void i64(int64_t v) { le(static_cast<uint64_t>(v), 8); }
  void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
  // Raw bytes with no length (fixed-size arrays).
  void raw(ByteView v) { buf_.insert(buf_.end(), v.begin(), v.end()); }
  template <size_t N>
  void fixed(const std::array<uint8_t, N>& a) {
    raw(a);
  }
  // A byte string: u32 count, then the bytes.
  void bytes(ByteView v) {
    count(v.size());
    raw(v);
  }
  // The u32 count in front of a list or byte string.
  void count(size_t n) { u32(static_cast<uint32_t>(n)); }
  template <class T, class F>
  void list(const std::vector<T>& items, F&& each) {
    count(items.size());
    for (const T& item : items) each(*this, item);
  }
  template <class T, class F>
  void optional(const std::optional<T>& v, F&& each) {
    if (v) {
      u8(1);
      each(*this, *v);
    } else {
      u8(0);
    }
  }

  const Bytes& data() const { return buf_; }
  Bytes take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes buf_;
};

// Reads values from the front of a buffer. The first failure sticks: later
// reads return zero values and leave the error as it was, so a decoder can
// read a whole record and check ok() once at the end.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  bool ok() const { return !error_; }
  const std::optional<DecodeError>& error() const { return error_; }
  void fail(DecodeError e) {
    if (!error_) error_ = e;
    pos_ = data_.size();
  }
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }

  uint8_t u8() {
    uint8_t b = 0;
    take(&b, 1);
    return b;
  }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  int64_t i64() { return static_cast<int64_t>(le(8)); }
  bool boolean();
  template <size_t N>
  std::array<uint8_t, N> fixed() {
    std::array<uint8_t, N> a{};
    take(a.data(), N);
    return a;
  }
  // A byte string. Its declared length is checked against what is left
  // before anything is allocated.
  Bytes bytes();
  // Reads an optional's presence byte.
  bool option_present();
  // Reads a union tag; a tag not below `variants` fails.
  uint8_t tag(uint8_t variants);
  // A list count; elements are then read one by one by the caller.
  uint32_t count() { return u32(); }

  template <class T, class F>
  void list(std::vector<T>& out, F&& each) {
    uint32_t n = count();
    out.clear();
    // Reserve no more than the input could possibly hold.
    out.reserve(std::min<size_t>(n, std::min<size_t>(remaining(), 1024)));
    for (uint32_t i = 0; i < n && ok(); ++i) {
      T item{};
      each(*this, item);
      if (!ok()) break;
      out.push_back(std::move(item));
    }
  }
  template <class T, class F>
  void optional(std::optional<T>& out, F&& each) {
    out.reset();
    if (option_present()) {
      T v{};
      each(*this, v);
      if (ok()) out = std::move(v);
    }
  }

 private:
  void take(uint8_t* out, size_t n) {
    if (error_) return;
    if (remaining() < n) {
      fail({DecodeError::Kind::UnexpectedLength});
      return;
    }
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
  }
  uint64_t le(int n) {
    uint8_t b[8] = {};
    take(b, static_cast<size_t>(n));
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[i];
    return v;
  }

  ByteView data_;
  size_t pos_ = 0;
  std::optional<DecodeError> error_;
};

template <class T>
Bytes encode(const T& value) {
  Writer w;
  encode_to(w, value);
  return w.take();
}

// Decodes one T that must use every byte of `data`.
template <class T>
Result<T, DecodeError> decode_exact(ByteView data) {
  Reader r(data);
  T value{};
  decode_from(r, value);
  if (!r.ok()) return Err{*r.error()};
  if (r.remaining() != 0) return Err{DecodeError{DecodeError::Kind::NotAllBytesRead}};
  return value;
}

}  // namespace z1
