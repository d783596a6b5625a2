/*
 * Implements the store's POSIX helpers: whole writes and reads that retry on EINTR and continue
 * after short transfers, the one process exit for a failed disk, and little-endian u32 packing.
 */
#include "node/store/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace z1::store_io {

std::string error_text(int err) { return std::strerror(err); }

bool write_all(int fd, const uint8_t* data, size_t len) {
  // Each pass writes what the kernel accepts and moves past it, so a short write just continues.
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write that takes nothing and reports no error would loop forever.
      errno = EIO;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t pread_full(int fd, uint8_t* out, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file: returns fewer bytes than asked, e.g. 10 asked at offset 95 of a 100-byte file
    // gives 5.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// _exit skips stream flushing, hence the explicit flushes first.
void stop_on_disk_failure(const std::string& message) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::string line = "stopping: " + message + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(1);
}

void put_u32(Bytes& out, uint32_t n) {
  // Byte i holds bits 8i..8i+7: 0x01020304 appends 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace z1::store_io
