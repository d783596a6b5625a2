// Catch-up of a fresh follower from one node that holds a chain, straight
// over loopback and through a link with a one-way delay, for each program
// given (old and new builds side by side). The chain is a data folder whose
// own validator key is the chain's only validator, as `bench_node` leaves
// it; with no transactions the node adds no blocks while it is followed.
// The time runs from starting the follower on an empty folder (it fetches
// the genesis too) until its height equals the node's. With --state-sync,
// on loopback only, the same follower by full catch-up and by state sync
// (from the chain's newest checkpoint) side by side.
//
//   bench_catchup --dir FOLDER [--delay MS] [--runs N] [--state-sync] [program ...]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link_proxy.h"
#include "node_process.h"
#include "process.h"

using namespace z1::test;
using Clock = std::chrono::steady_clock;

namespace {

nlohmann::json status_of(uint16_t port) {
  auto r = http_get(port, "/api/status");
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, false);
}

uint64_t height_of(uint16_t port) {
  auto s = status_of(port);
  return s.is_object() ? s["height"].get<uint64_t>() : 0;
}

// Seconds the follower took, or a negative number when it did not catch up.
double catch_up(const std::string& program, const std::string& dir, std::chrono::milliseconds delay,
                uint64_t& blocks, uint64_t& txs, bool state_sync = false) {
  const uint16_t source_port = free_port();
  NodeProcess source(program, {"run", "--data", dir, "--port", std::to_string(source_port)});
  if (!source.wait_for_output("On this computer:", std::chrono::minutes(10))) {
    std::fprintf(stderr, "the chain's node did not start: %s\n", source.err().c_str());
    return -1;
  }
  const auto st = status_of(source_port);
  blocks = st["height"].get<uint64_t>();
  txs = st["tx_count"].get<uint64_t>();
  const uint16_t follower_port = free_port();
  LinkProxy links({source_port, follower_port});
  links.set_delay(delay);
  const uint16_t via = delay.count() > 0 ? links.port(1, 0) : source_port;
  const std::string folder = temp_dir("bench-catchup-follower");
  const auto began = Clock::now();
  std::vector<std::string> args = {"run", "--data", folder, "--port", std::to_string(follower_port), "--peers",
                                   "http://127.0.0.1:" + std::to_string(via)};
  if (state_sync) args.push_back("--state-sync");
  NodeProcess follower(program, args);
  const bool done = eventually([&] { return height_of(follower_port) >= blocks; }, std::chrono::minutes(15));
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return done ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  long delay_ms = 50;
  int runs = 1;
  bool state_sync = false;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--delay" && i + 1 < argc) {
      delay_ms = std::stol(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::stoi(argv[++i]);
    } else if (a == "--state-sync") {
      state_sync = true;
    } else {
      programs.push_back(a);
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: bench_catchup --dir FOLDER [--delay MS] [--runs N] [program ...]\n");
    return 2;
  }
  if (programs.empty()) programs.push_back(z1_program());
  for (int r = 0; r < runs && state_sync; ++r) {
    for (const std::string& program : programs) {
      for (bool sync : {false, true}) {
        uint64_t blocks = 0, txs = 0;
        const double s = catch_up(program, dir, std::chrono::milliseconds(0), blocks, txs, sync);
        const char* how = sync ? "state sync" : "full catch-up";
        if (s < 0) {
          std::printf("%s %s: did not reach the tip\n", program.c_str(), how);
          continue;
        }
        std::printf("%s %s on loopback: %llu blocks, %llu transfers, tip reached in %.2f s\n", program.c_str(), how,
                    static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(txs), s);
        std::fflush(stdout);
      }
    }
  }
  for (int r = 0; r < runs && !state_sync; ++r) {
    for (const std::string& program : programs) {
      for (long d : {0L, delay_ms}) {
        uint64_t blocks = 0, txs = 0;
        const double s = catch_up(program, dir, std::chrono::milliseconds(d), blocks, txs);
        if (s < 0) {
          std::printf("%s delay %ld ms: did not catch up\n", program.c_str(), d);
          continue;
        }
        std::printf("%s one-way delay %3ld ms: %llu blocks, %llu transfers in %.1f s (%.0f tx/s)\n", program.c_str(),
                    d, static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(txs), s,
                    static_cast<double>(txs) / s);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
