#include "node/run_node.h"

#include <iostream>
#include <thread>

#include "node/http/client.h"
#include "node/http/server.h"
#include "node/platform/platform.h"
#include "node/runtime/driver.h"
#include "node/runtime/peers.h"
#include "node/runtime/relay.h"
#include "node/runtime/startup.h"
#include "node/store/secrets.h"

namespace z1 {

namespace {

// Forever: every 50 ms one tick, then the validator line when membership
// changed.
void tick_thread(NodeState* node) {
  bool first = true;
  bool was = false;
  for (;;) {
    std::this_thread::sleep_for(kTickInterval);
    std::lock_guard<std::mutex> hold(node->lock);
    tick(*node);
    const bool now = is_validator(*node);
    if ((first && now) || (!first && now && !was)) {
      std::cout << "This node is now a validator." << std::endl;
    } else if (!first && !now && was) {
      std::cout << "This node is no longer a validator." << std::endl;
    }
    first = false;
    was = now;
  }
}

}  // namespace

std::optional<std::string> run_node(const NodeSettings& settings) {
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
  if (auto failed = server->bind(settings.port)) {
    return "cannot listen on port " + std::to_string(settings.port) + ": " + *failed;
  }
  // With port 0 the system picks one; the lines name the one really bound.
  const uint16_t port = server->port();
  // The wallet on this computer, with the token in the fragment: the
  // browser keeps it to itself (a fragment is never sent to a server) and the
  // page hands it back on the routes that are only for the person here.
  const std::string local = "http://localhost:" + std::to_string(port) + "/#token=" + token.value();
  std::cout << "On this computer:  " << local << "\n";
  if (auto lan = lan_address()) {
    std::cout << "On the same Wi-Fi: http://" << *lan << ":" << port << "\n";
  }
  std::cout.flush();
  if (settings.open_browser && !open_browser(local)) {
    std::cout << "Open " << local << " in your browser." << std::endl;
  }

  // One thread per peer, in peer-list order; its index is the origin it
  // gives to the messages it fetches.
  for (size_t i = 0; i < node->peers.size(); ++i) std::thread(peer_thread, node, node->peers[i], i).detach();
  std::thread(tick_thread, node).detach();
  relay->start();
  server->serve();
  return std::nullopt;
}

}  // namespace z1
