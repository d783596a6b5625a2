// What anonymous readers cost the chain: four validators on loopback, a
// spinning contract whose calls burn all their gas, and a contract with many
// events. Three phases of the same length, each with a well-behaved client
// sending transfers and a low-rate client asking cheap read-only calls:
//   calm            nothing else;
//   query flood     batches of 25 maximum-gas calls (POST queries) at every
//                   validator from several connections each;
//   explorer flood  the explorer's most expensive lists at every validator:
//                   one contract's events filtered by a prefix that never
//                   matches, and the widest exchange event range.
// Prints, per phase and validator, the block interval and the time from
// POST tx until that validator holds the receipt (medians), the POST tx
// times and the low-rate client's answers. Given several programs, runs the
// whole set for each in turn, so old and new builds compare in one run.
//
//   bench_readers [seconds per phase] [event calls] [program ...]
#include <cstdio>
#include <string>

#include "readers.h"

using namespace z1;
using namespace z1::test;

namespace {

int run(const std::string& program, int seconds, int event_calls) {
  Network net("bench-readers", 4, program);
  const Address spinner = first_contract_of_founder(net);
  const std::vector<std::string> env = {"ZIRAR_CONTRACT=" + to_hex(spinner)};
  for (size_t i = 0; i < net.size(); ++i) {
    if (!net.start(i, env)) {
      std::fprintf(stderr, "node %zu did not start\n", i + 1);
      return 1;
    }
  }
  if (deploy_spinner(net, std::chrono::seconds(60)) != spinner) {
    std::fprintf(stderr, "deploy failed\n");
    return 1;
  }
  if (!fill_events(net, spinner, event_calls, std::chrono::seconds(120))) {
    std::fprintf(stderr, "event calls failed\n");
    return 1;
  }
  Seed seed{};
  seed.fill(0x5a);
  Signer_ sender = signer_from_seed(seed);
  if (!net.transfer(0, 1'000'000'000'000ull, sender.address)) return 1;
  eventually([&] { return net.status(0)["pending"] == 0; }, std::chrono::seconds(30));

  const auto phase = std::chrono::seconds(seconds);
  const auto pace = std::chrono::milliseconds(250);
  const auto settle = std::chrono::seconds(30);
  const std::string low = pong_query(spinner);
  std::printf("program %s\n", program.c_str());

  PhaseFigures calm = measure(net, sender, low, phase, pace, settle);
  std::printf("%s", describe("calm", calm).c_str());

  {
    Flood flood(net, {{"POST", "/api/queries", spin_batch(spinner)}}, 4, phase + settle, 100'000);
    PhaseFigures f = measure(net, sender, low, phase, pace, settle);
    flood.stop();
    std::printf("%s", describe("query flood", f).c_str());
    for (auto [status, count] : flood.statuses()) std::printf("query flood      status %d: %d\n", status, count);
  }
  {
    const std::string events =
        "/api/events?contract=" + to_hex(spinner) + "&about=ffffffffffffff&limit=100";
    Flood flood(net, {{"GET", events, ""}, {"GET", "/api/dex/events?fromBlock=0&toBlock=5000", ""}}, 4,
                phase + settle, 1'000'000);
    PhaseFigures f = measure(net, sender, low, phase, pace, settle);
    flood.stop();
    std::printf("%s", describe("explorer flood", f).c_str());
    for (auto [status, count] : flood.statuses()) std::printf("explorer flood   status %d: %d\n", status, count);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 15;
  const int event_calls = argc > 2 ? std::stoi(argv[2]) : 300;
  std::vector<std::string> programs;
  for (int i = 3; i < argc; ++i) programs.push_back(argv[i]);
  if (programs.empty()) programs.push_back("");
  for (const std::string& p : programs)
    if (int rc = run(p, seconds, event_calls)) return rc;
  return 0;
}
