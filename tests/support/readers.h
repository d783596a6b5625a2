// Readers that cost a network of nodes as much as the API lets them, and
// what they cost the chain meanwhile: for the reader tests and the readers
// benchmark, which run them against real processes on loopback.
//
// The spinning contract (tests/support/contracts/spin.c) burns all the gas a
// call is given; a flood sends such calls, or the explorer's most expensive
// lists, to every node from many connections. A well-behaved client sends
// transfers meanwhile and a second, low-rate client asks cheap read-only
// calls from another loopback address (127.0.0.2), and `measure` reports
// what each node's watchers saw: block intervals, the time from POST tx
// until each node holds the receipt, the POST tx times and the low-rate
// client's answers. Every flood talks only to 127.0.0.1, is bounded in
// count and time, and stops by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bytes.h"
#include "network.h"

namespace z1::test {

// The spinning contract's program bytes.
Bytes spin_program();
// Where the founder's first transaction (nonce 0) deploys a contract: the
// spinner's address when it is deployed before anything else.
Address first_contract_of_founder(Network& net);
// Deploys the spinner from the founder through node 0 and waits until every
// node holds the receipt; its address.
std::optional<Address> deploy_spinner(Network& net, std::chrono::milliseconds limit);
// `calls` calls of the spinner's event path (64 events each) from the
// founder, then waits until node 0 holds every receipt; false on failure.
bool fill_events(Network& net, const Address& spinner, int calls, std::chrono::milliseconds limit);

// A POST queries body of 25 calls of the spinner's spinning path.
std::string spin_batch(const Address& spinner);
// A POST query body for the spinner's cheap path, answered "pong".
std::string pong_query(const Address& spinner);

// Requests sent over and over to every node from `per_node` keep-alive
// connections each, until stop() or its time or count bound; after a 429 a
// connection waits 10 ms before asking again.
struct FloodRequest {
  std::string method;  // "GET" or "POST"
  std::string path;
  std::string body;
};
class Flood {
 public:
  Flood(const Network& net, std::vector<FloodRequest> requests, int per_node, std::chrono::seconds limit,
        int max_per_connection);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  void stop();
  // Answers by status (0: no answer), all nodes together.
  std::map<int, int> statuses() const;

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<int, int> statuses_;
  std::vector<std::thread> threads_;
};

struct NodeFigures {
  int blocks = 0;                 // blocks joined between the first and last height seen
  double interval_median_ms = 0;  // between heights first seen
  double finality_median_ms = 0;  // POST tx until this node holds the receipt
  double finality_worst_ms = 0;
  int receipts_missing = 0;  // transfers taken whose receipt this node never showed
};
struct PhaseFigures {
  std::vector<NodeFigures> nodes;
  int transfers_sent = 0;
  int transfers_taken = 0;  // answered 200 with an id
  double post_median_ms = 0;
  double post_worst_ms = 0;
  int low_rate_asked = 0;
  int low_rate_answered = 0;  // 200 with the expected receipt
  double low_rate_median_ms = 0;
  double low_rate_worst_ms = 0;
};

// Runs the well-behaved client (one transfer from `sender` every `pace`,
// node by node in turn, on fresh connections) and the low-rate query client
// (POST query `low_rate_body` every 500 ms, node by node, from 127.0.0.2)
// for `duration`, then waits up to `settle` for the receipts; what the
// node's watchers saw meanwhile.
PhaseFigures measure(Network& net, Signer_& sender, const std::string& low_rate_body,
                     std::chrono::milliseconds duration, std::chrono::milliseconds pace,
                     std::chrono::milliseconds settle);

// One line per node and one for the clients, for the benchmark's table and
// the test's log.
std::string describe(const std::string& phase, const PhaseFigures& f);

}  // namespace z1::test
