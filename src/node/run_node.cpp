#include "node/run_node.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "node/http/client.h"
#include "node/http/server.h"
#include "node/metrics/metrics.h"
#include "node/memory_budget.h"
#include "node/platform/platform.h"
#include "node/platform/stop_signals.h"
#include "node/runtime/driver.h"
#include "node/runtime/peers.h"
#include "node/runtime/pruner.h"
#include "node/runtime/relay.h"
#include "node/runtime/startup.h"
#include "node/store/derived_db.h"
#include "node/store/secrets.h"

namespace z1 {

namespace {

// How long a stop waits for the explorer's rows of the blocks committed
// before it: the writer's backlog is bounded to a few dozen blocks, written
// in seconds on a sound disk. The service unit's stop time-out allows for it.
constexpr std::chrono::milliseconds kIndexDrainAtStop{30'000};

// Forever: every 50 ms one tick (and one more the moment a height falls
// due) and a copy of the metrics figures (shown when a page finds the lock
// busy), then the validator line when membership changed; now and then,
// without the lock, the allocator's free pages go back to the system.
void tick_thread(NodeState* node) {
  bool first = true;
  bool was = false;
  auto next_trim = std::chrono::steady_clock::now() + std::chrono::seconds(kAllocatorTrimSeconds);
  Instant wake = std::chrono::steady_clock::now() + kTickInterval;
  for (;;) {
    std::this_thread::sleep_until(wake);
    std::optional<MetricsSnapshot> figures;
    {
      std::lock_guard<std::mutex> hold(node->lock);
      tick(*node);
      wake = next_wake(*node, node->clock->now() + kTickInterval);
      figures = snapshot_metrics(*node);
      const bool now = is_validator(*node);
      if ((first && now) || (!first && now && !was)) {
        std::cout << "This node is now a validator." << std::endl;
      } else if (!first && !now && was) {
        std::cout << "This node is no longer a validator." << std::endl;
      }
      first = false;
      was = now;
    }
    node->metrics_copy.put(std::move(*figures), std::chrono::steady_clock::now());
    if (std::chrono::steady_clock::now() >= next_trim) {
      malloc_trim(0);
      next_trim = std::chrono::steady_clock::now() + std::chrono::seconds(kAllocatorTrimSeconds);
    }
  }
}

// The orderly end, once no request is taken any more: the node lock is
// taken and kept, so a block being committed is finished (appended,
// flushed, handed to the index) and nothing starts after it; the index's
// rows are written, for a bounded time; the database is closed. What is on
// disk is then exactly what the next start expects: nothing to cut, nothing
// to rebuild. The process ends here: the peer and relay threads may be in
// the middle of a request and the tick thread waits for the lock, so no
// destructor of the program's globals may run under them.
[[noreturn]] void stop_in_order(NodeState& node) {
  node.lock.lock();
  const uint64_t height = node.chain.tip_height;
  if (node.derived && !node.derived->close(kIndexDrainAtStop)) {
    std::cout << "The explorer's rows of the newest blocks were not all written in "
              << kIndexDrainAtStop.count() / 1000 << " s; the next start writes them from the block log."
              << std::endl;
  }
  std::cout << "Stopped at block " << height << "." << std::endl;
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(0);
}

}  // namespace

std::optional<std::string> run_node(const NodeSettings& settings) {
  // Before any thread exists: every thread made from here on inherits the
  // block on the stop signals, and only the watcher takes them.
  watch_stop_signals();
  auto started = start_node(settings);
  if (!started.ok()) return started.error();
  NodeState* node = started.value().release();  // lives until the process ends

  const size_t peers = node->peers.size();
  std::cout << "Chain loaded at block " << node->chain.tip_height << " ("
            << (is_validator(*node) ? "this node is a validator" : "not validating yet") << ", " << peers
            << " peer" << (peers == 1 ? "" : "s") << ")." << std::endl;

  // Lives as long as the process, like the threads that use it.
  auto* relay = new Relay(node->peers, node_client(), to_hex(node->validator_address));
  node->relay_intake = &relay->intake();
  node->relay = relay;
  // Made once the folder is this process's alone, so a second process that
  // is refused does not replace the token of the one running.
  auto token = fresh_node_token(node->data_folder);
  if (!token.ok()) return token.error();
  ServerContext context{node, settings.site_folder, node->peers, &relay->intake(), token.value()};
  auto* server = new HttpServer(context);
  if (auto failed = server->bind(settings.port, settings.listen_address)) {
    return "cannot listen on port " + std::to_string(settings.port) + ": " + *failed;
  }
  // With port 0 the system picks one; the lines name the one really bound.
  const uint16_t port = server->port();
  // The wallet on this computer, with the token in the fragment: the
  // browser keeps it to itself (a fragment is never sent to a server) and the
  // page hands it back on the routes that are only for the person here.
  const std::string local = "http://localhost:" + std::to_string(port) + "/#token=" + token.value();
  std::cout << "On this computer:  " << local << "\n";
  // Other computers reach the node only when it listens on every interface.
  if (auto lan = settings.listen_address ? std::nullopt : lan_address()) {
    std::cout << "On the same Wi-Fi: http://" << *lan << ":" << port << "\n";
  }
  std::cout.flush();
  if (settings.open_browser && !open_browser(local)) {
    std::cout << "Open " << local << " in your browser." << std::endl;
  }

  // One thread per peer, in peer-list order; its index is the origin it
  // gives to the messages it fetches.
  for (size_t i = 0; i < node->peers.size(); ++i) std::thread(peer_thread, node, node->peers[i], i).detach();
  {
    std::lock_guard<std::mutex> hold(node->lock);
    node->metrics_copy.put(snapshot_metrics(*node), std::chrono::steady_clock::now());
  }
  std::thread(tick_thread, node).detach();
  if (node->prune_blocks != 0) std::thread(pruner_thread, node).detach();
  relay->start();
  // A stop signal ends the serving; the main thread then stops the node.
  on_stop_signal([server] {
    std::cout << "Stopping: no more requests are taken; the block in progress and the explorer's rows are "
                 "finished first (a second interrupt stops at once)."
              << std::endl;
    server->stop();
  });
  server->serve();
  stop_in_order(*node);
}

}  // namespace z1
