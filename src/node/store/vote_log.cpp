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

// Where the whole records of `data` end.
size_t whole_records_end(ByteView data) {
  size_t pos = 0;
  while (data.size() - pos >= 4) {
    const uint64_t n = store_io::get_u32(data.data() + pos);
    if (data.size() - pos - 4 < n) break;
    pos += 4 + static_cast<size_t>(n);
  }
  return pos;
}

bool zeros_only(ByteView data, size_t from) {
  return std::all_of(data.begin() + static_cast<ptrdiff_t>(std::min(from, data.size())), data.end(),
                     [](uint8_t b) { return b == 0; });
}

// A whole message can be read from the front of `bytes`.
bool starts_with_whole_message(ByteView bytes) {
  Reader r(bytes);
  Message m;
  decode_from(r, m);
  return r.ok();
}

// Where the usable records of `data` end, or where damage begins. Only what
// a crash can leave ends the records quietly: a record running past the end
// (whose bytes do not already hold a whole message), a record that does not
// decode with nothing but zeros after it, and zeros.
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
    const uint64_t n = store_io::get_u32(data.data() + pos);
    if (n > kMaxLogRecord) {
      if (!zeros_only(data, pos)) scan.damage = pos;
      break;
    }
    if (4 + n > left) {
      if (starts_with_whole_message(data.subspan(pos + 4))) scan.damage = pos;
      break;
    }
    const size_t next = pos + 4 + static_cast<size_t>(n);
    if (!decode_exact<Message>(data.subspan(pos + 4, static_cast<size_t>(n))).ok()) {
      if (!zeros_only(data, next)) scan.damage = pos;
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
  Bytes record;
  record.reserve(4 + encoded.size());
  store_io::put_u32(record, static_cast<uint32_t>(encoded.size()));
  record.insert(record.end(), encoded.begin(), encoded.end());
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
    const size_t n = store_io::get_u32(data.data() + pos);
    const uint8_t* start = data.data() + pos + 4;
    out.emplace_back(start, start + n);
    pos += 4 + n;
  }
  return out;
}

}  // namespace z1
