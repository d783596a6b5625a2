// `z1-ozer contract run SCRIPT [--trace]`: the local runner. A script of
// steps (fund, deploy, call, query, advance, slot) runs against a chain
// held in memory, through the same contract host the chain executes
// transactions with (run_contract_action on an overlay of block version 3),
// so the gas of a step is the gas the chain would charge for the same
// action. Per step it prints the outcome, the gas with its breakdown, the
// output, events, storage written and balance changes; with --trace, every
// instruction's pc and every host call with its arguments.
//
// Script lines (words separated by spaces; "#" starts a comment):
//   fund NAME COINS
//   deploy NAME FILE [input BYTES...] [value COINS] [from NAME] [gas N]
//   call CONTRACT [BYTES...] [value COINS] [from NAME] [gas N]
//   query CONTRACT [BYTES...] [value COINS] [from NAME] [gas N]
//   advance MILLISECONDS
//   slot CONTRACT NAME KEY
// BYTES are hex words joined together; "u64:N" is N as 8 little-endian
// bytes, "u32:N" as 4, "@NAME" the 32-byte address of an account or
// contract, "text:WORD" the word's bytes. A KEY is 64 hex digits,
// "fill:XX" (32 copies of byte XX) or "map:XX:@NAME" (the contract hash
// of byte XX then that address, as the token and the escrow keep their
// maps). Accounts named in a script have addresses derived from the name;
// a 64-hex-digit word is taken as an address itself.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "core/account.h"
#include "core/amount.h"
#include "core/contracts.h"
#include "core/execution.h"
#include "core/host_overlay.h"
#include "crypto/hash.h"
#include "node/cli/cli.h"
#include "state/state.h"

namespace z1 {

namespace {

// Every deploy and call step builds its Overlay with this block version, together with the
// runner's current height and time.
constexpr uint32_t kRunnerBlockVersion = 3;

// Lower-case hex with a 0x prefix and no padding, so 255 prints as "0xff"; the 16-byte buffer fits
// the longest case, "0xffffffff", and its terminator.
std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Bytes always print as hex; when every byte is printable ASCII (0x20 to 0x7E), the text follows
// in quotes, so bytes 68 69 print as 6869  "hi". Empty input prints "(empty)" rather than nothing.
std::string bytes_text(ByteView b) {
  if (b.empty()) return "(empty)";
  std::string out = to_hex(b);
  const bool printable = std::all_of(b.begin(), b.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
  if (printable) out += "  \"" + std::string(b.begin(), b.end()) + "\"";
  return out;
}

// Gas of one step by where it went, and the trace when asked. Every charge
// of the contract host reaches one of the callbacks, so the parts add up to
// the gas used: instructions one each, call entries, program bytes, and
// each host call's own price (its 100 plus its extra), where a nested
// call's price leaves out what the callee spent, which is counted in the
// callee's own parts.
class StepReport final : public ExecutionObserver {
 public:
  // name_of turns addresses into script names for the enter and leave lines of the trace.
  explicit StepReport(bool trace, std::function<std::string(const Address&)> name_of)
      : trace_(trace), name_of_(std::move(name_of)) {}

  // Trace lines are indented by the depth of the last frame entered, two columns per level.
  void instruction(uint32_t pc, uint32_t word) override {
    ++instructions_;
    ++accounted_;
    if (trace_) std::printf("%*s  pc %s  %08x\n", indent(), "", hex32(pc).c_str(), word);
  }
  // The depth is kept so that later instruction and host-call lines are indented under this frame.
  void call_entered(const Address& contract, uint32_t depth, uint64_t charged) override {
    ++frames_;
    call_entry_ += charged;
    accounted_ += charged;
    depth_ = depth;
    if (trace_) std::printf("%*s  enter %s (depth %u)\n", indent(), "", name_of_(contract).c_str(), depth);
  }
  // Only the top frame's outcome is kept; report uses it for the "where:" line of a failed step.
  // The depth steps back to the caller and stays at 0 after the top frame, so the unsigned counter
  // does not wrap.
  void frame_ended(const Address& contract, uint32_t depth, const vm::RunOutcome& outcome) override {
    if (depth == 0) last_top_ = outcome;
    if (trace_) {
      std::printf("%*s  leave %s: %s\n", indent(), "", name_of_(contract).c_str(),
                  outcome.ok() ? "ok" : vm::failure_detail(outcome).c_str());
    }
    depth_ = depth == 0 ? 0 : depth - 1;
  }
  // bytes_ is nonzero only after a deployment, and print_gas shows the program-bytes line only
  // then.
  void deploy_charged(uint64_t bytes, uint64_t charged) override {
    program_bytes_ += charged;
    accounted_ += charged;
    bytes_ = bytes;
  }
  // Host call number 4 is recorded as a storage write when its first argument points at 32
  // readable bytes. Each (contract, slot) pair is kept once, in the order first seen; report later
  // skips slots whose value did not change.
  void host_call(const Address& contract, uint32_t depth, uint32_t number, const vm::HostArgs& a, vm::Memory memory,
                 uint64_t gas_before) override {
    // open_ is a stack because a host call can run a nested contract call, whose own host calls
    // open and close inside it.
    open_.push_back({number, gas_before, accounted_});
    Hash slot;
    if (number == 4 && memory.read(a[0], slot) &&
        std::find(written_.begin(), written_.end(), std::make_pair(contract, slot)) == written_.end()) {
      written_.emplace_back(contract, slot);
    }
    if (trace_) {
      std::printf("%*s  ecall %u %s  a0=%s a1=%s a2=%s a3=%s a4=%s a5=%s  gas left %llu\n", indent(), "", number,
                  std::string(vm::host_call_name(number)).c_str(), hex32(a[0]).c_str(), hex32(a[1]).c_str(),
                  hex32(a[2]).c_str(), hex32(a[3]).c_str(), hex32(a[4]).c_str(), hex32(a[5]).c_str(),
                  static_cast<unsigned long long>(gas_before));
    }
    (void)depth;
  }
  // Pairs with the most recent host_call, so calls must return in the reverse order they were
  // made.
  void host_returned(uint32_t, uint32_t number, const vm::HostAnswer& answer, uint64_t gas_after) override {
    const Open o = open_.back();
    open_.pop_back();
    // Example: gas left 10,000 before and 8,000 after gives spent 2,000; if the callee's
    // instructions, entries and host calls added 1,500 to accounted_ meanwhile, the host call's
    // own price is 500.
    const uint64_t spent = o.gas_before - gas_after;
    const uint64_t nested = accounted_ - o.accounted_before;
    const uint64_t own = spent - nested;
    accounted_ += own;
    auto& kind = by_kind_[number];
    kind.gas += own;
    kind.count += 1;
    if (trace_) {
      std::string what;
      switch (answer.kind) {
        case vm::HostAnswer::Kind::Continue: what = "-> " + hex32(answer.value); break;
        case vm::HostAnswer::Kind::Halt: what = "-> returns " + std::to_string(answer.bytes.size()) + " bytes"; break;
        case vm::HostAnswer::Kind::Revert: what = "-> reverts"; break;
        case vm::HostAnswer::Kind::OutOfGas: what = "-> out of gas"; break;
        case vm::HostAnswer::Kind::MemoryFault: what = "-> memory fault at " + hex32(answer.value); break;
        case vm::HostAnswer::Kind::HostError: what = "-> " + answer.message; break;
      }
      std::printf("%*s    %s  (cost %llu)\n", indent(), "", what.c_str(), static_cast<unsigned long long>(own));
    }
  }

  // Host kinds print in ascending call-number order, since by_kind_ is a map.
  void print_gas(uint64_t gas_used) const {
    std::printf("  gas used: %llu\n", static_cast<unsigned long long>(gas_used));
    std::printf("    instructions: %llu\n", static_cast<unsigned long long>(instructions_));
    std::printf("    call entry: %llu (%llu frame%s)\n", static_cast<unsigned long long>(call_entry_),
                static_cast<unsigned long long>(frames_), frames_ == 1 ? "" : "s");
    if (bytes_) {
      std::printf("    program bytes: %llu (%llu bytes)\n", static_cast<unsigned long long>(program_bytes_),
                  static_cast<unsigned long long>(bytes_));
    }
    for (const auto& [number, k] : by_kind_) {
      std::printf("    host %s: %llu (%llu call%s)\n", std::string(vm::host_call_name(number)).c_str(),
                  static_cast<unsigned long long>(k.gas), static_cast<unsigned long long>(k.count),
                  k.count == 1 ? "" : "s");
    }
    // Shows the signed gap when the parts do not add up: gas used 1,000 with 990 accounted prints
    // "unaccounted: 10".
    if (accounted_ != gas_used) {
      std::printf("    unaccounted: %lld\n", static_cast<long long>(gas_used) - static_cast<long long>(accounted_));
    }
  }

  const std::optional<vm::RunOutcome>& last_top() const { return last_top_; }
  const std::vector<std::pair<Address, Hash>>& written() const { return written_; }

 private:
  // A snapshot taken when a host call starts, consumed by the matching host_returned.
  struct Open {
    uint32_t number;
    uint64_t gas_before;
    uint64_t accounted_before;
  };
  // Own gas and call count, summed per host call number.
  struct Kind {
    uint64_t gas = 0;
    uint64_t count = 0;
  };
  int indent() const { return static_cast<int>(2 * depth_); }

  bool trace_;
  std::function<std::string(const Address&)> name_of_;
  // accounted_ is the running sum of every part, compared with the receipt's gas used in
  // print_gas.
  uint64_t instructions_ = 0, call_entry_ = 0, frames_ = 0, program_bytes_ = 0, bytes_ = 0, accounted_ = 0;
  uint32_t depth_ = 0;
  std::map<uint32_t, Kind> by_kind_;
  std::vector<Open> open_;
  std::vector<std::pair<Address, Hash>> written_;
  std::optional<vm::RunOutcome> last_top_;
};

// Gas defaults to the transaction limit; read_options caps any larger value at that limit.
struct Options {
  Bytes input;
  uint64_t value = 0;
  std::optional<std::string> from;
  uint64_t gas = kTxGasLimit;
};

// Holds the in-memory state, the current block height and time, and the table of script names.
// Steps change state_ directly, so each line sees what the lines before it left.
class Runner {
 public:
  Runner(std::filesystem::path folder, bool trace) : folder_(std::move(folder)), trace_(trace) {}

  // One script line; false (after printing why) stops the script.
  bool step(size_t line_number, const std::vector<std::string>& words);
  int failed_steps() const { return failed_; }

 private:
  // Known names come first. Next, a 64-digit hex word is used as the address itself and is not
  // recorded, so it never appears in balance reports. Any other word is hashed under a fixed
  // domain and recorded in names_ and order_. A 64-character word that is not valid hex falls
  // through to hashing.
  Address address_of(const std::string& name) {
    if (auto it = names_.find(name); it != names_.end()) return it->second;
    if (name.size() == 64) {
      if (auto a = from_hex_array<32>(name)) return *a;
    }
    const Address a = hash(std::string_view("z1-ozer contract run account"), as_bytes(std::string_view(name)));
    names_[name] = a;
    order_.push_back(name);
    return a;
  }
  // A linear scan. If two names share an address, the first in alphabetical order wins; unknown
  // addresses print as hex.
  std::string name_of(const Address& a) const {
    for (const auto& [name, address] : names_)
      if (address == a) return name;
    return to_hex(a);
  }
  Account account(const Address& a) const {
    auto stored = state_.view(account_key(a));
    return account_from_stored(stored);
  }
  // When stored_account_value gives no value, the account key is removed rather than written.
  void put_account(const Address& a, const Account& acc) {
    auto v = stored_account_value(acc);
    state_.write(account_key(a), v ? std::optional<ByteView>(*v) : std::nullopt);
  }
  std::optional<Bytes> read_bytes(const std::vector<std::string>& words, size_t from, size_t to, std::string& why);
  std::optional<Hash> read_key(const std::string& text, std::string& why);
  std::optional<Options> read_options(const std::vector<std::string>& words, size_t from, bool input_words,
                                      std::string& why);
  void report(const Receipt& r, const StepReport& rep, const std::map<std::string, uint64_t>& before,
              const std::vector<std::pair<Address, Hash>>& written,
              const std::vector<std::optional<Bytes>>& written_before);
  // Covers only names in order_, keyed by name; accounts given as raw hex addresses are left out.
  std::map<std::string, uint64_t> balances() const {
    std::map<std::string, uint64_t> out;
    for (const std::string& n : order_) out[n] = account(names_.at(n)).balance;
    return out;
  }

  std::filesystem::path folder_;
  bool trace_;
  State state_;
  // Height starts at 1 and time at a fixed millisecond count, so the same script sees the same
  // block times on every run.
  uint64_t height_ = 1;
  uint64_t time_ms_ = 1'700'000'000'000;
  std::map<std::string, Address> names_;
  std::vector<std::string> order_;  // names in the order first seen
  // Labels set by slot steps; report prints them in place of the raw slot hash.
  std::map<std::pair<Address, Hash>, std::string> slot_names_;
  // The first name funded; it sends every step that does not say "from".
  std::string default_from_;
  int failed_ = 0;
};

// Concatenates words[from, to). "u32:258" gives 02 01 00 00 and "u64:1" gives 01 then seven zero
// bytes. "-" adds nothing. "@NAME" registers the name as a side effect, so it joins the balance
// reports.
std::optional<Bytes> Runner::read_bytes(const std::vector<std::string>& words, size_t from, size_t to,
                                        std::string& why) {
  Bytes out;
  for (size_t i = from; i < to; ++i) {
    const std::string& w = words[i];
    auto put_le = [&](std::string_view digits, int size) {
      auto n = parse_u64(digits);
      // u32 values above 0xFFFFFFFF are refused rather than truncated.
      if (!n || (size == 4 && *n > 0xFFFFFFFFu)) return false;
      for (int k = 0; k < size; ++k) out.push_back(static_cast<uint8_t>(*n >> (8 * k)));
      return true;
    };
    if (w.rfind("u64:", 0) == 0) {
      // The comma expression sets why and then returns nullopt.
      if (!put_le(std::string_view(w).substr(4), 8)) return why = "not a number: " + w, std::nullopt;
    } else if (w.rfind("u32:", 0) == 0) {
      if (!put_le(std::string_view(w).substr(4), 4)) return why = "not a 32-bit number: " + w, std::nullopt;
    } else if (w.rfind("text:", 0) == 0) {
      // The word's bytes are copied with no terminator; since words split on spaces, the text
      // cannot contain one.
      out.insert(out.end(), w.begin() + 5, w.end());
    } else if (!w.empty() && w[0] == '@') {
      const Address a = address_of(w.substr(1));
      out.insert(out.end(), a.begin(), a.end());
    } else if (w == "-") {
    } else {
      // Odd-length hex is refused before from_hex is tried.
      auto b = w.size() % 2 == 0 ? from_hex(w) : std::nullopt;
      if (!b) return why = "not hex: " + w, std::nullopt;
      out.insert(out.end(), b->begin(), b->end());
    }
  }
  return out;
}

// "fill:ab" gives 32 bytes of 0xab.
std::optional<Hash> Runner::read_key(const std::string& text, std::string& why) {
  if (text.rfind("fill:", 0) == 0) {
    auto b = from_hex(text.substr(5));
    if (!b || b->size() != 1) return why = "fill:XX takes one byte in hex", std::nullopt;
    Hash k;
    k.fill((*b)[0]);
    return k;
  }
  if (text.rfind("map:", 0) == 0) {
    // For "map:01:@alice" the colon is found at 6, the tag is "01" and the name starts at 8. The
    // colon + 2 check keeps text[colon + 1] in range, so "map:01:" is refused.
    const size_t colon = text.find(':', 4);
    auto tag = colon == std::string::npos ? std::nullopt : from_hex(text.substr(4, colon - 4));
    if (!tag || tag->size() != 1 || colon + 2 > text.size() || text[colon + 1] != '@') {
      return why = "map:XX:@NAME takes one byte in hex and a name", std::nullopt;
    }
    Bytes pre = *tag;
    const Address a = address_of(text.substr(colon + 2));
    pre.insert(pre.end(), a.begin(), a.end());
    // The preimage is 33 bytes: the tag byte, then the 32-byte address.
    return hash(domains::kContractHash, pre);
  }
  auto k = text.size() == 64 ? from_hex_array<32>(text) : std::nullopt;
  if (!k) return why = "a key is 64 hex digits, fill:XX or map:XX:@NAME", std::nullopt;
  return *k;
}

// For call and query, the words before the first option keyword are input bytes. For deploy, input
// comes only from "input". A later "input" replaces earlier bytes, and a repeated option takes its
// last value. Example: "call token u32:1 @bob value 2 from alice" gives 36 input bytes, value 2
// coins and sender alice.
std::optional<Options> Runner::read_options(const std::vector<std::string>& words, size_t from, bool input_words,
                                            std::string& why) {
  Options o;
  size_t i = from;
  auto is_option = [](const std::string& w) { return w == "input" || w == "value" || w == "from" || w == "gas"; };
  if (input_words) {
    size_t end = i;
    while (end < words.size() && !is_option(words[end])) ++end;
    auto b = read_bytes(words, i, end, why);
    if (!b) return std::nullopt;
    o.input = std::move(*b);
    i = end;
  }
  while (i < words.size()) {
    const std::string& w = words[i];
    if (!is_option(w)) return why = "unexpected word: " + w, std::nullopt;
    if (w == "input") {
      size_t end = i + 1;
      while (end < words.size() && !is_option(words[end])) ++end;
      auto b = read_bytes(words, i + 1, end, why);
      if (!b) return std::nullopt;
      o.input = std::move(*b);
      i = end;
      continue;
    }
    // value, from and gas each take exactly the next word.
    if (i + 1 >= words.size()) return why = w + " needs a value", std::nullopt;
    const std::string& v = words[i + 1];
    if (w == "value") {
      auto units = parse_amount(v);
      if (!units) return why = "value: " + units.error(), std::nullopt;
      o.value = units.value();
    } else if (w == "from") {
      o.from = v;
    } else {
      auto g = parse_u64(v);
      if (!g) return why = "gas must be a number", std::nullopt;
      o.gas = std::min(*g, kTxGasLimit);
    }
    i += 2;
  }
  return o;
}

// A failed step counts in failed_, and its output bytes print as the failure text. Output prints
// only for a successful call or query, since a deployment prints its address instead.
void Runner::report(const Receipt& r, const StepReport& rep, const std::map<std::string, uint64_t>& before,
                    const std::vector<std::pair<Address, Hash>>& written,
                    const std::vector<std::optional<Bytes>>& written_before) {
  if (r.ok) {
    std::printf("  ok\n");
  } else {
    ++failed_;
    std::printf("  failed: %s\n", std::string(r.output.begin(), r.output.end()).c_str());
    if (rep.last_top() && !rep.last_top()->ok()) std::printf("  where: %s\n", vm::failure_detail(*rep.last_top()).c_str());
  }
  rep.print_gas(r.gas_used);
  if (r.created) std::printf("  address: %s\n", to_hex(*r.created).c_str());
  if (r.ok && !r.created) std::printf("  output: %s\n", bytes_text(r.output).c_str());
  for (const Event& e : r.events) std::printf("  event %s: %s\n", name_of(e.contract).c_str(), bytes_text(e.data).c_str());
  for (size_t i = 0; i < written.size(); ++i) {
    const auto& [contract, slot] = written[i];
    auto now = state_.get(storage_key(contract, slot));
    // Skips slots whose final value equals their value before the step, including slots written
    // back to what they held.
    if (now == written_before[i]) continue;
    auto named = slot_names_.find({contract, slot});
    const std::string slot_text = named != slot_names_.end() ? named->second : to_hex(slot);
    std::printf("  storage %s %s: %s -> %s\n", name_of(contract).c_str(), slot_text.c_str(),
                written_before[i] ? to_hex(*written_before[i]).c_str() : "(none)", now ? to_hex(*now).c_str() : "(none)");
  }
  const auto after = balances();
  for (const auto& [name, units] : after) {
    auto b = before.find(name);
    // A name first seen in this step has no earlier entry and counts from 0, so a new contract
    // sent 5 coins shows 0 -> 5.
    const uint64_t was = b == before.end() ? 0 : b->second;
    if (was == units) continue;
    std::printf("  balance %s: %s -> %s\n", name.c_str(), format_amount(was).c_str(), format_amount(units).c_str());
  }
}

// Each line is echoed first. stop prints the error and returns false, which halts the script; a
// failed contract step instead returns true and only adds to failed_.
bool Runner::step(size_t line_number, const std::vector<std::string>& words) {
  const std::string& word = words[0];
  std::string why;
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  std::printf("[%zu] %s\n", line_number, line.c_str());
  auto stop = [&](const std::string& text) {
    std::printf("  error: %s\n", text.c_str());
    std::fflush(stdout);
    return false;
  };

  if (word == "fund") {
    if (words.size() != 3) return stop("fund NAME COINS");
    auto units = parse_amount(words[2]);
    if (!units) return stop(units.error());
    const Address a = address_of(words[1]);
    // The first name funded becomes the default sender.
    if (default_from_.empty()) default_from_ = words[1];
    Account acc = account(a);
    acc.balance += units.value();
    put_account(a, acc);
    std::printf("  balance %s: %s\n", words[1].c_str(), format_amount(acc.balance).c_str());
    return true;
  }
  if (word == "advance") {
    auto ms = words.size() == 2 ? parse_u64(words[1]) : std::nullopt;
    if (!ms) return stop("advance MILLISECONDS");
    time_ms_ += *ms;
    // Each advance adds one block, whatever the milliseconds, including 0.
    ++height_;
    std::printf("  block %llu at %llu ms\n", static_cast<unsigned long long>(height_),
                static_cast<unsigned long long>(time_ms_));
    return true;
  }
  if (word == "slot") {
    if (words.size() != 4) return stop("slot CONTRACT NAME KEY");
    auto key = read_key(words[3], why);
    if (!key) return stop(why);
    // The label is tied to the address the contract name has now; if the name is later redeployed
    // elsewhere, the label stays with the old address.
    slot_names_[{address_of(words[1]), *key}] = words[2];
    std::printf("  %s\n", to_hex(*key).c_str());
    return true;
  }
  if (word != "deploy" && word != "call" && word != "query") return stop("unknown step " + word);
  if (words.size() < 2) return stop(word + " needs a contract name");

  const bool deploying = word == "deploy";
  if (deploying && words.size() < 3) return stop("deploy NAME FILE [input BYTES...] [value COINS] [from NAME]");
  // Deploy options start after NAME and FILE; call and query options start after the contract.
  auto options = read_options(words, deploying ? 3 : 2, !deploying, why);
  if (!options) return stop(why);
  const std::string from_name = options->from.value_or(default_from_);
  // Only a query may run without a sender, and it then uses a default-constructed Address.
  if (from_name.empty() && word != "query") return stop("no account to send from: fund one first or say from NAME");
  const Address from = from_name.empty() ? Address{} : address_of(from_name);

  const auto before = balances();
  StepReport rep(trace_, [this](const Address& a) { return name_of(a); });
  Receipt receipt;
  // A query goes through query() with the observer in its options: no fee reserve, no nonce, and
  // no storage list.
  if (word == "query") {
    QueryOptions q{options->value, options->gas, &rep};
    receipt = query(state_, height_, time_ms_, from, address_of(words[1]), options->input, q);
    report(receipt, rep, before, {}, {});
    return true;
  }

  Action action;
  if (deploying) {
    // Program files are looked up relative to the script's folder.
    const std::filesystem::path file = folder_ / words[2];
    auto code = read_whole_file(file.string());
    if (!code) return stop("cannot read " + file.string());
    action = Action::Deploy{std::move(*code), options->input, options->value};
  } else {
    action = Action::Call{address_of(words[1]), options->input, options->value};
  }
  // As the chain runs a contract action: the fee reserve for the whole gas
  // allowance leaves the sender first, the unspent part comes back after.
  Account sender = account(from);
  // The gas allowance is rounded up to whole units, so an allowance worth 2.5 units reserves 3.
  const uint64_t reserve = (options->gas + kGasPerUnit - 1) / kGasPerUnit;
  if (sender.balance < reserve) {
    return stop("insufficient balance: " + from_name + " cannot pay for " + std::to_string(options->gas) + " gas");
  }
  // The nonce before the increment is the one the action runs with and the one the new contract's
  // address is derived from.
  const uint64_t nonce = sender.nonce;
  sender.balance -= reserve;
  sender.nonce += 1;
  put_account(from, sender);

  // The new contract's name holds from the start, so the trace and the
  // storage it writes during setup can use it; a failed deployment drops it.
  const bool new_name = deploying && !names_.count(words[1]);
  // If the name already existed, its old address is kept so that a failed redeployment can restore
  // it.
  std::optional<Address> previous;
  if (deploying && !new_name) previous = names_[words[1]];
  if (deploying) names_[words[1]] = contract_address(from, nonce);

  // The overlay collects every write; state_ is unchanged until the loop below copies them in.
  Overlay overlay(state_, Overlay::Block{height_, time_ms_, kRunnerBlockVersion});
  overlay.set_observer(&rep);
  receipt = run_contract_action(overlay, from, nonce, action, options->gas);
  overlay.set_observer(nullptr);
  std::vector<std::optional<Bytes>> written_before;
  // Values before the step are read from state_ before the overlay's writes are applied; read
  // after, they would already equal the new values.
  for (const auto& [contract, slot] : rep.written()) written_before.push_back(state_.get(storage_key(contract, slot)));
  // A write with no value removes the key.
  for (const auto& [key, value] : overlay.writes()) {
    state_.write(key, value ? std::optional<ByteView>(*value) : std::nullopt);
  }
  // The sender is read again because the action may have changed its balance, for example by
  // sending value. Example: a reserve of 3 units with gas used worth 1.2 units is charged 2, so 1
  // comes back.
  Account settled = account(from);
  settled.balance = settled.balance + reserve - (receipt.gas_used + kGasPerUnit - 1) / kGasPerUnit;
  put_account(from, settled);
  // A new name joins order_ only when the deployment created a contract; otherwise it is dropped,
  // or the earlier address is restored.
  if (deploying && receipt.created && new_name) order_.push_back(words[1]);
  if (deploying && !receipt.created && new_name) names_.erase(words[1]);
  if (deploying && !receipt.created && previous) names_[words[1]] = *previous;
  report(receipt, rep, before, rep.written(), written_before);
  return true;
}

// Drops everything from the first '#' and splits the rest on whitespace.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line.substr(0, line.find('#')));
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

// Returns 2 for bad usage, and 1 when the script cannot be read or a step stops it. It returns 0
// otherwise, even when contract steps failed; their count is printed instead.
int contract_command(const Args& args) {
  constexpr std::string_view kUsageLine = "usage: z1-ozer contract run SCRIPT [--trace]\n";
  if (args.size() < 3 || args[1] != "run" || args[2].rfind("--", 0) == 0) {
    std::cerr << kUsageLine;
    return 2;
  }
  std::ifstream in(args[2]);
  if (!in) {
    std::cerr << "error: cannot read " << args[2] << "\n";
    return 1;
  }
  // Deploy paths resolve against the folder that holds the script.
  const std::filesystem::path folder = std::filesystem::absolute(args[2]).parent_path();
  Runner runner(folder, has_flag(args, "--trace"));
  size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const auto words = split_words(line);
    if (words.empty()) continue;
    if (!runner.step(number, words)) {
      std::fflush(stdout);
      std::cerr << "error: the script stopped at line " << number << "\n";
      return 1;
    }
    std::fflush(stdout);
  }
  std::printf("%d step%s failed\n", runner.failed_steps(), runner.failed_steps() == 1 ? "" : "s");
  return 0;
}

}  // namespace z1
