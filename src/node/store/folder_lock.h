// The data folder's cross-process lock: an exclusive, non-waiting lock on
// the folder itself, held for the life of the process. It is taken before
// anything in the folder is read, written or moved, and it sits on the one
// thing that setting an old chain aside never renames, so a second process
// can neither move a running node's files away nor write beside it.
#pragma once

#include <string>

#include "crypto/result.h"

namespace z1 {

class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&&) noexcept;
  FolderLock& operator=(FolderLock&&) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Closing the handle releases the lock; so does the end of the process,
  // however it ends.
  ~FolderLock();

  bool held() const { return fd_ >= 0; }

 private:
  friend Result<FolderLock, std::string> lock_data_folder(const std::string& folder);
  int fd_ = -1;
};

// Locks the existing `folder`. Also refuses while another process holds
// the lock of the folder's "blocks.bin", which is where earlier versions of
// the node kept it. Errors: "another node is already running on " + folder;
// "cannot open " + folder + ": " + error.
Result<FolderLock, std::string> lock_data_folder(const std::string& folder);

}  // namespace z1
