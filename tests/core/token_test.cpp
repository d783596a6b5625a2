// The standard token program, built from token/token.c, deployed and called
// through the contract host.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "contract_fixtures.h"
#include "core/contracts.h"
#include "core/host_overlay.h"
#include "core/transaction.h"
#include "crypto/hash.h"
#include "token/token_elf.h"
#include "vm/loader.h"

namespace z1 {
namespace {

using test::addr;
using test::bytes_of;
using test::cat;
using test::Script;
using test::text;
using test::u32_le;
using test::u64_le;

// kAlice deploys every token here and is the only account the fixture seeds with coins; kBob and
// kCarol start with nothing.
const Address kAlice = addr(0xA1);
const Address kBob = addr(0xB0);
const Address kCarol = addr(0xC0);
// Each helper copies kGas into a fresh local, so every deploy, call and transaction starts with
// the same budget whatever earlier ones used.
constexpr uint64_t kGas = 5'000'000;

Bytes token_program() { return Bytes(z1_token_elf, z1_token_elf + z1_token_elf_size); }

// A slot whose every byte is fill; the token keeps its supply at fill 0x01 and its name at fill
// 0x02, as DeployWithSupplyAndName checks.
Hash fixed_slot(uint8_t fill) {
  Hash h;
  h.fill(fill);
  return h;
}
// A holder's balance slot is the contract-domain hash of the byte 'b' followed by the holder's
// address, which lets the tests inspect storage directly.
Hash balance_slot(const Address& owner) {
  return hash(domains::kContractHash, cat({Bytes{'b'}, owner}));
}

// Call input is one op byte followed by the arguments laid end to end with no lengths; ops 1 to 4
// are transfer, balance, supply and name. For example transfer_input(kBob, 30) is 1 + 32 + 8 = 41
// bytes.
Bytes op(uint8_t code, std::initializer_list<ByteView> args = {}) {
  Bytes b = {code};
  for (ByteView a : args) b.insert(b.end(), a.begin(), a.end());
  return b;
}
Bytes transfer_input(const Address& to, uint64_t amount) { return op(1, {to, u64_le(amount)}); }

class TokenTest : public ::testing::Test {
 protected:
  // The account is seeded in state_ before the overlay is built over it. The overlay sits behind a
  // pointer so QueriesReadTheCommittedToken can drop it after copying its writes into state_.
  TokenTest() {
    test::seed_account(state_, kAlice, 1'000'000);
    overlay_ = std::make_unique<Overlay>(state_, Overlay::Block{5, 6, 3});
  }

  Overlay& overlay() { return *overlay_; }

  // Deploys from kAlice at nonce 0 by default, which puts the token at contract_address(kAlice, 0)
  // as DeployRefusals checks.
  Result<Address, Bytes> deploy_token(ByteView input, uint64_t nonce = 0, uint64_t value = 0) {
    uint64_t gas = kGas;
    return deploy(overlay(), kAlice, nonce, token_program(), input, value, gas);
  }
  // On failure records the error text as a test failure and returns a zeroed address so the test
  // body still runs.
  Address deploy_ok(ByteView input) {
    auto r = deploy_token(input);
    EXPECT_TRUE(r.ok()) << text(r.error());
    return r.ok() ? r.value() : Address{};
  }

  Result<Bytes, Bytes> invoke(const Address& token, ByteView input, const Address& caller = kAlice) {
    uint64_t gas = kGas;
    return call(overlay(), caller, token, 0, input, gas, false, 0);
  }
  Bytes output(const Address& token, ByteView input) {
    auto r = invoke(token, input);
    EXPECT_TRUE(r.ok()) << text(r.error());
    return r.ok() ? r.value() : Bytes{};
  }
  // Balance replies are 8 bytes little-endian; the loop walks from the last byte to the first,
  // shifting left each time, so {0x0A, 0, ..., 0} gives 10.
  uint64_t balance(const Address& token, const Address& who) {
    Bytes out = output(token, op(2, {who}));
    EXPECT_EQ(out.size(), 8u);
    uint64_t v = 0;
    for (size_t i = out.size(); i-- > 0;) v = v << 8 | out[i];
    return v;
  }
  // Runs the call as a full transaction action, so failures come back in the receipt with its
  // output, events and gas used rather than as an error result.
  Receipt send(const Address& token, const Address& from, ByteView input, uint64_t nonce = 1) {
    return run_contract_action(overlay(), from, nonce, Action::Call{token, Bytes(input.begin(), input.end()), 0},
                               kGas);
  }

  State state_;
  std::unique_ptr<Overlay> overlay_;
};

// The embedded array must match the built file byte for byte, load in the VM and stay within 8,192
// bytes.
TEST(TokenProgram, EmbeddedBytesAreTheBuiltFileAndLoad) {
  const Bytes file = test::read_file(Z1_TOKEN_ELF_FILE);
  EXPECT_EQ(token_program(), file);
  EXPECT_TRUE(vm::load(token_program()).ok());
  EXPECT_LE(token_program().size(), 8'192u) << "every deployed byte costs gas";
}

// Deploy input is an 8-byte little-endian supply followed by the name; the whole supply is
// credited to the deployer, read both through the program and straight from storage.
TEST_F(TokenTest, DeployWithSupplyAndName) {
  const Address t = deploy_ok(cat({u64_le(10), bytes_of("Gold")}));
  EXPECT_EQ(output(t, op(3)), (Bytes{0x0A, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(text(output(t, op(4))), "Gold");
  EXPECT_EQ(balance(t, kAlice), 10u);
  EXPECT_EQ(overlay().storage(t, fixed_slot(0x01)), u64_le(10));
  EXPECT_EQ(overlay().storage(t, fixed_slot(0x02)), bytes_of("Gold"));
  EXPECT_EQ(overlay().storage(t, balance_slot(kAlice)), u64_le(10));
}

TEST_F(TokenTest, DeployWithoutName) {
  const Address t = deploy_ok(u64_le(1'000));
  EXPECT_TRUE(output(t, op(4)).empty());
  EXPECT_FALSE(overlay().storage(t, fixed_slot(0x02)).has_value());
  EXPECT_EQ(balance(t, kAlice), 1'000u);
}

// 248 is the longest name because 8 supply bytes plus 248 fill the 256-byte input limit; the
// distinct last byte shows the name is not cut short.
TEST_F(TokenTest, DeployWithTheLongestName) {
  Bytes name(248, 'n');
  name.back() = 'z';
  const Address t = deploy_ok(cat({u64_le(1), name}));
  EXPECT_EQ(output(t, op(4)), name);
}

// A zero balance is not stored: the deployer's slot stays absent yet the supply reads back as
// eight zero bytes.
TEST_F(TokenTest, DeployWithZeroSupply) {
  const Address t = deploy_ok(cat({u64_le(0), bytes_of("Air")}));
  EXPECT_EQ(output(t, op(3)), Bytes(8, 0));
  EXPECT_EQ(balance(t, kAlice), 0u);
  EXPECT_FALSE(overlay().storage(t, balance_slot(kAlice)).has_value());
}

// Fewer than 8 bytes cannot hold the supply and more than 256 is too long; the 4,000-byte case
// shows the length check wins though the input holds a supply. After each refusal no code exists
// at the token address and the overlay has no writes.
TEST_F(TokenTest, DeployRefusals) {
  struct Case {
    std::string name;
    Bytes input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"7 bytes", Bytes(7, 1), "deploy needs a supply"},
      {"empty", {}, "deploy needs a supply"},
      {"257 bytes", Bytes(257, 1), "input too long"},
      {"a long input is refused before anything else", Bytes(4'000, 0), "input too long"},
  };
  for (const Case& k : cases) {
    auto r = deploy_token(k.input);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(text(r.error()), k.text) << k.name;
    EXPECT_FALSE(overlay().code(contract_address(kAlice, 0)).has_value()) << k.name;
  }
  EXPECT_TRUE(overlay().writes().empty());
}

// Coins sent with the deployment land on the contract's account balance while the token supply
// stays as given.
TEST_F(TokenTest, ValueSentAtDeploymentIsIgnored) {
  auto r = deploy_token(u64_le(3), 0, 77);
  ASSERT_TRUE(r.ok()) << text(r.error());
  EXPECT_EQ(overlay().account(r.value()).balance, 77u);
  EXPECT_EQ(balance(r.value(), kAlice), 3u);
}

// The event data is sender, recipient and the amount as u64 little-endian, 32 + 32 + 8 = 72 bytes.
TEST_F(TokenTest, TransferMovesTokensAndEmitsOneEvent) {
  const Address t = deploy_ok(u64_le(100));
  Receipt r = send(t, kAlice, transfer_input(kBob, 30));
  ASSERT_TRUE(r.ok) << text(r.output);
  EXPECT_TRUE(r.output.empty());
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].contract, t);
  EXPECT_EQ(r.events[0].data, cat({kAlice, kBob, u64_le(30)}));
  EXPECT_EQ(r.events[0].data.size(), 72u);
  EXPECT_EQ(balance(t, kAlice), 70u);
  EXPECT_EQ(balance(t, kBob), 30u);
  // Fits easily in what the wallet allows a call.
  EXPECT_LT(r.gas_used, 200'000u);
}

// Emptying a balance deletes the slot: the overlay records the key with no value instead of
// storing zero bytes.
TEST_F(TokenTest, TransferOfTheWholeBalanceDeletesTheSlot) {
  const Address t = deploy_ok(u64_le(100));
  Receipt r = send(t, kAlice, transfer_input(kBob, 100));
  ASSERT_TRUE(r.ok) << text(r.output);
  EXPECT_FALSE(overlay().storage(t, balance_slot(kAlice)).has_value());
  EXPECT_EQ(output(t, op(2, {kAlice})), Bytes(8, 0));
  EXPECT_EQ(balance(t, kBob), 100u);
  const auto& writes = overlay().writes();
  const Hash alice_key = storage_key(t, balance_slot(kAlice));
  auto it = std::find_if(writes.begin(), writes.end(), [&](const auto& w) { return w.first == alice_key; });
  ASSERT_NE(it, writes.end());
  EXPECT_FALSE(it->second.has_value()) << "the slot is removed, not stored empty";
}

// A zero transfer from a holder with nothing succeeds and emits its event, yet creates no slot for
// either side.
TEST_F(TokenTest, TransferOfZeroFromAnEmptyHolder) {
  const Address t = deploy_ok(u64_le(100));
  Receipt r = send(t, kCarol, transfer_input(kBob, 0));
  ASSERT_TRUE(r.ok) << text(r.output);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].data, cat({kCarol, kBob, u64_le(0)}));
  EXPECT_EQ(balance(t, kBob), 0u);
  EXPECT_FALSE(overlay().storage(t, balance_slot(kBob)).has_value());
  EXPECT_FALSE(overlay().storage(t, balance_slot(kCarol)).has_value());
}

// Sending to oneself emits the event but leaves the overlay's writes exactly as before.
TEST_F(TokenTest, TransferToOneselfWritesNothing) {
  const Address t = deploy_ok(u64_le(100));
  const auto before = overlay().writes();
  Receipt r = send(t, kAlice, transfer_input(kAlice, 60));
  ASSERT_TRUE(r.ok) << text(r.output);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].data, cat({kAlice, kAlice, u64_le(60)}));
  EXPECT_EQ(overlay().writes(), before);
  EXPECT_EQ(balance(t, kAlice), 100u);
  // Still limited by what the sender holds.
  Receipt over = send(t, kAlice, transfer_input(kAlice, 101));
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(text(over.output), "not enough tokens");
}

// kBob holds 40; both 41 and the largest u64 are refused, the latter showing the check does not
// wrap, and neither emits an event or writes anything.
TEST_F(TokenTest, TransferAboveTheBalanceChangesNothing) {
  const Address t = deploy_ok(u64_le(100));
  ASSERT_TRUE(send(t, kAlice, transfer_input(kBob, 40)).ok);
  const auto before = overlay().writes();
  for (uint64_t amount : {uint64_t{41}, ~uint64_t{0}}) {
    Receipt r = send(t, kBob, transfer_input(kCarol, amount));
    EXPECT_FALSE(r.ok) << amount;
    EXPECT_EQ(text(r.output), "not enough tokens") << amount;
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(overlay().writes(), before) << amount;
  }
  EXPECT_EQ(balance(t, kBob), 40u);
}

// set_storage plants values directly; a slot of 3 or 9 bytes is not a u64 and reads as 0, so kBob
// cannot send from it.
TEST_F(TokenTest, MalformedBalanceSlotReadsAsZero) {
  const Address t = deploy_ok(u64_le(100));
  overlay().set_storage(t, balance_slot(kBob), Bytes{1, 2, 3});
  EXPECT_EQ(balance(t, kBob), 0u);
  Receipt r = send(t, kBob, transfer_input(kCarol, 1));
  EXPECT_EQ(text(r.output), "not enough tokens");
  overlay().set_storage(t, balance_slot(kBob), Bytes(9, 1));
  EXPECT_EQ(balance(t, kBob), 0u);
  // Receiving replaces it with a proper balance.
  ASSERT_TRUE(send(t, kAlice, transfer_input(kBob, 5)).ok);
  EXPECT_EQ(overlay().storage(t, balance_slot(kBob)), u64_le(5));
}

TEST_F(TokenTest, BalanceOfANeverHolder) {
  const Address t = deploy_ok(u64_le(100));
  EXPECT_EQ(output(t, op(2, {kCarol})), Bytes(8, 0));
}

// Each op needs its exact input length: transfer 41 bytes, balance 33, supply and name 1. Anything
// else up to 256 bytes is an unknown call, while 257 bytes are refused as too long whatever the
// op.
TEST_F(TokenTest, UnknownCalls) {
  const Address t = deploy_ok(cat({u64_le(100), bytes_of("Gold")}));
  struct Case {
    std::string name;
    Bytes input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "unknown call"},
      {"op 0", op(0), "unknown call"},
      {"op 5", op(5), "unknown call"},
      {"op 255", op(255, {Bytes(40, 0)}), "unknown call"},
      {"transfer with 39 bytes", op(1, {Bytes(39, 0)}), "unknown call"},
      {"transfer with 41 bytes", op(1, {Bytes(41, 0)}), "unknown call"},
      {"balance with 31 bytes", op(2, {Bytes(31, 0)}), "unknown call"},
      {"balance with 33 bytes", op(2, {Bytes(33, 0)}), "unknown call"},
      {"supply with an argument", op(3, {Bytes{0}}), "unknown call"},
      {"name with an argument", op(4, {Bytes{0}}), "unknown call"},
      {"256 bytes", op(1, {Bytes(255, 0)}), "unknown call"},
      {"257 bytes", op(3, {Bytes(256, 0)}), "input too long"},
  };
  for (const Case& k : cases) {
    auto r = invoke(t, k.input);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(text(r.error()), k.text) << k.name;
  }
}

// A second contract built from script.elf is deployed from kAlice at nonce 1 and given 25 tokens,
// then made to transfer 20 of them to kCarol.
TEST_F(TokenTest, AContractCanHoldAndSendTokens) {
  const Address t = deploy_ok(u64_le(100));
  uint64_t gas = kGas;
  const Bytes script_elf = test::read_file(std::string(Z1_CORE_CONTRACTS_DIR) + "/script.elf");
  auto holder = deploy(overlay(), kAlice, 1, script_elf, {}, 0, gas);
  ASSERT_TRUE(holder.ok()) << text(holder.error());
  ASSERT_TRUE(send(t, kAlice, transfer_input(holder.value(), 25)).ok);

  // The holder calls the token: the token's caller, and so the sender, is
  // the holder.
  constexpr uint32_t S = Script::kScratch;
  const Bytes input = transfer_input(kCarol, 20);
  // The script stores the token address at S and the transfer input at S + 64, then issues ecall
  // 14 with those offsets, the input length and S + 256.
  Script s;
  s.write(S, t).write(S + 64, input);
  s.ecall(14, S, S + 32, S + 64, static_cast<uint32_t>(input.size()), S + 256, 0);
  Receipt r = send(holder.value(), kAlice, s.bytes(), 2);
  ASSERT_TRUE(r.ok) << text(r.output);
  EXPECT_EQ(r.output, u32_le(0));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].contract, t);
  EXPECT_EQ(r.events[0].data, cat({holder.value(), kCarol, u64_le(20)}));
  // 25 received minus 20 sent leaves the holder 5; kAlice keeps 100 - 25 = 75.
  EXPECT_EQ(balance(t, holder.value()), 5u);
  EXPECT_EQ(balance(t, kCarol), 20u);
  EXPECT_EQ(balance(t, kAlice), 75u);
}

// Copies the overlay's writes into state_, an absent value becoming a delete, and destroys the
// overlay so the queries below run against state_ alone.
TEST_F(TokenTest, QueriesReadTheCommittedToken) {
  const Address t = deploy_ok(cat({u64_le(9), bytes_of("Nine")}));
  for (const auto& [key, value] : overlay().writes()) {
    state_.write(key, value ? std::optional<ByteView>(*value) : std::nullopt);
  }
  overlay_.reset();
  Receipt name = query(state_, 1, 2, Address{}, t, op(4));
  ASSERT_TRUE(name.ok);
  EXPECT_EQ(text(name.output), "Nine");
  Receipt bal = query(state_, 1, 2, Address{}, t, op(2, {kAlice}));
  EXPECT_EQ(bal.output, u64_le(9));
  // A transfer run as a query reports its event and leaves the state alone.
  const Hash root = state_.root();
  Receipt sent = query(state_, 1, 2, kAlice, t, transfer_input(kBob, 4));
  ASSERT_TRUE(sent.ok) << text(sent.output);
  EXPECT_EQ(sent.events.size(), 1u);
  EXPECT_EQ(state_.root(), root);
}

}  // namespace
}  // namespace z1
