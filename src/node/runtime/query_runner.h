// Read-only contract calls run here, on a few threads of their own, outside
// the node lock and below the priority of the node's other threads: an
// anonymous reader may cost the node spare CPU, never the lock or the cores
// that consensus, block commit and transaction intake need.
//
// The runner holds a bounded number of requests at once (running and
// waiting), and one client only a few of them; a request beyond either bound
// is refused at once rather than queued, so waiting readers never tie up
// more than a handful of the HTTP workers. Waiting requests are served by
// turns between clients, one call per turn, so one busy client cannot keep
// another waiting behind all of its own calls: a batch of calls takes one
// turn per call.
//
// Has its own small lock, never held while running a job or while taking
// the node lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace z1 {

inline constexpr size_t kQueryThreads = 2;
inline constexpr size_t kQueriesHeld = 8;
inline constexpr size_t kQueriesPerClient = 3;

class QueryRunner {
 public:
  QueryRunner(size_t threads = kQueryThreads, size_t held = kQueriesHeld, size_t per_client = kQueriesPerClient);
  ~QueryRunner();
  QueryRunner(const QueryRunner&) = delete;
  QueryRunner& operator=(const QueryRunner&) = delete;

  // Runs step(0), ..., step(steps - 1) on the runner's threads, one per
  // turn (possibly side by side), and returns once all are done; false,
  // without running any, when the runner or `client` holds its limit.
  bool run(const std::string& client, size_t steps, const std::function<void(size_t)>& step);

  // Requests held now (running or waiting), for tests.
  size_t held() const;

 private:
  struct Task {
    const std::function<void(size_t)>* step = nullptr;
    size_t steps = 0;
    size_t next = 0;      // the next step to hand out
    size_t finished = 0;  // steps done
  };
  void work();

  const size_t threads_, held_limit_, per_client_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::vector<std::thread> workers_;  // started with the first request
  bool stopping_ = false;
  size_t held_ = 0;
  absl::flat_hash_map<std::string, size_t> per_client_held_;
  // Waiting tasks by client, and the clients with waiting tasks in turn order.
  absl::flat_hash_map<std::string, std::deque<Task*>> waiting_;
  std::deque<std::string> turns_;
};

}  // namespace z1
