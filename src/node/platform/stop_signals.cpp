#include "node/platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace z1 {

namespace {

std::mutex g_lock;
std::function<void()> g_begin;  // guarded by g_lock
bool g_begun = false;           // guarded by g_lock

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process the way the signal would have if nobody watched for it,
// so a supervisor sees the same end as before.
[[noreturn]] void die_of(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  _exit(128 + sig);
}

void watch() {
  const sigset_t set = stop_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::function<void()> begin;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      if (!g_begin || g_begun) die_of(sig);
      g_begun = true;
      begin = g_begin;
    }
    begin();
  }
}

}  // namespace

void watch_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watch).detach();
  });
}

void on_stop_signal(std::function<void()> begin) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_begin = std::move(begin);
}

void unblock_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace z1
