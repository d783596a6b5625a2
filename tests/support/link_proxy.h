// Links between nodes as a real network has them: every peer connection of
// a loopback network passes through a proxy that holds each direction's
// bytes for a one-way delay, can squeeze a direction to a bandwidth, and can
// cut a direction (its bytes vanish, so requests hang as they would over a
// dead route) and restore it while the nodes run.
//
// There is one listener per directed link: node `from` reaches node `to` at
// port(from, to). The bytes of such a connection that flow from `from` to
// `to` (the requests) take the direction from→to; its answers take the
// direction to→from. A direction's settings and its bandwidth are shared by
// every connection that uses it, whichever side opened it, so a push and a
// poll in the same direction queue behind each other as on one wire.
//
// A connection that lost bytes to a cut is broken for good: everything it
// carries afterwards vanishes too, and it is closed when any direction is
// restored, so that the client sees a failure at once instead of waiting
// out its time limit after the network healed.
//
// The proxy does not model the TCP handshake: a fresh connection is
// accepted at once and only its bytes are delayed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace z1::test {

class LinkProxy {
 public:
  // Forwards to 127.0.0.1:`ports[i]` for node i.
  explicit LinkProxy(const std::vector<uint16_t>& ports);
  ~LinkProxy();
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  size_t size() const;
  // The port at which node `from` reaches node `to`.
  uint16_t port(size_t from, size_t to) const;

  // One-way delay of every direction, or of one.
  void set_delay(std::chrono::milliseconds one_way);
  void set_delay(size_t from, size_t to, std::chrono::milliseconds one_way);
  // Bits per second of one direction; 0 lifts the cap.
  void set_bandwidth(size_t from, size_t to, uint64_t bits_per_second);
  // Both directions between `a` and `b`.
  void set_bandwidth_both(size_t a, size_t b, uint64_t bits_per_second);
  void set_bandwidth_all(uint64_t bits_per_second);

  void cut(size_t from, size_t to);
  void restore(size_t from, size_t to);
  // Cuts both directions between every node of `a` and every node of `b`.
  void split(const std::vector<size_t>& a, const std::vector<size_t>& b);
  // Restores every direction.
  void heal();

  // Connections node `from` opened to node `to` so far.
  uint64_t connections(size_t from, size_t to) const;
  // Bytes delivered in the direction from→to so far.
  uint64_t bytes(size_t from, size_t to) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace z1::test
