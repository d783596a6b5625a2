/*
 * Gives the texts of decode errors and the Reader's checked reads: boolean and option bytes must
 * be 0 or 1, tags must be below the variant count, and byte strings carry a u32 length. Each read
 * goes through u8 or u32 first, which records UnexpectedLength on short input; the checks then
 * return a zero value, and fail keeps the first error.
 */
#include "crypto/encoding.h"

namespace z1 {

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::UnexpectedLength:
      return "Unexpected length of input";
    case Kind::NotAllBytesRead:
      return "Not all bytes read";
    case Kind::InvalidBool:
      return "Invalid bool representation: " + std::to_string(byte);
    case Kind::InvalidOption:
      return "Invalid Option representation: " + std::to_string(byte) +
             ". The first byte must be 0 or 1";
    case Kind::UnexpectedTag:
      return "Unexpected variant tag: " + std::to_string(byte);
  }
  // Reached only if kind holds a value outside the enum.
  return "Unexpected length of input";
}

bool Reader::boolean() {
  uint8_t b = u8();
  // The short read has already set the error, so no byte check is made.
  if (!ok()) return false;
  if (b > 1) {
    fail({DecodeError::Kind::InvalidBool, b});
    return false;
  }
  return b == 1;
}

bool Reader::option_present() {
  uint8_t b = u8();
  if (!ok()) return false;
  if (b > 1) {
    fail({DecodeError::Kind::InvalidOption, b});
    return false;
  }
  return b == 1;
}

uint8_t Reader::tag(uint8_t variants) {
  uint8_t b = u8();
  if (!ok()) return 0;
  // With variants = 3, bytes 0, 1 and 2 pass and 3 fails, recording 3.
  if (b >= variants) {
    fail({DecodeError::Kind::UnexpectedTag, b});
    return 0;
  }
  return b;
}

Bytes Reader::bytes() {
  uint32_t n = u32();
  if (!ok()) return {};
  // The length is checked against what is left before the Bytes is built, so a huge declared count
  // fails without allocating.
  if (n > remaining()) {
    fail({DecodeError::Kind::UnexpectedLength});
    return {};
  }
  Bytes out(data_.begin() + static_cast<ptrdiff_t>(pos_),
            data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

}  // namespace z1
