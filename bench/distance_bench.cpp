// Consensus over real distances: validators on this machine whose every
// peer link passes through a proxy with a one-way delay (and, for the
// saturated row, a bandwidth cap on every direction).
//
// Finality rows: sequential transfers, each posted to node 1 once the one
// before was final there; finality is the time from the POST until node 1
// answers the receipt. Prints its median and 90th percentile and the median
// block interval (from the block times of node 1's chain).
//
// Saturated row: pre-signed transfers from several senders posted to every
// node as fast as they are taken; prints committed transfers per second
// from the first POST to the last block, and the transfers per block.
//
// Idle row: a network with nothing to do; prints the requests per second
// node 1 and node 2 send each other (each request of a node is a fresh
// connection, so the proxy's connection count is the request count).
//
// Given several programs, each row runs for each program in turn, so old
// and new builds compare in one run.
//
// --trace turns on the nodes' consensus timing lines (Z1_TRACE_CONSENSUS)
// and prints, under each finality row, where a height's time went: the
// medians over the row's transfers of each step, read from every node's
// lines on the machine's shared monotonic clock.
//
//   bench_distance [--transfers N] [--rows V:D,V:D,...] [--saturate V:D:MBIT,...]
//                  [--load N] [--idle V:SECONDS] [--mixed V:D] [--repeat K] [--trace]
//                  [program ...]
//
// --mixed runs a finality row for every pair of the programs given, with
// every second node on the second one: old and new versions together.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "distant_network.h"
#include "http_test.h"
#include "process.h"

#include "crypto/encoding.h"

using namespace z1;
using namespace z1::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

bool start(DistantNetwork& dn) {
  if (!dn.net.start_all()) {
    std::fprintf(stderr, "nodes did not start\n");
    return false;
  }
  return true;
}

// Polls node i's receipt of `id` every 5 ms.
bool wait_receipt(Network& net, size_t i, const Hash& id, std::chrono::milliseconds limit) {
  const std::string path = "/api/receipt/" + to_hex(id);
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto r = get_json(net.port(i), path);
    if (r.is_object() && r["found"] == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool g_trace = false;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// One trace line of a node: "trace <us> <event> <height> [words]".
struct TraceLine {
  int64_t us = 0;
  std::string event;
  uint64_t height = 0;
  std::vector<std::string> words;
};

std::vector<TraceLine> trace_lines(const std::string& err) {
  std::vector<TraceLine> out;
  std::stringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    auto w = split(line, ' ');
    if (w.size() < 4 || w[0] != "trace") continue;
    TraceLine t;
    t.us = std::stoll(w[1]);
    t.event = w[2];
    t.height = std::stoull(w[3]);
    t.words.assign(w.begin() + 4, w.end());
    out.push_back(std::move(t));
  }
  return out;
}

// The first line of node n for `height` with this event whose words start
// with `prefix` (kind, round...); -1 when there is none.
int64_t first_of(const std::vector<TraceLine>& lines, const std::string& event, uint64_t height,
                 const std::vector<std::string>& prefix = {}) {
  for (const TraceLine& t : lines) {
    if (t.event != event || t.height != height || t.words.size() < prefix.size()) continue;
    if (std::equal(prefix.begin(), prefix.end(), t.words.begin())) return t.us;
  }
  return -1;
}

// When node n held votes of `kind` for a block in round 0 from a
// two-thirds quorum: its own (logged) and those it took.
int64_t quorum_at(const std::vector<TraceLine>& lines, uint64_t height, const std::string& kind, size_t quorum) {
  std::set<std::string> voters;
  for (const TraceLine& t : lines) {
    if (t.height != height || t.words.size() < 4 || t.words[0] != kind || t.words[3] != "block") continue;
    if (t.event != "took" && t.event != "logged") continue;
    voters.insert(t.words[2]);
    if (voters.size() >= quorum) return t.us;
  }
  return -1;
}

// CPU seconds used so far by the running nodes together (from
// /proc/<pid>/stat), and by this process, whose proxy carries every link.
double nodes_cpu_s(Network& net) {
  double total = 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (size_t i = 0; i < net.size(); ++i) {
    if (net.pid(i) <= 0) continue;
    const std::string stat = read_file("/proc/" + std::to_string(net.pid(i)) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    auto fields = split(stat.substr(close + 2), ' ');
    // After the name: state is field 3, utime 14 and stime 15.
    if (fields.size() > 12) total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  return total;
}

double own_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Cpu {
  double nodes = 0, proxy = 0;
};

struct Posted {
  Hash id{};
  int64_t posted_us = 0;
  int64_t seen_us = 0;  // receipt found at node 1
};

// Where each height's time went, medians over the transfers: the steps of
// the proposer, of node 1, and the slowest node for the link-crossing ones.
void print_breakdown(Network& net, const std::vector<Posted>& posted, const Cpu& used) {
  const size_t n = net.size();
  std::vector<std::vector<TraceLine>> lines(n);
  for (size_t i = 0; i < n; ++i)
    if (net.process(i)) lines[i] = trace_lines(net.process(i)->err());
  const StoredChain chain = read_chain(net.folder(0));
  std::map<Hash, uint64_t> height_of;
  for (const Block& b : chain.blocks)
    for (const TxBody& body : b.bodies) height_of[body.id()] = b.header.height;
  const size_t quorum = n * 2 / 3 + 1;
  std::map<std::string, std::vector<double>> steps;
  std::vector<std::string> order;
  auto add = [&](const std::string& name, int64_t from, int64_t to) {
    if (from < 0 || to < 0) return;
    if (!steps.count(name)) order.push_back(name);
    steps[name].push_back(static_cast<double>(to - from) / 1000.0);
  };
  double items_in = 0, dropped = 0, pushes = 0, heights = 0;
  for (const Posted& p : posted) {
    auto found = height_of.find(p.id);
    if (found == height_of.end()) continue;
    const uint64_t h = found->second;
    size_t proposer = n;
    for (size_t i = 0; i < n; ++i)
      if (first_of(lines[i], "logged", h, {"proposal", "0"}) >= 0) proposer = i;
    if (proposer == n) continue;  // decided in a later round: not the common path
    const auto& pl = lines[proposer];
    const std::string id16 = to_hex(p.id).substr(0, 16);
    int64_t tx_at_proposer = -1;
    for (const TraceLine& t : pl)
      if (t.event == "tx" && !t.words.empty() && t.words[0] == id16) tx_at_proposer = t.us;
    const int64_t proposal = first_of(pl, "logged", h, {"proposal", "0"});
    add("tx at proposer (after post)", p.posted_us, tx_at_proposer);
    add("proposer's last commit before post", first_of(pl, "committed", h - 1), p.posted_us);
    add("proposer: last commit -> start", first_of(pl, "committed", h - 1), first_of(pl, "start", h));
    add("proposer: start -> proposal made", first_of(pl, "start", h), first_of(pl, "made", h, {"proposal", "0"}));
    add("proposer: proposal made -> flushed", first_of(pl, "made", h, {"proposal", "0"}), proposal);
    int64_t last_took = -1, last_prevote = -1;
    std::vector<double> took, prevote_after;
    for (size_t i = 0; i < n; ++i) {
      if (i == proposer) continue;
      const int64_t t = first_of(lines[i], "took", h, {"proposal", "0"});
      const int64_t v = first_of(lines[i], "logged", h, {"prevote", "0"});
      if (t >= 0) last_took = std::max(last_took, t);
      if (v >= 0) last_prevote = std::max(last_prevote, v);
      if (t >= 0 && v >= 0) prevote_after.push_back(static_cast<double>(v - t) / 1000.0);
    }
    add("proposal flushed -> taken, slowest node", proposal, last_took);
    if (!prevote_after.empty()) {
      if (!steps.count("proposal taken -> own prevote flushed, median node")) order.push_back("proposal taken -> own prevote flushed, median node");
      steps["proposal taken -> own prevote flushed, median node"].push_back(quantile(prevote_after, 0.5));
    }
    const auto& l0 = lines[0];
    const int64_t proposal0 = proposer == 0 ? proposal : first_of(l0, "took", h, {"proposal", "0"});
    const int64_t polka0 = quorum_at(l0, h, "prevote", quorum);
    const int64_t precommit0 = first_of(l0, "logged", h, {"precommit", "0"});
    const int64_t decided0 = first_of(l0, "decided", h);
    add("node 1: proposal -> 2/3 prevotes", proposal0, polka0);
    add("node 1: 2/3 prevotes -> own precommit flushed", polka0, precommit0);
    add("node 1: own precommit -> 2/3 precommits", precommit0, quorum_at(l0, h, "precommit", quorum));
    add("node 1: 2/3 precommits -> decided", quorum_at(l0, h, "precommit", quorum), decided0);
    add("node 1: decided -> applied", decided0, first_of(l0, "applied", h));
    add("node 1: applied -> block flushed", first_of(l0, "applied", h), first_of(l0, "flushed", h));
    add("node 1: flushed -> committed", first_of(l0, "flushed", h), first_of(l0, "committed", h));
    add("node 1: committed -> receipt seen", first_of(l0, "committed", h), p.seen_us);
    add("post -> receipt seen", p.posted_us, p.seen_us);
    for (size_t i = 0; i < n; ++i) {
      for (const TraceLine& t : lines[i]) {
        if (t.height != h) continue;
        if (t.event == "took") ++items_in;
        if (t.event == "dropped") ++items_in, ++dropped;
        if (t.event == "push-out") ++pushes;
      }
    }
    ++heights;
  }
  for (const std::string& name : order)
    std::printf("    %-52s p50 %7.1f ms  p90 %7.1f ms\n", name.c_str(), quantile(steps[name], 0.5),
                quantile(steps[name], 0.9));
  if (heights > 0) {
    std::printf("    per height, all nodes: %.0f messages taken in (%.0f of them dropped as known), %.0f pushes\n",
                items_in / heights, dropped / heights, pushes / heights);
    std::printf("    CPU per height: nodes together %.0f ms, the bench (its link proxy) %.0f ms\n",
                used.nodes * 1000 / static_cast<double>(posted.size()),
                used.proxy * 1000 / static_cast<double>(posted.size()));
  }
  std::fflush(stdout);
}

// `others`, when given, runs every second node: a network of two versions.
int finality_row(const std::string& program, int validators, int delay_ms, int transfers,
                 const std::string& others = "") {
  DistantNetwork dn("bench-distance", validators, program);
  if (!others.empty())
    for (size_t i = 1; i < dn.net.size(); i += 2) dn.net.set_program(i, others);
  dn.links.set_delay(std::chrono::milliseconds(delay_ms));
  if (!start(dn)) return 1;
  Network& net = dn.net;
  Address to{};
  to.fill(0x77);
  // One transfer first: every node joins and the founder's key is revealed.
  auto first = net.transfer(0, 1'000, to);
  if (!first || !wait_receipt(net, 0, *first, std::chrono::seconds(120))) {
    std::fprintf(stderr, "first transfer not final\n");
    return 1;
  }
  const uint64_t from_height = net.height(0).value_or(0);
  std::vector<double> finality;
  std::vector<Posted> posts;
  const Cpu cpu_before{nodes_cpu_s(net), own_cpu_s()};
  for (int k = 0; k < transfers; ++k) {
    const auto posted = Clock::now();
    const int64_t posted_us = now_us();
    auto id = net.transfer(0, 1'000, to);
    if (!id || !wait_receipt(net, 0, *id, std::chrono::seconds(120))) {
      std::fprintf(stderr, "transfer %d not final\n", k);
      return 1;
    }
    finality.push_back(ms_since(posted));
    posts.push_back(Posted{*id, posted_us, now_us()});
  }
  const Cpu used{nodes_cpu_s(net) - cpu_before.nodes, own_cpu_s() - cpu_before.proxy};
  const StoredChain chain = read_chain(net.folder(0));
  std::vector<double> intervals;
  for (size_t b = 1; b < chain.blocks.size(); ++b) {
    if (chain.blocks[b].header.height <= from_height) continue;
    intervals.push_back(static_cast<double>(chain.blocks[b].header.time_ms - chain.blocks[b - 1].header.time_ms));
  }
  const std::string name = others.empty() ? program : program + " with " + others;
  std::printf("%-40s validators %2d  one-way %4d ms  finality p50 %5.0f ms  p90 %5.0f ms  block interval p50 %5.0f ms  (%d transfers)\n",
              name.c_str(), validators, delay_ms, quantile(finality, 0.5), quantile(finality, 0.9),
              quantile(intervals, 0.5), transfers);
  std::fflush(stdout);
  if (g_trace) print_breakdown(net, posts, used);
  return 0;
}

int saturated_row(const std::string& program, int validators, int delay_ms, uint64_t mbit, size_t load) {
  DistantNetwork dn("bench-distance-load", validators, program);
  dn.links.set_delay(std::chrono::milliseconds(delay_ms));
  dn.links.set_bandwidth_all(mbit * 1'000'000);
  if (!start(dn)) return 1;
  Network& net = dn.net;
  const size_t senders_n = static_cast<size_t>(validators);
  std::vector<Signer_> senders;
  Hash last_funding{};
  for (size_t i = 0; i < senders_n; ++i) {
    Seed s{};
    s.fill(static_cast<uint8_t>(0x40 + i));
    senders.push_back(signer_from_seed(s));
    auto id = net.transfer(0, 100'000'000'000ull, senders.back().address);
    if (!id) {
      std::fprintf(stderr, "funding failed\n");
      return 1;
    }
    last_funding = *id;
  }
  for (size_t i = 0; i < net.size(); ++i) {
    if (!wait_receipt(net, i, last_funding, std::chrono::seconds(120))) {
      std::fprintf(stderr, "funding not final\n");
      return 1;
    }
  }
  const uint64_t from_height = net.height(0).value_or(0);
  std::vector<std::vector<std::string>> bodies(senders_n);
  std::set<Hash> ids;
  for (size_t s = 0; s < senders_n; ++s) {
    for (size_t k = 0; k < load / senders_n; ++k) {
      Address to{};
      to.fill(static_cast<uint8_t>(k));
      Transaction tx = net.signed_tx(senders[s], Action::Transfer{to, 1'000});
      ++senders[s].next_nonce;
      senders[s].revealed = true;
      const Bytes b = encode(tx);
      bodies[s].emplace_back(b.begin(), b.end());
      ids.insert(tx.body.id());
    }
  }
  const uint64_t wall_start =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  std::atomic<size_t> refused{0};
  std::vector<std::thread> posters;
  for (size_t s = 0; s < senders_n; ++s) {
    posters.emplace_back([&, s] {
      TestHttpClient c(net.port(s % net.size()), std::chrono::seconds(20));
      c.set_keep_alive(true);
      for (const std::string& body : bodies[s]) {
        if (c.post("/api/tx", body, "application/octet-stream").status != 200) ++refused;
      }
    });
  }
  for (auto& t : posters) t.join();
  eventually(
      [&] {
        auto st = net.status(0);
        return st.is_object() && st["pending"] == 0;
      },
      std::chrono::seconds(300));
  const StoredChain chain = read_chain(net.folder(0));
  size_t committed = 0, blocks = 0, fullest = 0;
  uint64_t last_time = wall_start;
  for (const Block& b : chain.blocks) {
    if (b.header.height <= from_height) continue;
    size_t mine = 0;
    for (const TxBody& body : b.bodies) mine += ids.count(body.id());
    if (mine == 0) continue;
    committed += mine;
    ++blocks;
    fullest = std::max(fullest, b.bodies.size());
    last_time = b.header.time_ms;
  }
  const double span_s = static_cast<double>(last_time - wall_start) / 1000.0;
  // Everything the links carried, start-up and funding included: a block
  // sent over a link more than once shows here.
  uint64_t carried = 0;
  for (size_t a = 0; a < net.size(); ++a)
    for (size_t b = 0; b < net.size(); ++b)
      if (a != b) carried += dn.links.bytes(a, b);
  std::printf("%-40s validators %2d  one-way %4d ms  %4llu Mbit/s  committed %zu of %zu (refused %zu) in %.1f s: "
              "%.0f tx/s, %zu blocks, %.0f tx/block, fullest %zu, links carried %.1f MB\n",
              program.c_str(), validators, delay_ms, static_cast<unsigned long long>(mbit), committed, ids.size(),
              refused.load(), span_s, span_s > 0 ? committed / span_s : 0.0, blocks,
              blocks ? static_cast<double>(committed) / blocks : 0.0, fullest, static_cast<double>(carried) / 1e6);
  std::fflush(stdout);
  return 0;
}

int idle_row(const std::string& program, int validators, int seconds) {
  DistantNetwork dn("bench-distance-idle", validators, program);
  if (!start(dn)) return 1;
  // Let start-up traffic (peer identities, the first passes) settle.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const uint64_t a = dn.links.connections(0, 1), b = dn.links.connections(1, 0);
  const uint64_t bytes_a = dn.links.bytes(0, 1) + dn.links.bytes(1, 0);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double n1 = static_cast<double>(dn.links.connections(0, 1) - a) / seconds;
  const double n2 = static_cast<double>(dn.links.connections(1, 0) - b) / seconds;
  const double bytes = static_cast<double>(dn.links.bytes(0, 1) + dn.links.bytes(1, 0) - bytes_a) / seconds;
  std::printf("%-40s validators %2d  idle: requests/s node 1 to 2 %.2f, node 2 to 1 %.2f, bytes/s both ways %.0f\n",
              program.c_str(), validators, n1, n2, bytes);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int transfers = 30;
  int repeat = 1;
  size_t load = 8000;
  std::vector<std::string> rows, saturate, programs;
  std::optional<std::pair<int, int>> idle;
  std::optional<std::string> mixed;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--transfers") transfers = std::stoi(next());
    else if (a == "--rows") rows = split(next(), ',');
    else if (a == "--saturate") saturate = split(next(), ',');
    else if (a == "--load") load = std::stoul(next());
    else if (a == "--repeat") repeat = std::stoi(next());
    else if (a == "--mixed") mixed = next();
    else if (a == "--trace") g_trace = true;
    else if (a == "--idle") {
      auto p = split(next(), ':');
      if (p.size() == 2) idle = std::pair{std::stoi(p[0]), std::stoi(p[1])};
    } else programs.push_back(a);
  }
  if (programs.empty()) programs.push_back(z1_program());
  if (rows.empty() && saturate.empty() && !idle && !mixed) rows = {"4:0", "4:100", "10:50"};
  // The nodes inherit the bench's environment.
  if (g_trace) setenv("Z1_TRACE_CONSENSUS", "1", 1);
  int failed = 0;
  for (const std::string& row : rows) {
    auto p = split(row, ':');
    if (p.size() != 2) continue;
    for (int r = 0; r < repeat; ++r)
      for (const std::string& program : programs) failed |= finality_row(program, std::stoi(p[0]), std::stoi(p[1]), transfers);
  }
  for (const std::string& row : saturate) {
    auto p = split(row, ':');
    if (p.size() != 3) continue;
    for (int r = 0; r < repeat; ++r)
      for (const std::string& program : programs)
        failed |= saturated_row(program, std::stoi(p[0]), std::stoi(p[1]), std::stoull(p[2]), load);
  }
  // Every pair of programs together in one network.
  if (mixed) {
    auto p = split(*mixed, ':');
    for (size_t a = 0; p.size() == 2 && a < programs.size(); ++a)
      for (size_t b = a + 1; b < programs.size(); ++b)
        failed |= finality_row(programs[a], std::stoi(p[0]), std::stoi(p[1]), transfers, programs[b]);
  }
  if (idle) {
    for (int r = 0; r < repeat; ++r)
      for (const std::string& program : programs) failed |= idle_row(program, idle->first, idle->second);
  }
  return failed;
}
