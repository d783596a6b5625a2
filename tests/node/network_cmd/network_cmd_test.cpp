// new-network and restart-genesis as processes: the folders and files they
// write, their exact texts and exit statuses, and their genesis records read
// back by the ledger. The founder's address is also recomputed by an
// independent implementation (noble ML-DSA-65 and BLAKE3).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/genesis.h"
#include "crypto/bytes.h"
#include "crypto/fault.h"
#include "crypto/keys.h"
#include "crypto/policy.h"
#include "process.h"

namespace z1::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kCoin = 1'000'000;
const std::string kPeersHeader = "# Addresses of other nodes to connect to, one per line.\n";
const char* kSummaryTail = "Each folder runs with: z1-ozer run --data <folder> --port <port>\n";

// Runs the node program as its own process with these arguments and hands back its exit status and
// what it wrote to its output and error streams.
ProcessResult z1(const std::vector<std::string>& args) { return run_process(z1_program(), args); }

// Reads the whole file as bytes. A file that cannot be opened records a test failure and gives
// back an empty text, so callers go on comparing rather than crashing.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the file's contents with the text as given. Binary mode keeps newlines exactly as
// written.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Masks with 07777 so that only the permission, setuid, setgid and sticky bits remain and the
// file-type bits drop out: a folder's 040700 compares as 0700. A failed stat records a failure and
// leaves the zeroed mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists only the names directly inside the folder, not below it. Comparing this set exactly is
// what shows that no stray or temporary file was left.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// A secret file as written: exactly 64 lower-case hex digits, owner-only.
Seed read_secret_file(const std::string& path) {
  // regex_match must cover the whole text, so a trailing newline or an upper-case digit fails this
  // check.
  const std::string text = read_text(path);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}"))) << path << ": [" << text << "]";
  EXPECT_EQ(mode_of(path), 0600u) << path;
  auto seed = from_hex_array<32>(text);
  // After a failed parse the failure is already recorded, and a default Seed lets the test carry
  // on to its other checks.
  return seed ? *seed : Seed{};
}

// Derives the single ML-DSA-65 key policy that a validator holding this seed would have. Comparing
// it with a genesis entry ties each secret file to its validator.
AuthPolicy policy_of(const Seed& seed) {
  return single(Keypair::from_seed(SchemeId::MlDsa65, seed).public_key());
}

// A parse error is shown with its message, and a default Genesis is returned so later expectations
// still run.
Genesis read_genesis(const std::string& path) {
  auto g = parse_genesis(read_text(path));
  EXPECT_TRUE(g.ok()) << path << ": " << (g.ok() ? "" : g.error());
  return g.ok() ? *g : Genesis{};
}

// prepare_genesis expands the genesis into the validator entries checked below: policy, stake,
// owner, jailed, missed and priority.
GenesisInputs prepared(const Genesis& g) {
  auto in = prepare_genesis(g);
  EXPECT_TRUE(in.ok()) << (in.ok() ? "" : in.error());
  return in.ok() ? *in : GenesisInputs{};
}

// Runs tools/xcheck/address.mjs under `node`, found through /usr/bin/env, so node must be
// installed. Only the first line of its output is returned as the address.
std::string xcheck_address(const std::string& seed_hex) {
  auto r = run_process("/usr/bin/env",
                       {"node", std::string(Z1_SOURCE_DIR) + "/tools/xcheck/address.mjs", seed_hex});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

TEST(NewNetwork, DefaultsMakeFourReadyFolders) {
  // The out folder does not exist yet; new-network has to create it and its node folders.
  const std::string out = temp_dir("netcmd-defaults") + "/network";
  auto r = z1({"new-network", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Created L1 (L1) with 4 validator folders in " + out +
                       ":\n"
                       "  node1  expected at http://localhost:8101\n"
                       "  node2  expected at http://localhost:8102\n"
                       "  node3  expected at http://localhost:8103\n"
                       "  node4  expected at http://localhost:8104\n" +
                       kSummaryTail);

  // Nothing but what was asked for: no temporary files left behind.
  EXPECT_EQ(names_in(out), (std::set<std::string>{"node1", "node2", "node3", "node4", "founder-seed.txt"}));
  // The parent of the secrets is owner-only, like each node folder.
  EXPECT_EQ(mode_of(out), 0700u);
  const Seed founder_seed = read_secret_file(out + "/founder-seed.txt");
  const Address founder = address(policy_of(founder_seed));

  // The founder address by an implementation we did not write.
  EXPECT_EQ(xcheck_address(to_hex(founder_seed)), to_hex(founder));

  const std::string genesis_text = read_text(out + "/node1/genesis.json");
  const Genesis g = read_genesis(out + "/node1/genesis.json");
  EXPECT_EQ(g.name, "L1");
  EXPECT_EQ(g.ticker, "L1");
  // Each generated chain id has this bit set. The same check is made for the second run and for
  // restart-genesis.
  EXPECT_EQ(g.chain_id & 0x10000000u, 0x10000000u);
  EXPECT_EQ(g.rules, (Rules{10'000'000'000, 14.0, 200, 5.0, 2000}));
  EXPECT_EQ(g.faucet_address, std::nullopt);
  EXPECT_NE(genesis_text.find("\"faucet_address\": null"), std::string::npos);
  // Rendering the parsed genesis again must give back the very bytes on disk, so the written file
  // is in the canonical two-space form.
  EXPECT_EQ(genesis_text, genesis_file_text(g));  // the two-space file form
  ASSERT_EQ(g.allocations.size(), 1u);
  EXPECT_EQ(g.allocations[0].address, to_hex(founder));
  // The founder receives what the supply leaves after the stakes. With four stakes of 1'000'000
  // coins that is 996'000'000 coins; with three validators it is 997'000'000 in the empty-piece
  // case.
  EXPECT_EQ(g.allocations[0].amount, 996'000'000 * kCoin);

  const GenesisInputs in = prepared(g);
  // Validators are in folder order: entry i-1 belongs to node i, and its policy must match that
  // folder's secret file.
  ASSERT_EQ(in.validators.size(), 4u);
  for (int i = 1; i <= 4; ++i) {
    const std::string folder = out + "/node" + std::to_string(i);
    SCOPED_TRACE(folder);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"genesis.json", "validator-secret.hex", "peers.txt"}));
    EXPECT_EQ(read_text(folder + "/genesis.json"), genesis_text);
    const ValidatorEntry& e = in.validators[i - 1];
    EXPECT_EQ(e.policy, policy_of(read_secret_file(folder + "/validator-secret.hex")));
    EXPECT_EQ(e.stake, 1'000'000 * kCoin);
    EXPECT_EQ(e.owner, founder);
    EXPECT_FALSE(e.jailed);
    EXPECT_EQ(e.missed, 0u);
    EXPECT_EQ(e.priority, 0);
    // Node i's peers are the other nodes' ports in ascending order, with its own left out. For
    // node 3 that is 8101, 8102 and 8104.
    std::string peers = kPeersHeader;
    for (int j = 1; j <= 4; ++j)
      if (j != i) peers += "http://localhost:810" + std::to_string(j) + "\n";
    EXPECT_EQ(read_text(folder + "/peers.txt"), peers);
  }
  // One peers file is spelt out in full, so a mistake in the loop above cannot hide an identical
  // mistake in the output.
  EXPECT_EQ(read_text(out + "/node2/peers.txt"),
            kPeersHeader + "http://localhost:8101\nhttp://localhost:8103\nhttp://localhost:8104\n");
  // Four different validator keys.
  std::set<Address> keys;
  // Distinct addresses prove that each folder got its own key and not a shared one.
  for (const auto& e : in.validators) keys.insert(address(e.policy));
  EXPECT_EQ(keys.size(), 4u);
}

TEST(NewNetwork, EveryRunIsANewChain) {
  const std::string dir = temp_dir("netcmd-twice");
  std::vector<Genesis> gs;
  std::set<std::string> founders;
  // Two runs into separate folders, each with a single validator. Both chain ids and both founder
  // seeds must differ.
  for (const char* name : {"/a", "/b"}) {
    auto r = z1({"new-network", "--out", dir + name, "--validators", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    gs.push_back(read_genesis(dir + name + "/node1/genesis.json"));
    founders.insert(read_text(dir + name + "/founder-seed.txt"));
    EXPECT_EQ(gs.back().chain_id & 0x10000000u, 0x10000000u);
  }
  EXPECT_NE(gs[0].chain_id, gs[1].chain_id);
  EXPECT_EQ(founders.size(), 2u);
}

TEST(NewNetwork, ChosenValuesFractionsAndAddresses) {
  const std::string out = temp_dir("netcmd-chosen") + "/net";
  // Fractions of coins are dropped: 20000.5 coins of supply and two stakes
  // of 10000.9 and 10000 coins leave the founder exactly nothing.
  auto r = z1({"new-network", "--addresses", " http://a.example:1/ ,http://b.example:2//", "--stake",
               "10000.9,10000", "--supply", "20000.5", "--name", "Test Net", "--ticker", "TST",
               "--unbonding-days", "0.5", "--max-missed-blocks", "7", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created Test Net (TST) with 2 validator folders in " + out +
                       ":\n"
                       "  node1  expected at http://a.example:1\n"
                       "  node2  expected at http://b.example:2\n" +
                       kSummaryTail);
  EXPECT_EQ(read_text(out + "/node1/peers.txt"), kPeersHeader + "http://b.example:2\n");
  EXPECT_EQ(read_text(out + "/node2/peers.txt"), kPeersHeader + "http://a.example:1\n");
  const Genesis g = read_genesis(out + "/node2/genesis.json");
  EXPECT_EQ(g.name, "Test Net");
  EXPECT_EQ(g.ticker, "TST");
  // The chosen unbonding days (0.5) and maximum missed blocks (7) land in the rules; the other
  // fields keep their defaults.
  EXPECT_EQ(g.rules, (Rules{10'000'000'000, 0.5, 7, 5.0, 2000}));
  ASSERT_EQ(g.allocations.size(), 1u);
  EXPECT_EQ(g.allocations[0].amount, 0u);
  const GenesisInputs in = prepared(g);
  ASSERT_EQ(in.validators.size(), 2u);
  // 10000.9 coins is stored as 10'000 whole coins, the same as the second stake.
  EXPECT_EQ(in.validators[0].stake, 10'000 * kCoin);
  EXPECT_EQ(in.validators[1].stake, 10'000 * kCoin);
  EXPECT_EQ(in.validators[0].policy, policy_of(read_secret_file(out + "/node1/validator-secret.hex")));

  // A supply of 10001.5 coins is 10001 whole coins: one left for the founder.
  const std::string out2 = temp_dir("netcmd-supply") + "/net";
  r = z1({"new-network", "--validators", "1", "--stake", "10000", "--supply", "10001.5", "--out", out2});
  ASSERT_EQ(r.status, 0) << r.err;
  const Genesis g2 = read_genesis(out2 + "/node1/genesis.json");
  ASSERT_EQ(g2.allocations.size(), 1u);
  EXPECT_EQ(g2.allocations[0].amount, 1 * kCoin);

  // Empty pieces of --addresses are kept as validators of their own.
  const std::string out3 = temp_dir("netcmd-empty-piece") + "/net";
  r = z1({"new-network", "--addresses", "http://a:1,,http://c:3", "--out", out3});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(out3), (std::set<std::string>{"node1", "node2", "node3", "founder-seed.txt"}));
  EXPECT_EQ(read_text(out3 + "/node1/peers.txt"), kPeersHeader + "\nhttp://c:3\n");
  EXPECT_EQ(read_genesis(out3 + "/node1/genesis.json").allocations[0].amount, 997'000'000 * kCoin);
}

TEST(NewNetwork, RefusalsWriteNothing) {
  const std::string dir = temp_dir("netcmd-refusals");
  // Options that fail to parse stop with this fault status. Amount errors exit with 2, and checks
  // made after parsing exit with 1.
  const std::string fault_status = std::to_string(kFaultExitStatus);
  // The supply of 18446744073709.551616 coins is one base unit above what a uint64 can hold
  // (18446744073709551615 units), hence "too large". A trillion validators at the default stake
  // sum past uint64 as well, and that case still expects the supply-too-small error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // whole error stream, or its beginning for fault stops
    bool prefix;
  } cases[] = {
      {{"--addresses", "http://a,http://b,http://c", "--stake", "10000,20000"}, 1,
       "error: give one stake for all validators, or one per validator\n", false},
      {{"--validators", "2", "--stake", "10000,10000,10000"}, 1,
       "error: give one stake for all validators, or one per validator\n", false},
      {{"--validators", "0"}, 1, "error: there must be at least one validator, each staking at least the minimum\n",
       false},
      {{"--stake", "9999"}, 1, "error: there must be at least one validator, each staking at least the minimum\n",
       false},
      {{"--stake", "0.5"}, 1, "error: there must be at least one validator, each staking at least the minimum\n",
       false},
      {{"--validators", "2", "--stake", "10000,9999.99"}, 1,
       "error: there must be at least one validator, each staking at least the minimum\n", false},
      {{"--supply", "1000", "--stake", "10000", "--validators", "1"}, 1,
       "error: the supply is smaller than the validators' stakes\n", false},
      {{"--supply", "0.5", "--stake", "10000", "--validators", "1"}, 1,
       "error: the supply is smaller than the validators' stakes\n", false},
      {{"--supply", "29999", "--addresses", "a,b,c", "--stake", "10000,10000,9999.5"}, 1,
       "error: there must be at least one validator, each staking at least the minimum\n", false},
      {{"--supply", "29999", "--addresses", "a,b,c", "--stake", "10000,10000,10000"}, 1,
       "error: the supply is smaller than the validators' stakes\n", false},
      {{"--supply", "18446744073709", "--validators", "1000000000000"}, 1,
       "error: the supply is smaller than the validators' stakes\n", false},
      {{"--supply", "abc"}, 2, "error: --supply: Amount must be a number with at most 6 decimals\n", false},
      {{"--supply", "0"}, 2, "error: --supply: Amount must be more than zero\n", false},
      {{"--supply", "18446744073709.551616"}, 2, "error: --supply: Amount too large\n", false},
      // The supply is read before the stakes: its error comes first.
      {{"--stake", "x", "--supply", "x"}, 2, "error: --supply: Amount must be a number with at most 6 decimals\n",
       false},
      {{"--stake", "x"}, kFaultExitStatus, "--stake expects coin amounts", true},
      {{"--stake", "10000,,10000"}, kFaultExitStatus, "--stake expects coin amounts", true},
      {{"--validators", "x"}, kFaultExitStatus, "--validators expects a number\n", false},
      {{"--unbonding-days", "two"}, kFaultExitStatus, "--unbonding-days expects a number", true},
      {{"--unbonding-days", "nan"}, kFaultExitStatus, "--unbonding-days expects a number", true},
      {{"--max-missed-blocks", "4294967296"}, kFaultExitStatus, "--max-missed-blocks expects a number", true},
      {{"--max-missed-blocks", "-1"}, kFaultExitStatus, "--max-missed-blocks expects a number", true},
  };
  // A running counter gives each case its own out folder, so the absence check afterwards concerns
  // only that case.
  int k = 0;
  for (const auto& c : cases) {
    const std::string out = dir + "/out" + std::to_string(k++);
    std::vector<std::string> args = {"new-network", "--out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = z1(args);
    // The trace names the case by its last argument.
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.status, c.status) << r.err;
    // rfind(text, 0) == 0 means that the error stream begins with the expected text. Fault stops
    // write more after that text.
    if (c.prefix)
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
    // Every refusal prints nothing on stdout and leaves no out folder behind, whichever stage
    // refused.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(NewNetwork, ExistingFolderIsLeftAlone) {
  const std::string out = temp_dir("netcmd-existing") + "/net";
  auto first = z1({"new-network", "--out", out, "--validators", "1"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string seed = read_text(out + "/founder-seed.txt");
  // The second run targets the folder the first run just made.
  auto second = z1({"new-network", "--out", out, "--validators", "1"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: " + out + " already exists; choose a new folder or remove it first\n");
  EXPECT_EQ(second.out, "");
  // The founder seed is untouched, and the folder still holds only the first run's files.
  EXPECT_EQ(read_text(out + "/founder-seed.txt"), seed);
  EXPECT_EQ(names_in(out), (std::set<std::string>{"node1", "founder-seed.txt"}));
}

TEST(NewNetwork, FolderThatCannotBeMade) {
  const std::string dir = temp_dir("netcmd-cannot-create");
  // A plain file stands where a folder is needed, so creating anything beneath it fails with
  // ENOTDIR.
  write_text(dir + "/file", "x");
  auto r = z1({"new-network", "--out", dir + "/file/net", "--validators", "1"});
  EXPECT_EQ(r.status, 1);
  // The error names the first node folder that could not be made under the out path.
  EXPECT_EQ(r.err, "error: cannot create " + dir + "/file/net/node1: Not a directory\n");
}

// restart-genesis ------------------------------------------------------------

const std::string kSeedHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";

std::string upper(std::string s) {
  // The character is cast to unsigned char first, because passing a negative char to toupper is
  // undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(RestartGenesis, WritesOneValidatorAndTheBalances) {
  const std::string dir = temp_dir("netcmd-restart");
  // Read with white space around and in either case.
  write_text(dir + "/secret.hex", "  " + upper(kSeedHex) + "\n");
  const Seed seed = *from_hex_array<32>(kSeedHex);
  const std::string owner(64, 'a');
  // a2 begins with a capital C; the allocations are expected to keep it exactly as typed.
  const std::string a1(64, 'b'), a2 = "C" + std::string(63, 'c');
  // The "word" piece has no '=' and yields no allocation. 7.9 becomes 7 coins and the stake of
  // 20000.5 becomes 20'000 coins.
  auto r = z1({"restart-genesis", "--validator-secret", dir + "/secret.hex", "--owner", " " + upper(owner) + " ",
               "--balance", a1 + "=5," + "word," + a2 + "=7.9", "--stake", "20000.5", "--name", "Again",
               "--ticker", "AG", "--out", dir + "/genesis.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // On success restart-genesis prints nothing on either stream.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const Genesis g = read_genesis(dir + "/genesis.json");
  EXPECT_EQ(g.name, "Again");
  EXPECT_EQ(g.ticker, "AG");
  EXPECT_EQ(g.chain_id & 0x10000000u, 0x10000000u);
  EXPECT_EQ(g.rules, (Rules{10'000'000'000, 14.0, 200, 5.0, 2000}));
  EXPECT_EQ(g.faucet_address, std::nullopt);
  // Allocations come in the order given, with fractions of coins dropped.
  EXPECT_EQ(g.allocations,
            (std::vector<GenesisAllocation>{{a1, 5 * kCoin}, {a2, 7 * kCoin}}));
  const GenesisInputs in = prepared(g);
  ASSERT_EQ(in.validators.size(), 1u);
  EXPECT_EQ(in.validators[0].policy, policy_of(seed));
  EXPECT_EQ(in.validators[0].stake, 20'000 * kCoin);
  // The owner, given padded and in upper case, is read back as 64 lower-case 'a' digits.
  EXPECT_EQ(to_hex(in.validators[0].owner), owner);
  EXPECT_FALSE(in.validators[0].jailed);

  // Defaults: a stake of one million coins, no balances, a new chain id.
  auto d = z1({"restart-genesis", "--validator-secret", dir + "/secret.hex", "--owner", owner, "--out",
               dir + "/genesis2.json"});
  ASSERT_EQ(d.status, 0) << d.err;
  const Genesis g2 = read_genesis(dir + "/genesis2.json");
  EXPECT_EQ(g2.name, "L1");
  EXPECT_EQ(g2.ticker, "L1");
  EXPECT_TRUE(g2.allocations.empty());
  // Two runs with the same key and owner still get different chain ids.
  EXPECT_NE(g2.chain_id, g.chain_id);
  EXPECT_EQ(prepared(g2).validators.at(0).stake, 1'000'000 * kCoin);
}

TEST(RestartGenesis, Refusals) {
  const std::string dir = temp_dir("netcmd-restart-refusals");
  const std::string secret = dir + "/secret.hex";
  write_text(secret, kSeedHex);
  // Dropping the first digit leaves 63 hex characters, one short of a valid secret.
  write_text(dir + "/short.hex", kSeedHex.substr(1));
  // A folder with a .hex name, so that reading it fails with EISDIR.
  fs::create_directory(dir + "/folder.hex");
  const std::string owner(64, 'a');
  const std::string out = dir + "/genesis.json";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    bool prefix;
  } cases[] = {
      {{"--owner", owner}, kFaultExitStatus, "--validator-secret FILE\n", false},
      {{"--validator-secret", secret}, kFaultExitStatus, "--owner ADDRESS\n", false},
      // Required options are checked before the secret file is read.
      {{"--validator-secret", dir + "/missing.hex"}, kFaultExitStatus, "--owner ADDRESS\n", false},
      {{"--validator-secret", secret, "--owner", owner, "--stake", "x"}, kFaultExitStatus,
       "--stake must be a number", true},
      {{"--validator-secret", secret, "--owner", owner, "--balance", owner + "=5," + owner + "=x"},
       kFaultExitStatus, "balance must be a number", true},
      {{"--validator-secret", secret, "--owner", "xyz"}, 1, "error: Address must be 64 hex characters\n", false},
      {{"--validator-secret", secret, "--owner", owner.substr(1)}, 1, "error: Address must be 64 hex characters\n",
       false},
      {{"--validator-secret", secret, "--owner", owner.substr(1) + "g"}, 1,
       "error: Address must be 64 hex characters\n", false},
      {{"--validator-secret", dir + "/missing.hex", "--owner", owner}, 1,
       "error: cannot read the validator key file\n", false},
      {{"--validator-secret", dir + "/short.hex", "--owner", owner}, 1,
       "error: " + dir + "/short.hex must hold 64 hex characters\n", false},
      {{"--validator-secret", dir + "/folder.hex", "--owner", owner}, 1,
       "error: cannot read " + dir + "/folder.hex: Is a directory\n", false},
  };
  // Each case writes to the same out path; the check after it proves no case created the file.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"restart-genesis", "--out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = z1(args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.prefix)
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out));
  }

  // The parent folder "no" does not exist, so the write fails with ENOENT and the error names the
  // full path.
  auto w = z1({"restart-genesis", "--validator-secret", secret, "--owner", owner, "--out", dir + "/no/genesis.json"});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err, "error: cannot write " + dir + "/no/genesis.json: No such file or directory\n");
}

}  // namespace
}  // namespace z1::test
