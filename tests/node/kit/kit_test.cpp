// The contract kit against the real program: the local runner's gas equals
// a real node's for the same steps (the three example contracts), its trace
// shows where a call failed, and every client word succeeds, is refused and
// meets an unreachable node as its exit status says. One node process
// serves every test here.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/bytes.h"
#include "network.h"
#include "node_process.h"
#include "process.h"
#include "vm/elf_builder.h"
#include "vm/rv32.h"

namespace z1::test {
namespace {

namespace rv = vm::test::rv;

// Build-tree locations of the example contracts and the token program, which are deployed below.
const std::string kContracts = std::string(Z1_BINARY_DIR) + "/contracts";
const std::string kToken = std::string(Z1_BINARY_DIR) + "/token/token.elf";
// An address that holds nothing and never signs.
const std::string kBob = std::string(62, '0') + "b0";

// Runs the program under test with the given words. A non-empty input is fed to its standard
// input.
ProcessResult z1(const std::vector<std::string>& args, const std::string& input = "") {
  return run_process(z1_program(), args, input);
}

// Reads the whole file in text mode. An unreadable file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Drops trailing whitespace only. The cast to unsigned char keeps isspace defined for bytes above
// 127.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Every "gas used" figure of a text, in order.
std::vector<uint64_t> gas_figures(const std::string& text) {
  std::vector<uint64_t> out;
  // Matches both "gas used 123" and "gas used: 123". It is static, so the pattern is compiled only
  // once.
  static const std::regex re("gas used:? ([0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoull((*it)[1]));
  }
  return out;
}

// Returns the rest of the first line that starts with word and a space: with word "contract", the
// line "contract ab12" gives "ab12". It returns "" when no line matches, which callers catch by
// checking the length.
std::string line_value(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(word + " ", 0) == 0) return line.substr(word.size() + 1);
  }
  return "";
}

// One network of two validators made by new-network, of which only the
// first runs: the second holds 1% of the stake, so the chain goes on
// without it, and it can be unstaked.
class Kit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(temp_dir("kit"));
    port_ = free_port();
    // The second port is only named as the idle validator's address. It must differ from the first
    // so that the idle validator is not given the running node's address.
    uint16_t other = free_port();
    while (other == port_) other = free_port();
    node_ = new std::string("http://127.0.0.1:" + std::to_string(port_));
    auto made = z1({"new-network", "--out", *dir_ + "/net", "--validators", "2", "--addresses",
                    *node_ + ",http://127.0.0.1:" + std::to_string(other), "--stake", "1000000,10000"});
    ASSERT_EQ(made.status, 0) << made.err;
    seed_ = new std::string(*dir_ + "/net/founder-seed.txt");
    process_ = new NodeProcess(z1_program(), {"run", "--data", *dir_ + "/net/node1", "--port", std::to_string(port_)});
    // The node counts as ready once a signed balance query exits with 0. Start-up may take up to
    // 90 seconds.
    ASSERT_TRUE(eventually([] { return z1({"balance", "--seed", *seed_, "--node", *node_}).status == 0; },
                           std::chrono::seconds(90)))
        << process_->err();
    // The founder's address is taken from the client's own output, so later checks compare against
    // what the client prints.
    founder_ = new std::string(line_value(z1({"balance", "--seed", *seed_, "--node", *node_}).out, "address"));
  }
  static void TearDownTestSuite() {
    // The node process object is deleted before its data folder is removed.
    delete process_;
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
  }

  // A client word against the node, signing with the founder's seed.
  static ProcessResult signed_word(std::vector<std::string> args) {
    // args is a by-value copy, so the flags are appended without touching the caller's list.
    args.insert(args.end(), {"--seed", *seed_, "--node", *node_});
    return z1(args);
  }
  static ProcessResult at_node(std::vector<std::string> args) {
    args.insert(args.end(), {"--node", *node_});
    return z1(args);
  }

  static std::string* dir_;
  static std::string* node_;
  static std::string* seed_;
  static std::string* founder_;
  static uint16_t port_;
  static NodeProcess* process_;
};
std::string* Kit::dir_ = nullptr;
std::string* Kit::node_ = nullptr;
std::string* Kit::seed_ = nullptr;
std::string* Kit::founder_ = nullptr;
uint16_t Kit::port_ = 0;
NodeProcess* Kit::process_ = nullptr;

// Where nothing listens.
std::string unreachable() { return "http://127.0.0.1:" + std::to_string(free_port()); }

// One step done twice: in a runner script and by the client on the node.
struct Step {
  std::string word;    // deploy, call or query
  std::string target;  // the program file (deploy) or the contract's name
  std::string input;   // hex
  std::string value;   // coins, "" for none
};

TEST_F(Kit, RunnerGasEqualsTheChainsForTheExamples) {
  const std::string u64_5 = "0500000000000000", u64_7 = "0700000000000000";
  // The token's deploy input is a hex prefix followed by the hex of the bytes of "Gold".
  const std::string gold_init = "e803000000000000" + to_hex(as_bytes(std::string_view("Gold")));
  // Each script deploys one contract under the name "c" and ends in a step that fails, so gas is
  // compared on failure as well as on success.
  const std::vector<std::pair<std::string, std::vector<Step>>> scripts = {
      {"counter",
       {{"deploy", kContracts + "/counter.elf", "", ""},
        {"call", "c", "01" + u64_5, ""},
        {"call", "c", "01" + u64_7, ""},
        {"query", "c", "02", ""},
        {"call", "c", "09", ""}}},
      {"escrow",
       {{"deploy", kContracts + "/escrow.elf", "", ""},
        {"call", "c", "01", "12.5"},
        {"call", "c", "02" + std::string("a025260000000000"), ""},
        {"query", "c", "03" + *founder_, ""},
        {"call", "c", "02" + std::string("00e1f50500000000"), ""}}},
      {"token",
       {{"deploy", kToken, gold_init, ""},
        {"call", "c", "01" + kBob + "0a00000000000000", ""},
        {"query", "c", "02" + kBob, ""},
        {"call", "c", "01" + kBob + "8813000000000000", ""}}},
  };
  for (const auto& [name, steps] : scripts) {
    // The runner, sending from the founder's own address.
    std::string script = "fund " + *founder_ + " 1000\n";
    for (const Step& s : steps) {
      if (s.word == "deploy") {
        // Deploy input is optional in the script; a deploy without one ends after the program
        // path.
        script += "deploy c " + s.target + (s.input.empty() ? "" : " input " + s.input);
      } else {
        // An empty input is written as "-". So {"query","c","02",""} becomes "query c 02", while a
        // query with no input would be "query c -".
        script += s.word + " " + s.target + " " + (s.input.empty() ? "-" : s.input);
      }
      // Escrow's 12.5 coins become " value 12.5" on the same line.
      if (!s.value.empty()) script += " value " + s.value;
      script += "\n";
    }
    const std::string path = *dir_ + "/" + name + ".steps";
    std::ofstream(path) << script;
    // The runner works without a node. One gas figure per step is expected, in step order.
    const ProcessResult local = z1({"contract", "run", path});
    ASSERT_EQ(local.status, 0) << local.out << local.err;
    const std::vector<uint64_t> expected = gas_figures(local.out);
    ASSERT_EQ(expected.size(), steps.size()) << local.out;

    // The same steps on the node.
    std::string contract;
    std::vector<uint64_t> chain;
    for (const Step& s : steps) {
      ProcessResult r;
      if (s.word == "deploy") {
        std::vector<std::string> args = {"deploy", s.target};
        if (!s.input.empty()) args.insert(args.end(), {"--input", s.input});
        r = signed_word(args);
        // On the chain the contract is named by its 64-hex address, which stands in for the
        // script's name "c" in the later steps.
        contract = line_value(r.out, "contract");
        ASSERT_EQ(contract.size(), 64u) << r.out << r.err;
      } else if (s.word == "call") {
        std::vector<std::string> args = {"call", contract, s.input};
        if (!s.value.empty()) args.insert(args.end(), {"--value", s.value});
        r = signed_word(args);
      } else {
        // A query is unsigned, so the founder is given as caller, matching the runner, which sends
        // from the founder's address.
        r = at_node({"query", contract, s.input, "--caller", *founder_});
      }
      const auto figures = gas_figures(r.out);
      // Exactly one figure per reply keeps the two vectors aligned step for step.
      ASSERT_EQ(figures.size(), 1u) << s.word << " " << s.input << ": " << r.out << r.err;
      chain.push_back(figures[0]);
    }
    // The whole vectors are compared, so a mismatch prints every step's gas.
    EXPECT_EQ(chain, expected) << name << "\n" << local.out;
    // Each script has a step that fails: its gas is still the chain's.
    EXPECT_NE(local.out.find("failed: "), std::string::npos) << local.out;
  }
}

// A program whose calls load from past the top of memory at 0x1010.
std::string faulting_program(const std::string& dir) {
  // Traced from base 0x1000 at four bytes per instruction: the beq at 0x1008 jumps 12 bytes to
  // 0x1014 when a0 is zero, skipping the ecall at 0x1010. The addi at 0x1014 sets a1 to -16, which
  // is 0xfffffff0 as a 32-bit address. The lw at 0x1018 loads from that address.
  const auto bytes = vm::test::make_program(
      {rv::addi(rv::a7, rv::zero, 13), rv::ecall(), rv::beq(rv::a0, rv::zero, 12), rv::addi(rv::a7, rv::zero, 0),
       rv::ecall(), rv::addi(rv::a1, rv::zero, -16), rv::lw(rv::a2, rv::a1, 0)},
      0x1000);
  const std::string path = dir + "/fault.elf";
  // Binary mode writes the program bytes unaltered.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST_F(Kit, RunnerTraceShowsWhereACallFailed) {
  const std::string path = *dir_ + "/fault.steps";
  // The call is the script's third step, which the trace labels "[3]".
  std::ofstream(path) << "fund alice 10\ndeploy bad " << faulting_program(*dir_) << "\ncall bad 01\n";
  const ProcessResult plain = z1({"contract", "run", path});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Without --trace, the failure reason and its pc still appear.
  EXPECT_NE(plain.out.find("  failed: memory fault at 0xfffffff0\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("  where: memory fault at 0xfffffff0 at pc 0x1018\n"), std::string::npos) << plain.out;
  // The two spaces after the pc mark a per-instruction trace line, which must appear only with
  // --trace.
  EXPECT_EQ(plain.out.find("pc 0x1014  "), std::string::npos);
  const ProcessResult traced = z1({"contract", "run", path, "--trace"});
  ASSERT_EQ(traced.status, 0);
  // Every instruction of the call, the last being the faulting load.
  const size_t call = traced.out.find("[3] call bad 01");
  ASSERT_NE(call, std::string::npos);
  // Searching only from the call onward keeps the deploy's trace lines from satisfying these
  // checks.
  const std::string tail = traced.out.substr(call);
  EXPECT_NE(tail.find("  pc 0x1014  ff000593\n"), std::string::npos) << tail;
  EXPECT_NE(tail.find("  pc 0x1018  0005a603\n"), std::string::npos) << tail;
  EXPECT_NE(tail.find("ecall 13 init flag"), std::string::npos) << tail;
  EXPECT_NE(tail.find("leave bad: memory fault at 0xfffffff0 at pc 0x1018"), std::string::npos) << tail;
}

TEST_F(Kit, RunnerRefusesBadScriptsWithTheLine) {
  struct Case {
    std::string script;
    std::string says;
  };
  // Each bad script must exit with 1, give its reason on standard output and name the stopping
  // line on standard error.
  for (const Case& c : std::vector<Case>{{"fund alice x\n", "Amount must be a number"},
                                         {"fund alice 1\nteleport alice\n", "unknown step teleport"},
                                         {"fund alice 1\ndeploy c /nonexistent.elf\n", "cannot read /nonexistent.elf"},
                                         {"call c 0g\n", "not hex: 0g"}}) {
    // One path is reused, and each case overwrites it.
    const std::string path = *dir_ + "/bad.steps";
    std::ofstream(path) << c.script;
    const ProcessResult r = z1({"contract", "run", path});
    EXPECT_EQ(r.status, 1) << c.script;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("error: the script stopped at line"), std::string::npos) << r.err;
  }
  // A missing script argument gives 2, while a script file that cannot be read gives 1.
  EXPECT_EQ(z1({"contract", "run"}).status, 2);
  EXPECT_EQ(z1({"contract", "run", "/nonexistent.steps"}).status, 1);
}

// Exit statuses: 0 done, 1 local error, 3 refused, 4 failed in block,
// 5 unreachable, 6 no receipt.
TEST_F(Kit, ClientWordsSucceedAreRefusedAndMeetAnUnreachableNode) {
  // This port is taken once and used for every unreachable check in the test; nothing is started
  // on it.
  const std::string gone = unreachable();
  // balance
  ProcessResult r = at_node({"balance", *founder_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(line_value(r.out, "balance"), "");
  // A path under the node's address gets an answer but a refusal, so the status is 3, not 5.
  EXPECT_EQ(z1({"balance", *founder_, "--node", *node_ + "/nothing"}).status, 3);
  EXPECT_EQ(z1({"balance", *founder_, "--node", gone}).status, 5);
  // "12" is not an address, so the client fails locally with 1.
  EXPECT_EQ(z1({"balance", "12", "--node", *node_}).status, 1);

  // send
  r = signed_word({"send", kBob, "1.5"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(": ok\n"), std::string::npos) << r.out;
  // The id of the successful send is kept for the tx lookups below.
  const std::string sent = line_value(r.out, "transaction");
  r = signed_word({"send", kBob, "5000000000"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("error: refused: insufficient balance"), std::string::npos) << r.err;
  EXPECT_EQ(z1({"send", kBob, "1", "--seed", *seed_, "--node", gone}).status, 5);

  // tx
  r = at_node({"tx", sent});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(": ok\n"), std::string::npos);
  // A well-formed id with no known transaction gives 6 (no receipt), whereas the malformed "12" is
  // refused with 3.
  EXPECT_EQ(at_node({"tx", std::string(64, 'e')}).status, 6);
  EXPECT_EQ(at_node({"tx", "12"}).status, 3);
  EXPECT_EQ(z1({"tx", sent, "--node", gone}).status, 5);

  // deploy: success, failure in the block (not a program) and unreachable
  r = signed_word({"deploy", kContracts + "/counter.elf"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string counter = line_value(r.out, "contract");
  ASSERT_EQ(counter.size(), 64u) << r.out;
  const std::string junk = *dir_ + "/junk.bin";
  std::ofstream(junk) << "not a program";
  // The junk file reaches a block and fails there, so the status is 4, not a local 1.
  r = signed_word({"deploy", junk});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("failed: bad program: not a 32-bit RISC-V program"), std::string::npos) << r.out;
  EXPECT_EQ(z1({"deploy", kContracts + "/counter.elf", "--seed", *seed_, "--node", gone}).status, 5);

  // call
  r = signed_word({"call", counter, "010300000000000000"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("output 0300000000000000"), std::string::npos) << r.out;
  r = signed_word({"call", counter, "09"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("failed: unknown call"), std::string::npos);
  // "0g" is not hex, so the client fails locally before signing.
  EXPECT_EQ(signed_word({"call", counter, "0g"}).status, 1);
  EXPECT_EQ(z1({"call", counter, "01", "--seed", *seed_, "--node", gone}).status, 5);

  // query
  r = at_node({"query", counter, "02"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("output 0300000000000000"), std::string::npos) << r.out;
  r = at_node({"query", counter, "09"});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("failed: unknown call at pc 0x"), std::string::npos) << r.out;
  r = at_node({"query", "12", "02"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("refused: Address must be 64 hex characters"), std::string::npos) << r.err;
  EXPECT_EQ(z1({"query", counter, "02", "--node", gone}).status, 5);

  // stake behind the node (a top-up of the founder's validator), unstake
  // the second validator; refusals: too little coin, the last validator.
  std::string token = read_file(*dir_ + "/net/node1/node-token.hex");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  // This is the founder's signed top-up, tried first without --node-token.
  r = signed_word({"stake", "20000"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;  // without the node's token: refused
  EXPECT_NE(r.err.find("answered 403"), std::string::npos) << r.err;
  r = signed_word({"stake", "20000", "--node-token", token});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A stake far above the founder's balance is refused with 3.
  r = signed_word({"stake", "999999999999", "--node-token", token});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(z1({"stake", "10000", "--seed", *seed_, "--node", gone}).status, 5);
  const nlohmann::json set = get_json(port_, "/api/validators");
  ASSERT_TRUE(set.is_object());
  ASSERT_EQ(set["validators"].size(), 2u);
  const std::string first = set["validators"][0]["address"], second = set["validators"][1]["address"];
  // The list order is not assumed: this_node marks the validator that this node runs, and the
  // other one is idle.
  const std::string idle = set["validators"][0]["this_node"].get<bool>() ? second : first;
  const std::string running = idle == first ? second : first;
  EXPECT_EQ(z1({"unstake", idle, "--seed", *seed_, "--node", gone}).status, 5);
  r = signed_word({"unstake", idle});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Order matters here: once the idle validator has left, the running one is the last, which is
  // why it is refused.
  r = signed_word({"unstake", running});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("the last validator cannot leave"), std::string::npos) << r.err;
}

TEST_F(Kit, TheSeedComesFromAnOwnerOnlyFileOrStandardInput) {
  const std::string open_copy = *dir_ + "/open-seed.txt";
  std::filesystem::copy_file(*seed_, open_copy, std::filesystem::copy_options::overwrite_existing);
  ::chmod(open_copy.c_str(), 0644);
  ProcessResult r = z1({"balance", "--seed", open_copy, "--node", *node_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + open_copy + " can be read by others; make it yours alone first (chmod 600 " +
                       open_copy + ")\n");
  // "-" reads the seed from standard input. The file's trailing whitespace is cut and exactly one
  // newline is sent.
  r = z1({"balance", "--seed", "-", "--node", *node_}, trimmed(slurp(*seed_)) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line_value(r.out, "address"), *founder_);
  // Two keys: another address from the same seed.
  r = z1({"balance", "--seed", *seed_, "--two-key", "--node", *node_});
  EXPECT_EQ(r.status, 0) << r.err;
  // --two-key derives a different address from the same seed, still 64 hex characters long.
  EXPECT_NE(line_value(r.out, "address"), *founder_);
  EXPECT_EQ(line_value(r.out, "address").size(), 64u);
}

}  // namespace
}  // namespace z1::test
