// A node's memory under a long steady load: a one-validator network and a
// follower on loopback take transfers at a steady rate from a fixed set of
// funded accounts (so the ledger state stays the same size), half posted to
// each node, while a light reader asks both nodes the explorer's and the
// wallet's usual questions. Once a minute both nodes' resident memory is
// printed; at the end, each node's growth over the last ten minutes (least
// squares, MB per minute) and its peak against the node's memory budget.
// Not a test: the figures are for people to read.
//
//   bench_memory [--minutes N] [--rate TX_PER_S] [--senders N] [--reads PER_S] [--program PATH]
//
// Defaults: 30 minutes, 50 transfers/s, 200 senders, 10 reads/s, the
// z1-ozer of this build. Two builds are compared by running two of these
// at once, each with its own --program.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http_test.h"
#include "network.h"
#include "node/memory_budget.h"
#include "process.h"

using namespace z1;
using namespace z1::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int minutes = 30;
  int rate = 50;
  int senders = 200;
  int reads = 10;
  std::string program;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--minutes") o.minutes = std::stoi(value);
    else if (flag == "--rate") o.rate = std::stoi(value);
    else if (flag == "--senders") o.senders = std::stoi(value);
    else if (flag == "--reads") o.reads = std::stoi(value);
    else if (flag == "--program") o.program = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  // Even, so that each sender always posts to the same node and its nonces
  // never race between the two.
  o.senders = std::max(2, o.senders + o.senders % 2);
  return o;
}

// Resident memory of a process in KiB; 0 when it cannot be read.
uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

double mb(uint64_t kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

// Least-squares slope of `ys` (MB) over their indexes (minutes).
double slope(const std::vector<double>& ys) {
  const size_t n = ys.size();
  if (n < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    sx += x;
    sy += ys[i];
    sxx += x * x;
    sxy += x * ys[i];
  }
  const double d = static_cast<double>(n) * sxx - sx * sx;
  return d == 0 ? 0 : (static_cast<double>(n) * sxy - sx * sy) / d;
}

Seed sender_seed(int k) {
  Seed s{};
  s[0] = 0x5e;
  s[1] = static_cast<uint8_t>(k);
  s[2] = static_cast<uint8_t>(k >> 8);
  return s;
}

// The wallet's and the explorer's usual questions, in turn, at `per_second`
// to both nodes, until `stop`.
void reader(const Network& net, std::vector<size_t> nodes, const std::vector<Signer_>& senders,
            const std::vector<std::string>& recent_ids, std::mutex& ids_lock, int per_second,
            const std::atomic<bool>& stop) {
  if (per_second <= 0) return;
  const auto step = std::chrono::microseconds(1'000'000 / per_second);
  auto next = Clock::now();
  for (uint64_t k = 0; !stop; ++k) {
    next += step;
    std::this_thread::sleep_until(next);
    const uint16_t port = net.port(nodes[k % nodes.size()]);
    const std::string who = to_hex(senders[(k / 7) % senders.size()].address);
    std::string id;
    {
      std::lock_guard<std::mutex> hold(ids_lock);
      if (!recent_ids.empty()) id = recent_ids[(k / 3) % recent_ids.size()];
    }
    std::string target;
    switch (k % 8) {
      case 0: target = "/api/status"; break;
      case 1: target = "/api/account/" + who; break;
      case 2: target = id.empty() ? "/api/blocks" : "/api/tx/" + id; break;
      case 3: target = "/api/address/" + who; break;
      case 4: target = "/api/address/" + who + "/transactions"; break;
      case 5: target = "/api/blocks"; break;
      case 6: target = "/api/transactions"; break;
      default: target = id.empty() ? "/api/status" : "/api/receipt/" + id; break;
    }
    (void)test_get(port, target, std::chrono::seconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const std::string program = opt.program.empty() ? z1_program() : opt.program;
  std::printf("bench_memory: %s, %d min at %d transfers/s from %d senders, %d reads/s\n", program.c_str(),
              opt.minutes, opt.rate, opt.senders, opt.reads);
  std::printf("budget of a node at steady load: %.0f MB\n", static_cast<double>(kSteadyMemoryBudget) / 1e6);
  std::fflush(stdout);

  Network net("bench-memory-" + std::to_string(::getpid()), 1, program);
  const size_t follower = net.add_node("follower", {"--genesis", net.folder(0) + "/genesis.json", "--peers",
                                                    net.url(0)});
  std::ofstream(net.folder(0) + "/peers.txt") << net.url(follower) << "\n";
  if (!net.start(0) || !net.start(follower)) {
    std::fprintf(stderr, "nodes did not start\n");
    return 1;
  }

  // Fund the senders from the founder, then wait until the last one holds
  // its coins on both nodes.
  std::vector<Signer_> senders;
  for (int k = 0; k < opt.senders; ++k) senders.push_back(signer_from_seed(sender_seed(k)));
  for (const Signer_& s : senders) {
    if (!net.transfer(0, 1'000'000'000, s.address)) {
      std::fprintf(stderr, "funding transfer refused\n");
      return 1;
    }
  }
  const std::string last = "/api/account/" + to_hex(senders.back().address);
  for (size_t node : {size_t{0}, follower}) {
    const bool funded = eventually(
        [&] {
          auto a = get_json(net.port(node), last);
          return a.is_object() && a.contains("balance") && a["balance"] != "0" && a["balance"] != 0;
        },
        std::chrono::minutes(5));
    if (!funded) {
      std::fprintf(stderr, "senders not funded in 5 minutes\n");
      return 1;
    }
  }

  std::vector<std::string> recent_ids;
  std::mutex ids_lock;
  std::atomic<bool> stop{false};
  std::thread reads(reader, std::cref(net), std::vector<size_t>{0, follower}, std::cref(senders),
                    std::cref(recent_ids), std::ref(ids_lock), opt.reads, std::cref(stop));

  const pid_t pids[2] = {net.pid(0), net.pid(follower)};
  std::vector<double> rss[2];
  auto sample = [&](int minute, uint64_t sent, uint64_t refused) {
    for (int n = 0; n < 2; ++n) rss[n].push_back(mb(rss_kib(pids[n])));
    const auto h = net.height(0);
    std::printf("minute %3d  validator %7.1f MB  follower %7.1f MB  height %6" PRIu64 "  sent %8" PRIu64
                "  refused %" PRIu64 "\n",
                minute, rss[0].back(), rss[1].back(), h.value_or(0), sent, refused);
    std::fflush(stdout);
  };

  uint64_t sent = 0, refused = 0;
  sample(0, 0, 0);
  const auto began = Clock::now();
  const auto step = std::chrono::microseconds(1'000'000 / std::max(1, opt.rate));
  const uint64_t total = static_cast<uint64_t>(opt.minutes) * 60 * static_cast<uint64_t>(opt.rate);
  int minute = 1;
  for (uint64_t k = 0; k < total; ++k) {
    std::this_thread::sleep_until(began + k * step);
    Signer_& from = senders[k % senders.size()];
    const Address& to = senders[(k * 7 + 1) % senders.size()].address;
    const size_t node = (k % senders.size()) % 2 == 0 ? 0 : follower;
    if (auto id = net.transfer(node, 1, to, &from)) {
      ++sent;
      std::lock_guard<std::mutex> hold(ids_lock);
      if (recent_ids.size() < 64) {
        recent_ids.push_back(to_hex(*id));
      } else {
        recent_ids[k % 64] = to_hex(*id);
      }
    } else {
      ++refused;
    }
    if (Clock::now() >= began + std::chrono::minutes(minute)) sample(minute++, sent, refused);
  }
  while (minute <= opt.minutes) {
    std::this_thread::sleep_until(began + std::chrono::minutes(minute));
    sample(minute++, sent, refused);
  }
  stop = true;
  reads.join();

  const char* names[2] = {"validator", "follower"};
  const double budget = static_cast<double>(kSteadyMemoryBudget) / 1e6;
  for (int n = 0; n < 2; ++n) {
    const std::vector<double>& r = rss[n];
    const size_t tail = std::min<size_t>(r.size(), 11);  // ten minutes: eleven samples
    const std::vector<double> last10(r.end() - static_cast<std::ptrdiff_t>(tail), r.end());
    const double peak = *std::max_element(r.begin(), r.end());
    std::printf("%s: start %.1f MB, end %.1f MB, peak %.1f MB (budget %.0f MB: %s); last %zu min %+.3f MB/min "
                "(target under 0.2: %s)\n",
                names[n], r.front(), r.back(), peak, budget, peak <= budget ? "under" : "OVER", tail - 1,
                slope(last10), slope(last10) < 0.2 ? "met" : "NOT met");
  }
  std::printf("transfers taken %" PRIu64 ", refused %" PRIu64 "\n", sent, refused);
  return 0;
}
