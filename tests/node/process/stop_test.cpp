// The orderly stop of a real node process: SIGINT (Ctrl-C) and SIGTERM (what
// systemd sends) finish the block being committed, write the explorer's
// rows, close the database and exit with status 0, and the next start has
// nothing to cut or rebuild; a second signal during the stop ends the
// process at once.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/transaction.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "http_test.h"
#include "node_process.h"
#include "process.h"

namespace z1::test {
namespace {

using std::chrono::seconds;

std::string crash_program() { return std::string(Z1_BINARY_DIR) + "/tests/node/process/z1-ozer-crashtest"; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A one-validator network; node1's folder.
std::string one_validator(const std::string& name) {
  const std::string root = temp_dir(name);
  auto made = run_process(z1_program(), {"new-network", "--validators", "1", "--out", root + "/net"});
  EXPECT_EQ(made.status, 0) << made.err;
  return root + "/net/node1";
}

// Short bounds: a node holding its lock (a paused commit) must not hold up
// the test for long.
nlohmann::json get_json(uint16_t port, const std::string& path) {
  const HttpResult r = test_get(port, path, seconds(3));
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, false);
}

// The founder's transfers, signed here and posted to one node.
class Founder {
 public:
  explicit Founder(const std::string& folder) {
    std::string text = slurp(folder + "/../founder-seed.txt");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto seed = from_hex_array<32>(text);
    EXPECT_TRUE(seed);
    key_ = std::make_unique<Keypair>(Keypair::from_seed(SchemeId::MlDsa65, seed.value_or(Seed{})));
    policy_ = single(key_->public_key());
  }

  bool send(uint16_t port) {
    auto account = get_json(port, "/api/account/" + to_hex(address(policy_)));
    auto status = get_json(port, "/api/status");
    if (!account.is_object() || !status.is_object()) return false;
    Transaction tx;
    tx.body.chain_id = status["chain_id"].get<uint32_t>();
    tx.body.from = address(policy_);
    tx.body.nonce = account["next_nonce"].get<uint64_t>();
    tx.body.max_fee = 10'000;
    tx.body.action = Action::Transfer{Address{7}, 1'000'000};
    if (account["next_keys"].get<uint64_t>() == 0) tx.witness.policy = policy_;
    tx.witness.sigs = sign_with(policy_, {key_.get()}, tx.body.sighash());
    const Bytes b = encode(tx);
    return test_post(port, "/api/tx", std::string(b.begin(), b.end()), "application/octet-stream", seconds(3))
               .status == 200;
  }

 private:
  std::unique_ptr<Keypair> key_;
  AuthPolicy policy_;
};

std::optional<uint64_t> height_of(uint16_t port) {
  auto s = get_json(port, "/api/status");
  if (!s.is_object()) return std::nullopt;
  return s["height"].get<uint64_t>();
}

// One transfer after another until the node is at `h`.
bool reach_height(uint16_t port, Founder& founder, uint64_t h) {
  return eventually(
      [&] {
        auto now = height_of(port);
        if (now && *now >= h) return true;
        founder.send(port);
        return false;
      },
      seconds(90));
}

struct Started {
  std::unique_ptr<NodeProcess> process;
  uint16_t port = 0;
};

Started start(const std::string& program, const std::string& folder, const std::vector<std::string>& env = {}) {
  Started r;
  r.port = free_port();
  std::vector<std::string> full_env = {"L1_VALIDATOR_SECRET", "L1_NO_BROWSER="};
  full_env.insert(full_env.end(), env.begin(), env.end());
  r.process = std::make_unique<NodeProcess>(
      program, std::vector<std::string>{"run", "--data", folder, "--port", std::to_string(r.port)}, full_env);
  EXPECT_TRUE(r.process->wait_for_output("On this computer:", seconds(60))) << r.process->out() << r.process->err();
  return r;
}

// What a start prints when it finds the folder other than a clean stop left it.
void expect_nothing_mended(const std::string& out) {
  EXPECT_EQ(out.find(" cut "), std::string::npos) << out;
  EXPECT_EQ(out.find("rebuil"), std::string::npos) << out;
  EXPECT_EQ(out.find("not used"), std::string::npos) << out;
}

// Each signal in turn stops the node in order, and the start after each
// finds the chain exactly where the stop said it was.
TEST(Stop, SigintAndSigtermStopInOrderAndTheNextStartMendsNothing) {
  const std::string folder = one_validator("stop-in-order");
  Founder founder(folder);
  uint64_t expected = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    Started run = start(z1_program(), folder);
    const std::string loaded = "Chain loaded at block " + std::to_string(expected) + " ";
    EXPECT_NE(run.process->out().find(loaded), std::string::npos) << run.process->out();
    expect_nothing_mended(run.process->out());
    ASSERT_TRUE(reach_height(run.port, founder, expected + 2));
    // Blocks keep coming while the stop begins: transfers still wait.
    founder.send(run.port);
    run.process->signal(sig);
    EXPECT_EQ(run.process->wait_exit(seconds(60)), std::optional<int>(0)) << run.process->out() << run.process->err();
    const std::string out = run.process->out();
    const size_t stopped = out.find("Stopped at block ");
    ASSERT_NE(stopped, std::string::npos) << out;
    expected = std::stoull(out.substr(stopped + 17));
    EXPECT_GE(expected, 2u);
    // The database was closed: its write-ahead log is folded back and gone.
    EXPECT_FALSE(std::filesystem::exists(folder + "/derived.db-wal"));
  }
  Started last = start(z1_program(), folder);
  EXPECT_NE(last.process->out().find("Chain loaded at block " + std::to_string(expected) + " "), std::string::npos)
      << last.process->out();
  expect_nothing_mended(last.process->out());
  EXPECT_EQ(height_of(last.port), std::optional<uint64_t>(expected));
}

// A block held half-committed (on disk, under the node lock) when SIGTERM
// comes: the stop waits for it, and the node stops with it as its newest.
TEST(Stop, TheBlockBeingCommittedIsFinishedFirst) {
  const std::string folder = one_validator("stop-mid-block");
  const std::string release = folder + "/../release";
  Founder founder(folder);
  Started run = start(crash_program(), folder, {"Z1_PAUSE_AT=block:2", "Z1_PAUSE_UNTIL=" + release});
  ASSERT_TRUE(eventually(
      [&] {
        if (run.process->err().find("paused at block:2") != std::string::npos) return true;
        founder.send(run.port);
        return false;
      },
      seconds(90)))
      << run.process->out() << run.process->err();
  run.process->signal(SIGTERM);
  ASSERT_TRUE(run.process->wait_for_output("Stopping:", seconds(30))) << run.process->out();
  std::ofstream(release) << "go\n";
  EXPECT_EQ(run.process->wait_exit(seconds(60)), std::optional<int>(0)) << run.process->out() << run.process->err();
  EXPECT_NE(run.process->out().find("Stopped at block 2."), std::string::npos) << run.process->out();

  Started next = start(z1_program(), folder);
  EXPECT_NE(next.process->out().find("Chain loaded at block 2 "), std::string::npos) << next.process->out();
  expect_nothing_mended(next.process->out());
}

// While the stop waits (here for a block held half-committed), a second
// signal ends the process at once, by that signal.
TEST(Stop, ASecondSignalStopsAtOnce) {
  const std::string folder = one_validator("stop-twice");
  Founder founder(folder);
  Started run = start(crash_program(), folder, {"Z1_PAUSE_AT=block:2", "Z1_PAUSE_UNTIL=" + folder + "/../never"});
  ASSERT_TRUE(eventually(
      [&] {
        if (run.process->err().find("paused at block:2") != std::string::npos) return true;
        founder.send(run.port);
        return false;
      },
      seconds(90)))
      << run.process->out() << run.process->err();
  run.process->signal(SIGINT);
  ASSERT_TRUE(run.process->wait_for_output("Stopping:", seconds(30))) << run.process->out();
  run.process->signal(SIGTERM);
  // Well before the held block would be let go (a minute).
  EXPECT_EQ(run.process->wait_exit(seconds(20)), std::optional<int>(128 + SIGTERM)) << run.process->out();
  EXPECT_EQ(run.process->out().find("Stopped at block"), std::string::npos) << run.process->out();
}

}  // namespace
}  // namespace z1::test
