// What needs a second process: the folder lock against another node, and a
// disk that refuses writes, which ends the process with status 1 and a
// "stopping: " line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "node/store/block_log.h"
#include "node/store/vote_log.h"
#include "store_test_util.h"

namespace z1 {
namespace {

using namespace store_test;

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `body` in a forked child whose standard output and error stream go to
// files; the child ends with `body`'s return value unless it ends itself.
ChildResult run_child(const std::string& folder, const std::function<int()>& body) {
  const std::string out_path = folder + "/child.out";
  const std::string err_path = folder + "/child.err";
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(100);
    int rc = body();
    std::cout.flush();
    ::_exit(rc);
  }
  ChildResult r;
  if (pid < 0) return r;
  int ws = 0;
  if (::waitpid(pid, &ws, 0) != pid) return r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = read_text(out_path);
  r.err = read_text(err_path);
  return r;
}

// The descriptor this process has open on `path`, found through /proc; the
// logs keep theirs private, and the failure tests swap what is behind it.
int fd_of(const std::string& path) {
  const std::string want = std::filesystem::canonical(path).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string() == want) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// Puts /dev/full (every write fails with "No space left on device") behind
// the descriptor open on `path`.
bool swap_in_dev_full(const std::string& path) {
  int fd = fd_of(path);
  int full = ::open("/dev/full", O_WRONLY);
  return fd >= 0 && full >= 0 && ::dup2(full, fd) == fd;
}

TEST(StoreProcess, SecondNodeOnTheFolderIsRefused) {
  const std::string folder = fresh_folder();
  auto opened = open_block_log(folder);
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::optional<BlockLog> first(std::move(opened).value());
  ASSERT_TRUE(replay_block_log(*first, [](Block&&, Commit&&) { return std::optional<std::string>{}; }).ok());
  append_block(*first, sample_block(1), sample_commit(1));
  const Bytes before = read_file(folder + "/blocks.bin");

  ChildResult child = run_child(folder, [&] {
    auto second = open_block_log(folder);
    if (second.ok()) return 10;
    std::cout << second.error();
    return 0;
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "another node is already running on " + folder);
  EXPECT_EQ(read_file(folder + "/blocks.bin"), before);

  // The first node goes on writing as before.
  append_block(*first, sample_block(2), sample_commit(2));
  ASSERT_EQ(read_block(*first, 2).status, BlockRead::Status::Ok);

  // Once the first handle is closed, another process gets the folder.
  first.reset();
  ChildResult later = run_child(folder, [&] {
    auto again = open_block_log(folder);
    if (!again.ok()) {
      std::cout << again.error();
      return 11;
    }
    int blocks = 0;
    auto r = replay_block_log(*again, [&](Block&&, Commit&&) {
      ++blocks;
      return std::optional<std::string>{};
    });
    return r.ok() ? blocks : 12;
  });
  EXPECT_EQ(later.status, 2) << later.out;
}

TEST(StoreProcess, BlockLogWriteFailureStopsTheNode) {
  const std::string folder = fresh_folder();
  {
    auto log = open_block_log(folder);
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE(replay_block_log(*log, [](Block&&, Commit&&) { return std::optional<std::string>{}; }).ok());
    append_block(*log, sample_block(1), sample_commit(1));
  }
  const Bytes before = read_file(folder + "/blocks.bin");
  ChildResult child = run_child(folder, [&] {
    auto log = open_block_log(folder);
    if (!log.ok()) return 10;
    if (!replay_block_log(*log, [](Block&&, Commit&&) { return std::optional<std::string>{}; }).ok()) return 11;
    if (!swap_in_dev_full(folder + "/blocks.bin")) return 12;
    std::cout << "said before the failure";  // still buffered
    append_block(*log, sample_block(2), sample_commit(2));
    return 13;  // not reached
  });
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.err, "stopping: cannot write the block log (No space left on device); is the disk full?\n");
  EXPECT_EQ(child.out, "said before the failure");
  EXPECT_EQ(read_file(folder + "/blocks.bin"), before);
}

TEST(StoreProcess, VoteLogWriteFailureStopsTheNode) {
  const std::string folder = fresh_folder();
  ChildResult child = run_child(folder, [&] {
    auto opened = open_vote_log(folder);
    if (!opened.ok()) return 10;
    append_vote_bytes(opened->log, Bytes{1, 2, 3});
    if (!swap_in_dev_full(folder + "/wal.bin")) return 12;
    append_vote_bytes(opened->log, Bytes{4, 5, 6});
    return 13;
  });
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.err, "stopping: cannot write the vote log (No space left on device); is the disk full?\n");
  EXPECT_EQ(parse_vote_records(read_file(folder + "/wal.bin")), std::vector<Bytes>{Bytes({1, 2, 3})});
}

TEST(StoreProcess, VoteLogResetFailureStopsTheNode) {
  const std::string folder = fresh_folder();
  ChildResult child = run_child(folder, [&] {
    auto opened = open_vote_log(folder);
    if (!opened.ok()) return 10;
    append_vote_bytes(opened->log, Bytes{1, 2, 3});
    // A character device has no length to set.
    if (!swap_in_dev_full(folder + "/wal.bin")) return 12;
    reset_vote_log(opened->log);
    return 13;
  });
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.err, std::string("stopping: cannot reset the vote log (") + std::strerror(EINVAL) + ")\n");
  EXPECT_EQ(parse_vote_records(read_file(folder + "/wal.bin")), std::vector<Bytes>{Bytes({1, 2, 3})});
}

}  // namespace
}  // namespace z1
