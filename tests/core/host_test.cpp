// The contract host: overlay and journal, receipts, deploy, call, query and
// every host call, run against small contracts cross-compiled for RV32IM.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contract_fixtures.h"
#include "core/contracts.h"
#include "core/host_overlay.h"
#include "core/transaction.h"
#include "crypto/hash.h"

namespace z1 {
namespace {

using test::addr;
using test::bytes_of;
using test::cat;
using test::Script;
using test::text;
using test::u32_le;
using test::u64_le;

// Each ELF is read from disk once, on first use, and cached in a function-local static.
const Bytes& halt_elf() {
  static const Bytes b = test::read_file(std::string(Z1_CORE_CONTRACTS_DIR) + "/halt.elf");
  return b;
}
const Bytes& script_elf() {
  static const Bytes b = test::read_file(std::string(Z1_CORE_CONTRACTS_DIR) + "/script.elf");
  return b;
}

// Shorthand for the script's scratch address, the base of most memory arguments below.
constexpr uint32_t S = Script::kScratch;
// Budget large enough that gas never limits a test unless it passes its own smaller budget.
constexpr uint64_t kPlenty = 5'000'000;

const Address kAlice = addr(0xA1);
const Address kBob = addr(0xB0);
const Address kCarol = addr(0xC0);

// ---------------------------------------------------------------- records

TEST(Receipt, EncodingIsFieldsInOrder) {
  // Every field is non-empty, so the byte layout of each one shows in the expected encoding.
  Receipt r;
  r.ok = true;
  r.gas_used = 0x0102;
  r.output = {0xAA, 0xBB};
  r.events = {Event{addr(7), {0x01, 0x02, 0x03}}};
  r.created = addr(9);

  // ok byte 1; gas_used 0x0102 as a little-endian u64 (02 01 then six zeros); output length 2 as
  // u32 then AA BB; event count 1 as u32; then the event's 32-byte address.
  Bytes expected = {0x01, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0xAA, 0xBB, 0x01, 0, 0, 0};
  Bytes seven(32, 7);
  expected.insert(expected.end(), seven.begin(), seven.end());
  // The event data length 3 as u32, its bytes, then the tag 1 of the present `created` option
  // before its 32 bytes.
  for (uint8_t b : {0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x01}) expected.push_back(b);
  Bytes nine(32, 9);
  expected.insert(expected.end(), nine.begin(), nine.end());

  EXPECT_EQ(encode(r), expected);
  EXPECT_EQ(receipt_hash(r), hash(domains::kReceipt, expected));
  auto back = decode_exact<Receipt>(expected);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), r);
}

TEST(Receipt, PlainReceiptIsEighteenBytes) {
  // 18 bytes: ok 1, u64 gas 0, u32 output length 0, u32 event count 0, and the absent-option tag
  // 0.
  const Bytes expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(encode(plain_receipt()), expected);
  Receipt failed = plain_receipt();
  failed.ok = false;
  // The ok flag is hashed, so a failed receipt cannot share a hash with a successful one.
  EXPECT_NE(receipt_hash(failed), receipt_hash(plain_receipt()));
}

TEST(Receipt, DecodingRejectsBadBytes) {
  Bytes b = encode(plain_receipt());
  // The first byte is the ok bool, the last byte of a plain receipt is the option tag of
  // `created`, and any extra byte is rejected.
  b[0] = 2;
  EXPECT_EQ(decode_exact<Receipt>(b).error().message(), "Invalid bool representation: 2");
  b = encode(plain_receipt());
  b.back() = 2;
  EXPECT_EQ(decode_exact<Receipt>(b).error().message(),
            "Invalid Option representation: 2. The first byte must be 0 or 1");
  b = encode(plain_receipt());
  b.push_back(0);
  EXPECT_EQ(decode_exact<Receipt>(b).error().message(), "Not all bytes read");
}

// Expected values computed outside this code base (BLAKE3 key derivation
// with the domain text as context, in an independent implementation):
//   code id      "l1.contract.code-id.v1"  over 01 02 03
//   address      "l1.contract.address.v1"  over a1 x 32, then 05 00 00 00 00 00 00 00
//   code key     "l1.state.code.v1"        over a1 x 32
//   storage key  "l1.state.storage.v1"     over a1 x 32, then 33 x 32
TEST(ContractIds, DerivedValues) {
  const Bytes program = {1, 2, 3};
  EXPECT_EQ(to_hex(code_id(program)), "42903dbf11f7e839a17876929fe0d054579b47a16a6ffdd08475afc17f3933df");
  EXPECT_EQ(to_hex(contract_address(kAlice, 5)), "baff0c331912731c2a251e1449e2433b008bbd5fb879e02b42a7e8d45e0cf30d");
  EXPECT_NE(contract_address(kAlice, 5), contract_address(kAlice, 6));
  EXPECT_NE(contract_address(kAlice, 5), contract_address(kBob, 5));
  EXPECT_EQ(to_hex(code_key(kAlice)), "bda17ce8690d2858e629b33b7b1b0a20c85d8b9ad469d1bebf3c1bfa8a93361b");
  const Hash slot = addr(0x33);
  EXPECT_EQ(to_hex(storage_key(kAlice, slot)), "cd826b9cccf2bd9fa269e02b32ba97ccd6b0e36437a953b5e23c900e3e996ce6");
}

// ---------------------------------------------------------------- overlay

struct OverlaySnapshot {
  // Captures everything an undo must restore: the named accounts and values, the event list and
  // the pending writes. One equality then checks all of it.
  std::map<Address, Account> accounts;
  std::map<Hash, std::optional<Bytes>> values;
  std::vector<Event> events;
  std::vector<Overlay::Write> writes;
  bool operator==(const OverlaySnapshot&) const = default;
};

OverlaySnapshot snapshot(Overlay& o, const std::vector<Address>& addresses, const std::vector<Hash>& keys) {
  OverlaySnapshot s;
  for (const Address& a : addresses) s.accounts[a] = o.account(a);
  for (const Hash& k : keys) s.values[k] = o.value(k);
  s.events = o.events();
  s.writes = o.writes();
  return s;
}

TEST(Overlay, ReadsThroughToTheCommittedState) {
  State state;
  test::seed_account(state, kAlice, 500);
  const Hash key = addr(0x44);
  state.insert(key, bytes_of("stored"));
  // Block fields in order: height 7, time 8 ms, version 3.
  Overlay o(state, {7, 8, 3});

  EXPECT_EQ(o.account(kAlice).balance, 500u);
  EXPECT_EQ(o.account(kBob), Account{});
  EXPECT_EQ(o.value(key), bytes_of("stored"));
  EXPECT_FALSE(o.value(addr(0x45)).has_value());
  EXPECT_TRUE(o.writes().empty()) << "reads are not writes";
  EXPECT_EQ(o.block().height, 7u);
  EXPECT_EQ(o.block().time_ms, 8u);
}

TEST(Overlay, WritesListFinalValuesSortedWithEmptyAccountsRemoved) {
  State state;
  test::seed_account(state, kAlice, 500);
  // An empty block is enough here because these writes never consult it.
  Overlay o(state, {});
  Account a = o.account(kAlice);
  a.balance = 0;
  // Balance zero with default nonce makes the account equal `Account{}`, and the write list then
  // records a delete.
  o.set_account(kAlice, a);  // now empty: its key must be removed
  Account b;
  b.balance = 9;
  o.set_account(kBob, b);
  o.set_code(kCarol, {1, 2});
  o.set_storage(kCarol, addr(1), bytes_of("x"));
  // Only the final value of a key is listed, so "x" must not appear.
  o.set_storage(kCarol, addr(1), bytes_of("y"));
  o.set_storage(kCarol, addr(2), std::nullopt);

  std::vector<Overlay::Write> expected = {
      {account_key(kAlice), std::nullopt},
      {account_key(kBob), encode(b)},
      {code_key(kCarol), Bytes{1, 2}},
      {storage_key(kCarol, addr(1)), bytes_of("y")},
      {storage_key(kCarol, addr(2)), std::nullopt},
  };
  // The overlay lists writes sorted by key, so the expected list is sorted the same way instead of
  // written in call order.
  std::sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.first < y.first; });
  EXPECT_EQ(o.writes(), expected);
}

TEST(Overlay, UndoRestoresEverythingExactlyAtEachMark) {
  State state;
  test::seed_account(state, kAlice, 500);
  const Hash k1 = addr(0x51), k2 = addr(0x52), k3 = addr(0x53);
  state.insert(k1, bytes_of("one"));
  Overlay o(state, {});
  const std::vector<Address> addresses = {kAlice, kBob, kCarol};
  const std::vector<Hash> keys = {k1, k2, k3};

  // Some settled history first: a cached read and earlier writes.
  (void)o.value(k1);
  Account a = o.account(kAlice);
  a.balance = 400;
  o.set_account(kAlice, a);
  o.emit(Event{kAlice, {1}});

  // Three layers of changes, each touching every kind of entry.
  using Step = std::function<void(Overlay&)>;
  const std::vector<Step> layers = {
      [&](Overlay& o) {
        Account x = o.account(kAlice);
        x.balance = 1;
        x.nonce = 3;
        o.set_account(kAlice, x);
        o.set_value(k1, std::nullopt);
        o.set_value(k2, bytes_of("two"));
        o.emit(Event{kBob, {2}});
      },
      [&](Overlay& o) {
        Account y;
        y.balance = 77;
        // kBob had no cached entry before this layer, so undoing it must drop the entry rather
        // than keep an empty copy.
        o.set_account(kBob, y);  // never read before: undo must forget it
        o.set_value(k1, bytes_of("back"));
        o.set_value(k3, bytes_of("three"));
        o.emit(Event{kCarol, {3}});
        o.emit(Event{kCarol, {4}});
      },
      [&](Overlay& o) {
        o.set_account(kAlice, Account{});
        o.set_account(kBob, Account{});
        o.set_value(k2, std::nullopt);
        o.set_value(k3, bytes_of("again"));
      },
  };
  std::vector<size_t> marks;
  std::vector<OverlaySnapshot> before;
  // One mark and one snapshot are taken before each layer runs. Undoing from the last mark back to
  // the first then lets each snapshot be checked in turn.
  for (const Step& layer : layers) {
    marks.push_back(o.mark());
    before.push_back(snapshot(o, addresses, keys));
    layer(o);
  }
  for (size_t i = layers.size(); i-- > 0;) {
    o.undo_to(marks[i]);
    EXPECT_EQ(snapshot(o, addresses, keys), before[i]) << "layer " << i;
  }
  // After undoing to the first mark only the settled history remains: one event and Alice's
  // balance of 400.
  EXPECT_EQ(o.events().size(), 1u);
  EXPECT_EQ(o.account(kAlice).balance, 400u);
}

TEST(Overlay, TakenEventsAreNotResurrectedOrOverCutByUndo) {
  State state;
  Overlay o(state, {});
  const size_t mark = o.mark();
  o.emit(Event{kAlice, {1}});
  o.emit(Event{kAlice, {2}});
  // After both takes the list is empty. Undoing to a mark taken before both emits must leave it
  // empty.
  EXPECT_EQ(o.take_events(1).size(), 1u);
  EXPECT_EQ(o.events().size(), 1u);
  EXPECT_EQ(o.take_events().size(), 1u);
  o.undo_to(mark);
  EXPECT_TRUE(o.events().empty());
}

// ---------------------------------------------------------------- harness

// A committed state with funded accounts and an overlay over it.
class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    test::seed_account(state_, kAlice, 1'000'000);
    test::seed_account(state_, kBob, 50);
  }

  Overlay& overlay(uint32_t version = 3) {
    // The overlay is created on first use and kept until `commit`. A `version` passed on later
    // calls is ignored, so a test wanting another version must call `overlay(v)` first.
    if (!overlay_) overlay_ = std::make_unique<Overlay>(state_, Overlay::Block{42, 1'700'000'000'123, version});
    return *overlay_;
  }

  // Deploys the script contract for alice with an empty setup.
  Address deploy_script(uint64_t nonce = 0, uint64_t value = 0) {
    // With nonce n the contract lands at contract_address(kAlice, n). Deploying twice with the
    // same nonce is refused.
    uint64_t gas = kPlenty;
    auto r = deploy(overlay(), kAlice, nonce, script_elf(), {}, value, gas);
    EXPECT_TRUE(r.ok()) << text(r.error());
    return r.ok() ? r.value() : Address{};
  }

  // Calls `contract` as alice; the result and the gas used.
  struct Outcome {
    bool ok;
    Bytes data;
    uint64_t gas_used;
  };
  Outcome run(const Address& contract, ByteView input, uint64_t value = 0, uint64_t budget = kPlenty,
              const Address& caller = kAlice) {
    uint64_t gas = budget;
    auto r = call(overlay(), caller, contract, value, input, gas, false, 0);
    // On failure `data` holds the error text. The gas used is derived from what remains of the
    // budget, since `call` lowers `gas` in place.
    return {r.ok(), r.ok() ? r.value() : r.error(), budget - gas};
  }

  // Moves the overlay's writes into the committed state and starts afresh.
  void commit() {
    // Writes are applied in their listed order. Resetting the overlay drops its caches, so later
    // reads come from the committed state.
    for (const auto& [key, value] : overlay().writes()) state_.write(key, value ? std::optional<ByteView>(*value) : std::nullopt);
    overlay_.reset();
  }

  State state_;
  std::unique_ptr<Overlay> overlay_;
};

// ---------------------------------------------------------------- call

TEST_F(HostTest, CallRefusalsBeforeTheProgramRuns) {
  const Address c = deploy_script();
  struct Case {
    std::string name;
    Address contract;
    uint64_t gas;
    uint64_t value;
    uint32_t depth;
    std::string text;
    uint64_t gas_left;
  };
  // Order of checks read from the table: depth first, even before looking up code; then the
  // presence of code, before any gas is taken; then the 20,000 entry charge; then the value
  // transfer; then the program. With 1,000,000 coins, Alice cannot send 1,000,001 or 2,000,000. A
  // refused value transfer keeps the 20,000 already charged. A refusal never changes the pending
  // writes.
  const std::vector<Case> cases = {
      {"nesting", c, kPlenty, 0, 9, "calls nested too deeply", kPlenty},
      {"nesting before code", addr(0xEE), kPlenty, 0, 9, "calls nested too deeply", kPlenty},
      {"no code", addr(0xEE), kPlenty, 0, 0, "no contract at that address", kPlenty},
      {"19,999 gas", c, 19'999, 0, 0, "out of gas", 0},
      {"no code before gas", addr(0xEE), 10, 0, 0, "no contract at that address", 10},
      // 20,000 passes the entry charge and reaches the value transfer...
      {"20,000 gas and too much value", c, 20'000, 2'000'000, 0, "not enough coins to send", 0},
      // ...and then the program, which has nothing left for its first step.
      {"20,000 gas", c, 20'000, 0, 0, "out of gas", 0},
      {"value above balance", c, kPlenty, 1'000'001, 0, "not enough coins to send", kPlenty - 20'000},
  };
  for (const Case& k : cases) {
    const auto before = overlay().writes();
    uint64_t gas = k.gas;
    auto r = call(overlay(), kAlice, k.contract, k.value, {}, gas, false, k.depth);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(text(r.error()), k.text) << k.name;
    EXPECT_EQ(gas, k.gas_left) << k.name;
    EXPECT_EQ(overlay().writes(), before) << k.name;
  }
  // Depth 8 is still allowed.
  uint64_t gas = kPlenty;
  // Depth 8 is the deepest call accepted; 9 is refused above.
  EXPECT_TRUE(call(overlay(), kAlice, c, 0, {}, gas, false, 8).ok());
}

TEST_F(HostTest, GasRunsOutAroundTheFirstEcall) {
  // halt.elf: three instructions, then ECALL 0 (return, 100 gas).
  uint64_t gas = kPlenty;
  auto d = deploy(overlay(), kAlice, 0, halt_elf(), {}, 0, gas);
  ASSERT_TRUE(d.ok()) << text(d.error());
  struct Case {
    uint64_t budget;
    bool ok;
    uint64_t left;
  };
  // 20,000 entry, then one gas per instruction, then 100 for the return call. 20,003 covers only
  // the three instructions; 20,004 also runs the ECALL but it cannot pay; 20,104 is exact; 20,200
  // leaves 96. Running out always leaves 0.
  for (const Case& k : std::vector<Case>{
           {20'003, false, 0},  // out of gas before the ECALL
           {20'004, false, 0},  // the ECALL runs but cannot pay its 100
           {20'103, false, 0},
           {20'104, true, 0},
           {20'200, true, 96},
       }) {
    uint64_t g = k.budget;
    auto r = call(overlay(), kAlice, d.value(), 0, {}, g, false, 0);
    EXPECT_EQ(r.ok(), k.ok) << k.budget;
    if (!r.ok()) {
      EXPECT_EQ(text(r.error()), "out of gas") << k.budget;
    }
    EXPECT_EQ(g, k.left) << k.budget;
  }
}

TEST_F(HostTest, ValueMovesWithTheCallAndBackOnFailure) {
  const Address c = deploy_script();
  // The value of 300 reaches the contract before it runs. Command 7 writes it to memory, so the
  // output is the call's u32 result 0 followed by the u64 300.
  auto ok = run(c, Script().ecall(7, S).out(S, 8), 300);
  ASSERT_TRUE(ok.ok) << text(ok.data);
  EXPECT_EQ(ok.data, cat({u32_le(0), u64_le(300)}));
  EXPECT_EQ(overlay().account(c).balance, 300u);
  EXPECT_EQ(overlay().account(kAlice).balance, 1'000'000u - 300);

  // A revert after a transfer of value 200 returns the value, so both balances stay where the
  // first call left them.
  auto failed = run(c, Script().ecall(1, S, 3), 200);
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(overlay().account(c).balance, 300u);
  EXPECT_EQ(overlay().account(kAlice).balance, 1'000'000u - 300);

  // A contract calling itself with value moves nothing and needs no funds.
  Script self;
  // The self-call sends 5,000,000, far more than the 300 held. It still succeeds because a
  // self-transfer moves nothing. Its result is the nested output length 0.
  self.ecall(6, S).write(S + 32, u64_le(5'000'000)).ecall(14, S, S + 32, S + 64, 0, S + 128, 0);
  auto own = run(c, self);
  ASSERT_TRUE(own.ok) << text(own.data);
  EXPECT_EQ(own.data, cat({u32_le(0), u32_le(0)}));
  EXPECT_EQ(overlay().account(c).balance, 300u);
}

TEST_F(HostTest, RevertTextIsCutTo4096Bytes) {
  const Address c = deploy_script();
  Bytes pattern(5'000);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>('a' + i % 26);
  auto r = run(c, Script().write(S, pattern).ecall(1, S, 5'000));
  ASSERT_FALSE(r.ok);
  // Only the first 4,096 bytes of a longer revert text are kept.
  EXPECT_EQ(r.data, Bytes(pattern.begin(), pattern.begin() + 4'096));

  auto exact = run(c, Script().write(S, pattern).ecall(1, S, 4'096));
  EXPECT_EQ(exact.data.size(), 4'096u);
  // Only the bytes kept are read: 5,000 declared at the last 4,096 bytes of
  // memory is no fault.
  auto top = run(c, Script().ecall(1, 0xFF000, 5'000));
  ASSERT_FALSE(top.ok);
  EXPECT_EQ(top.data.size(), 4'096u);
  auto past = run(c, Script().ecall(1, 0xFF001, 5'000));
  EXPECT_EQ(text(past.data), "memory fault at 0xff001");

  auto empty = run(c, Script().ecall(1, S, 0));
  ASSERT_FALSE(empty.ok);
  EXPECT_TRUE(empty.data.empty());
}

// ---------------------------------------------------------------- deploy

TEST_F(HostTest, DeployChargesPerByteThenChecksTheProgram) {
  const Bytes junk(1'000, 0x5A);
  // 1,000 bytes at 20 gas each cost 20,000 and are charged before the program is examined, so
  // 19,999 fails with nothing left.
  uint64_t gas = 19'999;
  auto r = deploy(overlay(), kAlice, 0, junk, {}, 0, gas);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "out of gas");
  EXPECT_EQ(gas, 0u);

  // 20,000 of the 25,000 go to the per-byte charge; the check of the program then fails with 5,000
  // left.
  gas = 25'000;
  r = deploy(overlay(), kAlice, 0, junk, {}, 0, gas);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "bad program: not a 32-bit RISC-V program");
  EXPECT_EQ(gas, 5'000u);

  // 524,289 bytes (2^19 + 1) cost exactly 20 × 524,289. The size check follows the charge, leaving
  // the extra 1 gas.
  gas = 20 * 524'289 + 1;
  r = deploy(overlay(), kAlice, 0, Bytes(524'289, 0), {}, 0, gas);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "bad program: too large");
  EXPECT_EQ(gas, 1u);
  EXPECT_TRUE(overlay().writes().empty());
}

TEST_F(HostTest, DeployStoresCodeAtANonceDerivedAddress) {
  uint64_t gas = kPlenty;
  auto first = deploy(overlay(), kAlice, 0, halt_elf(), {}, 0, gas);
  ASSERT_TRUE(first.ok());
  // 20 gas a byte, 20,000 for the setup call, 4 instructions, one host call.
  EXPECT_EQ(kPlenty - gas, 20 * halt_elf().size() + 20'000 + 4 + 100);
  EXPECT_EQ(first.value(), contract_address(kAlice, 0));
  EXPECT_EQ(overlay().code(first.value()), halt_elf());

  auto second = deploy(overlay(), kAlice, 1, halt_elf(), {}, 0, gas);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first.value(), second.value());

  // The second deploy already used nonce 1, so this one collides. It must write nothing and leave
  // the earlier code in place.
  const auto before = overlay().writes();
  auto again = deploy(overlay(), kAlice, 1, script_elf(), {}, 0, gas);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(text(again.error()), "a contract already exists at that address");
  EXPECT_EQ(overlay().writes(), before);
  EXPECT_EQ(overlay().code(second.value()), halt_elf());
}

TEST_F(HostTest, DeployWhoseSetupFailsLeavesNothing) {
  uint64_t gas = kPlenty;
  Script setup;
  // The setup stores a value and then reverts with "nope". The stored value, the code and the 100
  // coins sent must all vanish.
  setup.write(S, bytes_of("key-----------------------------")).ecall(4, S, S, 4).write(S + 64, bytes_of("nope"));
  setup.ecall(1, S + 64, 4);
  auto r = deploy(overlay(), kAlice, 0, script_elf(), setup, 100, gas);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "nope");
  EXPECT_FALSE(overlay().code(contract_address(kAlice, 0)).has_value());
  EXPECT_TRUE(overlay().writes().empty());
  EXPECT_EQ(overlay().account(kAlice).balance, 1'000'000u);
}

TEST_F(HostTest, DeploySetupRunsWithTheInitFlagAndValue) {
  uint64_t gas = kPlenty;
  // Store the init flag (appended to the output buffer) under slot 0...0.
  Script setup;
  // Command 13 appends the init flag to the output buffer. Command 4 stores those four bytes under
  // the all-zero key read from unwritten scratch, and command 0 returns.
  setup.ecall(13).ecall(4, S, Script::kOutput, 4).ecall(0, S, 1);
  auto r = deploy(overlay(), kAlice, 0, script_elf(), setup, 250, gas);
  ASSERT_TRUE(r.ok()) << text(r.error());
  const Address c = r.value();
  EXPECT_EQ(overlay().storage(c, Hash{}), u32_le(1));
  EXPECT_EQ(overlay().account(c).balance, 250u);
  EXPECT_EQ(overlay().account(kAlice).balance, 1'000'000u - 250);
  // An ordinary call later sees the flag as 0.
  auto later = run(c, Script().ecall(13));
  EXPECT_EQ(later.data, u32_le(0));
}

// ---------------------------------------------------------------- host calls

struct HostCase {
  std::string name;
  std::function<Script(const Address& self)> script;
  bool ok;
  std::function<Bytes(const Address& self)> expected;  // output or failure text
};

TEST_F(HostTest, HostCallsAnswerAndFailAsDocumented) {
  const Address c = deploy_script();
  const Address other = deploy_script(1);
  overlay().set_storage(c, addr(0x11), bytes_of("hello world"));
  const Bytes key11(32, 0x11);
  Bytes big(4'097, 0x42);

  const std::vector<HostCase> cases = {
      {"input prefix and full length",
       [](auto&) { return Script().ecall(2, S, 3).out(S, 4); }, true,
       [](auto&) {
         Bytes in = Script().ecall(2, S, 3).out(S, 4).bytes();
         return cat({u32_le(static_cast<uint32_t>(in.size())), ByteView(in).first(3), Bytes{0}});
       }},
      {"storage read absent", [](auto&) { return Script().ecall(3, S, S + 64, 32); }, true,
       [](auto&) { return u32_le(0xFFFFFFFF); }},
      {"storage read partial",
       [&](auto&) { return Script().write(S, key11).ecall(3, S, S + 64, 5).out(S + 64, 6); }, true,
       [](auto&) { return cat({u32_le(11), bytes_of("hello"), Bytes{0}}); }},
      {"storage read capacity 0 writes nothing",
       [&](auto&) { return Script().write(S, key11).write(S + 64, bytes_of("zz")).ecall(3, S, S + 64, 0).out(S + 64, 2); },
       true, [](auto&) { return cat({u32_le(11), bytes_of("zz")}); }},
      {"storage write then read",
       [](auto&) { return Script().write(S + 64, bytes_of("abc")).ecall(4, S, S + 64, 3).ecall(3, S, S + 96, 8).out(S + 96, 3); },
       true, [](auto&) { return cat({u32_le(0), u32_le(3), bytes_of("abc")}); }},
      {"storage write of 0 bytes deletes",
       [&](auto&) { return Script().write(S, key11).ecall(4, S, S + 64, 0).ecall(3, S, S + 96, 8); }, true,
       [](auto&) { return cat({u32_le(0), u32_le(0xFFFFFFFF)}); }},
      {"storage write of 4,096 bytes", [](auto&) { return Script().ecall(4, S, S + 64, 4'096); }, true,
       [](auto&) { return u32_le(0); }},
      {"storage write of 4,097 bytes", [](auto&) { return Script().ecall(4, S, S + 64, 4'097); }, false,
       [](auto&) { return bytes_of("stored value too large"); }},
      {"caller", [](auto&) { return Script().ecall(5, S).out(S, 32); }, true,
       [](auto&) { return cat({u32_le(0), kAlice}); }},
      {"self", [](auto&) { return Script().ecall(6, S).out(S, 32); }, true,
       [](const Address& self) { return cat({u32_le(0), self}); }},
      {"value", [](auto&) { return Script().ecall(7, S).out(S, 8); }, true,
       [](auto&) { return cat({u32_le(0), u64_le(0)}); }},
      {"block", [](auto&) { return Script().ecall(11, S).out(S, 16); }, true,
       [](auto&) { return cat({u32_le(0), u64_le(42), u64_le(1'700'000'000'123)}); }},
      {"init flag", [](auto&) { return Script().ecall(13); }, true, [](auto&) { return u32_le(0); }},
      {"hash",
       [](auto&) { return Script().write(S, bytes_of("data")).ecall(10, S, 4, S + 64).out(S + 64, 32); }, true,
       [](auto&) { return cat({u32_le(0), hash(domains::kContractHash, bytes_of("data"))}); }},
      {"balance of alice and of nobody",
       [](auto&) {
         // The second address is read from unwritten scratch, so it is all zero bytes and holds
         // nothing.
         return Script().write(S, kAlice).ecall(12, S, S + 32).out(S + 32, 8).ecall(12, S + 64, S + 32).out(S + 32, 8);
       },
       true, [](auto&) { return cat({u32_le(0), u64_le(1'000'000), u32_le(0), u64_le(0)}); }},
      {"code id of a contract and of nothing",
       [&](auto&) { return Script().write(S, other).ecall(15, S, S + 32).out(S + 32, 32).ecall(15, S + 64, S + 32).out(S + 32, 32); },
       true, [](auto&) { return cat({u32_le(0), code_id(script_elf()), u32_le(0), Hash{}}); }},
      {"return of 4,096 bytes", [](auto&) { return Script().ecall(0, S, 4'096); }, true,
       [](auto&) { return Bytes(4'096, 0); }},
      {"return of 4,097 bytes", [](auto&) { return Script().ecall(0, S, 4'097); }, false,
       [](auto&) { return bytes_of("output too large"); }},
      {"event of 1,025 bytes", [](auto&) { return Script().ecall(9, S, 1'025); }, false,
       [](auto&) { return bytes_of("too many or too large events"); }},
      {"64 events", [](auto&) { return Script().repeat(64).ecall(9, S, 1'024); }, true,
       [](auto&) { return Bytes(64 * 4, 0); }},
      {"65th event", [](auto&) { return Script().repeat(65).ecall(9, S, 1); }, false,
       [](auto&) { return bytes_of("too many or too large events"); }},
      {"unknown call 16", [](auto&) { return Script().ecall(16); }, false,
       [](auto&) { return bytes_of("unknown request"); }},
      {"unknown call 0xFFFFFFFF", [](auto&) { return Script().ecall(0xFFFFFFFF); }, false,
       [](auto&) { return bytes_of("unknown request"); }},
      {"unknown command: the contract runs into a bad instruction",
       [](auto&) { return Script().ecall(13).raw(Bytes{9}); }, false,
       [](auto&) { return bytes_of("bad instruction 0xffffffff"); }},
  };
  for (const HostCase& k : cases) {
    // Scripts and expectations are built from the contract's address, so "self" can expect `c`.
    const Script script = k.script(c);
    auto r = run(c, script);
    EXPECT_EQ(r.ok, k.ok) << k.name << ": " << text(r.data);
    EXPECT_EQ(r.data, k.expected(c)) << k.name;
  }
}

TEST_F(HostTest, MemoryRangesFaultAtTheirStartInArgumentOrder) {
  const Address c = deploy_script();
  const Bytes key11(32, 0x11);
  overlay().set_storage(c, addr(0x11), bytes_of("hello world"));
  struct Case {
    std::string name;
    Script script;
    std::string text;
  };
  // Memory ends at 0x100000. Each case puts one range across that end or far past it. Where
  // several arguments are bad, the first one in argument order is named, at its start address.
  const std::vector<Case> cases = {
      {"return", Script().ecall(0, 0xFFFFF, 2), "memory fault at 0xfffff"},
      {"revert", Script().ecall(1, 0x100000, 1), "memory fault at 0x100000"},
      {"input", Script().ecall(2, 0xFFFFF, 100), "memory fault at 0xfffff"},
      {"storage read key", Script().ecall(3, 0xFFFF0, S, 8), "memory fault at 0xffff0"},
      {"storage read destination", Script().write(S, key11).ecall(3, S, 0xFFFFC, 8), "memory fault at 0xffffc"},
      {"storage write key before value", Script().ecall(4, 0xFFFF0, 0xFFFFF, 8), "memory fault at 0xffff0"},
      {"storage write value", Script().ecall(4, S, 0xFFFFF, 8), "memory fault at 0xfffff"},
      {"caller", Script().ecall(5, 0xFFFE1), "memory fault at 0xfffe1"},
      {"self", Script().ecall(6, 0x7FFFFFFF), "memory fault at 0x7fffffff"},
      {"value", Script().ecall(7, 0xFFFF9), "memory fault at 0xffff9"},
      {"transfer recipient", Script().ecall(8, 0xFFFF0, 0xFFFFF), "memory fault at 0xffff0"},
      {"transfer amount", Script().ecall(8, S, 0xFFFFF), "memory fault at 0xfffff"},
      {"event", Script().ecall(9, 0xFFFFF, 2), "memory fault at 0xfffff"},
      {"hash data", Script().ecall(10, 0xFFFFF, 2, 0xFFFFF), "memory fault at 0xfffff"},
      {"hash destination", Script().ecall(10, S, 2, 0xFFFF0), "memory fault at 0xffff0"},
      {"block", Script().ecall(11, 0xFFFF1), "memory fault at 0xffff1"},
      {"balance address", Script().ecall(12, 0xFFFF0, 0xFFFFF), "memory fault at 0xffff0"},
      {"balance destination", Script().ecall(12, S, 0xFFFFF), "memory fault at 0xfffff"},
      {"call contract address", Script().ecall(14, 0xFFFF0, 0xFFFFF, 0xFFFFF, 2), "memory fault at 0xffff0"},
      {"call value", Script().ecall(14, S, 0xFFFFF, 0xFFFFF, 2), "memory fault at 0xfffff"},
      {"call input", Script().ecall(14, S, S, 0xFFFFF, 2), "memory fault at 0xfffff"},
      {"code id contract", Script().ecall(15, 0xFFFF0, 0xFFFFF), "memory fault at 0xffff0"},
      {"code id destination", Script().ecall(15, S, 0xFFFFF), "memory fault at 0xfffff"},
  };
  for (const Case& k : cases) {
    auto r = run(c, k.script);
    EXPECT_FALSE(r.ok) << k.name;
    EXPECT_EQ(text(r.data), k.text) << k.name;
  }
  // A write faulting after a successful nested call undoes that call too.
  Script inner;
  // The inner call is a self-call. It stores "v" under the all-zero key from its own unwritten
  // scratch. The outer then faults on a return buffer of 8 bytes at 0xFFFFC, which crosses the
  // top.
  inner.write(S + 64, bytes_of("v")).ecall(4, S, S + 64, 1).ecall(0, S, 8);
  Script outer;
  outer.ecall(6, S).write(S + 256, inner.bytes());
  outer.ecall(14, S, S + 128, S + 256, static_cast<uint32_t>(inner.bytes().size()), 0xFFFFC, 8);
  auto r = run(c, outer);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(text(r.data), "memory fault at 0xffffc");
  // The fault undoes the nested call's stored value, although that call had already returned
  // successfully.
  EXPECT_FALSE(overlay().storage(c, Hash{}).has_value());
}

TEST_F(HostTest, HostCallPricesAreExact) {
  // Every ECALL command of the script costs the same instructions whatever
  // its registers hold, so two scripts of one command differ in gas by
  // exactly the difference of the host's prices.
  const Address c = deploy_script();
  struct Case {
    std::string name;
    Script script;
    uint64_t extra;  // over a bare init-flag call (100 gas)
  };
  // Derived rates: a storage write is 20,000 plus 50 a byte (10 bytes add 500); an event is 1,000
  // plus 10 a byte; a hash is 500 plus 5 a byte (64 bytes add 320); a call is 10,000 plus 1 per
  // input byte. The plain reads cost nothing beyond the base.
  const std::vector<Case> cases = {
      {"input", Script().ecall(2, S, 0), 0},
      {"caller", Script().ecall(5, S), 0},
      {"self", Script().ecall(6, S), 0},
      {"value", Script().ecall(7, S), 0},
      {"block", Script().ecall(11, S), 0},
      {"storage read", Script().ecall(3, S, S, 0), 2'000},
      {"storage write, 0 bytes", Script().ecall(4, S, S, 0), 20'000},
      {"storage write, 10 bytes", Script().ecall(4, S, S, 10), 20'500},
      {"transfer of 0", Script().ecall(8, S, S + 64), 10'000},
      {"event, 0 bytes", Script().ecall(9, S, 0), 1'000},
      {"event, 100 bytes", Script().ecall(9, S, 100), 2'000},
      {"hash, 0 bytes", Script().ecall(10, S, 0, S), 500},
      {"hash, 64 bytes", Script().ecall(10, S, 64, S), 820},
      {"balance", Script().ecall(12, S, S), 2'000},
      {"code id", Script().ecall(15, S, S), 2'000},
      {"call to no contract, 7 input bytes", Script().ecall(14, S, S + 32, S, 7, S, 0), 10'007},
  };
  // Command 13 does the least work, so its total gas is the baseline each case is measured from.
  const uint64_t base = run(c, Script().ecall(13)).gas_used;
  for (const Case& k : cases) {
    auto r = run(c, k.script);
    ASSERT_TRUE(r.ok) << k.name << ": " << text(r.data);
    EXPECT_EQ(r.gas_used - base, k.extra) << k.name;
  }
}

TEST_F(HostTest, PricesAreChargedAfterLimitsAndBeforeMemory) {
  const Address c = deploy_script();
  // 70,000 gas after entering the call: enough to interpret one command,
  // not enough for a 4,096-byte storage write (224,900).
  const uint64_t budget = 90'000;
  struct Case {
    std::string name;
    Script script;
    uint64_t budget;
    std::string text;
    bool all_gas;
  };
  // The value-size limit and event limits are checked before the price is charged. The price is
  // charged before memory is touched, so an unaffordable write with a bad key runs out of gas
  // rather than faulting. The budget of 25,000 is too small for the event's price, yet the limit
  // error still comes first.
  const std::vector<Case> cases = {
      {"unaffordable write", Script().ecall(4, S, S, 4'096), budget, "out of gas", true},
      {"unaffordable write with a bad key", Script().ecall(4, 0xFFFFFFF0, S, 4'096), budget, "out of gas", true},
      {"affordable write with a bad key", Script().ecall(4, 0xFFFFFFF0, S, 4'096), kPlenty,
       "memory fault at 0xfffffff0", false},
      {"value limit before the price", Script().ecall(4, 0xFFFFFFF0, S, 4'097), budget, "stored value too large",
       false},
      {"event size before the price", Script().ecall(9, 0xFFFFFFF0, 1'025), 25'000, "too many or too large events",
       false},
  };
  for (const Case& k : cases) {
    auto r = run(c, k.script, 0, k.budget);
    EXPECT_FALSE(r.ok) << k.name;
    EXPECT_EQ(text(r.data), k.text) << k.name;
    if (k.all_gas) {
      EXPECT_EQ(r.gas_used, k.budget) << k.name;
    } else {
      EXPECT_LT(r.gas_used, k.budget) << k.name;
    }
  }
}

TEST_F(HostTest, CodeIdNeedsBlockVersion3) {
  // The first `overlay` call fixes the block version at 2 for every call until `commit`.
  overlay(2);
  const Address c = deploy_script();
  auto r = run(c, Script().ecall(15, S, S + 32));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(text(r.data), "unknown request");
  // Unknown at version 2 means no price beyond the 100 of every call.
  auto cheap = run(c, Script().ecall(15, 0xFFFFFFF0, 0xFFFFFFF0), 0, 20'000 + 5'000);
  EXPECT_EQ(text(cheap.data), "unknown request");
  // A query always runs as version 3.
  commit();
  // Query arguments here are the committed state, height 1, time 2, a zero caller, the contract
  // and the input.
  Receipt q = query(state_, 1, 2, Address{}, c, Script().write(S, c).ecall(15, S, S + 32).out(S + 32, 32));
  ASSERT_TRUE(q.ok) << text(q.output);
  EXPECT_EQ(q.output, cat({u32_le(0), code_id(script_elf())}));
}

TEST_F(HostTest, TransfersFromTheContract) {
  const Address c = deploy_script(0, 1'000);
  Script s;
  // The contract holds 1,000 from its deploy. A transfer's u32 answer is 1 on success and 0 when
  // the balance is short, and a failed transfer does not end the call.
  s.write(S, kCarol)
      .write(S + 32, u64_le(400))
      .ecall(8, S, S + 32)  // 1: moved
      .write(S + 32, u64_le(601))
      .ecall(8, S, S + 32)  // 0: only 600 left
      .write(S + 32, u64_le(0))
      .ecall(8, S, S + 32);  // 1: nothing to move
  auto r = run(c, s);
  ASSERT_TRUE(r.ok) << text(r.data);
  EXPECT_EQ(r.data, cat({u32_le(1), u32_le(0), u32_le(1)}));
  EXPECT_EQ(overlay().account(c).balance, 600u);
  EXPECT_EQ(overlay().account(kCarol).balance, 400u);
  // Receiving coins creates the recipient's account with nonce 0.
  EXPECT_EQ(overlay().account(kCarol).nonce, 0u);

  // To itself: nothing moves, even more than it holds.
  Script self;
  // A self-transfer answers 1 even for 10,000, ten times more than the 600 the contract holds.
  self.ecall(6, S).write(S + 32, u64_le(10'000)).ecall(8, S, S + 32);
  auto own = run(c, self);
  EXPECT_EQ(own.data, cat({u32_le(0), u32_le(1)}));
  EXPECT_EQ(overlay().account(c).balance, 600u);
}

using HostDeathTest = HostTest;

TEST_F(HostDeathTest, BalanceOverflowIsAFault) {
  // Valid state never comes near: the supply fits in 64 bits.
  test::seed_account(state_, contract_address(kAlice, 0), std::numeric_limits<uint64_t>::max() - 5);
  const Address c = deploy_script();
  EXPECT_DEATH(run(c, Script().ecall(13), 10), "supply fits in u64");
}

// ---------------------------------------------------------------- nesting

// The script at depth k calls itself until `levels` calls are active at
// once; each level answers its nested call's result and output.
Script chain(uint32_t k, uint32_t levels, uint32_t& out_len) {
  // The innermost level answers only the init flag: 4 bytes.
  if (k + 1 == levels) {
    out_len = 4;
    return Script().ecall(13);
  }
  uint32_t inner_len = 0;
  const Script inner = chain(k + 1, levels, inner_len);
  Script s;
  s.ecall(6, S).write(S + 256, inner.bytes());
  // Each outer level writes its own address, copies the inner script to S + 256, and self-calls
  // with the return buffer at 0x90000. It then appends the inner output, so its length is 4 (self)
  // + 4 (call result) + the inner length.
  s.ecall(14, S, S + 64, S + 256, static_cast<uint32_t>(inner.bytes().size()), 0x90000, 4'096);
  s.out(0x90000, inner_len);
  out_len = 8 + inner_len;
  return s;
}

Bytes chain_output(uint32_t k, uint32_t levels) {
  if (k + 1 == levels) return u32_le(0);
  // Past the depth limit the call answers 0xFFFFFFFF. The `out` still copies `inner_len` bytes of
  // the untouched buffer, which are zeros. `chain` is rerun only to learn that length.
  if (k + 1 > kMaxCallDepth) {
    uint32_t inner_len = 0;
    (void)chain(k + 1, levels, inner_len);
    return cat({u32_le(0), u32_le(0xFFFFFFFF), Bytes(inner_len, 0)});
  }
  const Bytes inner = chain_output(k + 1, levels);
  return cat({u32_le(0), u32_le(static_cast<uint32_t>(inner.size())), inner});
}

TEST_F(HostTest, NineNestedCallsRunTheTenthIsRefused) {
  const Address c = deploy_script();
  // With 10 levels the self-call from k = 8 would be the tenth active call and is refused. The
  // outermost call still succeeds and reports that refusal in its output.
  for (uint32_t levels : {9u, 10u}) {
    uint32_t len = 0;
    auto r = run(c, chain(0, levels, len));
    ASSERT_TRUE(r.ok) << levels << ": " << text(r.data);
    EXPECT_EQ(r.data, chain_output(0, levels)) << levels;
  }
  // The refusal itself, as the caller at depth 8 would have received it.
  uint64_t gas = kPlenty;
  auto r = call(overlay(), c, c, 0, {}, gas, false, 9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "calls nested too deeply");
}

TEST_F(HostTest, NestedRevertIsUndoneAndTheOuterCallGoesOn) {
  const Address a = deploy_script(0);
  const Address b = deploy_script(1);
  const Bytes k1(32, 0x01), k2(32, 0x02);

  Script inner;
  // The inner script writes, emits an event, transfers 5 to Carol, and then reverts with "no". All
  // four must be undone together.
  inner.write(S, k2).write(S + 32, bytes_of("BBBB")).ecall(4, S, S + 32, 4);
  inner.write(S + 64, bytes_of("inner")).ecall(9, S + 64, 5);
  inner.write(S + 96, kCarol).write(S + 128, u64_le(5)).ecall(8, S + 96, S + 128);
  inner.write(S + 160, bytes_of("no")).ecall(1, S + 160, 2);

  Script outer;
  outer.write(S, k1).write(S + 32, bytes_of("AAAA")).ecall(4, S, S + 32, 4);
  outer.write(S + 256, b).write(S + 288, u64_le(30)).write(S + 512, inner.bytes());
  // The outer script calls b with 30 coins and the inner script. It carries on after the revert:
  // the output is its write's 0, the failed call's 0xFFFFFFFF, and its event's 0.
  outer.ecall(14, S + 256, S + 288, S + 512, static_cast<uint32_t>(inner.bytes().size()), 0x90000, 64);
  outer.write(S + 64, bytes_of("outer")).ecall(9, S + 64, 5);

  Action action = Action::Call{a, outer.bytes(), 100};
  Receipt receipt = run_contract_action(overlay(), kAlice, 7, action, kPlenty);
  ASSERT_TRUE(receipt.ok) << text(receipt.output);
  EXPECT_EQ(receipt.output, cat({u32_le(0), u32_le(0xFFFFFFFF), u32_le(0)}));
  EXPECT_EQ(receipt.events, (std::vector<Event>{Event{a, bytes_of("outer")}}));
  EXPECT_FALSE(receipt.created.has_value());
  EXPECT_EQ(overlay().storage(a, addr(0x01)), bytes_of("AAAA"));
  EXPECT_FALSE(overlay().storage(b, addr(0x02)).has_value());
  // a keeps the action's 100 coins, and the 30 sent to b come back on the revert.
  EXPECT_EQ(overlay().account(a).balance, 100u);
  EXPECT_EQ(overlay().account(b).balance, 0u);
  EXPECT_EQ(overlay().account(kCarol).balance, 0u);
  // The receipt took the events out of the overlay, so none are left pending there.
  EXPECT_TRUE(overlay().events().empty()) << "the receipt took the action's events";

  // The same nested call succeeding keeps its effects.
  Script kept;
  // The inner script sends 5 to Carol and reports the 30 it received. Its 16-byte output is the
  // transfer result 1, the u32 0 of command 7, and the u64 30.
  kept.write(S + 96, kCarol).write(S + 128, u64_le(5)).ecall(8, S + 96, S + 128).ecall(7, S).out(S, 8);
  Script outer2;
  outer2.write(S + 256, b).write(S + 288, u64_le(30)).write(S + 512, kept.bytes());
  outer2.ecall(14, S + 256, S + 288, S + 512, static_cast<uint32_t>(kept.bytes().size()), 0x90000, 64);
  outer2.out(0x90000, 16);
  auto r = run(a, outer2);
  ASSERT_TRUE(r.ok) << text(r.data);
  EXPECT_EQ(r.data, cat({u32_le(16), u32_le(1), u32_le(0), u64_le(30)}));
  // a: 100 − 30 = 70. b: 30 − 5 = 25.
  EXPECT_EQ(overlay().account(a).balance, 70u);
  EXPECT_EQ(overlay().account(b).balance, 25u);
  EXPECT_EQ(overlay().account(kCarol).balance, 5u);
}

TEST_F(HostTest, EventLimitCountsNestedCallsOfTheAction) {
  const Address a = deploy_script(0);
  auto nested = [&](uint32_t events) {
    Script inner;
    inner.repeat(events).ecall(9, S, 1);
    Script s;
    s.ecall(6, S).write(S + 512, inner.bytes());
    // A return capacity of 0 means nothing of the nested output is copied back.
    s.ecall(14, S, S + 64, S + 512, static_cast<uint32_t>(inner.bytes().size()), 0x90000, 0);
    return s;
  };
  // 40 of its own, then a nested call that tries 25 (fails at its 25th and
  // takes its 24 with it), then 24 more of its own: 64 in all.
  Script ok = Script().repeat(40).ecall(9, S, 1);
  Bytes b = ok.bytes();
  Bytes n = nested(25).bytes();
  b.insert(b.end(), n.begin(), n.end());
  Bytes more = Script().repeat(24).ecall(9, S, 1).bytes();
  b.insert(b.end(), more.begin(), more.end());
  Receipt r = run_contract_action(overlay(), kAlice, 0, Action::Call{a, b, 0}, kPlenty);
  ASSERT_TRUE(r.ok) << text(r.output);
  EXPECT_EQ(r.events.size(), 64u);
  // The nested call's result sits after the 40 event results and the self-address command's
  // result, at byte 40 × 4 + 4.
  EXPECT_EQ(Bytes(r.output.begin() + 40 * 4 + 4, r.output.begin() + 40 * 4 + 8), u32_le(0xFFFFFFFF));

  // One more anywhere fails the action, and its receipt has no events.
  Bytes over = b;
  Bytes one = Script().ecall(9, S, 1).bytes();
  over.insert(over.end(), one.begin(), one.end());
  Receipt failed = run_contract_action(overlay(), kAlice, 1, Action::Call{a, over, 0}, kPlenty);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(text(failed.output), "too many or too large events");
  EXPECT_TRUE(failed.events.empty());

  // Each action counts afresh.
  Receipt again = run_contract_action(overlay(), kAlice, 2, Action::Call{a, Script().repeat(64).ecall(9, S, 1).bytes(), 0},
                                      kPlenty);
  EXPECT_TRUE(again.ok) << text(again.output);
}

// ---------------------------------------------------------------- actions

TEST_F(HostTest, FailedCallUndoesEveryEffectExactly) {
  const Address c = deploy_script(0, 500);
  overlay().set_storage(c, addr(0x01), bytes_of("old"));
  const std::vector<Address> addresses = {kAlice, kBob, kCarol, c};
  const std::vector<Hash> keys = {storage_key(c, addr(0x01)), storage_key(c, addr(0x02)), code_key(c)};
  // Forgetting the journal settles the setup writes before the snapshot, so they count as the
  // starting point.
  overlay().forget_journal();
  const auto before = snapshot(overlay(), addresses, keys);

  Script s;
  s.write(S, Bytes(32, 0x01)).ecall(4, S, S, 0);  // delete
  s.write(S, Bytes(32, 0x02)).write(S + 32, bytes_of("new")).ecall(4, S, S + 32, 3);
  s.write(S + 64, kCarol).write(S + 96, u64_le(250)).ecall(8, S + 64, S + 96);
  s.ecall(9, S, 10).ecall(9, S, 20);
  s.ecall(0xBAD);
  Receipt r = run_contract_action(overlay(), kAlice, 3, Action::Call{c, s.bytes(), 77}, 300'000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(text(r.output), "unknown request");
  // The lower bound adds the 20,000 entry, the 20,000 delete, 20,150 for the 3-byte write and
  // 10,000 for the transfer. A failed action still pays for the work it did.
  EXPECT_GT(r.gas_used, 20'000u + 20'000 + 20'150 + 10'000);
  EXPECT_LE(r.gas_used, 300'000u);
  EXPECT_TRUE(r.events.empty());
  // The deletion, the write, the 250-coin transfer, both events and the action's 77 coins are all
  // undone.
  EXPECT_EQ(snapshot(overlay(), addresses, keys), before);
}

TEST_F(HostTest, DeployActionReceipt) {
  Receipt r = run_contract_action(overlay(), kAlice, 4, Action::Deploy{halt_elf(), {}, 0}, 1'000'000);
  ASSERT_TRUE(r.ok) << text(r.output);
  EXPECT_EQ(r.created, contract_address(kAlice, 4));
  EXPECT_TRUE(r.output.empty());
  // A deploy action costs exactly what the direct deploy did, and returns the new address with no
  // output.
  EXPECT_EQ(r.gas_used, 20 * halt_elf().size() + 20'000 + 4 + 100);

  Receipt bad = run_contract_action(overlay(), kAlice, 5, Action::Deploy{bytes_of("not elf"), {}, 0}, 1'000'000);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(text(bad.output), "bad program: not a 32-bit RISC-V program");
  EXPECT_FALSE(bad.created.has_value());
  // Only the per-byte charge of the 7-byte text is taken before the program check fails: 7 × 20 =
  // 140.
  EXPECT_EQ(bad.gas_used, 7u * 20);

  // The setup call's output is dropped.
  Receipt quiet = run_contract_action(overlay(), kAlice, 6,
                                      Action::Deploy{script_elf(), Script().ecall(13).bytes(), 0}, 1'000'000);
  ASSERT_TRUE(quiet.ok);
  EXPECT_TRUE(quiet.output.empty());
}

// ---------------------------------------------------------------- query

TEST_F(HostTest, QueryIsReadOnly) {
  const Address c = deploy_script();
  commit();
  const Hash root = state_.root();

  Script s;
  // The query can write, read back, emit and read the block, yet nothing reaches the committed
  // state.
  s.write(S + 32, bytes_of("w")).ecall(4, S, S + 32, 1).ecall(3, S, S + 64, 1).out(S + 64, 1);
  s.ecall(5, S + 128).out(S + 128, 32).ecall(9, S, 3).ecall(11, S + 200).out(S + 200, 16);
  Receipt r = query(state_, 9, 10, Address{}, c, s);
  ASSERT_TRUE(r.ok) << text(r.output);
  // Output trace: write 0; read length 1, then "w"; caller 0 and the zero address given as caller;
  // event 0; block 0, then height 9 and time 10.
  EXPECT_EQ(r.output, cat({u32_le(0), u32_le(1), bytes_of("w"), u32_le(0), Address{}, u32_le(0), u32_le(0),
                           u64_le(9), u64_le(10)}));
  EXPECT_EQ(r.events, (std::vector<Event>{Event{c, Bytes(3, 0)}}));
  EXPECT_GT(r.gas_used, 20'000u + 20'050);
  EXPECT_LT(r.gas_used, kQueryGas);
  EXPECT_FALSE(r.created.has_value());
  EXPECT_EQ(state_.root(), root);

  Receipt read = query(state_, 9, 10, kBob, c, Script().ecall(3, S, S + 64, 1).ecall(5, S).out(S, 32));
  // Second query, as Bob: the key reads absent (0xFFFFFFFF), and the caller is the one passed in.
  EXPECT_EQ(read.output, cat({u32_le(0xFFFFFFFF), u32_le(0), kBob})) << "the write did not stay";

  Receipt missing = query(state_, 9, 10, Address{}, addr(0x99), {});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(text(missing.output), "no contract at that address");
  // A missing contract is refused before the entry charge, so no gas is used.
  EXPECT_EQ(missing.gas_used, 0u);

  Receipt spin = query(state_, 9, 10, Address{}, c, Script().repeat(1'000'000).ecall(13));
  EXPECT_FALSE(spin.ok);
  EXPECT_EQ(text(spin.output), "out of gas");
  // Every query runs with the fixed budget kQueryGas and uses all of it when it runs out. A failed
  // query keeps none of its events.
  EXPECT_EQ(spin.gas_used, kQueryGas);
  EXPECT_TRUE(spin.events.empty());
}

}  // namespace
}  // namespace z1
