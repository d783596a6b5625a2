#include "node/store/block_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/fault.h"
#include "node/store/data_folder.h"
#include "node/store/file_io.h"

namespace z1 {

using store_io::error_text;

BlockLog::BlockLog(BlockLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      index_(std::move(other.index_)),
      length_(std::exchange(other.length_, 0)) {}

BlockLog& BlockLog::operator=(BlockLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    index_ = std::move(other.index_);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

// Closing the handle is what releases the folder's lock.
BlockLog::~BlockLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<BlockLog, std::string> open_block_log(const std::string& folder) {
  BlockLog log;
  log.path_ = join_path(folder, kBlockLogFile);
  log.fd_ = ::open(log.path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log.fd_ < 0) return Err{"cannot open block log: " + error_text(errno)};
  // flock belongs to the open file description, so a second process (or a
  // second open in this one) is refused while this handle lives, and the
  // kernel drops it when the process ends however it ends.
  int rc;
  do {
    rc = ::flock(log.fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err{"another node is already running on " + folder};
  struct stat st {};
  if (::fstat(log.fd_, &st) != 0) return Err{"cannot open block log: " + error_text(errno)};
  // Until a replay says otherwise, the next record goes at the file's end.
  log.length_ = static_cast<uint64_t>(st.st_size);
  return log;
}

namespace {

// Sequential reads from offset 0 through one 8192-byte buffer, so a start-up
// reads the log in large pieces without holding more than one payload.
class BufferedReader {
 public:
  explicit BufferedReader(int fd) : fd_(fd) {}

  // Fills `out` completely: true; the end of the file first: false with
  // error 0; a read error: false with the errno value in error().
  bool read_exact(uint8_t* out, size_t len) {
    while (len > 0) {
      if (start_ == end_) {
        if (len >= sizeof(buf_)) {
          // Large payloads skip the copy through the buffer.
          ssize_t n = store_io::pread_full(fd_, out, len, file_pos_);
          if (n < 0) return fail(errno);
          file_pos_ += static_cast<uint64_t>(n);
          if (static_cast<size_t>(n) < len) return false;
          return true;
        }
        ssize_t n = store_io::pread_full(fd_, buf_, sizeof(buf_), file_pos_);
        if (n < 0) return fail(errno);
        if (n == 0) return false;
        file_pos_ += static_cast<uint64_t>(n);
        start_ = 0;
        end_ = static_cast<size_t>(n);
      }
      size_t take = std::min(len, end_ - start_);
      std::memcpy(out, buf_ + start_, take);
      start_ += take;
      out += take;
      len -= take;
    }
    return true;
  }

  // Passes over `len` bytes without reading them.
  void skip(uint64_t len) {
    const uint64_t buffered = end_ - start_;
    if (len <= buffered) {
      start_ += static_cast<size_t>(len);
      return;
    }
    file_pos_ += len - buffered;
    start_ = end_ = 0;
  }

  int error() const { return error_; }

 private:
  bool fail(int err) {
    error_ = err;
    return false;
  }

  int fd_;
  uint8_t buf_[8192];
  size_t start_ = 0;
  size_t end_ = 0;
  uint64_t file_pos_ = 0;
  int error_ = 0;
};

}  // namespace

namespace {

// True when every byte of [from, to) is zero, which is what a power cut can
// leave after the last record the disk really holds. False also on a read
// error (with the errno value in `err`).
bool zeros_only(int fd, uint64_t from, uint64_t to, int& err) {
  uint8_t buf[65536];
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), to - from));
    const ssize_t n = store_io::pread_full(fd, buf, want, from);
    if (n < 0) {
      err = errno;
      return false;
    }
    if (n == 0) return true;  // the file shrank meanwhile: nothing more to see
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != 0) return false;
    from += static_cast<uint64_t>(n);
  }
  return true;
}

// A whole block and commit can be read from the front of `bytes`: the
// payload is all there, so a length field that claims more is damage, not
// a write the disk never finished.
bool starts_with_whole_payload(ByteView bytes) {
  Reader r(bytes);
  Block block;
  Commit commit;
  decode_from(r, block);
  decode_from(r, commit);
  return r.ok();
}

// Whole records from `pos` on whose lengths stay inside the file.
uint64_t count_records(int fd, uint64_t pos, uint64_t file_length) {
  uint64_t count = 0;
  while (file_length - pos >= 4) {
    uint8_t len_bytes[4];
    if (store_io::pread_full(fd, len_bytes, 4, pos) != 4) break;
    const uint32_t n = store_io::get_u32(len_bytes);
    if (n > kMaxLogRecord || pos + 4 + n > file_length) break;
    pos += 4 + static_cast<uint64_t>(n);
    ++count;
  }
  return count;
}

}  // namespace

Result<ReplayEnd, std::string> replay_block_log(
    BlockLog& log, const std::function<std::optional<std::string>(Block&&, Commit&&)>& apply,
    const std::function<void(uint64_t done, uint64_t total)>& progress, uint64_t vouched) {
  struct stat st {};
  if (::fstat(log.fd_, &st) != 0) return Err{error_text(errno)};
  const uint64_t file_length = static_cast<uint64_t>(st.st_size);
  const uint64_t total = progress ? count_records(log.fd_, 0, file_length) : 0;

  // Damage is never cut away: the blocks after it are intact and may be
  // the only copy the network has. The person running the node decides.
  auto damaged = [&](const std::string& what, uint64_t at) -> Result<ReplayEnd, std::string> {
    return Err{what + " (byte " + std::to_string(at) + " of " + log.path_ +
               "); nothing was cut. To recover, move blocks.bin out of the folder and start again: "
               "the node then fetches the chain from its peers"};
  };
  auto corrupt = [&](uint64_t at) {
    return damaged("block log is corrupt at height " + std::to_string(log.index_.size()), at);
  };

  log.index_.clear();
  BufferedReader reader(log.fd_);
  uint64_t pos = 0;
  Bytes payload;
  int zero_err = 0;
  while (pos < file_length) {
    const uint64_t left = file_length - pos;
    if (left < 4) break;  // a length field the disk never finished
    uint8_t len_bytes[4];
    if (!reader.read_exact(len_bytes, 4)) break;
    const uint32_t n = store_io::get_u32(len_bytes);
    // The node never writes a record over the limit, so no crash leaves one.
    if (n > kMaxLogRecord) {
      if (zeros_only(log.fd_, pos, file_length, zero_err)) break;
      if (zero_err != 0) return Err{error_text(zero_err)};
      return corrupt(pos);
    }
    if (4 + static_cast<uint64_t>(n) > left) {
      // Either the last append was cut short, or this length field lies.
      Bytes rest(static_cast<size_t>(left - 4));
      if (!reader.read_exact(rest.data(), rest.size())) break;
      if (starts_with_whole_payload(rest)) return corrupt(pos);
      break;
    }
    const uint64_t next = pos + 4 + static_cast<uint64_t>(n);
    if (log.index_.size() < vouched) {
      // A verified checkpoint stands for these blocks: only where each
      // record lies is needed, and reading gigabytes of old blocks is what
      // would make start-up grow with the chain's age.
      reader.skip(n);
      log.index_.push_back(BlockIndexEntry{pos + 4, n});
      pos = next;
      if (progress && log.index_.size() == vouched) progress(log.index_.size(), std::max<uint64_t>(total, vouched));
      continue;
    }
    payload.resize(n);
    if (!reader.read_exact(payload.data(), n)) break;

    auto decoded = decode_block_payload(payload);
    if (!decoded) {
      // A record the disk only half holds, with nothing but zeros after it,
      // is an unfinished write; anything else after it is damage.
      if (zeros_only(log.fd_, next, file_length, zero_err)) break;
      if (zero_err != 0) return Err{error_text(zero_err)};
      return corrupt(pos);
    }
    const uint64_t height = decoded->first.header.height;
    if (auto refusal = apply(std::move(decoded->first), std::move(decoded->second))) {
      return damaged("stored block " + std::to_string(height) + " failed validation: " + *refusal, pos);
    }
    log.index_.push_back(BlockIndexEntry{pos + 4, n});
    pos = next;
    if (progress) progress(log.index_.size(), std::max<uint64_t>(total, log.index_.size()));
  }
  // A read error is not a torn tail: cutting the file there would throw away
  // blocks that are on the disk and only could not be read this time.
  if (reader.error() != 0) return Err{error_text(reader.error())};

  ReplayEnd end;
  if (pos != file_length) {
    int rc;
    do {
      rc = ::ftruncate(log.fd_, static_cast<off_t>(pos));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Err{error_text(errno)};
    end.cut = file_length - pos;
  }
  log.length_ = pos;
  return end;
}

BlockIndexEntry append_block(BlockLog& log, const Block& block, const Commit& commit) {
  Bytes payload = encode_block_payload(block, commit);
  // A record the reader would take for the end of the log must never be
  // written: the next start would cut it off with every block after it.
  if (payload.size() > kMaxLogRecord) fault_stop("encode block");
  const uint32_t n = static_cast<uint32_t>(payload.size());

  Bytes record;
  record.reserve(4 + payload.size());
  store_io::put_u32(record, n);
  record.insert(record.end(), payload.begin(), payload.end());

  if (!store_io::write_all(log.fd_, record.data(), record.size()) || ::fsync(log.fd_) != 0) {
    store_io::stop_on_disk_failure("cannot write the block log (" + error_text(errno) + "); is the disk full?");
  }

  BlockIndexEntry entry{log.length_ + 4, n};
  log.index_.push_back(entry);
  log.length_ += record.size();
  return entry;
}

BlockRead read_block(BlockLog& log, uint64_t height) {
  BlockRead out;
  if (height == 0 || height > log.index_.size()) {
    out.status = BlockRead::Status::NotFound;
    return out;
  }
  const BlockIndexEntry& entry = log.index_[height - 1];
  out.payload.resize(entry.length);
  // pread leaves the file position alone; appends go to the end regardless
  // because the file is in append mode.
  ssize_t n = store_io::pread_full(log.fd_, out.payload.data(), entry.length, entry.offset);
  if (n != static_cast<ssize_t>(entry.length)) {
    out.status = BlockRead::Status::Failed;
    out.payload.clear();
    return out;
  }
  out.status = BlockRead::Status::Ok;
  return out;
}

BlockRead read_block_at(const BlockLog& log, const BlockIndexEntry& entry) {
  BlockRead out;
  out.payload.resize(entry.length);
  ssize_t n = store_io::pread_full(log.fd_, out.payload.data(), entry.length, entry.offset);
  if (n != static_cast<ssize_t>(entry.length)) {
    out.status = BlockRead::Status::Failed;
    out.payload.clear();
    return out;
  }
  out.status = BlockRead::Status::Ok;
  return out;
}

Result<std::pair<Block, Commit>, DecodeError> decode_block_payload(ByteView payload) {
  Reader r(payload);
  std::pair<Block, Commit> out;
  decode_from(r, out.first);
  decode_from(r, out.second);
  if (!r.ok()) return Err{*r.error()};
  if (r.remaining() != 0) return Err{DecodeError{DecodeError::Kind::NotAllBytesRead}};
  return out;
}

Bytes encode_block_payload(const Block& block, const Commit& commit) {
  Writer w(1024);
  encode_to(w, block);
  encode_to(w, commit);
  return w.take();
}

}  // namespace z1
