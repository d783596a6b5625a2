/*
 * Turns genesis JSON text into a `Genesis` record and back, then turns that record into a chain's
 * first state. Parsing reads every member through one `JsonFields` reader whose first error
 * sticks, so reading goes on regardless and only that first failure is reported. `to_json` writes
 * the members in the same shapes that `parse_genesis` reads, so the text round-trips.
 * `prepare_genesis` decodes the validator list and addresses and converts the rules;
 * `genesis_chain` then fills a fresh state and hashes the height-0 header over its root.
 */
#include "core/genesis.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/account.h"
#include "crypto/fault.h"
#include "crypto/hash.h"

namespace z1 {

namespace {

using Json = nlohmann::ordered_json;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Reads members of JSON objects; the first failure sticks and later reads
// return zero values, so a whole record is read and checked once.
class JsonFields {
 public:
  const std::optional<std::string>& error() const { return error_; }

  // The member `name` of `obj` (shown as `path`), or null when it is missing.
  const Json* member(const Json& obj, const char* name, const std::string& path, bool required = true) {
    // Once an error is recorded, every later lookup gives null and every reader returns its zero
    // value for null, so the reads after the first failure change nothing.
    if (error_) return nullptr;
    auto it = obj.find(name);
    if (it == obj.end()) {
      if (required) fail("member \"" + path + "\" is missing");
      return nullptr;
    }
    return &*it;
  }

  std::string text(const Json* v, const std::string& path) {
    if (!v || error_) return {};
    if (!v->is_string()) {
      fail("member \"" + path + "\" must be a string");
      return {};
    }
    return v->get<std::string>();
  }

  uint64_t integer(const Json* v, const std::string& path, uint64_t max) {
    if (!v || error_) return 0;
    // Non-negative JSON integers are held as unsigned. For example, 4294967296 read with max
    // kU32Max fails as out of range and yields 0, not a truncated value.
    if (v->is_number_unsigned()) {
      const uint64_t n = v->get<uint64_t>();
      if (n > max) fail("member \"" + path + "\" is out of range");
      return n <= max ? n : 0;
    }
    // Non-negative integers took the branch above, so a signed integer here is always below zero.
    if (v->is_number_integer()) {  // negative
      fail("member \"" + path + "\" is out of range");
      return 0;
    }
    if (v->is_number_float()) {
      // Whole numbers beyond 64 bits arrive as floating point.
      const double d = v->get<double>();
      // 18446744073709551616.0 is 2^64. A whole float out of range, such as 1e20 or -3.0, fails as
      // out of range. A fractional or in-range float, such as 2.5 or 7.0, falls through to "must
      // be an integer".
      const bool beyond = d < 0 || d >= 18446744073709551616.0 || d > static_cast<double>(max);
      if (std::isfinite(d) && std::trunc(d) == d && beyond) {
        fail("member \"" + path + "\" is out of range");
        return 0;
      }
    }
    fail("member \"" + path + "\" must be an integer");
    return 0;
  }

  double number(const Json* v, const std::string& path) {
    if (!v || error_) return 0;
    if (!v->is_number()) {
      fail("member \"" + path + "\" must be a number");
      return 0;
    }
    return v->get<double>();
  }

  // The caller works out `ok` itself and must guard against null. A null `v` (a missing member,
  // with its error already set) returns false without a new message, so the caller skips that
  // section.
  bool is(const Json* v, bool ok, const std::string& path, const char* what) {
    if (!v || error_) return false;
    if (!ok) fail("member \"" + path + "\" must be " + what);
    return ok;
  }

  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

 private:
  std::optional<std::string> error_;
};

// Allocations become two-element [address, amount] arrays, and an absent faucet becomes JSON null,
// which is the shape parse_genesis reads back as no faucet. `ordered_json` keeps insertion order,
// so the output lists members in exactly this order.
Json to_json(const Genesis& g) {
  Json rules = Json::object();
  rules["min_stake"] = g.rules.min_stake;
  rules["unbonding_days"] = g.rules.unbonding_days;
  rules["max_missed_blocks"] = g.rules.max_missed_blocks;
  rules["double_sign_slash_percent"] = g.rules.double_sign_slash_percent;
  rules["max_block_txs"] = g.rules.max_block_txs;

  Json allocations = Json::array();
  for (const GenesisAllocation& a : g.allocations) {
    Json pair = Json::array();
    pair.push_back(a.address);
    pair.push_back(a.amount);
    allocations.push_back(std::move(pair));
  }

  Json j = Json::object();
  j["name"] = g.name;
  j["ticker"] = g.ticker;
  j["chain_id"] = g.chain_id;
  j["rules"] = std::move(rules);
  j["validators"] = g.validators;
  j["allocations"] = std::move(allocations);
  if (g.faucet_address) {
    j["faucet_address"] = *g.faucet_address;
  } else {
    j["faucet_address"] = nullptr;
  }
  return j;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Only address text is trimmed: white space around allocation and faucet addresses is accepted,
// but not inside them.
std::optional<Address> read_address(std::string_view text) { return from_hex_array<32>(trim(text)); }

}  // namespace

Result<Genesis, std::string> parse_genesis(std::string_view json_text) {
  Json j;
  try {
    j = Json::parse(json_text.begin(), json_text.end());
  } catch (const Json::exception& e) {
    // The library prefixes its messages with an internal code; people need
    // only the sentence after it.
    std::string what = e.what();
    // Everything up to and including the first "] " is dropped, but only when the message starts
    // with the library's prefix; any other message is kept whole.
    const size_t end = what.find("] ");
    if (what.rfind("[json.exception", 0) == 0 && end != std::string::npos) what.erase(0, end + 2);
    return Err{what};
  }
  if (!j.is_object()) return Err{std::string("a genesis record must be a JSON object")};

  JsonFields f;
  Genesis g;
  g.name = f.text(f.member(j, "name", "name"), "name");
  g.ticker = f.text(f.member(j, "ticker", "ticker"), "ticker");
  // The cast loses nothing, because integer() returns at most kU32Max, or 0 after a failure.
  g.chain_id = static_cast<uint32_t>(f.integer(f.member(j, "chain_id", "chain_id"), "chain_id", kU32Max));

  const Json* rules = f.member(j, "rules", "rules");
  // When `rules` is missing or not an object, no rule member is read, and the error already
  // recorded is the one reported.
  if (f.is(rules, rules && rules->is_object(), "rules", "an object")) {
    Rules& r = g.rules;
    r.min_stake = f.integer(f.member(*rules, "min_stake", "rules.min_stake"), "rules.min_stake", kU64Max);
    // Days and percent accept any JSON number, fractions and negatives included; params_from_rules
    // settles their range later.
    r.unbonding_days = f.number(f.member(*rules, "unbonding_days", "rules.unbonding_days"), "rules.unbonding_days");
    r.max_missed_blocks = static_cast<uint32_t>(f.integer(
        f.member(*rules, "max_missed_blocks", "rules.max_missed_blocks"), "rules.max_missed_blocks", kU32Max));
    r.double_sign_slash_percent =
        f.number(f.member(*rules, "double_sign_slash_percent", "rules.double_sign_slash_percent"),
                 "rules.double_sign_slash_percent");
    r.max_block_txs = static_cast<uint32_t>(
        f.integer(f.member(*rules, "max_block_txs", "rules.max_block_txs"), "rules.max_block_txs", kU32Max));
  }

  g.validators = f.text(f.member(j, "validators", "validators"), "validators");

  const Json* allocations = f.member(j, "allocations", "allocations");
  if (f.is(allocations, allocations && allocations->is_array(), "allocations", "an array")) {
    // The loop stops at the first failing entry, so the message names the earliest bad allocation.
    for (size_t i = 0; i < allocations->size() && !f.error(); ++i) {
      const Json& pair = (*allocations)[i];
      const std::string path = "allocations[" + std::to_string(i) + "]";
      // The shape is checked before `pair[0]` and `pair[1]` are read, so a short array is never
      // indexed past its end. For example, ["ab", 5, 6] at index 2 fails as "allocations[2]".
      if (!f.is(&pair, pair.is_array() && pair.size() == 2, path, "an array of an address and an amount")) break;
      GenesisAllocation a;
      a.address = f.text(&pair[0], path + "[0]");
      a.amount = f.integer(&pair[1], path + "[1]", kU64Max);
      g.allocations.push_back(std::move(a));
    }
  }

  // JSON null and a missing member both mean no faucet; any other non-string value fails in
  // text().
  const Json* faucet = f.member(j, "faucet_address", "faucet_address", /*required=*/false);
  if (faucet && !faucet->is_null()) g.faucet_address = f.text(faucet, "faucet_address");

  if (f.error()) return Err{*f.error()};
  return g;
}

std::string genesis_file_text(const Genesis& genesis) {
  // Indent 2 gives the file form; the API form below uses -1 for compact output. `replace`
  // substitutes U+FFFD for invalid UTF-8 instead of throwing, and `false` keeps non-ASCII
  // characters unescaped.
  return to_json(genesis).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string genesis_json(const Genesis& genesis) {
  return to_json(genesis).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string validators_hex(const std::vector<ValidatorEntry>& entries) { return to_hex(encode(entries)); }

ChainParams params_from_rules(const Rules& rules) {
  ChainParams p;
  p.min_stake = rules.min_stake;
  // Negative (and not-a-number) gives 0; beyond the range gives its top.
  const double ms = rules.unbonding_days * 86'400'000.0;
  // Written as `!(ms > 0)` rather than `ms <= 0` so that NaN also lands here. For example, 21 days
  // gives 1,814,400,000 ms and 0.5 days gives 43,200,000 ms.
  if (!(ms > 0)) {
    p.unbonding_ms = 0;
  } else if (ms >= 18446744073709551616.0) {
    p.unbonding_ms = kU64Max;
  } else {
    p.unbonding_ms = static_cast<uint64_t>(ms);
  }
  const double bps = rules.double_sign_slash_percent * 100.0;
  // For example, 5 percent gives 500 basis points, while 0.004 percent gives 0.4, which truncates
  // to 0.
  if (!(bps > 0)) {
    p.slash_bps = 0;
  } else if (bps >= static_cast<double>(kU32Max)) {
    p.slash_bps = static_cast<uint32_t>(kU32Max);
  } else {
    p.slash_bps = static_cast<uint32_t>(bps);
  }
  p.max_missed_blocks = rules.max_missed_blocks;
  p.max_block_txs = rules.max_block_txs;
  return p;
}

Result<GenesisInputs, std::string> prepare_genesis(const Genesis& genesis) {
  GenesisInputs in;
  in.chain_id = genesis.chain_id;

  auto bytes = from_hex(genesis.validators);
  // Every validator failure gives this one message, whichever step refused the list.
  if (!bytes) return Err{std::string(kUnreadableValidators)};
  auto entries = decode_exact<std::vector<ValidatorEntry>>(*bytes);
  if (!entries.ok()) return Err{std::string(kUnreadableValidators)};
  in.validators = std::move(entries).value();
  Registry registry;
  // The registry exists only to build the set for validation; the zero-stake check below runs only
  // after the set is valid.
  registry.validators = in.validators;
  if (!validate(validator_set(registry)).ok()) return Err{std::string(kUnreadableValidators)};
  for (const ValidatorEntry& e : in.validators) {
    if (e.stake == 0) return Err{std::string(kUnreadableValidators)};
  }

  // Allocations are kept in order, duplicates included; the later insert in genesis_chain replaces
  // the earlier one.
  for (const GenesisAllocation& a : genesis.allocations) {
    auto address = read_address(a.address);
    if (!address) return Err{std::string(kBadGenesisAddress)};
    in.allocations.emplace_back(*address, a.amount);
  }
  if (genesis.faucet_address) {
    in.faucet = read_address(*genesis.faucet_address);
    if (!in.faucet) return Err{std::string(kBadGenesisAddress)};
  }

  in.params = params_from_rules(genesis.rules);
  return in;
}

std::optional<uint64_t> genesis_supply(const std::vector<ValidatorEntry>& validators,
                                       const std::vector<std::pair<Address, uint64_t>>& allocations) {
  uint64_t total = 0;
  for (const auto& [address, amount] : allocations) {
    // Each addition is checked before it is made. With total at kU64Max - 5, an amount of 6
    // returns nothing, while 5 fits exactly.
    if (amount > kU64Max - total) return std::nullopt;
    total += amount;
  }
  // Validator stakes count toward supply although genesis_chain writes them into the registry, not
  // into account balances.
  for (const ValidatorEntry& e : validators) {
    if (e.stake > kU64Max - total) return std::nullopt;
    total += e.stake;
  }
  return total;
}

Header genesis_header(uint32_t chain_id, const Hash& state_root) {
  // Every field not set here keeps Header's zero default, so parent, proposer and every root
  // except state_root are zero hashes.
  Header h;
  h.version = kGenesisVersion;
  h.chain_id = chain_id;
  h.height = 0;
  h.time_ms = 0;
  h.state_root = state_root;
  return h;
}

Chain genesis_chain(uint32_t chain_id, const ChainParams& params, const std::vector<ValidatorEntry>& validators,
                    const std::vector<std::pair<Address, uint64_t>>& allocations) {
  Chain chain;
  chain.registry.validators = validators;
  chain.validators = validator_set(chain.registry);
  if (!validate(chain.validators).ok()) fault_stop("genesis validator set");
  // Allocations and stakes are summed together, so inputs whose parts each fit but whose sum does
  // not are still stopped.
  if (!genesis_supply(validators, allocations)) fault_stop("genesis supply exceeds u64");

  // Opening balances are written as they stand, 0 included: the state holds
  // every allocated address from the start.
  for (const auto& [address, amount] : allocations) {
    Account account;
    account.balance = amount;
    chain.state.insert(account_key(address), encode(account));
  }
  chain.state.insert(registry_key(), encode(chain.registry));
  chain.state.insert(params_key(), encode(params));

  chain.params = params;
  chain.chain_id = chain_id;
  // The root is taken after every insert, so block 1's parent commits to the accounts, the
  // registry and the parameters; changing any allocation changes it.
  chain.tip_hash = block_hash(genesis_header(chain_id, chain.state.root()));
  chain.tip_height = 0;
  chain.tip_time = 0;
  chain.version = kGenesisVersion;
  return chain;
}

}  // namespace z1
