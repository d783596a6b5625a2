#include "node/store/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "node/store/data_folder.h"
#include "node/store/file_io.h"

namespace z1 {

namespace {

// flock belongs to the open file description: a second process (or a second
// open in this one) is refused while the first handle lives.
bool try_exclusive(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderLock, std::string> lock_data_folder(const std::string& folder) {
  const std::string busy = "another node is already running on " + folder;
  FolderLock lock;
  lock.fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd_ < 0) return Err{"cannot open " + folder + ": " + store_io::error_text(errno)};
  if (!try_exclusive(lock.fd_)) return Err{busy};

  // A node of an earlier version locks only its block log. Only probed, not
  // held: the block log takes its own lock again when it is opened, and a
  // second lock from this process on another handle would refuse that.
  const std::string blocks = join_path(folder, kBlockLogFile);
  const int probe = ::open(blocks.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    const bool free = try_exclusive(probe);
    ::close(probe);
    if (!free) return Err{busy};
  }
  return lock;
}

}  // namespace z1
