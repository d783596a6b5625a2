// The metrics page of real z1-ozer processes on loopback, read by tools no
// one here wrote: promtool checks the page's format, and a real Prometheus
// server scrapes a node and answers the chain height through its query API.
// Also the peers' health as the page shows it, and the start-up grace that
// keeps a peer still starting from being reported as a problem.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "network.h"
#include "node/runtime/peers.h"
#include "node_process.h"
#include "process.h"

namespace z1::test {
namespace {

using std::chrono::seconds;

// An executable on PATH, or nothing.
std::optional<std::string> find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The value of one sample line of a node's metrics page ("name{labels}").
std::optional<double> sample(uint16_t port, const std::string& key) {
  HttpReply r = http_get(port, "/metrics");
  if (r.status != 200) return std::nullopt;
  std::istringstream in(r.body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + " ")) return std::stod(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

// A one-validator network with one transfer committed, so that every
// family of the page has samples (histograms included).
struct BusyNode {
  Network net{"metrics-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()), 1};
  bool ready() {
    if (!net.start_all()) return false;
    Address to{};
    to.fill(7);
    return net.transfer(0, 1'000'000, to).has_value() && net.wait_height(0, 1, seconds(60));
  }
};

TEST(MetricsProcess, PromtoolAcceptsALiveNodesPage) {
  const auto promtool = find_tool("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh installs the prometheus package)";
  BusyNode busy;
  ASSERT_TRUE(busy.ready()) << busy.net.log(0);
  const uint16_t port = busy.net.port(0);
  // After a transfer: a submission and a commit are on the page.
  ASSERT_TRUE(eventually([&] { return sample(port, "z1_transaction_submit_to_commit_seconds_count") == 1.0; },
                         seconds(30)));
  EXPECT_GE(sample(port, "z1_http_requests_total{group=\"submit\",code=\"200\"}").value_or(0), 1.0);
  EXPECT_GE(sample(port, "z1_http_requests_total{group=\"metrics\",code=\"200\"}").value_or(0), 1.0);
  EXPECT_EQ(sample(port, "z1_chain_height"), busy.net.height(0));

  const HttpReply page = http_get(port, "/metrics");
  ASSERT_EQ(page.status, 200);
  const ProcessResult checked = run_process(*promtool, {"check", "metrics"}, page.body);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err << "\n" << page.body;
  EXPECT_EQ(checked.out + checked.err, "") << page.body;

  // promtool does find faults: the same page with a counter named against
  // the conventions is refused.
  std::string bad = page.body + "# HELP z1_bad Badly named.\n# TYPE z1_bad counter\nz1_bad 1\n";
  const ProcessResult refused = run_process(*promtool, {"check", "metrics"}, bad);
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
}

TEST(MetricsProcess, PrometheusScrapesTheNodeAndAnswersItsHeight) {
  const auto prometheus = find_tool("prometheus");
  if (!prometheus) GTEST_SKIP() << "prometheus is not installed (scripts/setup.sh installs it)";
  BusyNode busy;
  ASSERT_TRUE(busy.ready()) << busy.net.log(0);
  const uint16_t node_port = busy.net.port(0);
  const auto before = busy.net.height(0);
  ASSERT_TRUE(before);

  const std::string dir = temp_dir("prometheus-" + std::to_string(::getpid()));
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  std::ofstream(dir + "/prometheus.yml") << "global:\n"
                                            "  scrape_interval: 1s\n"
                                            "  evaluation_interval: 1s\n"
                                            "scrape_configs:\n"
                                            "  - job_name: z1\n"
                                            "    static_configs:\n"
                                            "      - targets: ['127.0.0.1:"
                                         << node_port << "']\n";
  const uint16_t port = free_port();
  NodeProcess server(*prometheus, {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"});

  // The first value of `query` Prometheus answers, once it has one.
  auto value_of = [&](const std::string& query) -> std::optional<double> {
    HttpReply r = http_get(port, "/api/v1/query?query=" + query);
    if (r.status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || j["status"] != "success") return std::nullopt;
    const auto& result = j["data"]["result"];
    if (!result.is_array() || result.empty()) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  };
  std::optional<double> scraped;
  ASSERT_TRUE(eventually(
      [&] {
        scraped = value_of("z1_chain_height");
        return scraped.has_value();
      },
      seconds(120)))
      << "prometheus never answered a scraped height\n"
      << server.out() << server.err();
  const auto after = busy.net.height(0);
  ASSERT_TRUE(after);
  EXPECT_GE(*scraped, static_cast<double>(*before));
  EXPECT_LE(*scraped, static_cast<double>(*after));
  EXPECT_GE(*scraped, 1.0);
  EXPECT_EQ(value_of("up%7Bjob%3D%22z1%22%7D"), 1.0);
  // Its own scrapes are counted on the page it scrapes.
  ASSERT_TRUE(eventually(
      [&] { return value_of("z1_http_requests_total%7Bgroup%3D%22metrics%22%7D").value_or(0) >= 1.0; },
      seconds(60)));
  server.kill();
}

TEST(PeerHealth, APeerStillStartingIsNotReportedAndThePageShowsItsHealth) {
  Network net("quiet-start", 2);
  ASSERT_TRUE(net.start(0));
  const uint16_t port = net.port(0);
  // Node 1 is not running yet: node 0's passes with it fail.
  ASSERT_TRUE(eventually([&] { return sample(port, "z1_peers{state=\"unreachable\"}") == 1.0; }, seconds(30)))
      << net.log(0);
  ASSERT_TRUE(net.start(1));
  ASSERT_TRUE(eventually([&] { return sample(port, "z1_peers{state=\"reachable\"}") == 1.0; }, seconds(60)))
      << net.log(0);
  EXPECT_EQ(sample(port, "z1_peers{state=\"unreachable\"}"), 0.0);
  EXPECT_EQ(count_of(net.log(0), "Peer "), 0u) << net.log(0);
}

TEST(PeerHealth, APeerThatNeverComesIsReportedOnceTheGraceHasPassed) {
  Network net("late-report", 2);
  const auto spawned = std::chrono::steady_clock::now();
  ASSERT_TRUE(net.start(0));
  const std::string line = "Peer problem: cannot reach " + net.url(1);
  ASSERT_TRUE(eventually([&] { return count_of(net.log(0), line) == 1; }, seconds(90))) << net.log(0);
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, kPeerStartGrace);
  EXPECT_EQ(sample(net.port(0), "z1_peers{state=\"unreachable\"}"), 1.0);
  // Retries go on without further lines.
  EXPECT_EQ(count_of(net.log(0), "Peer problem: "), 1u) << net.log(0);
}

}  // namespace
}  // namespace z1::test
