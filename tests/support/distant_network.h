// A network of real z1-ozer processes on loopback whose every peer link
// passes through a LinkProxy, so that delays, narrow links and cuts can be
// set per direction while the nodes run. Node i's peer list names the
// proxy's listener for the link i→j instead of node j itself.
#pragma once

#include <string>

#include "link_proxy.h"
#include "network.h"

namespace z1::test {

class DistantNetwork {
 public:
  // As Network; the peer lists are rewritten before any node starts.
  DistantNetwork(const std::string& name, int validators, std::string program = "");

  Network net;
  LinkProxy links;
};

}  // namespace z1::test
