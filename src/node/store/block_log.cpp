#include "node/store/block_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

#include "crypto/fault.h"
#include "crypto/hash.h"
#include "node/store/crash_point.h"
#include "node/store/data_folder.h"
#include "node/store/file_io.h"

namespace z1 {

using store_io::error_text;

BlockLog::File::~File() {
  if (fd >= 0) ::close(fd);
}

BlockLog::BlockLog(BlockLog&& other) noexcept
    : file_(std::move(other.file_)),
      fd_(std::exchange(other.fd_, -1)),
      base_(std::exchange(other.base_, 0)),
      path_(std::move(other.path_)),
      index_(std::move(other.index_)),
      length_(std::exchange(other.length_, 0)),
      whole_(std::exchange(other.whole_, 0)) {}

BlockLog& BlockLog::operator=(BlockLog&& other) noexcept {
  if (this != &other) {
    file_ = std::move(other.file_);
    fd_ = std::exchange(other.fd_, -1);
    base_ = std::exchange(other.base_, 0);
    path_ = std::move(other.path_);
    index_ = std::move(other.index_);
    length_ = std::exchange(other.length_, 0);
    whole_ = std::exchange(other.whole_, 0);
  }
  return *this;
}

// Closing the last handle is what releases the file's lock.
BlockLog::~BlockLog() = default;

std::shared_ptr<const BlockLog::File> BlockLog::file() const {
  std::lock_guard<std::mutex> hold(*file_lock_);
  return file_;
}

namespace {

constexpr uint32_t kPruneMarker = 0xFFFFFFFF;
constexpr uint8_t kPruneMagic[4] = {'z', '1', 'b', 'p'};
constexpr uint64_t kPruneHeader = kPrunedLogHeader;
constexpr Domain kPruneHeaderDomain{"l1.blocklog.prune.v1"};

void put_u64(Bytes& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

Bytes prune_header(uint64_t base, uint64_t first) {
  Bytes h;
  store_io::put_u32(h, kPruneMarker);
  h.insert(h.end(), kPruneMagic, kPruneMagic + 4);
  put_u64(h, base);
  put_u64(h, first);
  const Hash check = hash(kPruneHeaderDomain, h);
  h.insert(h.end(), check.begin(), check.begin() + 8);
  return h;
}

int lock_exclusive(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool sync_folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<BlockLog, std::string> open_block_log(const std::string& folder) {
  BlockLog log;
  log.path_ = join_path(folder, kBlockLogFile);
  log.file_ = std::make_shared<BlockLog::File>();
  log.file_->fd = log.fd_ = ::open(log.path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log.fd_ < 0) return Err{"cannot open block log: " + error_text(errno)};
  // flock belongs to the open file description, so a second process (or a
  // second open in this one) is refused while this handle lives, and the
  // kernel drops it when the process ends however it ends.
  if (lock_exclusive(log.fd_) != 0) return Err{"another node is already running on " + folder};
  // A prune that did not reach its rename left the old log whole.
  (void)::unlink((log.path_ + kPruneCopySuffix).c_str());
  struct stat st {};
  if (::fstat(log.fd_, &st) != 0) return Err{"cannot open block log: " + error_text(errno)};
  // Until a replay says otherwise, the next record goes at the file's end.
  log.length_ = static_cast<uint64_t>(st.st_size);
  uint8_t head[kPruneHeader];
  if (log.length_ >= 4 && store_io::pread_full(log.fd_, head, 4, 0) == 4 && store_io::get_u32(head) == kPruneMarker) {
    if (log.length_ < kPruneHeader || store_io::pread_full(log.fd_, head, kPruneHeader, 0) != kPruneHeader) {
      return Err{"the pruning header of " + log.path_ + " is cut short"};
    }
    const uint64_t base = get_u64(head + 8), first = get_u64(head + 16);
    const Bytes expect = prune_header(base, first);
    if (!std::equal(expect.begin(), expect.end(), head) || first < kPruneHeader) {
      return Err{"the pruning header of " + log.path_ + " is damaged"};
    }
    log.base_ = base;
    log.file_->first = first;
    log.file_->shift = first - kPruneHeader;
  }
  return log;
}

namespace {

// Sequential reads from offset 0 through one 8192-byte buffer, so a start-up
// reads the log in large pieces without holding more than one payload.
class BufferedReader {
 public:
  BufferedReader(int fd, uint64_t from) : fd_(fd), file_pos_(from) {}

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
    const std::function<void(uint64_t done, uint64_t total)>& progress, const LocatedRecords& located,
    bool cut_tail) {
  struct stat st {};
  if (::fstat(log.fd_, &st) != 0) return Err{error_text(errno)};
  const uint64_t file_length = static_cast<uint64_t>(st.st_size);

  // Damage is never cut away: the blocks after it are intact and may be
  // the only copy the network has. The person running the node decides.
  auto damaged = [&](const std::string& what, uint64_t at) -> Result<ReplayEnd, std::string> {
    return Err{what + " (byte " + std::to_string(at) + " of " + log.path_ +
               "); nothing was cut. To recover, move blocks.bin out of the folder and start again: "
               "the node then fetches the chain from its peers"};
  };
  auto corrupt = [&](uint64_t at) {
    return damaged("block log is corrupt at height " + std::to_string(log.height()), at);
  };

  const uint64_t shift = log.file_->shift;
  uint64_t pos = 0;
  if (log.base_ > 0) {
    // The state at the first kept block's parent is only in a checkpoint.
    if (located.size() <= log.base_) {
      return Err{log.path_ + " holds the blocks after height " + std::to_string(log.base_) +
                 " only (the older ones were pruned), and no state checkpoint of a kept block can be used. "
                 "To recover, move blocks.bin and derived.db out of the folder and start again: the node then "
                 "fetches the chain from its peers"};
    }
    if (located[log.base_].offset - 4 != log.file_->first) return corrupt(kPruneHeader);
    log.index_.assign(located.begin() + static_cast<std::ptrdiff_t>(log.base_), located.end());
    pos = kPruneHeader;
  } else {
    log.index_ = located;
  }
  if (!located.empty()) {
    const BlockIndexEntry& last = located.back();
    pos = last.offset + last.length - shift;
    if (pos > file_length) return corrupt(last.offset - 4 - shift);
  }
  const uint64_t total = progress ? log.height() + count_records(log.fd_, pos, file_length) : 0;
  BufferedReader reader(log.fd_, pos);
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
    log.index_.push_back(BlockIndexEntry{pos + 4 + shift, n, hash_id(block_hash(decoded->first.header))});
    if (auto refusal = apply(std::move(decoded->first), std::move(decoded->second))) {
      log.index_.pop_back();
      return damaged("stored block " + std::to_string(height) + " failed validation: " + *refusal, pos);
    }
    pos = next;
    if (progress) progress(log.height(), std::max<uint64_t>(total, log.height()));
  }
  // A read error is not a torn tail: cutting the file there would throw away
  // blocks that are on the disk and only could not be read this time.
  if (reader.error() != 0) return Err{error_text(reader.error())};

  ReplayEnd end;
  end.cut = file_length - pos;
  log.whole_ = pos;
  log.length_ = file_length;
  if (cut_tail) {
    if (auto r = cut_block_log(log); !r.ok()) return Err{r.error()};
  }
  return end;
}

Result<Unit, std::string> cut_block_log(BlockLog& log) {
  if (log.length_ != log.whole_) {
    int rc;
    do {
      rc = ::ftruncate(log.fd_, static_cast<off_t>(log.whole_));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Err{error_text(errno)};
  }
  log.length_ = log.whole_;
  return Unit{};
}

Result<std::pair<Block, Commit>, std::string> read_located(const BlockLog& log, const BlockIndexEntry& entry) {
  const uint64_t shift = log.file_->shift;
  const std::string where = " (byte " + std::to_string(entry.offset >= 4 + shift ? entry.offset - 4 - shift : 0) +
                            " of " + log.path_ + ")";
  if (entry.offset < 4) return Err{"no record can begin where it is said to be" + where};
  if (entry.offset - 4 < log.file_->first) return Err{"the record was pruned" + where};
  uint8_t len_bytes[4];
  if (store_io::pread_full(log.fd_, len_bytes, 4, entry.offset - 4 - shift) != 4 ||
      store_io::get_u32(len_bytes) != entry.length) {
    return Err{"the record's length field is not the length known for it" + where};
  }
  BlockRead read = read_block_at(log, entry);
  if (read.status != BlockRead::Status::Ok) return Err{"the record cannot be read" + where};
  auto decoded = decode_block_payload(read.payload);
  if (!decoded) return Err{"the record does not decode" + where};
  if (entry.hash_id != 0 && hash_id(block_hash(decoded->first.header)) != entry.hash_id) {
    return Err{"the record holds another block" + where};
  }
  return std::move(decoded.value());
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

  BlockIndexEntry entry{log.length_ + log.file_->shift + 4, n, hash_id(block_hash(block.header))};
  log.index_.push_back(entry);
  log.length_ += record.size();
  return entry;
}

BlockRead read_block(BlockLog& log, uint64_t height) {
  BlockRead out;
  if (height != 0 && height <= log.base_) {
    out.status = BlockRead::Status::Pruned;
    return out;
  }
  auto entry = log.entry(height);
  if (!entry) {
    out.status = BlockRead::Status::NotFound;
    return out;
  }
  return read_block_at(log, *entry);
}

BlockRead read_block_at(const BlockLog& log, const BlockIndexEntry& entry) {
  BlockRead out;
  // The file this reader starts with stays open until it is done, even if
  // a prune puts another in its place meanwhile; both hold every record
  // from the newer one's first on.
  const std::shared_ptr<const BlockLog::File> file = log.file();
  if (entry.offset < 4 + file->first) {
    out.status = BlockRead::Status::Pruned;
    return out;
  }
  out.payload.resize(entry.length);
  // pread leaves the file position alone; appends go to the end regardless
  // because the file is in append mode.
  ssize_t n = store_io::pread_full(file->fd, out.payload.data(), entry.length, entry.offset - file->shift);
  if (n != static_cast<ssize_t>(entry.length)) {
    out.status = BlockRead::Status::Failed;
    out.payload.clear();
    return out;
  }
  out.status = BlockRead::Status::Ok;
  return out;
}

std::optional<std::string> check_stored_block(ByteView payload, uint64_t height, const BlockIndexEntry& entry) {
  auto decoded = decode_block_payload(payload);
  if (!decoded) return "it does not decode: " + decoded.error().message();
  const Block& block = decoded->first;
  if (block.header.height != height) return "it holds block " + std::to_string(block.header.height);
  if (entry.hash_id != 0 && hash_id(block_hash(block.header)) != entry.hash_id) {
    return std::string("its header is not the one that joined the chain");
  }
  if (!block_consistent(block)) return std::string("its body or carried commit does not match its header");
  return std::nullopt;
}

namespace {

BlockRead checked(const BlockLog& log, uint64_t height, const BlockIndexEntry& entry, BlockRead read) {
  if (read.status != BlockRead::Status::Ok) return read;
  if (auto wrong = check_stored_block(read.payload, height, entry)) {
    read.status = BlockRead::Status::Damaged;
    read.payload.clear();
    read.damage = "block " + std::to_string(height) + " in " + log.path() + " is damaged (" + *wrong + ", byte " +
                  std::to_string(entry.offset - 4) + ")";
  }
  return read;
}

}  // namespace

BlockRead read_checked_block(BlockLog& log, uint64_t height) {
  BlockRead read = read_block(log, height);
  if (read.status != BlockRead::Status::Ok) return read;
  return checked(log, height, log.index()[height - 1], std::move(read));
}

BlockRead read_checked_block_at(const BlockLog& log, uint64_t height, const BlockIndexEntry& entry) {
  return checked(log, height, entry, read_block_at(log, entry));
}

void report_block_damage(const BlockRead& read) {
  static std::mutex lock;
  static std::set<std::string> reported;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!reported.insert(read.damage).second) return;
  }
  std::cout << read.damage
            << ". It is not served. To recover, stop the node, move blocks.bin out of the folder and start again: "
               "the node then fetches the chain from its peers"
            << std::endl;
}

PruneCopy::PruneCopy(PruneCopy&& other) noexcept
    : from(std::move(other.from)),
      base(other.base),
      first(other.first),
      copied(other.copied),
      path(std::move(other.path)),
      fd(std::exchange(other.fd, -1)) {}

PruneCopy::~PruneCopy() {
  if (fd < 0) return;
  ::close(fd);
  (void)::unlink(path.c_str());
}

namespace {

// Copies full-log bytes [from, to) of `source` to the end of `fd`.
bool copy_range(const BlockLog::File& source, int fd, uint64_t from, uint64_t to) {
  Bytes buf(1 << 20);
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - from));
    const ssize_t n = store_io::pread_full(source.fd, buf.data(), want, from - source.shift);
    if (n != static_cast<ssize_t>(want)) {
      if (n >= 0) errno = EIO;
      return false;
    }
    if (!store_io::write_all(fd, buf.data(), want)) return false;
    from += want;
  }
  return true;
}

}  // namespace

Result<Unit, std::string> begin_log_at(BlockLog& log, const std::string& folder, uint64_t height, ByteView payload) {
  if (height == 0 || payload.size() > kMaxLogRecord) fault_stop("a synced log begins at a block");
  const std::string path = join_path(folder, kBlockLogFile);
  const std::string copy = path + kPruneCopySuffix;
  Bytes file = prune_header(height - 1, kPruneHeader);
  store_io::put_u32(file, static_cast<uint32_t>(payload.size()));
  file.insert(file.end(), payload.begin(), payload.end());
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err{error_text(errno)};
  if (!store_io::write_all(fd, file.data(), file.size()) || ::fsync(fd) != 0) {
    const std::string e = error_text(errno);
    ::close(fd);
    return Err{e};
  }
  ::close(fd);
  if (::rename(copy.c_str(), path.c_str()) != 0 || !sync_folder_of(path)) return Err{error_text(errno)};
  log = BlockLog{};  // the old file's lock goes with it; the folder's lock still holds
  auto opened = open_block_log(folder);
  if (!opened.ok()) return Err{opened.error()};
  log = std::move(opened.value());
  return Unit{};
}

Result<PruneCopy, std::string> start_prune(const BlockLog& log, uint64_t base) {
  if (base <= log.base_ || base >= log.height()) fault_stop("prune within the log");
  PruneCopy copy;
  copy.from = log.file();
  copy.base = base;
  copy.first = log.index_[base - log.base_].offset - 4;
  copy.copied = log.length_ + log.file_->shift;
  copy.path = log.path_ + kPruneCopySuffix;
  copy.fd = ::open(copy.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (copy.fd < 0) return Err{error_text(errno)};
  // The new file carries the lock from its first moment, so the folder's
  // "blocks.bin" is locked whichever file the name points at.
  if (lock_exclusive(copy.fd) != 0) return Err{error_text(errno)};
  const Bytes header = prune_header(base, copy.first);
  if (!store_io::write_all(copy.fd, header.data(), header.size())) return Err{error_text(errno)};
  return copy;
}

Result<Unit, std::string> PruneCopy::copy() {
  if (!copy_range(*from, fd, first, copied) || ::fsync(fd) != 0) return Err{error_text(errno)};
  return Unit{};
}

Result<Unit, std::string> finish_prune(BlockLog& log, PruneCopy&& copy) {
  // Whatever was appended since the copy began, then the whole file on disk
  // before its name changes.
  const uint64_t end = log.length_ + log.file_->shift;
  if (!copy_range(*log.file_, copy.fd, copy.copied, end) || ::fsync(copy.fd) != 0) return Err{error_text(errno)};
  crash_point(CrashPoint::BeforePruneRename);
  if (::rename(copy.path.c_str(), log.path_.c_str()) != 0) return Err{error_text(errno)};
  // The old file is gone from the folder now; the new one is the log.
  auto file = std::make_shared<BlockLog::File>();
  file->fd = std::exchange(copy.fd, -1);
  file->first = copy.first;
  file->shift = copy.first - kPruneHeader;
  {
    std::lock_guard<std::mutex> hold(*log.file_lock_);
    log.file_ = file;
  }
  log.fd_ = file->fd;
  log.index_.erase(log.index_.begin(), log.index_.begin() + static_cast<std::ptrdiff_t>(copy.base - log.base_));
  log.base_ = copy.base;
  log.length_ = end - file->shift;
  log.whole_ = log.length_;
  if (!sync_folder_of(log.path_)) {
    store_io::stop_on_disk_failure("cannot flush the data folder after pruning the block log (" +
                                   error_text(errno) + ")");
  }
  crash_point(CrashPoint::AfterPruneRename);
  return Unit{};
}

std::string pruned_block_text(uint64_t height, uint64_t base) {
  return "Block " + std::to_string(height) + " was pruned from this node, which keeps only the blocks after height " +
         std::to_string(base);
}

std::string pruned_record_text(uint64_t height, uint64_t base) {
  return "Block " + std::to_string(height) + " was pruned from this node (it keeps the blocks after height " +
         std::to_string(base) + "); start from a state checkpoint (state sync) or ask an archive node";
}

uint64_t hash_id(const Hash& block_hash) {
  uint64_t id = 0;
  for (int k = 7; k >= 0; --k) id = id << 8 | block_hash[static_cast<size_t>(k)];
  // 0 means "not known"; a hash whose first eight bytes are zero keeps one bit.
  return id == 0 ? 1 : id;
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
