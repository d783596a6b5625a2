// The operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace z1 {

// Fills `out` completely or returns false with the reason in `error`.
bool os_random(uint8_t* out, size_t len, std::string& error);

}  // namespace z1
