#include "node/http/gate.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "node/http/api.h"

namespace z1 {

namespace {

using SteadyClock = std::chrono::steady_clock;

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// `line` is a header named `name` (compared without regard to case).
bool is_header(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
    if (c != name[i]) return false;
  }
  return true;
}

std::optional<uint64_t> parse_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || v.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The answer to a head that will not fit: the usual error shape and
// headers, and the connection closes.
std::string refusal(int status) {
  const ApiResponse a = json_error(static_cast<uint16_t>(status), "Could not read the request");
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    (status == 414 ? " URI Too Long" : " Request Header Fields Too Large") +
                    "\r\nContent-Type: " + a.content_type + "\r\n";
  for (const auto& [name, value] : common_headers()) out += name + ": " + value + "\r\n";
  return out + "Connection: close\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
}

}  // namespace

Connection::Connection(int socket) : fd(socket) {
  address_of(fd, true, remote_ip, remote_port);
  address_of(fd, false, local_ip, local_port);
}

Connection::~Connection() {
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void Connection::compact() {
  buffered.erase(0, consumed);
  consumed = 0;
}

Extent request_extent(std::string_view bytes, const GateLimits& limits) {
  // The head ends at its first blank line. A line ending in a bare line feed
  // is still a line (the parser skips it), so "\n\r\n" marks the end too.
  size_t head_end = 0;
  if (bytes.substr(0, 2) == "\r\n") {
    head_end = 2;  // an empty request line: the parser refuses it
  } else {
    const size_t blank = bytes.find("\n\r\n");
    if (blank == std::string_view::npos) {
      if (bytes.size() <= limits.max_head) return {};
      return {bytes.find('\n') == std::string_view::npos ? Arrival::LineTooLong : Arrival::HeadTooLong, 0};
    }
    head_end = blank + 3;
  }
  if (head_end > limits.max_head) return {Arrival::HeadTooLong, 0};

  // Only a body of a single, plain Content-Length is gathered here; chunked
  // bodies, "Expect: 100-continue" and anything doubtful go to a worker,
  // whose parser decides what they mean.
  std::optional<uint64_t> length;
  int lengths = 0;
  bool worker_reads = false;
  size_t pos = bytes.find('\n') + 1;
  while (pos < head_end) {
    size_t eol = bytes.find('\n', pos);
    std::string_view line = bytes.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_header(line, "content-length")) {
      ++lengths;
      length = parse_length(line.substr(15));
      if (!length) worker_reads = true;
    } else if (is_header(line, "transfer-encoding") || is_header(line, "expect")) {
      worker_reads = true;
    }
  }
  const uint64_t body = length.value_or(0);
  if (worker_reads || lengths > 1 || body > limits.max_gathered_body) return {Arrival::Whole, 0};
  const size_t total = head_end + static_cast<size_t>(body);
  if (bytes.size() >= total) return {Arrival::Whole, 0};
  return {Arrival::Partial, total};
}

struct RequestGate::Impl {
  struct Held {
    std::unique_ptr<Connection> connection;
    SteadyClock::time_point since;                     // began waiting for this request
    std::optional<SteadyClock::time_point> first_byte;  // of this request
    size_t wanted = 0;                           // whole-request size once the head is in
  };

  GateLimits limits;
  Dispatch dispatch;
  int wake = -1;
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> incoming;  // under `mutex`
  bool stopping = false;                              // under `mutex`
  std::thread thread;
  std::vector<Held> held;  // the gate thread's own

  void add(std::unique_ptr<Connection> c, SteadyClock::time_point now) {
    Held h{std::move(c), now, std::nullopt, 0};
    if (!h.connection->pending().empty()) h.first_byte = now;
    held.push_back(std::move(h));
    // A given-back connection may hold its next request already.
    if (!held.back().connection->pending().empty()) decide(held.back());
  }

  // Acts on what has arrived; leaves `h.connection` empty when the
  // connection left the gate.
  void decide(Held& h) {
    Connection& c = *h.connection;
    const Extent e = request_extent(c.pending(), limits);
    switch (e.arrival) {
      case Arrival::Whole:
        dispatch(std::move(h.connection));
        return;
      case Arrival::HeadTooLong:
      case Arrival::LineTooLong: {
        const std::string answer = refusal(e.arrival == Arrival::LineTooLong ? 414 : 431);
        (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // What is already waiting is read and dropped, so that closing does
        // not reset the connection before the client has read the answer.
        char sink[16384];
        for (int i = 0; i < 64 && ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
        h.connection.reset();
        return;
      }
      case Arrival::Partial:
        h.wanted = e.wanted;
        return;
    }
  }

  // Reads what has arrived, up to what the request needs; false once the
  // client has stopped sending (closed, reset, or only half-closed).
  bool read_more(Held& h) {
    Connection& c = *h.connection;
    char buf[16384];
    for (int i = 0; i < 64; ++i) {
      const size_t want = h.wanted ? h.wanted : limits.max_head + 1;
      if (c.pending().size() >= want) return true;
      const ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, want - c.pending().size()), 0);
      if (n > 0) {
        if (!h.first_byte) h.first_byte = SteadyClock::now();
        c.buffered.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  // Idle until the first byte; then the request time, plus time for a
  // gathered body at the slowest rate still accepted.
  SteadyClock::time_point deadline(const Held& h) const {
    if (!h.first_byte) return h.since + limits.idle;
    const auto body = std::chrono::milliseconds(h.wanted / (limits.min_body_rate / 1000 + 1));
    return *h.first_byte + limits.request + body;
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<std::unique_ptr<Connection>> arrived;
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (stopping) break;
        arrived.swap(incoming);
      }
      SteadyClock::time_point now = SteadyClock::now();
      for (auto& c : arrived) add(std::move(c), now);
      std::erase_if(held, [](const Held& h) { return !h.connection; });

      // Full: the connection that has waited longest makes room.
      while (held.size() > limits.max_connections) {
        auto oldest = std::min_element(held.begin(), held.end(),
                                       [](const Held& a, const Held& b) { return a.since < b.since; });
        held.erase(oldest);
      }
      std::erase_if(held, [&](const Held& h) { return deadline(h) <= now; });

      SteadyClock::time_point next = now + std::chrono::seconds(1);
      fds.assign(1, pollfd{wake, POLLIN, 0});
      for (const Held& h : held) {
        fds.push_back(pollfd{h.connection->fd, POLLIN, 0});
        next = std::min(next, deadline(h));
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0 && errno != EINTR) {
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        (void)!::read(wake, &count, sizeof count);
      }
      size_t held_bytes = 0;
      for (const Held& h : held) held_bytes += h.connection->buffered.size();
      for (size_t i = 0; i < held.size(); ++i) {
        Held& h = held[i];
        if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const size_t before = h.connection->buffered.size();
        const bool open = read_more(h);
        held_bytes += h.connection->buffered.size() - before;
        // A client may half-close after a whole request and still read the
        // answer; anything less from a departed client is dropped.
        decide(h);
        if (!open && h.connection) {
          held_bytes -= h.connection->buffered.size();
          h.connection.reset();
          continue;
        }
        // Over the memory budget, a request whose head is in goes on to a
        // worker, which reads the rest of its body itself.
        if (h.connection && h.wanted && held_bytes > limits.max_held_bytes) {
          held_bytes -= h.connection->buffered.size();
          dispatch(std::move(h.connection));
        }
      }
      std::erase_if(held, [](const Held& h) { return !h.connection; });
    }
    held.clear();
  }
};

RequestGate::RequestGate(GateLimits limits, Dispatch dispatch) : limits_(limits), impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->dispatch = std::move(dispatch);
  impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

RequestGate::~RequestGate() {
  stop();
  if (impl_->wake >= 0) ::close(impl_->wake);
}

void RequestGate::admit(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  give_back(std::make_unique<Connection>(fd));
}

void RequestGate::give_back(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    if (impl_->stopping) return;  // closed as it goes out of scope
    impl_->incoming.push_back(std::move(connection));
  }
  const uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

void RequestGate::stop() {
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->stopping = true;
    impl_->incoming.clear();
  }
  const uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace z1
