// The vote log "wal.bin": this node's own consensus messages for the height
// in progress, each flushed to the device before any peer can see it, so a
// restart never signs against what was signed before. Emptied after every
// committed block.
//
// Framing: u32 little-endian length with its top bit set, the message's
// canonical encoding, then the first 8 bytes of its hash under
// "z1.wal.record.v1", which finds a changed byte anywhere in the message.
// Files of earlier versions hold records without the bit and without the
// check (the block log's framing); they are still read. Never locked; the block log's lock covers
// the folder. Not thread-safe: the node lock serialises every call.
#pragma once

#include <string>
#include <vector>

#include "core/consensus.h"
#include "crypto/bytes.h"
#include "crypto/result.h"

namespace z1 {

struct VoteLogOpened;

class VoteLog {
 public:
  VoteLog() = default;
  VoteLog(VoteLog&&) noexcept;
  VoteLog& operator=(VoteLog&&) noexcept;
  VoteLog(const VoteLog&) = delete;
  VoteLog& operator=(const VoteLog&) = delete;
  ~VoteLog();

  const std::string& path() const { return path_; }

 private:
  friend Result<VoteLogOpened, std::string> open_vote_log(const std::string& folder);
  friend void append_vote(VoteLog& log, const Message& message);
  friend void append_vote_bytes(VoteLog& log, ByteView encoded);
  friend void reset_vote_log(VoteLog& log);

  int fd_ = -1;
  std::string path_;
};

struct VoteLogOpened {
  VoteLog log;
  Bytes earlier;  // the whole file as it was before opening
  uint64_t cut = 0;  // bytes of an unfinished write cut off the end
};

// Reads the whole existing "<folder>/wal.bin" (missing: empty), then opens it
// (creating when missing) for appending. What a crash can leave at the end
// (a record running past the end of the file, a record that does not decode
// with only zeros after it, zeros) is cut off the file (it is still in
// `earlier`), so that later records follow the last whole one. Errors:
// "cannot open " + path + ": " + error; "vote log is corrupt (byte " +
// offset + " of " + path + "); nothing was cut. To recover, ..." for a
// length over the limit anywhere or a record that does not decode with
// more than zeros after it.
Result<VoteLogOpened, std::string> open_vote_log(const std::string& folder);

// Appends one record with the message's encoding and flushes it. A failure
// prints "stopping: cannot write the vote log (<error>); is the disk full?"
// and ends the process with status 1.
void append_vote(VoteLog& log, const Message& message);
// The same for a message that is already encoded.
void append_vote_bytes(VoteLog& log, ByteView encoded);

// Truncates to length 0. A failure prints "stopping: cannot reset the vote
// log (<error>)" and ends the process with status 1.
void reset_vote_log(VoteLog& log);

// Splits log bytes into record payloads; a trailing partial record, and a
// record whose check fails, are left out.
std::vector<Bytes> parse_vote_records(ByteView data);

}  // namespace z1
