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
// A pruned log (`run --prune-blocks`) has dropped the records of heights
// 1..b and begins with a 32-byte header instead:
//   u32 0xFFFFFFFF (a length no record has), "z1bp", u64 b, u64 the offset
//   the first kept record had in the full log, and the first eight bytes
//   of the hash of the 24 bytes before them under "l1.blocklog.prune.v1";
// then the records of heights b+1.. exactly as the full log held them.
// Offsets everywhere else (index entries, the derived database's records)
// are offsets in the full log, which pruning never changes; only the file
// reads them shifted.
//
// The file stays open for reading and appending for the life of the process,
// and holds an exclusive whole-file lock that keeps a second node process off
// the same folder. Not thread-safe: the node lock serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// The length of a pruned log's header.
inline constexpr uint64_t kPrunedLogHeader = 32;

struct BlockIndexEntry {
  uint64_t offset = 0;  // of the payload (record offset + 4)
  uint32_t length = 0;  // of the payload
  // The first eight bytes of the block's hash, as it was when the block
  // joined the chain (0: not known): what a record read back later must
  // still give before it is served.
  uint64_t hash_id = 0;
};

// The first eight bytes of a block hash, little-endian.
uint64_t hash_id(const Hash& block_hash);

// What a replay found after the last whole record.
struct ReplayEnd {
  // Bytes of an unfinished write after the last whole record: cut off the
  // end when the replay was asked to, otherwise left for `cut_block_log`.
  uint64_t cut = 0;
};

// Records the log holds as something else (the derived database) knows
// them: where each of the first records lies and what its block hashes to,
// in height order from 1.
using LocatedRecords = std::vector<BlockIndexEntry>;

struct PruneCopy;

class BlockLog {
 public:
  BlockLog() = default;
  BlockLog(BlockLog&&) noexcept;
  BlockLog& operator=(BlockLog&&) noexcept;
  BlockLog(const BlockLog&) = delete;
  BlockLog& operator=(const BlockLog&) = delete;
  ~BlockLog();

  // The newest stored height.
  uint64_t height() const { return base_ + index_.size(); }
  // The newest height pruned away: the log holds base()+1..height(). 0 for
  // a full archive.
  uint64_t base() const { return base_; }
  // Bytes of the usable file: where the next record goes.
  uint64_t length() const { return length_; }
  // Entries of heights base()+1..height(), in order.
  const std::vector<BlockIndexEntry>& index() const { return index_; }
  // The entry of a stored height; nothing for a pruned or unknown one.
  std::optional<BlockIndexEntry> entry(uint64_t height) const {
    if (height <= base_ || height > this->height()) return std::nullopt;
    return index_[height - base_ - 1];
  }
  const std::string& path() const { return path_; }

  // One open file of the log. Readers without the node lock hold the one
  // they started with, so pruning can put a new file in place under them.
  struct File {
    int fd = -1;
    uint64_t shift = 0;  // full-log offset − offset in this file
    uint64_t first = 0;  // full-log offset of the first kept record
    ~File();
  };

 private:
  friend Result<BlockLog, std::string> open_block_log(const std::string& folder);
  friend Result<ReplayEnd, std::string> replay_block_log(
      BlockLog& log, const std::function<std::optional<std::string>(Block&&, Commit&&)>& apply,
      const std::function<void(uint64_t done, uint64_t total)>& progress, const LocatedRecords& located,
      bool cut_tail);
  friend Result<Unit, std::string> cut_block_log(BlockLog& log);
  friend Result<std::pair<Block, Commit>, std::string> read_located(const BlockLog& log,
                                                                    const BlockIndexEntry& entry);
  friend BlockIndexEntry append_block(BlockLog& log, const Block& block, const Commit& commit);
  friend struct BlockRead read_block(BlockLog& log, uint64_t height);
  friend struct BlockRead read_block_at(const BlockLog& log, const BlockIndexEntry& entry);
  friend Result<PruneCopy, std::string> start_prune(const BlockLog& log, uint64_t base);
  friend Result<Unit, std::string> finish_prune(BlockLog& log, PruneCopy&& copy);

  std::shared_ptr<const File> file() const;

  // Set at open and swapped only by `finish_prune`, under the node lock;
  // `file_lock_` guards the pointer for readers without it.
  std::shared_ptr<File> file_;
  std::unique_ptr<std::mutex> file_lock_ = std::make_unique<std::mutex>();
  int fd_ = -1;  // file_->fd, for the calls under the node lock
  uint64_t base_ = 0;
  std::string path_;
  std::vector<BlockIndexEntry> index_;
  uint64_t length_ = 0;
  uint64_t whole_ = 0;  // where the last replay's whole records end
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
// of how many whole records the file holds.
//
// With `located` (the records a verified state checkpoint stands for, the
// checkpoint's own block last, whose record the caller has read with
// `read_located`), those records become the index as they are: they are
// neither read nor walked, since a length field below them that lies could
// only put a walk out of step. Reading starts right after the last of them.
//
// The index entry of each record is in place when `apply` sees its block.
// Without `cut_tail` an unfinished write is only measured; the caller cuts it
// with `cut_block_log` once it keeps what this replay built, and nothing may
// be appended before that.
Result<ReplayEnd, std::string> replay_block_log(
    BlockLog& log, const std::function<std::optional<std::string>(Block&&, Commit&&)>& apply,
    const std::function<void(uint64_t done, uint64_t total)>& progress = {}, const LocatedRecords& located = {},
    bool cut_tail = true);

// Cuts what the last replay measured after its last whole record. Errors:
// the system's error text.
Result<Unit, std::string> cut_block_log(BlockLog& log);

// Reads and decodes the record an entry names, checking that its own length
// field agrees and that its block hashes to the entry's `hash_id`. Errors say
// what does not match, with the record's byte offset.
Result<std::pair<Block, Commit>, std::string> read_located(const BlockLog& log, const BlockIndexEntry& entry);

// Replaces the log with one that begins at `height`: a pruned log (base
// height - 1) holding the one record `payload` (block then commit), its
// first record at the file's first byte after the header. Written beside
// the log under the prune copy's name (which the next open removes), then
// flushed and renamed over it, so a crash leaves the old log or the new one;
// `log` is opened again on the new file. For a node that starts from a
// checkpoint fetched from its peers. Errors: the system's error text.
Result<Unit, std::string> begin_log_at(BlockLog& log, const std::string& folder, uint64_t height, ByteView payload);

// Appends one record and flushes it to the device; returns its index entry
// (already added). A write or flush failure prints "stopping: cannot write the
// block log (<error>); is the disk full?" and ends the process with status 1.
BlockIndexEntry append_block(BlockLog& log, const Block& block, const Commit& commit);

struct BlockRead {
  // Damaged: the bytes read are not the block that joined the chain.
  // Pruned: the block was in the log and was removed by pruning.
  enum class Status { Ok, NotFound, Failed, Damaged, Pruned } status = Status::NotFound;
  Bytes payload;
  std::string damage;  // for Damaged: what was found, with the byte offset
};
// Height 0 or above the index: NotFound; at or below base(): Pruned; an
// I/O failure: Failed.
BlockRead read_block(BlockLog& log, uint64_t height);

// Whether a payload read back for `height` is still the block that joined
// the chain: it decodes (block then commit), names that height, hashes to
// the entry's `hash_id` (when known), and its body and carried commit give
// the roots in its header. Nothing, or what is wrong.
std::optional<std::string> check_stored_block(ByteView payload, uint64_t height, const BlockIndexEntry& entry);

// `read_block`, then `check_stored_block`: a record that fails the check is
// Damaged (its payload is not returned), with the damage described as
// "block <h> in <path> is damaged (<what>, byte <record offset>)".
BlockRead read_checked_block(BlockLog& log, uint64_t height);
BlockRead read_checked_block_at(const BlockLog& log, uint64_t height, const BlockIndexEntry& entry);

// The sentences a pruned height gets: where explorers ask for it, and where
// a peer catching up asks for its record (answered 410, so the peer knows
// to start from a checkpoint instead).
std::string pruned_block_text(uint64_t height, uint64_t base);
std::string pruned_record_text(uint64_t height, uint64_t base);
inline constexpr int kPrunedStatus = 410;

// The answer a damaged block gets where it would have been served.
inline constexpr const char* kDamagedBlockText = "The block is damaged on this node's disk; ask another node";
// Writes one line to standard output for a Damaged read: its damage and
// what to do. Each damaged record is reported once per process, however
// often it is asked for. Safe from any thread.
void report_block_damage(const BlockRead& read);

// Reads the record an index entry names. Safe without the node lock: a
// record never changes once written, and the file stays open for the life
// of the log.
BlockRead read_block_at(const BlockLog& log, const BlockIndexEntry& entry);

// Pruning in two steps. `start_prune` (under the node lock, quick) plans
// to drop heights 1..`base`; `PruneCopy::copy` (without the lock, as long
// as the kept records take) writes "blocks.bin.prune": the header and the
// kept records as they are now, flushed; `finish_prune` (under the lock)
// copies what was appended meanwhile, flushes, renames the new file over
// "blocks.bin", flushes the folder and reads from the new file from then
// on. A crash before the rename leaves the old log whole (the next open
// removes the unfinished copy); after it, the new log whole. `base` must be
// above base() and below height(). Errors: the system's error text.
struct PruneCopy {
  std::shared_ptr<const BlockLog::File> from;
  uint64_t base = 0;
  uint64_t first = 0;   // full-log offset of record base+1's length field
  uint64_t copied = 0;  // full-log offset up to which the copy holds
  std::string path;     // of the new file
  int fd = -1;
  PruneCopy() = default;
  PruneCopy(PruneCopy&&) noexcept;
  PruneCopy& operator=(PruneCopy&&) = delete;
  ~PruneCopy();  // an unfinished copy is closed and removed
  Result<Unit, std::string> copy();
};
Result<PruneCopy, std::string> start_prune(const BlockLog& log, uint64_t base);
Result<Unit, std::string> finish_prune(BlockLog& log, PruneCopy&& copy);

// The file beside "blocks.bin" that a prune writes before it is renamed.
inline constexpr const char* kPruneCopySuffix = ".prune";

// Decodes a payload (block then commit, every byte used).
Result<std::pair<Block, Commit>, DecodeError> decode_block_payload(ByteView payload);
Bytes encode_block_payload(const Block& block, const Commit& commit);

}  // namespace z1
