#include "node/store/vote_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstdint>
#include <utility>

#include "crypto/encoding.h"
#include "crypto/fault.h"
#include "crypto/hash.h"
#include "node/store/data_folder.h"
#include "node/store/block_log.h"
#include "node/store/file_io.h"

namespace z1 {

using store_io::error_text;

VoteLog::VoteLog(VoteLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

VoteLog& VoteLog::operator=(VoteLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

VoteLog::~VoteLog() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The whole file, or empty when it does not exist yet; false with errno set
// when it exists but cannot be read.
bool read_whole_file(const std::string& path, Bytes& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

// Records written by this version carry a check: the length field has its
// top bit set, and the payload is followed by the first eight bytes of its
// hash, so that a flipped bit inside a message (even inside a signature,
// which decodes whatever its bytes) is found on resume. Records of older
// files, without the bit, are read as before.
constexpr uint32_t kCheckedRecord = 0x80000000u;
constexpr size_t kCheckBytes = 8;
constexpr Domain kVoteRecordDomain{"z1.wal.record.v1"};

void record_check(ByteView payload, uint8_t out[kCheckBytes]) {
  const Hash h = hash(kVoteRecordDomain, payload);
  std::copy(h.begin(), h.begin() + kCheckBytes, out);
}

// One record's framing at the front of `data`.
struct Framed {
  uint64_t payload = 0;  // payload length
  size_t extra = 0;      // bytes after the payload (the check)
  bool checked = false;
};
Framed framing(const uint8_t* p) {
  const uint32_t field = store_io::get_u32(p);
  Framed f;
  f.checked = (field & kCheckedRecord) != 0;
  f.payload = field & ~kCheckedRecord;
  f.extra = f.checked ? kCheckBytes : 0;
  return f;
}

bool check_holds(ByteView data, size_t pos, const Framed& f) {
  if (!f.checked) return true;
  uint8_t want[kCheckBytes];
  record_check(data.subspan(pos + 4, static_cast<size_t>(f.payload)), want);
  return std::equal(want, want + kCheckBytes, data.data() + pos + 4 + f.payload);
}

// Where the whole records of `data` end.
size_t whole_records_end(ByteView data) {
  size_t pos = 0;
  while (data.size() - pos >= 4) {
    const Framed f = framing(data.data() + pos);
    if (data.size() - pos - 4 < f.payload + f.extra) break;
    pos += 4 + static_cast<size_t>(f.payload) + f.extra;
  }
  return pos;
}

bool zeros_only(ByteView data, size_t from) {
  return std::all_of(data.begin() + static_cast<ptrdiff_t>(std::min(from, data.size())), data.end(),
                     [](uint8_t b) { return b == 0; });
}

// A whole record's worth can be read from the front of `bytes`: a message
// and, for a checked record, its check after it. Then a length field that
// runs past the end lies; otherwise the write was cut short.
bool starts_with_whole_record(ByteView bytes, size_t extra) {
  Reader r(bytes);
  Message m;
  decode_from(r, m);
  return r.ok() && r.remaining() >= extra;
}

// Where the usable records of `data` end, or where damage begins. Only what
// a crash can leave ends the records quietly: a record running past the end
// (whose bytes do not already hold a whole message), a record that does not
// decode with nothing but zeros after it, and zeros. A record that decodes
// but fails its check was written whole and changed since: damage.
struct VoteScan {
  size_t end = 0;
  std::optional<size_t> damage;
};
VoteScan scan_vote_records(ByteView data) {
  VoteScan scan;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t left = data.size() - pos;
    if (left < 4) break;
    const Framed f = framing(data.data() + pos);
    if (f.payload > kMaxLogRecord) {
      if (!zeros_only(data, pos)) scan.damage = pos;
      break;
    }
    if (4 + f.payload + f.extra > left) {
      if (starts_with_whole_record(data.subspan(pos + 4), f.extra)) scan.damage = pos;
      break;
    }
    const size_t next = pos + 4 + static_cast<size_t>(f.payload) + f.extra;
    const bool decodes = decode_exact<Message>(data.subspan(pos + 4, static_cast<size_t>(f.payload))).ok();
    if (!decodes) {
      if (!zeros_only(data, next)) scan.damage = pos;
      break;
    }
    if (!check_holds(data, pos, f)) {
      scan.damage = pos;
      break;
    }
    pos = next;
  }
  scan.end = pos;
  return scan;
}

}  // namespace

Result<VoteLogOpened, std::string> open_vote_log(const std::string& folder) {
  VoteLogOpened opened;
  opened.log.path_ = join_path(folder, kVoteLogFile);
  const std::string& path = opened.log.path_;
  if (!read_whole_file(path, opened.earlier)) return Err{"cannot open " + path + ": " + error_text(errno)};
  opened.log.fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (opened.log.fd_ < 0) return Err{"cannot open " + path + ": " + error_text(errno)};
  // A record torn by a crash was never sent, since messages leave only after
  // their flush. Left in place, its length field would swallow the records
  // appended after it, and the next start would not know what the node had
  // signed since; so the file is cut back to its last whole record. Damage
  // is another matter: the records after it are what this node signed, and
  // forgetting them could make it sign two ways.
  const VoteScan scan = scan_vote_records(opened.earlier);
  if (scan.damage) {
    return Err{"vote log is corrupt (byte " + std::to_string(*scan.damage) + " of " + path +
               "); nothing was cut. To recover, move wal.bin out of the folder and start again, once the "
               "other validators have finished the height in progress: until then this node could sign "
               "against what it signed before"};
  }
  const size_t whole = scan.end;
  if (whole != opened.earlier.size()) {
    int rc;
    do {
      rc = ::ftruncate(opened.log.fd_, static_cast<off_t>(whole));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || ::fsync(opened.log.fd_) != 0) return Err{"cannot open " + path + ": " + error_text(errno)};
    opened.cut = opened.earlier.size() - whole;
  }
  return opened;
}

void append_vote(VoteLog& log, const Message& message) {
  Writer w(1024);
  encode_to(w, message);
  append_vote_bytes(log, w.data());
}

void append_vote_bytes(VoteLog& log, ByteView encoded) {
  // A message longer than the length field can say cannot be framed.
  if (encoded.size() > UINT32_MAX) fault_stop("encode message");
  // Only lengths below the check bit can be framed; no message comes near.
  if (encoded.size() > kMaxLogRecord) fault_stop("encode message");
  Bytes record;
  record.reserve(4 + encoded.size() + kCheckBytes);
  store_io::put_u32(record, static_cast<uint32_t>(encoded.size()) | kCheckedRecord);
  record.insert(record.end(), encoded.begin(), encoded.end());
  uint8_t check[kCheckBytes];
  record_check(encoded, check);
  record.insert(record.end(), check, check + kCheckBytes);
  if (!store_io::write_all(log.fd_, record.data(), record.size()) || ::fsync(log.fd_) != 0) {
    store_io::stop_on_disk_failure("cannot write the vote log (" + error_text(errno) + "); is the disk full?");
  }
}

void reset_vote_log(VoteLog& log) {
  int rc;
  do {
    rc = ::ftruncate(log.fd_, 0);
  } while (rc != 0 && errno == EINTR);
  // The new length goes to the disk before the next height's first record,
  // which is written at offset 0: otherwise a crash could leave that record
  // inside the old file length, followed by stale bytes of the old records.
  if (rc != 0 || ::fsync(log.fd_) != 0) {
    store_io::stop_on_disk_failure("cannot reset the vote log (" + error_text(errno) + ")");
  }
}

std::vector<Bytes> parse_vote_records(ByteView data) {
  std::vector<Bytes> out;
  const size_t end = whole_records_end(data);
  size_t pos = 0;
  while (pos < end) {
    const Framed f = framing(data.data() + pos);
    const uint8_t* start = data.data() + pos + 4;
    // A record whose check fails is left out: it is not what was signed.
    if (check_holds(data, pos, f)) out.emplace_back(start, start + f.payload);
    pos += 4 + static_cast<size_t>(f.payload) + f.extra;
  }
  return out;
}

}  // namespace z1
