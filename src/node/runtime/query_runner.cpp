#include "node/runtime/query_runner.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace z1 {

namespace {

// A weight of about a tenth of a normal thread's: under contention for the
// cores the node's own threads run first, and calls still make progress.
constexpr int kQueryNice = 10;

void lower_own_priority() {
#if defined(__linux__)
  // On Linux the nice value is per thread; raising it needs no privilege.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kQueryNice);
#endif
}

}  // namespace

QueryRunner::QueryRunner(size_t threads, size_t held, size_t per_client)
    : threads_(threads), held_limit_(held), per_client_(per_client) {}

QueryRunner::~QueryRunner() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

size_t QueryRunner::held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

bool QueryRunner::run(const std::string& client, size_t steps, const std::function<void(size_t)>& step) {
  if (steps == 0) return true;
  Task task{&step, steps};
  std::unique_lock<std::mutex> g(mu_);
  size_t& mine = per_client_held_[client];
  if (held_ >= held_limit_ || mine >= per_client_) {
    if (mine == 0) per_client_held_.erase(client);
    return false;
  }
  ++held_;
  ++mine;
  while (workers_.size() < threads_) workers_.emplace_back([this] { work(); });
  auto& queue = waiting_[client];
  if (queue.empty()) turns_.push_back(client);
  queue.push_back(&task);
  work_cv_.notify_all();
  done_cv_.wait(g, [&] { return task.finished == task.steps; });
  --held_;
  auto it = per_client_held_.find(client);
  if (--it->second == 0) per_client_held_.erase(it);
  return true;
}

void QueryRunner::work() {
  lower_own_priority();
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    work_cv_.wait(g, [&] { return stopping_ || !turns_.empty(); });
    if (stopping_) return;
    // The client whose turn it is gives the next step of its oldest task,
    // then goes to the back of the line if it has more.
    std::string client = std::move(turns_.front());
    turns_.pop_front();
    auto it = waiting_.find(client);
    Task* task = it->second.front();
    const size_t index = task->next++;
    if (task->next == task->steps) it->second.pop_front();
    if (it->second.empty()) {
      waiting_.erase(it);
    } else {
      turns_.push_back(std::move(client));
    }
    g.unlock();
    (*task->step)(index);
    g.lock();
    if (++task->finished == task->steps) done_cv_.notify_all();
  }
}

}  // namespace z1
