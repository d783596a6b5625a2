/*
 * Builds the node network, starts a LinkProxy over the nodes' ports, then rewrites each node's
 * peers.txt so that every peer address is the proxy's listener for that directed link rather than
 * the peer itself.
 */
#include "distant_network.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace z1::test {

namespace {

std::vector<uint16_t> ports_of(const Network& net) {
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < net.size(); ++i) ports.push_back(net.port(i));
  return ports;
}

}  // namespace

DistantNetwork::DistantNetwork(const std::string& name, int validators, std::string program)
    : net(name, validators, std::move(program)), links(ports_of(net)) {
  for (size_t i = 0; i < net.size(); ++i) {
    std::ofstream out(net.folder(i) + "/peers.txt", std::ios::binary | std::ios::trunc);
    out << "# Every link passes through the test's link proxy.\n";
    for (size_t j = 0; j < net.size(); ++j) {
      if (j != i) out << "http://127.0.0.1:" << links.port(i, j) << "\n";
    }
    if (!out) throw std::runtime_error("cannot write the peer list of " + net.folder(i));
  }
}

}  // namespace z1::test
