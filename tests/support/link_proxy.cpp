#include "link_proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace z1::test {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 16 * 1024;
// A direction stops reading from its socket while this much waits to be
// delivered, so a fast sender on a slow link is held back by TCP as it
// would be on a real one.
constexpr size_t kHeldLimit = 4u << 20;

// One direction between two nodes: its settings and the wire it shares
// among the connections that use it. Guarded by Impl::mu.
struct Direction {
  std::chrono::milliseconds delay{0};
  uint64_t bits_per_second = 0;
  bool cut = false;
  Clock::time_point busy_until{};
  std::atomic<uint64_t> bytes{0};
};

struct Connection;

}  // namespace

struct LinkProxy::Impl {
  net::io_context io;
  std::vector<uint16_t> node_ports;
  size_t n = 0;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // [from * n + to]
  std::vector<uint16_t> listen_ports;
  std::vector<std::unique_ptr<Direction>> directions;  // [from * n + to]
  std::vector<std::unique_ptr<std::atomic<uint64_t>>> opened;
  std::mutex mu;
  std::vector<std::weak_ptr<Connection>> live;  // io thread only
  std::thread thread;

  Direction& dir(size_t from, size_t to) { return *directions[from * n + to]; }
  void accept(size_t from, size_t to);
  void close_broken();
};

namespace {

// Bytes read from one socket waiting for their time to be written to the
// other.
struct Held {
  Clock::time_point due;
  std::vector<char> data;
};

struct Pump {
  Direction* dir = nullptr;
  std::deque<Held> held;
  size_t held_bytes = 0;
  bool writing = false;
  bool reading = false;
  bool ended = false;  // the source closed its side
  Clock::time_point last_due{};
  std::array<char, kChunk> buffer{};
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(net::io_context& io, std::mutex& settings)
      : settings(settings), client(io), server(io), up_timer(io), down_timer(io) {}
  std::mutex& settings;  // guards the directions
  tcp::socket client;  // the node that opened the connection
  tcp::socket server;  // the node it reaches
  net::steady_timer up_timer, down_timer;
  Pump up, down;  // client→server, server→client
  bool broken = false;
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    client.close(ignored);
    server.close(ignored);
    up_timer.cancel();
    down_timer.cancel();
  }

  void start() {
    read(up, client, server, up_timer);
    read(down, server, client, down_timer);
  }

  void read(Pump& p, tcp::socket& from, tcp::socket& to, net::steady_timer& timer) {
    if (closed || p.reading || p.ended || p.held_bytes >= kHeldLimit) return;
    p.reading = true;
    from.async_read_some(net::buffer(p.buffer), [self = shared_from_this(), &p, &from, &to, &timer](
                                                    const error_code& ec, size_t got) {
      p.reading = false;
      if (self->closed) return;
      if (ec) {
        p.ended = true;
        // The rest goes on in its time; the far side then sees the end.
        if (!p.writing && p.held.empty()) self->finish(p, to);
        if (ec != net::error::eof) self->close();
        return;
      }
      self->hold(p, got);
      self->write(p, to, timer);
      self->read(p, from, to, timer);
    });
  }

  // When these bytes reach the far side: after the bytes before them on
  // the same wire have left, their own time on the wire, and the delay.
  void hold(Pump& p, size_t got) {
    Clock::time_point due;
    {
      std::lock_guard<std::mutex> g(settings);
      Direction& d = *p.dir;
      if (d.cut) broken = true;
      if (broken) return;  // vanished
      const Clock::time_point now = Clock::now();
      Clock::time_point leaves = now;
      if (d.bits_per_second != 0) {
        const Clock::time_point start = std::max(now, d.busy_until);
        const auto on_wire = std::chrono::nanoseconds(static_cast<int64_t>(
            static_cast<double>(got) * 8.0 * 1e9 / static_cast<double>(d.bits_per_second)));
        leaves = start + on_wire;
        d.busy_until = leaves;
      }
      due = std::max(leaves + d.delay, p.last_due);
    }
    p.last_due = due;
    p.held.push_back(Held{due, std::vector<char>(p.buffer.begin(), p.buffer.begin() + static_cast<long>(got))});
    p.held_bytes += got;
  }

  void write(Pump& p, tcp::socket& to, net::steady_timer& timer) {
    if (closed || p.writing || p.held.empty()) return;
    p.writing = true;
    timer.expires_at(p.held.front().due);
    timer.async_wait([self = shared_from_this(), &p, &to, &timer](const error_code& ec) {
      if (self->closed || ec) {
        p.writing = false;
        return;
      }
      if (self->broken) {
        p.writing = false;
        return;
      }
      net::async_write(to, net::buffer(p.held.front().data),
                       [self, &p, &to, &timer](const error_code& wec, size_t sent) {
                         p.writing = false;
                         if (self->closed) return;
                         if (wec) {
                           self->close();
                           return;
                         }
                         p.dir->bytes.fetch_add(sent);
                         p.held_bytes -= p.held.front().data.size();
                         p.held.pop_front();
                         if (!p.held.empty()) {
                           self->write(p, to, timer);
                         } else if (p.ended) {
                           self->finish(p, to);
                         }
                         // Room again: the source may go on.
                         tcp::socket& from = (&to == &self->server) ? self->client : self->server;
                         self->read(p, from, to, timer);
                       });
    });
  }

  // The source closed its sending side and all it sent was delivered.
  void finish(Pump& p, tcp::socket& to) {
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    if (up.ended && down.ended && up.held.empty() && down.held.empty()) close();
    (void)p;
  }
};

}  // namespace

void LinkProxy::Impl::accept(size_t from, size_t to) {
  auto conn = std::make_shared<Connection>(io, mu);
  acceptors[from * n + to]->async_accept(conn->client, [this, conn, from, to](const error_code& ec) {
    if (ec) return;  // the acceptor closed
    opened[from * n + to]->fetch_add(1);
    conn->up.dir = &dir(from, to);
    conn->down.dir = &dir(to, from);
    std::erase_if(live, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    live.push_back(conn);
    bool forward_cut = false;
    {
      std::lock_guard<std::mutex> g(mu);
      forward_cut = dir(from, to).cut;
    }
    if (forward_cut) {
      // Nothing gets through: the request is read and lost, and the client
      // waits as it would for a route that went dark.
      conn->broken = true;
      conn->read(conn->up, conn->client, conn->server, conn->up_timer);
    } else {
      const tcp::endpoint target(net::ip::address_v4::loopback(), node_ports[to]);
      conn->server.async_connect(target, [conn](const error_code& cec) {
        if (cec) {
          conn->close();
          return;
        }
        conn->start();
      });
    }
    accept(from, to);
  });
}

void LinkProxy::Impl::close_broken() {
  for (auto& w : live) {
    if (auto c = w.lock()) {
      if (c->broken) c->close();
    }
  }
}

LinkProxy::LinkProxy(const std::vector<uint16_t>& ports) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.node_ports = ports;
  m.n = ports.size();
  m.listen_ports.assign(m.n * m.n, 0);
  for (size_t i = 0; i < m.n * m.n; ++i) {
    m.directions.push_back(std::make_unique<Direction>());
    m.opened.push_back(std::make_unique<std::atomic<uint64_t>>(0));
    m.acceptors.push_back(nullptr);
  }
  for (size_t from = 0; from < m.n; ++from) {
    for (size_t to = 0; to < m.n; ++to) {
      if (from == to) continue;
      auto a = std::make_unique<tcp::acceptor>(m.io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
      m.listen_ports[from * m.n + to] = a->local_endpoint().port();
      m.acceptors[from * m.n + to] = std::move(a);
      m.accept(from, to);
    }
  }
  m.thread = std::thread([&m] { m.io.run(); });
}

LinkProxy::~LinkProxy() {
  Impl& m = *impl_;
  net::post(m.io, [&m] {
    for (auto& a : m.acceptors)
      if (a) a->close();
    for (auto& w : m.live)
      if (auto c = w.lock()) c->close();
  });
  // Closing cancels every pending step; run() returns once they have run.
  m.thread.join();
}

size_t LinkProxy::size() const { return impl_->n; }

uint16_t LinkProxy::port(size_t from, size_t to) const { return impl_->listen_ports.at(from * impl_->n + to); }

void LinkProxy::set_delay(std::chrono::milliseconds one_way) {
  for (size_t a = 0; a < size(); ++a)
    for (size_t b = 0; b < size(); ++b)
      if (a != b) set_delay(a, b, one_way);
}

void LinkProxy::set_delay(size_t from, size_t to, std::chrono::milliseconds one_way) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->dir(from, to).delay = one_way;
}

void LinkProxy::set_bandwidth(size_t from, size_t to, uint64_t bits_per_second) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->dir(from, to).bits_per_second = bits_per_second;
}

void LinkProxy::set_bandwidth_both(size_t a, size_t b, uint64_t bits_per_second) {
  set_bandwidth(a, b, bits_per_second);
  set_bandwidth(b, a, bits_per_second);
}

void LinkProxy::set_bandwidth_all(uint64_t bits_per_second) {
  for (size_t a = 0; a < size(); ++a)
    for (size_t b = 0; b < size(); ++b)
      if (a != b) set_bandwidth(a, b, bits_per_second);
}

void LinkProxy::cut(size_t from, size_t to) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->dir(from, to).cut = true;
}

void LinkProxy::restore(size_t from, size_t to) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->dir(from, to).cut = false;
  }
  Impl& m = *impl_;
  net::post(m.io, [&m] { m.close_broken(); });
}

void LinkProxy::split(const std::vector<size_t>& a, const std::vector<size_t>& b) {
  for (size_t x : a) {
    for (size_t y : b) {
      cut(x, y);
      cut(y, x);
    }
  }
}

void LinkProxy::heal() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    for (auto& d : impl_->directions) d->cut = false;
  }
  Impl& m = *impl_;
  net::post(m.io, [&m] { m.close_broken(); });
}

uint64_t LinkProxy::connections(size_t from, size_t to) const { return impl_->opened.at(from * impl_->n + to)->load(); }

uint64_t LinkProxy::bytes(size_t from, size_t to) const { return impl_->directions.at(from * impl_->n + to)->bytes.load(); }

}  // namespace z1::test
