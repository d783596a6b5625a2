#include "node/runtime/relay.h"

#include <iostream>
#include <thread>
#include <utility>

namespace z1 {

bool PeerRelayQueue::push(std::shared_ptr<const Bytes> entry) {
  bool episode = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    bytes_ += entry->size();
    items_.push_back(std::move(entry));
    // The newest entry always stays: it is the one most likely still
    // missing at the peer.
    while (items_.size() > 1 && (items_.size() > max_entries_ || bytes_ > max_bytes_)) {
      bytes_ -= items_.front()->size();
      items_.pop_front();
      dropped_.fetch_add(1);
      if (!dropping_) episode = dropping_ = true;
    }
  }
  cv_.notify_one();
  return episode;
}

std::shared_ptr<const Bytes> PeerRelayQueue::take() {
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait(hold, [&] { return !items_.empty(); });
  std::shared_ptr<const Bytes> out = std::move(items_.front());
  items_.pop_front();
  bytes_ -= out->size();
  if (items_.empty()) dropping_ = false;
  return out;
}

size_t PeerRelayQueue::size() const {
  std::lock_guard<std::mutex> hold(mu_);
  return items_.size();
}

uint64_t PeerRelayQueue::bytes() const {
  std::lock_guard<std::mutex> hold(mu_);
  return bytes_;
}

Relay::Relay(std::vector<std::string> peers, PeerClient client, std::string own_id)
    : client_(std::move(client)), own_id_(std::move(own_id)) {
  for (std::string& url : peers) {
    auto p = std::make_unique<Peer>();
    p->url = std::move(url);
    peers_.push_back(std::move(p));
  }
}

void Relay::start() {
  std::thread([this] { dispatch(); }).detach();
  for (auto& p : peers_) std::thread([this, peer = p.get()] { send(*peer); }).detach();
}

// Moving an entry to the peers' queues never waits on a peer, so the intake
// stays short however the peers behave.
void Relay::dispatch() {
  for (;;) {
    RelayEntry entry = intake_.take();
    auto shared = std::make_shared<const Bytes>(std::move(entry.bytes));
    for (size_t i = 0; i < peers_.size(); ++i) {
      if (entry.from && *entry.from == i) continue;
      if (peers_[i]->queue.push(shared)) {
        std::cout << ("Relay to " + peers_[i]->url +
                      " is falling behind: its oldest waiting transactions are being dropped.\n")
                  << std::flush;
      }
    }
  }
}

// Outcomes are not examined and failed posts are not retried: the peer also
// finds the transaction in this node's feed.
void Relay::send(Peer& peer) {
  const std::string url = peer.url + "/api/tx/relay?" + kRelayFromParam + "=" + own_id_;
  for (;;) {
    std::shared_ptr<const Bytes> entry = peer.queue.take();
    const std::string_view body(reinterpret_cast<const char*>(entry->data()), entry->size());
    (void)client_.post(url, "application/octet-stream", body);
  }
}

std::vector<Relay::PeerFigures> Relay::figures() const {
  std::vector<PeerFigures> out;
  for (const auto& p : peers_) out.push_back(PeerFigures{p->url, p->queue.size(), p->queue.bytes(), p->queue.dropped()});
  return out;
}

}  // namespace z1
