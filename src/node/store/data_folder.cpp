/*
 * Plain-file helpers for the data folder: joining paths, reading the operator's peer list, and
 * moving an abandoned chain's files into a new timestamped folder. `read_peers_file` treats a
 * missing or unreadable file as an empty list and keeps only the lines that `peer_entry` accepts.
 * `set_aside_chain` first makes the target folder, then renames each existing file into it and
 * stops at the first failure.
 */
#include "node/store/data_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "node/store/derived_db.h"
#include "node/store/file_io.h"
#include "node/text.h"

namespace z1 {

using store_io::error_text;

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder + "/" + name;
}

std::vector<std::string> read_peers_file(const std::string& folder) {
  std::vector<std::string> peers;
  std::ifstream in(join_path(folder, kPeersFile), std::ios::binary);
  if (!in) return peers;
  std::ostringstream text;
  text << in.rdbuf();
  // A read error part-way through gives no peers rather than a partial list.
  if (in.bad()) return peers;
  for (const std::string& line : split(text.str(), '\n')) {
    if (auto peer = peer_entry(line)) peers.push_back(std::move(*peer));
  }
  return peers;
}

Result<std::string, std::string> set_aside_chain(const std::string& folder, uint64_t now_ms) {
  // For example, folder "data" and now_ms 5000 give "data/previous-chain-5000".
  const std::string target = join_path(folder, "previous-chain-" + std::to_string(now_ms));
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  // The parents are made first so that `mkdir` below only has to create the last component, and
  // fails if that folder already exists.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return Err{"cannot create " + target + ": " + error_text(ec.value())};
  // The folder itself must be new: renaming into one that is already there
  // could replace the files of a chain set aside before.
  if (::mkdir(target.c_str(), 0755) != 0) return Err{"cannot create " + target + ": " + error_text(errno)};

  // The derived database goes with the chain it was derived from.
  const std::string derived = kDerivedFile;
  for (const std::string& name : {std::string(kGenesisFile), std::string(kBlockLogFile), std::string(kVoteLogFile),
                                  derived, derived + "-wal", derived + "-shm"}) {
    const std::string from = join_path(folder, name);
    struct stat st {};
    // `lstat` looks at the entry itself, so a symbolic link is moved as a link. A name that does
    // not exist is skipped.
    if (::lstat(from.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Err{"cannot set aside " + name + ": " + error_text(errno)};
    }
    if (::rename(from.c_str(), join_path(target, name).c_str()) != 0) {
      return Err{"cannot set aside " + name + ": " + error_text(errno)};
    }
  }
  std::cout << "The network restarted from a new beginning. The old chain's files are in " << target << ".\n"
            << std::flush;
  return target;
}

}  // namespace z1
