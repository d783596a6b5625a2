// Small POSIX helpers shared by the data folder's files: whole writes and
// reads that survive short transfers and signals, the system's error text,
// and the one way a disk failure ends the node while it runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/bytes.h"

namespace z1::store_io {

// strerror text of an errno value.
std::string error_text(int err);

// Writes all of [data, data + len) at the descriptor's position (the end,
// for files opened in append mode). False with errno set on failure.
bool write_all(int fd, const uint8_t* data, size_t len);

// Reads exactly `len` bytes at `offset`. Returns the bytes read: `len` on
// success, fewer at the end of the file, -1 with errno set on an error.
ssize_t pread_full(int fd, uint8_t* out, size_t len, uint64_t offset);

// Flushes standard output and the error stream, writes "stopping: " +
// message and a newline to the error stream, and ends the process with
// status 1 at once. For a disk that can no longer take what the node must
// keep: going on would let the node act on state it has not stored.
[[noreturn]] void stop_on_disk_failure(const std::string& message);

// Appends the four little-endian bytes of `n`.
void put_u32(Bytes& out, uint32_t n);
// The u32 little-endian at `p`.
uint32_t get_u32(const uint8_t* p);

}  // namespace z1::store_io
