/*
 * Checks the genesis record from JSON text through to the first chain: pretty and compact writing,
 * the exact errors `parse_genesis` gives, the conversion of `Rules` into the 28-byte
 * `ChainParams`, and `prepare_genesis` reading the hex validator list and the addresses.
 * `sample()` builds the one record most tests start from, and `sample_with` edits its compact text
 * by plain substitution. `chain_of` runs `prepare_genesis` and then `genesis_chain`, which is how
 * `GenesisHash` compares records by their tip hash. The `GenesisChain` test rebuilds the stored
 * registry, parameters and header by hand, so it pins the byte layout of every record genesis
 * writes. The death tests expect `genesis_chain` to end the process when the supply overflows u64
 * or the validator set is invalid.
 */
#include "core/genesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "chain_fixtures.h"
#include "core/account.h"
#include "crypto/fault.h"
#include "crypto/hash.h"

namespace z1 {
namespace {

using testing::addr;
using testing::entry;
using testing::fake_policy;

// The top of the u64 range, used both for the supply limit and as the clamp value for unbonding
// milliseconds.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Stakes of one and two million coins, both owned by addr(0xF0). The prepare tests compare against
// this list and the GenesisChain test rebuilds its stored form byte by byte, so changing it
// changes those expected bytes.
std::vector<ValidatorEntry> two_validators() {
  return {entry(fake_policy(1), 1'000'000 * testing::kCoin, addr(0xF0)),
          entry(fake_policy(2), 2'000'000 * testing::kCoin, addr(0xF0))};
}

// The base record for most tests. Its rules equal the `ChainParams` defaults, which is why
// GenesisPrepare expects `ChainParams{}` from it. The zero allocation to addr(2) checks that an
// empty amount is still kept and stored.
Genesis sample() {
  Genesis g;
  g.name = "Test Net \xC3\xA9";  // non-ASCII survives
  g.ticker = "TST";
  // Written as 279694831 in decimal JSON, the form that `sample_with` searches for in the range
  // cases.
  g.chain_id = 0x10ABCDEF;
  // Fields in JSON order: min_stake, unbonding_days, max_missed_blocks, double_sign_slash_percent,
  // max_block_txs.
  g.rules = Rules{10'000'000'000, 14.0, 200, 5.0, 2'000};
  g.validators = validators_hex(two_validators());
  g.allocations = {{to_hex(addr(1)), 996'000'000'000'000}, {to_hex(addr(2)), 0}};
  g.faucet_address = to_hex(addr(3));
  return g;
}

// Parsing the file text must give back the record, and writing that result again must give the
// same text byte for byte. Together these pin the formatting, not just the values.
TEST(GenesisJson, FileTextRoundTripsWithMembersInOrderAndTwoSpaces) {
  const Genesis g = sample();
  const std::string text = genesis_file_text(g);
  auto back = parse_genesis(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, g);
  EXPECT_EQ(genesis_file_text(*back), text);

  // Members in record order, each at two spaces of indentation.
  const char* order[] = {"\n  \"name\": ",       "\n  \"ticker\": ",      "\n  \"chain_id\": ",
                         "\n  \"rules\": {",     "\n    \"min_stake\": ", "\n    \"unbonding_days\": 14.0",
                         "\n    \"max_missed_blocks\": ", "\n    \"double_sign_slash_percent\": 5.0",
                         "\n    \"max_block_txs\": ", "\n  \"validators\": ", "\n  \"allocations\": [",
                         "\n  \"faucet_address\": "};
  // Each search starts where the previous piece was found, so a member written before an earlier
  // one makes `find` return npos and fails the assertion.
  size_t at = 0;
  for (const char* piece : order) {
    const size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
}

// Non-integral days and percent check that the compact writer keeps fractions and the reader
// restores them exactly.
TEST(GenesisJson, CompactFormRoundTrips) {
  Genesis g = sample();
  g.rules.unbonding_days = 1.5;
  g.rules.double_sign_slash_percent = 0.015;
  const std::string text = genesis_json(g);
  // Compact form puts no newline anywhere and no space after a colon.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_NE(text.find("\"rules\":{\"min_stake\":10000000000,\"unbonding_days\":1.5,"), std::string::npos);
  EXPECT_NE(text.find("\"allocations\":[[\"" + to_hex(addr(1)) + "\",996000000000000],"), std::string::npos);
  auto back = parse_genesis(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, g);
}

// Deleting the null member from the text shows that an absent member reads the same as an explicit
// null. The last check shows the writer puts the null back.
TEST(GenesisJson, MissingFaucetReadsAsNullAndIsWrittenAsNull) {
  Genesis g = sample();
  g.faucet_address.reset();
  std::string text = genesis_json(g);
  const std::string member = ",\"faucet_address\":null";
  const size_t at = text.find(member);
  ASSERT_NE(at, std::string::npos);
  text.erase(at, member.size());
  auto back = parse_genesis(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(back->faucet_address.has_value());
  EXPECT_EQ(*back, g);
  EXPECT_NE(genesis_json(*back).find(member), std::string::npos);
}

TEST(GenesisJson, IntegerRulesMayBeWrittenForFloatingOnes) {
  // Integer 14 and 5 must be accepted where floating values are expected. The unknown member
  // "extra" and the empty validators string must also pass parsing; the validator list is only
  // examined by `prepare_genesis`.
  auto g = parse_genesis(
      R"({"name":"a","ticker":"b","chain_id":1,"rules":{"min_stake":1,"unbonding_days":14,)"
      R"("max_missed_blocks":2,"double_sign_slash_percent":5,"max_block_txs":3},"validators":"",)"
      R"("allocations":[],"faucet_address":null,"extra":true})");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->rules.unbonding_days, 14.0);
  EXPECT_EQ(g->rules.double_sign_slash_percent, 5.0);
}

// Replaces the first occurrence of `from` in the sample's compact text.
std::string sample_with(const std::string& from, const std::string& to) {
  // If `from` is absent, the EXPECT records a failure but the unchanged text is still returned.
  // The calling case then fails on its own expectation instead of stopping the test.
  std::string text = genesis_json(sample());
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(GenesisJson, RejectsMissingMembersWrongTypesAndRanges) {
  // The first allocation as the compact writer emits it, used to target `allocations[0]` by
  // replacement.
  const std::string alloc0 = "[\"" + to_hex(addr(1)) + "\",996000000000000]";
  struct Case {
    std::string text;
    std::string message;
  };
  // Each case breaks exactly one member. Where a wrong type is inserted, the original value stays
  // behind under a spare name such as "x" or "r", so the JSON stays well formed and only the
  // targeted member is at fault. Nested members are named by dotted path and array entries by
  // index. 4294967296 is 2^32, one past the u32 range of chain_id and max_block_txs;
  // 18446744073709551616 is 2^64, one past min_stake's u64.
  const std::vector<Case> cases = {
      {sample_with("\"name\":", "\"nom\":"), "member \"name\" is missing"},
      {sample_with("\"ticker\":", "\"tick\":"), "member \"ticker\" is missing"},
      {sample_with("\"chain_id\":", "\"chain\":"), "member \"chain_id\" is missing"},
      {sample_with("\"rules\":", "\"rulez\":"), "member \"rules\" is missing"},
      {sample_with("\"min_stake\":", "\"minstake\":"), "member \"rules.min_stake\" is missing"},
      {sample_with("\"unbonding_days\":", "\"days\":"), "member \"rules.unbonding_days\" is missing"},
      {sample_with("\"max_missed_blocks\":", "\"m\":"), "member \"rules.max_missed_blocks\" is missing"},
      {sample_with("\"double_sign_slash_percent\":", "\"s\":"),
       "member \"rules.double_sign_slash_percent\" is missing"},
      {sample_with("\"max_block_txs\":", "\"t\":"), "member \"rules.max_block_txs\" is missing"},
      {sample_with("\"validators\":", "\"v\":"), "member \"validators\" is missing"},
      {sample_with("\"allocations\":", "\"a\":"), "member \"allocations\" is missing"},
      {sample_with("\"name\":\"Test", "\"name\":7,\"x\":\"Test"), "member \"name\" must be a string"},
      {sample_with("\"chain_id\":279694831", "\"chain_id\":\"279694831\""), "member \"chain_id\" must be an integer"},
      {sample_with("\"chain_id\":279694831", "\"chain_id\":4294967296"), "member \"chain_id\" is out of range"},
      {sample_with("\"chain_id\":279694831", "\"chain_id\":-1"), "member \"chain_id\" is out of range"},
      {sample_with("\"chain_id\":279694831", "\"chain_id\":1.5"), "member \"chain_id\" must be an integer"},
      {sample_with("\"min_stake\":10000000000", "\"min_stake\":18446744073709551616"),
       "member \"rules.min_stake\" is out of range"},
      {sample_with("\"max_block_txs\":2000", "\"max_block_txs\":4294967296"),
       "member \"rules.max_block_txs\" is out of range"},
      {sample_with("\"unbonding_days\":14.0", "\"unbonding_days\":\"14\""),
       "member \"rules.unbonding_days\" must be a number"},
      {sample_with("\"rules\":{", "\"rules\":[],\"r\":{"), "member \"rules\" must be an object"},
      {sample_with("\"validators\":\"", "\"validators\":null,\"v\":\""), "member \"validators\" must be a string"},
      {sample_with("\"allocations\":[", "\"allocations\":{},\"a\":["), "member \"allocations\" must be an array"},
      {sample_with(alloc0, "[\"" + to_hex(addr(1)) + "\"]"),
       "member \"allocations[0]\" must be an array of an address and an amount"},
      {sample_with(alloc0, "[\"" + to_hex(addr(1)) + "\",-5]"), "member \"allocations[0][1]\" is out of range"},
      {sample_with(alloc0, "[1,5]"), "member \"allocations[0][0]\" must be a string"},
      {sample_with("\"faucet_address\":\"", "\"faucet_address\":5,\"f\":\""),
       "member \"faucet_address\" must be a string"},
      {"[1,2]", "a genesis record must be a JSON object"},
  };
  // ASSERT_FALSE stops at the first case that unexpectedly parses, so its message names the case.
  for (const Case& c : cases) {
    auto g = parse_genesis(c.text);
    ASSERT_FALSE(g.ok()) << c.message;
    EXPECT_EQ(g.error(), c.message);
  }
}

TEST(GenesisJson, MalformedJsonIsRefusedWithTheReadersMessage) {
  // Truncated text after a member name. The reader's own parse error is passed through, but
  // without its "[json.exception" tag.
  auto g = parse_genesis("{\"name\": ");
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().find("parse error"), std::string::npos) << g.error();
  EXPECT_EQ(g.error().find("[json.exception"), std::string::npos) << g.error();
}

// Days become milliseconds and percent becomes basis points. Both are truncated toward zero,
// clamped to 0 below and to the unsigned maximum above, and NaN gives 0.
TEST(GenesisParams, RulesConvertWithTruncationAndClamping) {
  struct Case {
    double days;
    uint64_t ms;
    double percent;
    uint32_t bps;
  };
  // Worked values: 14 days × 86,400,000 = 1,209,600,000 ms. 0.015% × 100 = 1.5, truncated to 1
  // bps. 200% gives 20,000 bps with no cap at 10,000. 213,503,982,334.6 days lands just under 2^64
  // ms, at the nearest double 18,446,744,073,709,441,024. 42,949,672.95% lands at the u32 maximum.
  const Case cases[] = {
      {14, 1'209'600'000, 5, 500},
      {0.5, 43'200'000, 0.015, 1},
      {-1, 0, 200, 20'000},
      {0, 0, 0, 0},
      {1e300, kU64Max, 1e300, 4'294'967'295},
      {-1e300, 0, -3, 0},
      {213'503'982'334.6, 18'446'744'073'709'441'024ull, 42'949'672.95, 4'294'967'295},
      {std::nan(""), 0, std::nan(""), 0},
  };
  for (const Case& c : cases) {
    // The integer fields 77, 9 and 11 must pass through unchanged whatever the floating inputs
    // are.
    Rules r{77, c.days, 9, c.percent, 11};
    ChainParams p = params_from_rules(r);
    EXPECT_EQ(p.unbonding_ms, c.ms) << c.days;
    EXPECT_EQ(p.slash_bps, c.bps) << c.percent;
    EXPECT_EQ(p.min_stake, 77u);
    EXPECT_EQ(p.max_missed_blocks, 9u);
    EXPECT_EQ(p.max_block_txs, 11u);
  }
}

TEST(GenesisParams, EncodesIn28Bytes) {
  // Distinct bytes in every field show the layout: two u64 fields then three u32 fields, each
  // little-endian, so each field's low byte sits at offsets 0, 8, 16, 20 and 24.
  ChainParams p{0x0102030405060708, 0x1112131415161718, 0x21222324, 0x31323334, 0x41424344};
  Bytes b = encode(p);
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[8], 0x18);
  EXPECT_EQ(b[16], 0x24);
  EXPECT_EQ(b[20], 0x34);
  EXPECT_EQ(b[24], 0x44);
  auto back = decode_exact<ChainParams>(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
}

TEST(GenesisPrepare, ReadsValidatorsAddressesAndRules) {
  Genesis g = sample();
  // Leading and trailing whitespace around an allocation address must be ignored.
  g.allocations[0].address = "  " + to_hex(addr(1)) + "\t\n";
  std::string upper = to_hex(addr(2));
  // Upper-case hex digits must be accepted as well.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  g.allocations[1].address = upper;
  auto in = prepare_genesis(g);
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(in->chain_id, g.chain_id);
  EXPECT_EQ(in->validators, two_validators());
  ASSERT_EQ(in->allocations.size(), 2u);
  EXPECT_EQ(in->allocations[0], std::make_pair(addr(1), uint64_t{996'000'000'000'000}));
  EXPECT_EQ(in->allocations[1], std::make_pair(addr(2), uint64_t{0}));
  EXPECT_EQ(in->faucet, addr(3));
  // The sample's rules convert to exactly the default parameters.
  EXPECT_EQ(in->params, ChainParams{});
}

TEST(GenesisPrepare, RefusesUnreadableValidatorListsAndBadAddresses) {
  const std::string hex = validators_hex(two_validators());
  // A validator with zero stake is refused even when jailed, a duplicate entry is refused, and a
  // list where every validator is jailed is refused.
  std::vector<ValidatorEntry> zero_stake = two_validators();
  zero_stake[1].stake = 0;
  zero_stake[1].jailed = true;  // out of the set, still refused
  std::vector<ValidatorEntry> twice = {two_validators()[0], two_validators()[0]};
  std::vector<ValidatorEntry> all_jailed = two_validators();
  for (auto& e : all_jailed) e.jailed = true;

  struct Case {
    std::string validators;
    std::string allocation;
    std::optional<std::string> faucet;
    std::string message;
  };
  const std::string ok_addr = to_hex(addr(1));
  // Every malformed list gives the single `kUnreadableValidators` message: truncation by one digit
  // or one byte, a trailing byte, non-hex digits, an empty list, zero stake, duplicates, and all
  // jailed. Addresses must be exactly the hex of 32 bytes; a missing byte, an extra byte, a
  // non-hex digit and a "0x" prefix on the faucet are each `kBadGenesisAddress`.
  const std::vector<Case> cases = {
      {hex.substr(1), ok_addr, std::nullopt, std::string(kUnreadableValidators)},  // odd digit count
      {hex + "00", ok_addr, std::nullopt, std::string(kUnreadableValidators)},     // trailing byte
      {hex.substr(0, hex.size() - 2), ok_addr, std::nullopt, std::string(kUnreadableValidators)},
      {"zz" + hex.substr(2), ok_addr, std::nullopt, std::string(kUnreadableValidators)},
      {validators_hex({}), ok_addr, std::nullopt, std::string(kUnreadableValidators)},
      {validators_hex(zero_stake), ok_addr, std::nullopt, std::string(kUnreadableValidators)},
      {validators_hex(twice), ok_addr, std::nullopt, std::string(kUnreadableValidators)},
      {validators_hex(all_jailed), ok_addr, std::nullopt, std::string(kUnreadableValidators)},
      // The validator list is read before any address.
      {hex + "00", "nope", std::nullopt, std::string(kUnreadableValidators)},
      {hex, ok_addr.substr(2), std::nullopt, std::string(kBadGenesisAddress)},
      {hex, ok_addr + "00", std::nullopt, std::string(kBadGenesisAddress)},
      {hex, "g" + ok_addr.substr(1), std::nullopt, std::string(kBadGenesisAddress)},
      {hex, ok_addr, std::string("0x") + ok_addr.substr(2), std::string(kBadGenesisAddress)},
  };
  for (const Case& c : cases) {
    // Each case starts from the sample and replaces the validators, a single allocation of 5, and
    // the faucet.
    Genesis g = sample();
    g.validators = c.validators;
    g.allocations = {{c.allocation, 5}};
    g.faucet_address = c.faucet;
    auto in = prepare_genesis(g);
    ASSERT_FALSE(in.ok()) << c.validators << " " << c.allocation;
    EXPECT_EQ(in.error(), c.message) << c.validators << " " << c.allocation;
  }
}

Chain chain_of(const Genesis& g) {
  // EXPECT_TRUE records a failed prepare, but dereferencing `in` afterwards still requires it to
  // have succeeded.
  auto in = prepare_genesis(g);
  EXPECT_TRUE(in.ok());
  return genesis_chain(in->chain_id, in->params, in->validators, in->allocations);
}

TEST(GenesisChain, BuildsTheFirstStateAndTip) {
  const std::vector<ValidatorEntry> vals = two_validators();
  const ChainParams params;
  // addr(1) appears twice, so the later allocation of 7 must be the one stored.
  Chain c = genesis_chain(77, params, vals, {{addr(1), 5}, {addr(2), 0}, {addr(1), 7}});

  // Later allocations replace earlier ones; 0 units is stored as 17 bytes.
  auto a1 = c.state.get(account_key(addr(1)));
  ASSERT_TRUE(a1.has_value());
  EXPECT_EQ(account_from_stored(ByteView(*a1)).balance, 7u);
  auto a2 = c.state.get(account_key(addr(2)));
  ASSERT_TRUE(a2.has_value());
  // Even a zero balance is stored as a full 17-byte account record, not left out.
  EXPECT_EQ(a2->size(), 17u);
  EXPECT_EQ(account_from_stored(ByteView(*a2)), Account{});

  // The stored records, laid out by hand. Each validator: its one-key
  // policy (threshold 1, one key: scheme 1, length 1952, the key bytes),
  // stake u64, owner, jailed 0, missed u32 0, priority i64 0; then no
  // unbonding entries, no removed addresses and 0 burned.
  auto le = [](Bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The validator count, 2, as a little-endian u32.
  Bytes want_registry = {2, 0, 0, 0};
  for (uint32_t n : {1u, 2u}) {
    // Ten policy header bytes precede each key. The last four hold the key length 1952 as a
    // little-endian u32 (0x07A0).
    want_registry.insert(want_registry.end(), {1, 1, 0, 0, 0, 1, 0xA0, 0x07, 0, 0});
    const size_t key_at = want_registry.size();
    want_registry.resize(key_at + 1952);
    // fake_policy's key: byte i is i * 7 + n * 13, except that the first
    // four carry n (little-endian).
    for (size_t i = 0; i < 1952; ++i) want_registry[key_at + i] = static_cast<uint8_t>(i * 7 + n * 13);
    for (int i = 0; i < 4; ++i) want_registry[key_at + i] = static_cast<uint8_t>(n >> (8 * i));
    // The stake is n × 10^12 units, which is what two_validators gives with n million coins.
    le(want_registry, n * 1'000'000'000'000ull, 8);
    want_registry.push_back(0xF0);  // owner addr(0xF0): 0xF0, then 0xC0 filling
    want_registry.insert(want_registry.end(), 31, 0xC0);
    want_registry.push_back(0);
    le(want_registry, 0, 4);
    le(want_registry, 0, 8);
  }
  // Empty unbonding list, empty removed-address list, and a burned total of 0 close the registry
  // record.
  le(want_registry, 0, 4);
  le(want_registry, 0, 4);
  le(want_registry, 0, 8);
  EXPECT_EQ(c.state.get(registry_key()), want_registry);
  // Default parameters: min stake 10,000,000,000, unbonding 14 days in ms,
  // 200 missed blocks, 500 basis points, 2,000 transactions.
  const Bytes want_params = {0x00, 0xE4, 0x0B, 0x54, 0x02, 0, 0, 0, 0x00, 0x08, 0x19, 0x48, 0, 0,
                             0,    0,    0xC8, 0,    0,    0, 0xF4, 0x01, 0, 0, 0xD0, 0x07, 0, 0};
  // The parameters record is the 28-byte `ChainParams` encoding of the defaults.
  EXPECT_EQ(c.state.get(params_key()), want_params);
  // The fixed keys, computed outside this code base: BLAKE3 key derivation
  // of empty data with the domain text as context.
  EXPECT_EQ(to_hex(registry_key()), "d4dbff9095ed3f1bc60f1581c2061fa2b2f93c5afaa58d7ebcf0ece9921eca78");
  EXPECT_EQ(to_hex(params_key()), "ce323fb8b311b93e80d81991e21ced249738e105c9a7c79ea05687149e1ecac0");
  Registry reg;
  reg.validators = vals;
  // The four entries are two accounts, the registry and the parameters. No receipts record is
  // written at genesis.
  EXPECT_EQ(c.state.len(), 4u);
  EXPECT_FALSE(c.state.contains(receipts_key()));

  EXPECT_EQ(c.registry, reg);
  EXPECT_EQ(c.validators, validator_set(reg));
  EXPECT_TRUE(c.previous_validators.validators.empty());
  EXPECT_TRUE(c.receipts.empty());
  EXPECT_EQ(c.params, params);
  EXPECT_EQ(c.chain_id, 77u);
  EXPECT_EQ(c.tip_height, 0u);
  EXPECT_EQ(c.tip_time, 0u);
  // A fresh chain starts at height 0 and time 0, with version 2 and no previous validator set or
  // receipts.
  EXPECT_EQ(c.version, 2u);

  // The genesis header: version 2, the chain id, the state root, zeros.
  Header h = genesis_header(77, c.state.root());
  Bytes enc = encode(h);
  ASSERT_EQ(enc.size(), 248u);
  Bytes expected(248, 0);
  expected[0] = 2;
  expected[4] = 77;
  std::copy(c.state.root().begin(), c.state.root().end(), expected.begin() + 216);
  EXPECT_EQ(enc, expected);
  // The tip hash is the header hash under the block-header domain, so any change to the state root
  // changes it.
  EXPECT_EQ(c.tip_hash, hash(domains::kBlockHeader, expected));
}

TEST(GenesisChain, SupplyUpToTheTopOfU64Passes) {
  const std::vector<ValidatorEntry> vals = {entry(fake_policy(1), 1, addr(0xF0))};
  // The validator's stake of 1 plus kU64Max − 1 allocated makes the supply exactly kU64Max, which
  // must still be accepted.
  Chain c = genesis_chain(1, ChainParams{}, vals, {{addr(1), kU64Max - 1}});
  EXPECT_EQ(account_from_stored(ByteView(*c.state.get(account_key(addr(1))))).balance, kU64Max - 1);
  EXPECT_EQ(genesis_supply(vals, {{addr(1), kU64Max - 1}}), kU64Max);
  // The supply counts stakes as well as allocations: 1 + kU64Max overflows and gives nullopt.
  EXPECT_EQ(genesis_supply(vals, {{addr(1), kU64Max}}), std::nullopt);
}

TEST(GenesisChainDeathTest, OneUnitBeyondU64IsAFault) {
  const std::vector<ValidatorEntry> vals = {entry(fake_policy(1), 1, addr(0xF0))};
  // Stake 1 plus kU64Max − 1 plus 1 is one past u64, so `genesis_chain` must exit with the fault
  // status and message.
  EXPECT_EXIT(genesis_chain(1, ChainParams{}, vals, {{addr(1), kU64Max - 1}, {addr(2), 1}}),
              ::testing::ExitedWithCode(kFaultExitStatus), "genesis supply exceeds u64");
}

TEST(GenesisChainDeathTest, AnInvalidSetIsAFault) {
  std::vector<ValidatorEntry> vals = two_validators();
  // A duplicated validator makes the set invalid. `genesis_chain` treats this as a fault, not a
  // returned error.
  vals[1] = vals[0];
  EXPECT_EXIT(genesis_chain(1, ChainParams{}, vals, {}), ::testing::ExitedWithCode(kFaultExitStatus),
              "genesis validator set");
}

TEST(GenesisHash, FollowsTheRecordButNotItsNames) {
  const Genesis g = sample();
  // Name and ticker never reach the state, so they leave the tip hash unchanged. Every rule, the
  // chain id and each allocation amount do reach it, through the params record, the header or an
  // account.
  const Hash base = chain_of(g).tip_hash;
  // Byte-identical records, read independently.
  EXPECT_EQ(chain_of(*parse_genesis(genesis_file_text(g))).tip_hash, base);

  Genesis renamed = g;
  renamed.name = "Other";
  renamed.ticker = "OTH";
  EXPECT_EQ(chain_of(renamed).tip_hash, base);

  // Each copy changes exactly one hashed input. A zero allocation becoming 1 must still alter the
  // root because the zero account is stored too.
  std::vector<Genesis> changed(7, g);
  changed[0].chain_id += 1;
  changed[1].rules.min_stake += 1;
  changed[2].rules.unbonding_days = 13;
  changed[3].rules.max_missed_blocks += 1;
  changed[4].rules.double_sign_slash_percent = 6;
  changed[5].rules.max_block_txs += 1;
  changed[6].allocations[1].amount = 1;
  for (const Genesis& other : changed) EXPECT_NE(chain_of(other).tip_hash, base);
}

}  // namespace
}  // namespace z1
