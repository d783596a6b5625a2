// The node's stop: an interrupt (SIGINT, Ctrl-C at the console) or a
// termination request (SIGTERM, what systemd and `kill` send) asks a running
// node to stop in order; a second one, while that stop is under way, ends
// the process at once.
//
// Both signals are blocked in every thread and taken by one watcher thread
// alone, so that no thread is interrupted in the middle of its work and the
// stop runs as ordinary code. Hence `watch_stop_signals` must run before any
// other thread is made: threads inherit the block from their parent.
#pragma once

#include <functional>

namespace z1 {

// Blocks SIGINT and SIGTERM in the calling thread and starts the watcher.
// Until `on_stop_signal` names what to do, a signal ends the process at once,
// as it would if it were not watched (start-up keeps nothing in memory that
// a restart does not rebuild). Idempotent.
void watch_stop_signals();

// From now on the first signal calls `begin` (on the watcher thread; it
// should only set the stop going and return) and any later one ends the
// process at once.
void on_stop_signal(std::function<void()> begin);

// For a child about to exec another program: the signal mask a fresh
// process has (nothing blocked). Async-signal-safe.
void unblock_signals_in_child();

}  // namespace z1
