// The block log "blocks.bin": every block of the chain with the commit that
// finalised it, one record per height, appended and flushed to the device
// before anything depends on it.
//
// Record framing (no file header, no checksum, no padding):
//   u32 little-endian payload length N, then N payload bytes;
//   payload = encode(Block) immediately followed by encode(Commit).
// Record k (from 1) holds height k. A reader takes payloads of at most
// kMaxLogRecord bytes; a larger length field is the end of the usable log.
//
// The file stays open for reading and appending for the life of the process,
// and holds an exclusive whole-file lock that keeps a second node process off
// the same folder. Not thread-safe: the node lock serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/validators.h"
#include "crypto/bytes.h"
#include "crypto/result.h"

namespace z1 {

inline constexpr uint32_t kMaxLogRecord = 8'388'608;  // 8 MiB

struct BlockIndexEntry {
  uint64_t offset = 0;  // of the payload (record offset + 4)
  uint32_t length = 0;  // of the payload
};

// What a replay found after the last whole record.
struct ReplayEnd {
  uint64_t cut = 0;  // bytes of an unfinished write cut off the end
};

class BlockLog {
 public:
  BlockLog() = default;
  BlockLog(BlockLog&&) noexcept;
  BlockLog& operator=(BlockLog&&) noexcept;
  BlockLog(const BlockLog&) = delete;
  BlockLog& operator=(const BlockLog&) = delete;
  ~BlockLog();

  // Number of records in the index (the newest stored height).
  uint64_t height() const { return index_.size(); }
  // Bytes of the usable log: where the next record goes.
  uint64_t length() const { return length_; }
  const std::vector<BlockIndexEntry>& index() const { return index_; }
  const std::string& path() const { return path_; }

 private:
  friend Result<BlockLog, std::string> open_block_log(const std::string& folder);
  friend Result<ReplayEnd, std::string> replay_block_log(
      BlockLog& log, const std::function<std::optional<std::string>(Block&&, Commit&&)>& apply,
      const std::function<void(uint64_t done, uint64_t total)>& progress, uint64_t vouched);
  friend BlockIndexEntry append_block(BlockLog& log, const Block& block, const Commit& commit);
  friend struct BlockRead read_block(BlockLog& log, uint64_t height);
  friend struct BlockRead read_block_at(const BlockLog& log, const BlockIndexEntry& entry);

  int fd_ = -1;
  std::string path_;
  std::vector<BlockIndexEntry> index_;
  uint64_t length_ = 0;
};

// Opens (creating when missing) "<folder>/blocks.bin" for reading and
// appending and takes the lock. Errors: "cannot open block log: " + error;
// "another node is already running on " + folder.
Result<BlockLog, std::string> open_block_log(const std::string& folder);

// Reads every record from offset 0, decodes block + commit (nothing left
// over) and hands them to `apply`, which returns a refusal text or nothing.
// Builds the index. Only what a crash can leave is cut off the end: a
// record whose length is within the limit but runs past the end of the file
// (and whose bytes do not already hold a whole block), a record that does
// not decode with only zero bytes after it, and a tail of zero bytes.
// Anything else is damage and cuts nothing. Errors:
// "block log is corrupt at height " + records replayed so far, or
// "stored block " + height + " failed validation: " + refusal, each followed
// by " (byte " + record offset + " of " + path + "); nothing was cut. To
// recover, ..." (move blocks.bin aside; the node then fetches the chain from
// its peers); the system's error text when a read or the cut fails.
// `progress`, when given, is told after each block how many were replayed
// of how many whole records the file holds. The first `vouched` records
// (those a verified state checkpoint stands for) are only located, neither
// read nor decoded nor passed to `apply`; the first record `apply` sees is
// then the checkpoint's own block, which must confirm it.
Result<ReplayEnd, std::string> replay_block_log(
    BlockLog& log, const std::function<std::optional<std::string>(Block&&, Commit&&)>& apply,
    const std::function<void(uint64_t done, uint64_t total)>& progress = {}, uint64_t vouched = 0);

// Appends one record and flushes it to the device; returns its index entry
// (already added). A write or flush failure prints "stopping: cannot write the
// block log (<error>); is the disk full?" and ends the process with status 1.
BlockIndexEntry append_block(BlockLog& log, const Block& block, const Commit& commit);

struct BlockRead {
  enum class Status { Ok, NotFound, Failed } status = Status::NotFound;
  Bytes payload;
};
// Height 0 or above the index: NotFound; an I/O failure: Failed.
BlockRead read_block(BlockLog& log, uint64_t height);

// Reads the record an index entry names. Safe without the node lock: a
// record never changes once written, and the file stays open for the life
// of the log.
BlockRead read_block_at(const BlockLog& log, const BlockIndexEntry& entry);

// Decodes a payload (block then commit, every byte used).
Result<std::pair<Block, Commit>, DecodeError> decode_block_payload(ByteView payload);
Bytes encode_block_payload(const Block& block, const Commit& commit);

}  // namespace z1
