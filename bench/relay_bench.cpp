// What a dead peer costs a node that relays: a follower whose first peer
// takes connections and never answers, and whose second peer is a live
// validator (which also polls the follower's feed), takes a steady stream of
// transfers. Every second the follower's resident memory is sampled; at the
// end the relay figures of its metrics page are read, and how many of the
// transfers the validator holds.
//
// Given several programs, runs one load with each in turn, round after
// round, so that old and new builds meet the same machine; then prints each
// program's median growth of resident memory over the load.
//
//   bench_relay [seconds] [transfers per second] [rounds] [program ...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "http_test.h"
#include "network.h"
#include "process.h"

using namespace z1;
using namespace z1::test;
using Clock = std::chrono::steady_clock;

namespace {


// Resident memory of a process in KiB; 0 when it cannot be read.
uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The relay lines of the metrics page (those naming a relay queue).
std::string relay_metrics(uint16_t port) {
  const HttpResult r = test_get(port, "/metrics", std::chrono::seconds(5));
  if (r.status != 200) return "  (no metrics page)\n";
  std::istringstream in(r.body);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("z1_relay", 0) == 0) out += "  " + line + "\n";
  }
  return out.empty() ? "  (no relay figures)\n" : out;
}

uint64_t next_nonce_at(uint16_t port, const Address& who) {
  auto a = get_json(port, "/api/account/" + to_hex(who));
  return a.is_object() ? a["next_nonce"].get<uint64_t>() : 0;
}

struct Run {
  double growth_mib = 0;
  bool ok = false;
};

Run run_once(const std::string& program, int seconds, int rate) {
  Run result;
  Network net("bench-relay", 1, program);
  SilentListener dead;
  const size_t follower = net.add_node("follower", {"--genesis", net.folder(0) + "/genesis.json", "--peers",
                                                    dead.url() + "," + net.url(0)});
  std::ofstream(net.folder(0) + "/peers.txt") << net.url(follower) << "\n";
  if (!net.start(0) || !net.start(follower)) {
    std::fprintf(stderr, "nodes did not start\n");
    return result;
  }
  // The first transfer reveals the founder's key; the load starts after it.
  if (!net.transfer(follower, 1, Address{1}) || !net.wait_height(0, 1, std::chrono::seconds(60))) {
    std::fprintf(stderr, "first transfer not committed\n");
    return result;
  }
  const pid_t pid = net.pid(follower);
  const uint64_t before = rss_kib(pid);
  std::vector<uint64_t> samples;
  const auto began = Clock::now();
  const auto step = std::chrono::microseconds(1'000'000 / rate);
  auto next_sample = began + std::chrono::seconds(1);
  int sent = 0, refused = 0;
  for (int k = 0; k < seconds * rate; ++k) {
    std::this_thread::sleep_until(began + k * step);
    if (net.transfer(follower, 1, Address{static_cast<uint8_t>(2 + k % 200)})) {
      ++sent;
    } else {
      ++refused;
    }
    if (Clock::now() >= next_sample) {
      samples.push_back(rss_kib(pid));
      next_sample += std::chrono::seconds(1);
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  const uint64_t after = rss_kib(pid);
  const uint64_t peak = std::max(after, samples.empty() ? after : *std::max_element(samples.begin(), samples.end()));
  // A few seconds for the live validator to take what is on its way.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const uint64_t held = next_nonce_at(net.port(0), net.founder().address);

  std::printf("program %s\n", program.c_str());
  std::printf("  sent %d transfers in %.1f s (%.1f/s), %d refused\n", sent, took, sent / took, refused);
  std::printf("  follower resident memory: %.1f MiB before the load, %.1f MiB after, peak %.1f MiB\n",
              before / 1024.0, after / 1024.0, peak / 1024.0);
  std::printf("  samples (MiB, one a second):");
  for (size_t i = 0; i < samples.size(); i += 10) std::printf(" %.1f", samples[i] / 1024.0);
  std::printf("\n  the validator holds %llu of the founder's %d transactions five seconds later\n",
              static_cast<unsigned long long>(held), sent + 1);
  std::printf("%s", relay_metrics(net.port(follower)).c_str());
  std::fflush(stdout);
  result.growth_mib = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0;
  result.ok = true;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
  const int rate = argc > 2 ? std::stoi(argv[2]) : 100;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 1;
  std::vector<std::string> programs;
  for (int i = 4; i < argc; ++i) programs.push_back(argv[i]);
  if (programs.empty()) programs.push_back(z1_program());

  std::map<std::string, std::vector<double>> growth;
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& p : programs) {
      const Run run = run_once(p, seconds, rate);
      if (!run.ok) return 1;
      growth[p].push_back(run.growth_mib);
    }
  }
  for (const std::string& p : programs) {
    std::vector<double> g = growth[p];
    std::sort(g.begin(), g.end());
    std::printf("%s: median growth %.1f MiB over %d s at %d/s (%zu runs)\n", p.c_str(), g[g.size() / 2], seconds,
                rate, g.size());
  }
  return 0;
}
