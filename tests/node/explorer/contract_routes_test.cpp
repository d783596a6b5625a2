// The contract routes a developer reads a contract through: one storage slot
// with its state proof, read-only calls with value and gas, and the events
// filter finding the standard token's transfers by either party.
#include <gtest/gtest.h>

#include "core/header.h"
#include "crypto/hash.h"
#include "explorer_fixture.h"
#include "node/http/routes.h"
#include "state/proof.h"
#include "token/token_elf.h"
#include "vm/elf_builder.h"
#include "vm/rv32.h"

namespace z1::testing {
namespace {

using nlohmann::json;
namespace rv = vm::test::rv;

Bytes token_program() { return Bytes(z1_token_elf, z1_token_elf + z1_token_elf_size); }

Hash balance_slot(const Address& who) {
  Bytes b{'b'};
  put_bytes(b, who);
  return hash(domains::kContractHash, b);
}

Bytes u64_le(uint64_t v) {
  Bytes b;
  put_u64(b, v);
  return b;
}

// Setting up ends at once; every later call spins until its gas runs out.
// The spin is the fourth word, at 0x100c.
Bytes spinner() {
  return vm::test::make_program({rv::addi(rv::a7, rv::zero, 13), rv::ecall(), rv::bne(rv::a0, rv::zero, 8),
                                 rv::jal(rv::zero, 0), rv::addi(rv::a7, rv::zero, 0), rv::ecall()},
                                0x1000);
}

class ContractRoutes : public ExplorerNode {
 protected:
  void SetUp() override {
    boot();
    Bytes init = u64_le(1'000);
    put_bytes(init, as_bytes(std::string_view("Gold")));
    const Hash token_tx = deploy(wallets[0], token_program(), init);
    const Hash spin_tx = deploy(wallets[2], spinner());
    commit();
    token = created_by(token_tx);
    spin = created_by(spin_tx);
    Bytes transfer{1};
    put_bytes(transfer, wallets[1].address);
    put_u64(transfer, 10);
    call(wallets[0], token, transfer);
    commit();
  }

  Answer post_query(const json& body) {
    RequestContext r;
    r.method = "POST";
    r.path = "/api/query";
    r.body = body.dump();
    r.client = "127.0.0.1";
    ApiOutcome out;
    {
      std::lock_guard<std::mutex> hold(node->lock);
      out = route_api(*node, r);
    }
    ApiResponse response;
    if (auto* reply = std::get_if<outcome::Reply>(&out)) {
      response = reply->response;
    } else {
      response = run_queries(*node, r.client, std::get<outcome::RunQueries>(out));
    }
    return Answer{response.status, json::parse(response.body), response.body};
  }

  Address token{}, spin{};
};

TEST_F(ContractRoutes, StorageSlotWithItsProof) {
  struct Case {
    Hash slot;
    std::optional<Bytes> value;
  };
  Hash supply_slot, name_slot, nobody;
  supply_slot.fill(1);
  name_slot.fill(2);
  nobody.fill(0x77);
  for (const Case& c : std::vector<Case>{{supply_slot, u64_le(1'000)},
                                         {name_slot, Bytes{'G', 'o', 'l', 'd'}},
                                         {balance_slot(wallets[0].address), u64_le(990)},
                                         {balance_slot(wallets[1].address), u64_le(10)},
                                         {nobody, std::nullopt}}) {
    const json j = ok("/api/contract/" + to_hex(token) + "/storage/" + to_hex(c.slot));
    EXPECT_EQ(j["value"], c.value ? json(to_hex(*c.value)) : json(nullptr)) << j.dump();
    EXPECT_EQ(j["key"], to_hex(c.slot));
    // The proof is checked against the signed header's state root.
    auto header_read = decode_exact<Header>(from_hex(j["header"].get<std::string>()).value_or(Bytes{}));
    auto proof_read = decode_exact<Proof>(from_hex(j["proof"].get<std::string>()).value_or(Bytes{}));
    ASSERT_TRUE(header_read.ok());
    ASSERT_TRUE(proof_read.ok());
    const Header& header = header_read.value();
    const Proof& proof = proof_read.value();
    EXPECT_EQ(j["height"], header.height);
    std::optional<ByteView> value;
    if (c.value) value = ByteView(*c.value);
    EXPECT_TRUE(verify_proof(header.state_root, storage_key(token, c.slot), value, proof));
    // The same proof does not vouch for another value.
    const Bytes other{9};
    EXPECT_FALSE(verify_proof(header.state_root, storage_key(token, c.slot), ByteView(other), proof));
  }
  expect_error("/api/contract/" + to_hex(token) + "/storage/0102", 400,
               "The storage key must be 64 hex digits (32 bytes)");
  expect_error("/api/contract/xyz/storage/" + std::string(64, '0'), 400, "Address must be 64 hex characters");
}

TEST_F(ContractRoutes, QueryTakesValueAndGasAndNamesWhatIsWrong) {
  const std::string t = to_hex(token);
  const std::string w0 = to_hex(wallets[0].address);
  // Value moves from the caller on the private overlay: the all-zero
  // caller holds nothing.
  Answer a = post_query({{"contract", t}, {"input", "03"}, {"caller", w0}, {"value", 5}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["ok"], true) << a.text;
  EXPECT_EQ(a.body["output"], to_hex(u64_le(1'000)));
  a = post_query({{"contract", t}, {"input", "03"}, {"value", "5"}});
  EXPECT_EQ(a.body["ok"], false);
  EXPECT_EQ(a.body["message"], "not enough coins to send");
  // Gas: the default, a smaller allowance, and a larger one capped at what
  // a transaction may use.
  const std::string s = to_hex(spin);
  a = post_query({{"contract", s}, {"input", ""}});
  EXPECT_EQ(a.body["gas_used"], 1'000'000u);
  EXPECT_EQ(a.body["message"], "out of gas");
  EXPECT_EQ(a.body["detail"], "out of gas at pc 0x100c");
  a = post_query({{"contract", s}, {"input", ""}, {"gas", 30'000}});
  EXPECT_EQ(a.body["gas_used"], 30'000u);
  a = post_query({{"contract", s}, {"input", ""}, {"gas", "99999999999"}});
  EXPECT_EQ(a.body["gas_used"], 5'000'000u);

  struct Refusal {
    json body;
    std::string error;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {{{"contract", t}, {"input", "03"}, {"valu", 1}},
            "A query has no field \"valu\"; it takes contract, input, caller, value and gas"},
           {{{"contract", t}}, "A query needs \"input\": the call's bytes in hex (\"\" for none)"},
           {{{"input", "03"}}, "Bad request"},
           {{{"contract", t}, {"input", "03"}, {"value", -1}}, "value must be a whole number of units"},
           {{{"contract", t}, {"input", "03"}, {"gas", "1e6"}}, "gas must be a whole number"},
       }) {
    a = post_query(r.body);
    EXPECT_EQ(a.status, 400) << r.body.dump();
    EXPECT_EQ(a.body, json({{"error", r.error}})) << r.body.dump();
  }
}

// The token's transfer event is sender || recipient || amount: both parties
// find it; a third address does not.
TEST_F(ContractRoutes, EventsAboutFindTheTokensTransfersByEitherParty) {
  const std::string base = "/api/events?contract=" + to_hex(token) + "&about=";
  const json by_sender = ok(base + to_hex(wallets[0].address));
  ASSERT_EQ(by_sender.size(), 1u) << by_sender.dump();
  EXPECT_EQ(ok(base + to_hex(wallets[1].address)), by_sender);
  EXPECT_EQ(ok(base + to_hex(wallets[3].address)), json::array());
}

}  // namespace
}  // namespace z1::testing
