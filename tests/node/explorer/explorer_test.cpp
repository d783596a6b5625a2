// The explorer index against the block log: a chain with every kind of
// action, contract deployments, event-emitting and failing calls, committed
// through the real commit step; every list, detail and search answer is
// compared with values recomputed here from the stored blocks and the
// receipts, never from the index.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <numeric>
#include <set>
#include <thread>

#include "core/account.h"
#include "core/amount.h"
#include "explorer_fixture.h"
#include "node/http/explorer_rows.h"
#include "node/store/checkpoint.h"
#include "node/store/derived_db.h"

namespace z1::testing {
namespace {

using nlohmann::json;

// What a shell command prints on its standard output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The events filter's rule as the README states it: `about` after one type
// byte with data left over, or first, or (32 bytes) after a first address.
bool about_matches(const Bytes& d, const Bytes& about) {
  auto at = [&](size_t offset) {
    return d.size() >= offset + about.size() && std::equal(about.begin(), about.end(), d.begin() + offset);
  };
  if (d.empty()) return false;
  return (d.size() > about.size() && at(1)) || at(0) || (about.size() == 32 && at(32));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The listing of an action, written out independently of the index.
struct Listed {
  std::string kind;
  std::optional<Address> to;
  uint64_t amount = 0;
};

Listed listing(const TxBody& b) {
  switch (b.action.tag()) {
    case 0: {
      auto& t = std::get<Action::Transfer>(b.action.value);
      return {"Transfer", t.to, t.amount};
    }
    case 1: return {"Key change", std::nullopt, 0};
    case 2: {
      auto& s = std::get<Action::Stake>(b.action.value);
      return {"Stake", address(s.validator), s.amount};
    }
    case 3: return {"Unstake", std::get<Action::Unstake>(b.action.value).validator, 0};
    case 4: return {"Rejoin", std::get<Action::Unjail>(b.action.value).validator, 0};
    case 5: return {"New contract", contract_address(b.from, b.nonce), std::get<Action::Deploy>(b.action.value).value};
    default: {
      auto& c = std::get<Action::Call>(b.action.value);
      return {"Contract call", c.contract, c.value};
    }
  }
}

// What the explorer should answer, rebuilt from the block log and receipts.
struct Expected {
  std::vector<json> blocks, txs, contracts, events;  // rows, position = seq - 1
  std::vector<Hash> block_hashes, tx_ids;
  std::vector<std::pair<Block, Commit>> stored;
  std::vector<Receipt> receipts;     // by transaction position
  std::vector<size_t> event_tx;      // transaction position of each event
  std::vector<Bytes> event_data;
  std::vector<Address> event_contract;
  std::map<Address, std::vector<size_t>> by_address;  // transaction positions
  std::map<Address, Address> deployer;
};

class ExplorerIndexTest : public ExplorerNode {
 protected:
  // The set that signed each block, as the chain reports right after it.
  std::map<uint64_t, std::vector<Address>> signing_set;

  // Receipts as execution produced them, kept here so that expectations
  // never come from the index.
  std::map<Hash, Receipt> executed;

  void commit_recorded() {
    commit();
    BlockRead read = read_block(node->block_log, node->chain.tip_height);
    auto decoded = decode_block_payload(read.payload);
    EXPECT_TRUE(decoded.ok());
    if (decoded.ok()) {
      const Block& block = decoded.value().first;
      EXPECT_EQ(block.bodies.size(), node->chain.receipts.size());
      for (size_t i = 0; i < block.bodies.size() && i < node->chain.receipts.size(); ++i) {
        executed[block.bodies[i].id()] = node->chain.receipts[i];
      }
    }
    std::vector<Address> set;
    for (const Validator& v : node->chain.previous_validators.validators) set.push_back(address(v.policy));
    signing_set[node->chain.tip_height] = set;
  }

  Expected expected() {
    Expected e;
    for (uint64_t h = 1; h <= node->chain.tip_height; ++h) {
      BlockRead read = read_block(node->block_log, h);
      EXPECT_EQ(read.status, BlockRead::Status::Ok);
      auto decoded = decode_block_payload(read.payload);
      EXPECT_TRUE(decoded.ok());
      e.stored.push_back(decoded.value());
      const Block& block = e.stored.back().first;
      const Commit& commit = e.stored.back().second;
      const Hash hash = block_hash(block.header);
      e.block_hashes.push_back(hash);
      uint64_t gas = 0;
      for (size_t i = 0; i < block.bodies.size(); ++i) {
        const TxBody& body = block.bodies[i];
        const Hash id = body.id();
        auto r = executed.find(id);
        EXPECT_TRUE(r != executed.end());
        const Receipt receipt = r != executed.end() ? r->second : Receipt{};
        gas += receipt.gas_used;
        const Listed l = listing(body);
        const size_t pos = e.txs.size();
        const uint64_t size = encode(body).size() + encode(block.witnesses[i]).size();
        json row;
        row["seq"] = pos + 1;
        row["id"] = to_hex(id);
        row["height"] = h;
        row["time_ms"] = block.header.time_ms;
        row["ok"] = receipt.ok;
        row["kind"] = l.kind;
        row["from"] = to_hex(body.from);
        row["to"] = l.to ? to_hex(*l.to) : "";
        row["amount"] = (l.amount == 0 && l.kind != "Transfer") ? "" : format_amount(l.amount);
        row["fee"] = format_amount(size + (receipt.gas_used + 999) / 1000);
        row["gas_used"] = receipt.gas_used;
        e.txs.push_back(row);
        e.tx_ids.push_back(id);
        e.receipts.push_back(receipt);
        e.by_address[body.from].push_back(pos);
        if (l.to && *l.to != body.from) e.by_address[*l.to].push_back(pos);
        if (auto* d = body.action.get<Action::Deploy>(); d && receipt.created) {
          e.deployer[*receipt.created] = body.from;
          e.contracts.push_back({{"seq", e.contracts.size() + 1},
                                 {"address", to_hex(*receipt.created)},
                                 {"deployer", to_hex(body.from)},
                                 {"height", h},
                                 {"time_ms", block.header.time_ms},
                                 {"code_size", d->code.size()}});
        }
        for (const Event& ev : receipt.events) {
          e.events.push_back({{"seq", e.events.size() + 1},
                              {"contract", to_hex(ev.contract)},
                              {"tx", to_hex(id)},
                              {"height", h},
                              {"time_ms", block.header.time_ms},
                              {"data", to_hex(ev.data)}});
          e.event_tx.push_back(pos);
          e.event_data.push_back(ev.data);
          e.event_contract.push_back(ev.contract);
        }
      }
      const auto& set = signing_set.at(h);
      e.blocks.push_back({{"height", h},
                          {"hash", to_hex(hash)},
                          {"time_ms", block.header.time_ms},
                          {"bytes", encode(block).size()},
                          {"tx_count", block.bodies.size()},
                          {"proposer", to_hex(block.header.proposer)},
                          {"signers", commit.sigs.size()},
                          {"validators", set.size()},
                          {"round", commit.round},
                          {"gas_used", gas}});
    }
    return e;
  }

  // The page rule written out plainly: newest first, below `before`.
  static json page(const std::vector<json>& rows, uint64_t limit, uint64_t before) {
    limit = std::clamp<uint64_t>(limit, 1, 100);
    json out = json::array();
    for (size_t seq = rows.size(); seq >= 1; --seq) {
      if (before != 0 && seq >= before) continue;
      if (out.size() == limit) break;
      out.push_back(rows[seq - 1]);
    }
    return out;
  }

  void check_pages(const std::string& route, const std::vector<json>& rows) {
    const uint64_t n = rows.size();
    EXPECT_EQ(ok(route), page(rows, 25, 0)) << route;
    for (uint64_t limit : std::vector<uint64_t>{0, 1, 3, 25, 100, 500}) {
      for (uint64_t before : std::vector<uint64_t>{0, 1, 2, n / 2, n, n + 1, n + 7}) {
        const std::string target =
            route + "?limit=" + std::to_string(limit) + "&before=" + std::to_string(before);
        EXPECT_EQ(ok(target), page(rows, limit, before)) << target;
      }
    }
  }

  json block_detail(const Expected& e, uint64_t h) {
    const auto& [block, commit] = e.stored[h - 1];
    json j = e.blocks[h - 1];
    json signed_by = json::array();
    for (const CommitSig& s : commit.sigs) signed_by.push_back(to_hex(signing_set.at(h)[s.validator]));
    j["signed_by"] = signed_by;
    j["version"] = block.header.version;
    j["parent"] = to_hex(block.header.parent);
    j["tx_root"] = to_hex(block.header.tx_root);
    j["witness_root"] = to_hex(block.header.witness_root);
    j["state_root"] = to_hex(block.header.state_root);
    j["round"] = commit.round;
    j["evidence"] = block.evidence.size();
    j["previous_block_signers"] = block.last_commit.sigs.size();
    j["next"] = h < e.blocks.size();
    json txs = json::array();
    for (size_t i = 0; i < block.bodies.size(); ++i) {
      auto at = std::find(e.tx_ids.begin(), e.tx_ids.end(), block.bodies[i].id());
      json row = e.txs[static_cast<size_t>(at - e.tx_ids.begin())];
      row["bytes"] = encode(block.bodies[i]).size() + encode(block.witnesses[i]).size();
      row["keys"] = block.witnesses[i].sigs.size() < 2 ? "ML-DSA-65" : "ML-DSA-65 + SLH-DSA";
      txs.push_back(row);
    }
    j["txs"] = txs;
    return j;
  }

  json tx_detail(const Expected& e, size_t pos) {
    json j = e.txs[pos];
    const uint64_t h = j["height"];
    const Block& block = e.stored[h - 1].first;
    size_t index = 0;
    while (block.bodies[index].id() != e.tx_ids[pos]) ++index;
    const TxBody& body = block.bodies[index];
    j["found"] = true;
    j["index"] = index;
    j["block_hash"] = to_hex(e.block_hashes[h - 1]);
    j["nonce"] = body.nonce;
    j["max_fee"] = format_amount(body.max_fee);
    j["bytes"] = encode(body).size() + encode(block.witnesses[index]).size();
    j["keys"] = block.witnesses[index].sigs.size() < 2 ? "ML-DSA-65" : "ML-DSA-65 + SLH-DSA";
    json evs = json::array();
    for (size_t k = 0; k < e.event_tx.size(); ++k) {
      if (e.event_tx[k] == pos) {
        evs.push_back({{"contract", to_hex(e.event_contract[k])}, {"data", to_hex(e.event_data[k])}});
      }
    }
    j["events"] = evs;
    if (auto* d = body.action.get<Action::Deploy>()) {
      j["input"] = to_hex(d->input);
      j["code_size"] = d->code.size();
    } else if (auto* c = body.action.get<Action::Call>()) {
      j["input"] = to_hex(c->input);
    }
    const Receipt& r = e.receipts[pos];
    j["output"] = to_hex(r.output);
    j["message"] = r.ok ? json(nullptr) : json(std::string(r.output.begin(), r.output.end()));
    return j;
  }

  Transaction stake_tx(Wallet& owner, const Account_& validator, uint64_t amount) {
    Action::Stake s;
    s.validator = validator.policy;
    s.amount = amount;
    s.proof = sign_with(validator.policy, {validator.key.get()}, stake_consent_digest(kTestChain, owner.address));
    return sign(owner, std::move(s));
  }

  // Inputs for the exchange's raw-event call.
  static Bytes emit_input(const std::vector<Bytes>& events) {
    Bytes in{8, static_cast<uint8_t>(events.size())};
    for (const Bytes& ev : events) {
      in.push_back(static_cast<uint8_t>(ev.size()));
      in.push_back(static_cast<uint8_t>(ev.size() >> 8));
      put_bytes(in, ev);
    }
    return in;
  }

  // Builds the test chain and sets `exchange`, `token` and the 20-byte
  // `about` prefix that the raw events are built around.
  void build_chain() {
    std::mt19937_64 rng(20260611);
    Wallet& w0 = wallets[0];
    Wallet& w1 = wallets[1];
    Wallet& w2 = wallets[2];
    Wallet& w3 = wallets[3];
    const Account_ v2 = account_of(2);
    const Hash ex_tx = deploy(w0, read_contract("exchange.elf"));
    Bytes token_init;
    put_u64(token_init, 5'000 * kCoin);
    token_init.push_back(4);
    put_bytes(token_init, as_bytes(std::string_view("Gold")));
    put_bytes(token_init, as_bytes(std::string_view("GLD")));
    const Hash tok_tx = deploy(w1, read_contract("asset_token.elf"), token_init, 3 * kCoin);
    deploy(w2, Bytes{1, 2, 3, 4, 5});  // not a program: a failed deployment
    submit(sign(w3, Action::Transfer{w3.address, 7 * kCoin}));
    commit_recorded();
    exchange = created_by(ex_tx);
    token = created_by(tok_tx);
    for (size_t i = 0; i < 20; ++i) about.push_back(static_cast<uint8_t>(0xA0 + i));

    Hash pair1{}, pair2{};
    pair1 = token;
    pair2.fill(0x42);
    Bytes create1{1};
    put_bytes(create1, pair1);
    create1.push_back(1);
    Bytes create2{1};
    put_bytes(create2, pair2);
    create2.push_back(0);
    call(w0, exchange, create1);
    call(w0, exchange, create2);
    submit(stake_tx(w1, v2, 10'000 * kCoin));
    // A key change: later transactions of w2 are signed with the new key.
    const Account_ fresh = account_of(50);
    submit(sign(w2, Action::SetPolicy{fresh.policy}));
    w2.key = fresh.key;
    w2.policy = fresh.policy;
    commit_recorded();

    auto join = [&](Wallet& w, const Hash& pair, uint64_t coins, uint64_t tokens) {
      Bytes in{2};
      put_bytes(in, pair);
      put_u64(in, tokens);
      call(w, exchange, in, coins);
    };
    join(w0, pair1, 1'000 * kCoin, 500 * kCoin);
    join(w3, pair2, 200 * kCoin, 800 * kCoin);
    commit_recorded();

    bool unjailed = false, unstaked = false;
    const Address v2_address = address(v2.policy);
    for (int round = 0; round < 24; ++round) {
      const int count = 1 + static_cast<int>(rng() % 5);
      for (int k = 0; k < count; ++k) {
        Wallet& w = wallets[rng() % wallets.size()];
        switch (rng() % 8) {
          case 0:
          case 1: {
            Address to = wallets[rng() % wallets.size()].address;
            if (rng() % 4 == 0) to.fill(static_cast<uint8_t>(rng()));
            submit(sign(w, Action::Transfer{to, 1 + rng() % (5 * kCoin)}));
            break;
          }
          case 2: {
            Bytes in{4};
            put_bytes(in, rng() % 2 ? pair1 : pair2);
            call(w, exchange, in, 1 + rng() % (20 * kCoin));
            break;
          }
          case 3: {
            Bytes in{5};
            put_bytes(in, rng() % 2 ? pair1 : pair2);
            put_u64(in, 1 + rng() % (10 * kCoin));
            call(w, exchange, in);
            break;
          }
          case 4: call(w, exchange, Bytes{10}); break;  // always fails
          case 5: {
            // Raw events around `about`: the first three match it (after a
            // type byte with data left over, or first); the fourth is one
            // byte short.
            Bytes match{static_cast<uint8_t>(rng())};
            put_bytes(match, about);
            match.push_back(static_cast<uint8_t>(rng()));
            Bytes shifted = about;
            shifted.push_back(1);
            Bytes exact{9};
            put_bytes(exact, about);
            Bytes short_one = exact;
            short_one.pop_back();
            call(w, exchange, emit_input({match, shifted, exact, short_one, Bytes{}}));
            break;
          }
          case 6: {
            Bytes in{3};
            put_bytes(in, pair2);
            put_u64(in, 1 + rng() % kCoin);
            call(w, exchange, in);
            break;
          }
          default: call(w, token, Bytes{7}); break;
        }
      }
      // The second validator never signs, so it is jailed after three
      // blocks; its owner brings it back and later withdraws it.
      const ValidatorEntry* entry = nullptr;
      for (const ValidatorEntry& v : node->chain.registry.validators)
        if (address(v.policy) == v2_address) entry = &v;
      if (entry && entry->jailed && !unjailed) {
        submit(sign(w1, Action::Unjail{v2_address}));
        unjailed = true;
      } else if (entry && unjailed && !unstaked && round > 15) {
        submit(sign(w1, Action::Unstake{v2_address}));
        unstaked = true;
      }
      commit_recorded();
    }
    EXPECT_TRUE(unjailed);
    EXPECT_TRUE(unstaked);
  }

  Address exchange{}, token{};
  Bytes about;
};

TEST_F(ExplorerIndexTest, AnswersMatchTheBlockLog) {
  boot(3);
  EXPECT_EQ(ok("/api/blocks"), json::array());
  EXPECT_EQ(ok("/api/transactions?limit=5"), json::array());
  build_chain();
  const Expected e = expected();
  ASSERT_GT(e.txs.size(), 60u);

  std::set<std::string> kinds;
  bool failed_call = false;
  for (const json& row : e.txs) {
    kinds.insert(row["kind"]);
    failed_call |= row["kind"] == "Contract call" && !row["ok"];
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"Transfer", "Key change", "Stake", "Unstake", "Rejoin", "New contract",
                                          "Contract call"}));
  EXPECT_TRUE(failed_call);
  EXPECT_EQ(e.contracts.size(), 2u);  // the failed deployment created nothing
  ASSERT_GT(e.events.size(), 20u);

  check_pages("/api/blocks", e.blocks);
  check_pages("/api/transactions", e.txs);
  check_pages("/api/contracts", e.contracts);
  check_pages("/api/events", e.events);

  // Per address, every address that appears.
  for (const auto& [a, positions] : e.by_address) {
    std::vector<json> rows;
    for (size_t p : positions) rows.push_back(e.txs[p]);
    // The address list is paged by seq, not by its own length.
    for (uint64_t before : std::vector<uint64_t>{0, 1, 5, e.txs.size() / 2, e.txs.size() + 1}) {
      for (uint64_t limit : std::vector<uint64_t>{1, 4, 100}) {
        json want = json::array();
        for (size_t i = positions.size(); i-- > 0 && want.size() < limit;) {
          if (before != 0 && positions[i] + 1 >= before) continue;
          want.push_back(e.txs[positions[i]]);
        }
        const std::string target = "/api/address/" + to_hex(a) + "/transactions?limit=" + std::to_string(limit) +
                                   "&before=" + std::to_string(before);
        EXPECT_EQ(ok(target), want) << target;
      }
    }
  }
  // A transfer to oneself is listed once.
  const std::string w3 = to_hex(wallets[3].address);
  json w3_rows = ok("/api/address/" + w3 + "/transactions?limit=100");
  std::set<std::string> ids;
  for (const json& r : w3_rows) EXPECT_TRUE(ids.insert(r["id"]).second);
  EXPECT_EQ(ok("/api/address/" + std::string(64, '7') + "/transactions"), json::array());
  expect_error("/api/address/xyz/transactions", 400, "Address must be 64 hex characters");

  // Events of one contract, with and without the about filter.
  const std::string about_hex = to_hex(about);
  for (uint64_t before : std::vector<uint64_t>{0, 3, e.events.size() / 2}) {
    for (uint64_t limit : std::vector<uint64_t>{1, 7, 100}) {
      json all = json::array(), filtered = json::array();
      for (size_t i = e.events.size(); i-- > 0;) {
        if (e.event_contract[i] != exchange) continue;
        if (before != 0 && i + 1 >= before) continue;
        const Bytes& d = e.event_data[i];
        if (d.empty()) continue;
        if (all.size() < limit) all.push_back(e.events[i]);
        const bool match = about_matches(d, about);
        if (match && filtered.size() < limit) filtered.push_back(e.events[i]);
      }
      const std::string q = "?limit=" + std::to_string(limit) + "&before=" + std::to_string(before);
      EXPECT_EQ(ok("/api/events" + q + "&contract=" + to_hex(exchange)), all);
      EXPECT_EQ(ok("/api/events" + q + "&contract=" + upper(to_hex(exchange)) + "&about=" + upper(about_hex)),
                filtered);
      // Without a contract the about text is only checked.
      EXPECT_EQ(ok("/api/events" + q + "&about=" + about_hex), page(e.events, limit, before));
    }
  }
  size_t matching = 0;
  for (const Bytes& d : e.event_data)
    matching += about_matches(d, about);
  EXPECT_GT(matching, 0u);
  expect_error("/api/events?about=abc", 400, "about must be hex");
  expect_error("/api/events?about=zz", 400, "about must be hex");
  expect_error("/api/events?contract=12", 400, "Address must be 64 hex characters");
  EXPECT_EQ(ok("/api/events?contract=" + std::string(64, '3')), json::array());

  // Block details, by height and by hash in either case.
  const uint64_t tip = e.blocks.size();
  for (uint64_t h = 1; h <= tip; ++h) {
    const json want = block_detail(e, h);
    EXPECT_EQ(ok("/api/block/" + std::to_string(h)), want) << h;
    EXPECT_EQ(ok("/api/block/" + upper(to_hex(e.block_hashes[h - 1]))), want) << h;
  }
  expect_error("/api/block/0", 404, "No such block");
  expect_error("/api/block/" + std::to_string(tip + 1), 404, "No such block");
  expect_error("/api/block/abc", 404, "No such block");
  expect_error("/api/block/" + std::string(64, 'e'), 404, "No such block");

  // Transaction details.
  for (size_t p = 0; p < e.txs.size(); ++p) {
    EXPECT_EQ(ok("/api/tx/" + to_hex(e.tx_ids[p])), tx_detail(e, p)) << p;
  }
  EXPECT_EQ(ok("/api/tx/" + std::string(64, 'c')), json({{"found", false}, {"pending", false}}));
  expect_error("/api/tx/" + std::string(63, 'c'), 400, "Transaction id must be 64 hex characters");
  expect_error("/api/tx/%20" + std::string(64, 'c'), 400, "Transaction id must be 64 hex characters");

  // Address details.
  for (const auto& [a, positions] : e.by_address) {
    json j = ok("/api/address/" + to_hex(a));
    auto stored = node->chain.state.get(account_key(a));
    std::optional<ByteView> view;
    if (stored) view = ByteView(*stored);
    const Account acc = account_from_stored(view);
    EXPECT_EQ(j["tx_count"], positions.size());
    EXPECT_EQ(j["balance"], format_amount(acc.balance));
    EXPECT_EQ(j["nonce"], acc.nonce);
    auto code = node->chain.state.get(code_key(a));
    EXPECT_EQ(j["is_contract"], code.has_value());
    EXPECT_EQ(j["code_size"], code ? json(code->size()) : json(nullptr));
    EXPECT_EQ(j["code_hash"], code ? json(to_hex(code_id(*code))) : json(nullptr));
    auto d = e.deployer.find(a);
    EXPECT_EQ(j["deployer"], d == e.deployer.end() ? json(nullptr) : json(to_hex(d->second)));
  }
  const std::string v1 = to_hex(address(account_of(1).policy));
  json validator = ok("/api/address/" + v1);
  EXPECT_EQ(validator["is_validator"], true);
  EXPECT_EQ(validator["validator"]["owner"], to_hex(wallets[0].address));
  EXPECT_EQ(validator["validator"]["stake"], format_amount(1'000'000 * kCoin));
  EXPECT_EQ(validator["validator"]["jailed"], false);
  EXPECT_EQ(ok("/api/address/" + to_hex(wallets[0].address))["staked"], format_amount(1'000'000 * kCoin));
  EXPECT_EQ(ok("/api/address/" + to_hex(wallets[1].address))["unbonding"], format_amount(10'000 * kCoin));
  EXPECT_EQ(ok("/api/address/" + to_hex(wallets[2].address))["keys"], 1);
  json nobody = ok("/api/address/" + std::string(64, '9'));
  EXPECT_EQ(nobody["tx_count"], 0);
  EXPECT_EQ(nobody["is_validator"], false);
  EXPECT_EQ(nobody["validator"], nullptr);
  EXPECT_EQ(nobody["keys"], 0);
  expect_error("/api/address/12", 400, "Address must be 64 hex characters");

  // Search.
  EXPECT_EQ(ok("/api/search/ 12 "), json({{"kind", "block"}, {"height", 12}}));
  EXPECT_EQ(ok("/api/search/" + std::to_string(tip)), json({{"kind", "block"}, {"height", tip}}));
  EXPECT_EQ(ok("/api/search/" + std::to_string(tip + 1)), json({{"kind", "none"}}));
  EXPECT_EQ(ok("/api/search/0"), json({{"kind", "none"}}));
  EXPECT_EQ(ok("/api/search/abcdef"), json({{"kind", "none"}}));
  for (size_t p = 0; p < e.txs.size(); p += 5) {
    EXPECT_EQ(ok("/api/search/" + upper(to_hex(e.tx_ids[p]))),
              json({{"kind", "transaction"}, {"id", to_hex(e.tx_ids[p])}}));
  }
  for (uint64_t h = 1; h <= tip; h += 4) {
    EXPECT_EQ(ok("/api/search/%20" + to_hex(e.block_hashes[h - 1]) + " "), json({{"kind", "none"}}));
    EXPECT_EQ(ok("/api/search/ " + upper(to_hex(e.block_hashes[h - 1])) + " "),
              json({{"kind", "block"}, {"height", h}}));
  }
  EXPECT_EQ(ok("/api/search/" + std::string(64, 'D')), json({{"kind", "address"}, {"address", std::string(64, 'd')}}));

  // Pending: a waiting transaction is listed and not yet found.
  const Hash waiting = submit(sign(wallets[0], Action::Transfer{wallets[1].address, 0}));
  json pending = ok("/api/pending");
  EXPECT_EQ(pending["count"], 1);
  ASSERT_EQ(pending["transactions"].size(), 1u);
  EXPECT_EQ(pending["transactions"][0]["id"], to_hex(waiting));
  EXPECT_EQ(pending["transactions"][0]["kind"], "Transfer");
  EXPECT_EQ(pending["transactions"][0]["amount"], "0");
  EXPECT_EQ(pending["transactions"][0]["to"], to_hex(wallets[1].address));
  EXPECT_EQ(ok("/api/tx/" + to_hex(waiting)), json({{"found", false}, {"pending", true}}));
}

// Every route's answer, to compare a node with itself after a restart.
std::map<std::string, std::string> snapshot(ExplorerNode& t, const std::vector<std::string>& targets) {
  std::map<std::string, std::string> out;
  for (const std::string& target : targets) {
    Answer a = t.get_public(target);
    out[target] = std::to_string(a.status) + " " + a.text;
  }
  return out;
}

// Every way of starting gives the same chain and byte-identical answers:
// from the newest checkpoint with the database as it was, after
// `--reindex`, without the database, and with each kind of damage to a
// checkpoint or to the database, which is refused with one line and rebuilt.
TEST_F(ExplorerIndexTest, EveryStartGivesTheSameAnswers) {
  settings.checkpoint_every = 4;
  settings.checkpoint_min_ms = 0;
  boot(3);
  build_chain();
  const Expected e = expected();
  std::vector<std::string> targets;
  for (std::string list : {"blocks", "transactions", "contracts", "events"}) {
    for (std::string q : {"", "?limit=100", "?limit=100&before=20", "?limit=3&before=7"}) {
      targets.push_back("/api/" + list + q);
    }
  }
  targets.push_back("/api/events?limit=100&contract=" + to_hex(exchange));
  targets.push_back("/api/events?limit=100&contract=" + to_hex(exchange) + "&about=" + to_hex(about));
  for (uint64_t h = 1; h <= e.blocks.size(); ++h) targets.push_back("/api/block/" + std::to_string(h));
  for (const Hash& id : e.tx_ids) {
    targets.push_back("/api/tx/" + to_hex(id));
    targets.push_back("/api/receipt/" + to_hex(id));
  }
  for (const auto& [a, _] : e.by_address) {
    targets.push_back("/api/address/" + to_hex(a));
    targets.push_back("/api/address/" + to_hex(a) + "/transactions?limit=100");
    targets.push_back("/api/search/" + to_hex(a));
  }
  targets.push_back("/api/dex/latest-block");
  const auto live = snapshot(*this, targets);
  const uint64_t tip = node->chain.tip_height;
  const Hash tip_hash = node->chain.tip_hash;
  const Hash root = node->chain.state.root();
  const uint64_t tx_count = node->tx_count;
  ASSERT_GT(tip, 12u);
  const std::string db = join_path(dir, kDerivedFile);

  // The checkpoints kept, newest first, as the sqlite3 tool reads them.
  auto checkpoint_heights = [&] {
    node.reset();
    std::vector<uint64_t> heights;
    for (const std::string& line :
         lines_of(run_capture("sqlite3 " + db + " 'SELECT height FROM checkpoints ORDER BY height DESC'"))) {
      if (!line.empty()) heights.push_back(std::stoull(line));
    }
    return heights;
  };
  auto sql = [&](const std::string& statement) {
    node.reset();
    EXPECT_EQ(run_capture("sqlite3 " + db + " \"" + statement + "\" && echo done"), "done\n") << statement;
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string line;  // printed at start-up; empty for none
    bool reindex = false;
  };
  const std::vector<Case> cases = {
      {"checkpointed start", [] {}, ""},
      {"reindex", [] {}, "reindexing: the derived database is deleted and rebuilt from the block log", true},
      {"database deleted",
       [&] {
         node.reset();
         std::filesystem::remove(db);
       },
       ""},
      {"newest checkpoint damaged",
       [&] {
         auto heights = checkpoint_heights();
         ASSERT_EQ(heights.size(), 2u);
         sql("UPDATE checkpoints SET body = zeroblob(length(body)) WHERE height = " + std::to_string(heights[0]));
       },
       "is not used: it is damaged"},
      {"checkpoint state that is not the block's",
       [&] {
         // A well-formed checkpoint whose state differs by one entry.
         RestoredCheckpoint forged{tip, tip_hash, node->chain.state, ParentRegistry{}};
         Hash key{};
         key.fill(0x5A);
         forged.state.insert(key, Bytes{1});
         node->derived->write_checkpoint(StoredCheckpoint{tip, tip_hash, encode_checkpoint(forged)});
         node->derived->drain();
       },
       "is not used: its state root is not the one in the header of block"},
      {"checkpoint of another block",
       [&] {
         // One left: the forged one was dropped, and no other was due since.
         auto heights = checkpoint_heights();
         ASSERT_FALSE(heights.empty());
         sql("UPDATE checkpoints SET hash = zeroblob(32) WHERE height = " + std::to_string(heights[0]));
       },
       "is not used: it names another block"},
      {"database mark and rows not the log's block",
       [&] {
         sql("UPDATE mark SET hash = zeroblob(32); "
             "UPDATE blocks SET hash = zeroblob(32) WHERE height = (SELECT height FROM mark)");
       },
       "the derived database is rebuilt from the block log: its block"},
      {"database mark not its rows' block", [&] { sql("UPDATE mark SET hash = zeroblob(32)"); },
       "is not used (its rows do not match its mark)"},
      {"database truncated",
       [&] {
         node.reset();
         std::filesystem::remove(db + "-wal");
         std::filesystem::remove(db + "-shm");
         std::filesystem::resize_file(db, std::filesystem::file_size(db) / 2);
       },
       "is not used"},
      {"not a database",
       [&] {
         node.reset();
         std::filesystem::remove(db + "-wal");
         std::filesystem::remove(db + "-shm");
         std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
       },
       "is not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    ::testing::internal::CaptureStdout();
    restart(c.reindex);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (c.line.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
    }
    ASSERT_EQ(node->chain.tip_height, tip);
    EXPECT_EQ(node->chain.tip_hash, tip_hash);
    EXPECT_EQ(node->chain.state.root(), root);
    EXPECT_EQ(node->tx_count, tx_count);
    const auto after = snapshot(*this, targets);
    for (const auto& [target, answer] : live) EXPECT_EQ(after.at(target), answer) << target;
    // Checkpoints go on being written as the chain would have them.
    EXPECT_GE(node->last_checkpoint_height + settings.checkpoint_every, tip + 1);
  }
  // A plain restart starts from the newest checkpoint.
  const std::vector<uint64_t> heights = checkpoint_heights();
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_EQ(heights[0] - heights[1], settings.checkpoint_every);
  restart();
  EXPECT_EQ(node->last_checkpoint_height, heights[0]);
}

// A start from a checkpoint reads the block log only from the checkpoint's
// own block on, which keeps start-up from growing with the chain's age: an
// older block overwritten in place goes unread (the start succeeds), while
// a full rebuild reads it and stops on the damage.
TEST_F(ExplorerIndexTest, ACheckpointedStartReadsNoBlockBeforeItsCheckpoint) {
  settings.checkpoint_every = 4;
  settings.checkpoint_min_ms = 0;
  boot(3);
  build_chain();
  const uint64_t tip = node->chain.tip_height;
  const Hash root = node->chain.state.root();
  ASSERT_GE(node->last_checkpoint_height, 4u);
  node.reset();
  {
    // Block 1's payload, after its 4-byte length, becomes zeros.
    std::fstream log(join_path(dir, kBlockLogFile), std::ios::binary | std::ios::in | std::ios::out);
    uint8_t len[4];
    log.read(reinterpret_cast<char*>(len), 4);
    const uint32_t n = uint32_t{len[3]} << 24 | uint32_t{len[2]} << 16 | uint32_t{len[1]} << 8 | len[0];
    ASSERT_GT(n, 0u);
    log.seekp(4);
    log << std::string(n, '\0');
    ASSERT_TRUE(log.good());
  }
  ::testing::internal::CaptureStdout();
  restart();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(node->chain.tip_height, tip);
  EXPECT_EQ(node->chain.state.root(), root);
  node.reset();

  NodeSettings full = settings;
  full.data_folder = dir;
  full.reindex = true;
  ::testing::internal::CaptureStdout();
  auto rebuilt = start_node(full, &clock, &inline_pool());
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_NE(rebuilt.error().find("block log is corrupt at height 0 (byte 0 of"), std::string::npos) << rebuilt.error();
}

// Lists, receipts and searches are read from the database without the node
// lock: they are answered while another thread holds it, as consensus may.
TEST_F(ExplorerIndexTest, IndexAnswersDoNotWaitForTheNodeLock) {
  boot();
  const Hash id = submit(sign(wallets[0], Action::Transfer{wallets[1].address, kCoin}));
  commit_recorded();
  const std::string a = to_hex(wallets[1].address);
  const std::vector<std::string> targets = {"/api/blocks",          "/api/transactions",
                                            "/api/events",          "/api/contracts",
                                            "/api/receipt/" + to_hex(id), "/api/search/" + to_hex(id),
                                            "/api/address/" + a + "/transactions", "/api/dex/latest-block"};
  std::map<std::string, std::string> free;
  for (const std::string& t : targets) free[t] = get(t).text;
  std::unique_lock<std::mutex> held(node->lock);
  auto answers = std::async(std::launch::async, [&] {
    std::map<std::string, std::string> out;
    for (const std::string& t : targets) out[t] = get(t).text;
    return out;
  });
  const bool answered = answers.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held.unlock();  // before anything can return: the future's end waits for its thread
  ASSERT_TRUE(answered) << "an index route waited for the lock";
  EXPECT_EQ(answers.get(), free);
  EXPECT_EQ(free["/api/receipt/" + to_hex(id)].find("\"found\":true") != std::string::npos, true);
}

// The index's writer held inside a block's write: a transaction committed
// meanwhile is shown as committed at its height, never as unknown; the
// address (node state beside the index) and the new block say plainly that
// the index is behind; once the writer's bound of waiting blocks is reached no
// new height starts, while transactions are still taken. Let go, the
// writer catches up and the chain goes on.
TEST_F(ExplorerIndexTest, AHeldWriterStopsNewBlocksButNotTheExplorersTruth) {
  boot();
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  DerivedDb& db = *node->derived;
  db.write_block(db.mark(), 0, [open_gate](SqlDatabase&) { open_gate.wait(); });
  bool let_go = false;
  auto release = [&] {
    if (!let_go) gate.set_value();
    let_go = true;
  };
  // Whatever fails below, the writer is let go before the node goes.
  std::unique_ptr<void, std::function<void(void*)>> at_end(&let_go, [&](void*) { release(); });

  const Hash id = submit(sign(wallets[0], Action::Transfer{wallets[1].address, kCoin}));
  commit();
  const uint64_t h = node->chain.tip_height;
  Answer tx = get("/api/tx/" + to_hex(id));
  ASSERT_EQ(tx.status, 200) << tx.text;
  EXPECT_EQ(tx.body, json({{"found", false}, {"pending", false}, {"committed", true}, {"height", h},
                           {"index_height", h - 1}}));
  for (const std::string& target : {"/api/address/" + to_hex(wallets[0].address), "/api/block/" + std::to_string(h)}) {
    expect_error(target, 503, "The explorer index is behind the chain; try again shortly");
  }
  expect_error("/api/block/" + std::to_string(h + 1), 404, "No such block");

  // Fill the writer's queue to its bound with blocks of the real commit step.
  while (!db.backlogged()) {
    submit(sign(wallets[0], Action::Transfer{wallets[1].address, kCoin}));
    commit();
  }
  const uint64_t stopped = node->chain.tip_height;
  EXPECT_EQ(db.waiting_blocks(), writer_queue_blocks());
  const Hash waiting = submit(sign(wallets[0], Action::Transfer{wallets[1].address, kCoin}));
  for (int i = 0; i < 5; ++i) {
    clock.advance(std::chrono::milliseconds(1000));
    tick(*node);
  }
  EXPECT_EQ(node->chain.tip_height, stopped);
  EXPECT_TRUE(ok("/api/tx/" + to_hex(waiting))["pending"]);

  release();
  db.drain();
  EXPECT_FALSE(db.backlogged());
  commit();
  EXPECT_EQ(node->chain.tip_height, stopped + 1);
  db.drain();
  for (const Hash& t : {id, waiting}) EXPECT_TRUE(ok("/api/tx/" + to_hex(t))["found"]) << to_hex(t);
  EXPECT_EQ(ok("/api/address/" + to_hex(wallets[0].address))["nonce"], wallets[0].nonce);
}

// A node whose block log is replaced, under a built index, by another
// chain's log whose blocks hold fewer transactions.
TEST_F(ExplorerIndexTest, LogOutOfStepWithTheIndex) {
  boot();
  std::vector<Hash> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(submit(sign(wallets[i], Action::Transfer{wallets[3].address, kCoin})));
  commit_recorded();
  EXPECT_EQ(ok("/api/tx/" + to_hex(ids[2]))["found"], true);

  // The other chain: the same genesis, one transfer in its first block.
  const std::string other = dir + "-other";
  std::filesystem::remove_all(other);
  std::filesystem::create_directories(other);
  std::filesystem::copy_file(join_path(dir, kGenesisFile), join_path(other, kGenesisFile));
  ASSERT_TRUE(write_secret(join_path(other, kValidatorSecretFile), seed_of(1)).ok());
  ManualClock other_clock;
  auto second = start(other, other_clock);
  ASSERT_TRUE(second);
  Account_ a = account_of(10);
  ASSERT_TRUE(relay_offer(*second, encode(transfer(a, a.address, 1, 0, true))).ok());
  other_clock.advance(std::chrono::milliseconds(1000));
  tick(*second);
  ASSERT_EQ(second->chain.tip_height, 1u);
  std::swap(node->block_log, second->block_log);

  expect_error("/api/tx/" + to_hex(ids[2]), 500, "The transaction index is out of step with the block log");
  expect_error("/api/tx/" + to_hex(ids[1]), 500, "The transaction index is out of step with the block log");
  std::swap(node->block_log, second->block_log);
  EXPECT_EQ(ok("/api/tx/" + to_hex(ids[2]))["index"], 2);
  second.reset();
  std::filesystem::remove_all(other);
}

// The database's writer thread: blocks are written in the order handed
// over, the mark follows the newest, a checkpoint lands after the blocks
// handed before it, and a reader never answers from before a block that was
// handed over before it asked.
TEST(DerivedWriter, WritesInOrderAndReadersWaitForWhatWasHandedOver) {
  const std::string dir = fresh_folder("DerivedWriterOrder");
  auto opened = DerivedDb::open(dir, Hash{}, [](const std::string& line) { ADD_FAILURE() << line; });
  ASSERT_TRUE(opened.ok()) << opened.error();
  DerivedDb& db = *opened.value();
  auto mark_of = [](uint64_t h) {
    Hash x{};
    x[0] = static_cast<uint8_t>(h);
    return DerivedMark{h, x};
  };
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  std::vector<uint64_t> written;  // by the writer thread only, read after drain
  db.write_block(mark_of(1), 1, [&](SqlDatabase&) {
    open_gate.wait();
    written.push_back(1);
  });
  EXPECT_FALSE(db.caught_up());
  EXPECT_FALSE(db.wait_caught_up(std::chrono::milliseconds(0)));
  for (uint64_t h = 2; h <= 20; ++h) db.write_block(mark_of(h), 1, [&written, h](SqlDatabase&) { written.push_back(h); });
  db.write_checkpoint(StoredCheckpoint{20, mark_of(20).hash, Bytes{1, 2, 3}});

  // The reader asks while block 1 is still being written.
  std::atomic<bool> asking{false};
  std::thread opener([&] {
    for (int i = 0; i < 10'000 && !asking; ++i) std::this_thread::yield();
    gate.set_value();
  });
  asking = true;
  const uint64_t seen = db.read().height();
  opener.join();
  EXPECT_EQ(seen, 20u);

  db.drain();
  EXPECT_TRUE(db.caught_up());
  std::vector<uint64_t> want(20);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(written, want);
  EXPECT_EQ(db.mark().height, 20u);
  EXPECT_EQ(db.mark().hash, mark_of(20).hash);
  auto checkpoints = db.checkpoints();
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0].height, 20u);
  EXPECT_EQ(checkpoints[0].body, (Bytes{1, 2, 3}));
}

// A write that fails for any reason but a full disk or write protection is
// damage: the node goes on, the writer says so in one line and writes
// nothing more (what is handed over later is dropped, so nothing waits for
// it), and the next open rebuilds the file.
TEST(DerivedWriter, AFailedWriteStopsTheWriterNotTheNode) {
  const std::string dir = fresh_folder("DerivedWriterFailedWrite");
  std::vector<std::string> said;
  auto opened = DerivedDb::open(dir, Hash{}, [&](const std::string& line) { said.push_back(line); });
  ASSERT_TRUE(opened.ok()) << opened.error();
  DerivedDb& db = *opened.value();
  db.write_block(DerivedMark{1, Hash{1}}, 1, [](SqlDatabase&) {});
  db.drain();
  db.write_block(DerivedMark{2, Hash{2}}, 1, [](SqlDatabase& w) { w.must("INSERT INTO nowhere VALUES (1)"); });
  db.drain();
  EXPECT_TRUE(db.writer_stopped());
  EXPECT_TRUE(db.damaged());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "the derived database " + join_path(dir, kDerivedFile) +
                         " is damaged (a write failed: no such table: nowhere); the explorer's answers that need it are "
                         "refused until the next start rebuilds it from the block log");
  for (uint64_t h = 3; h <= 60; ++h) db.write_block(DerivedMark{h, Hash{}}, 1, [](SqlDatabase&) {});
  db.write_checkpoint(StoredCheckpoint{60, Hash{}, Bytes{1}});
  EXPECT_TRUE(db.caught_up());
  EXPECT_EQ(db.mark().height, 1u);
  EXPECT_TRUE(std::filesystem::exists(join_path(dir, kDerivedDamagedFile)));
  opened.value().reset();

  said.clear();
  auto again = DerivedDb::open(dir, Hash{}, [&](const std::string& line) { said.push_back(line); });
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(said, std::vector<std::string>{"the derived database " + join_path(dir, kDerivedFile) +
                                           " is not used (damage was found in it while the node ran); it is rebuilt "
                                           "from the block log"});
  EXPECT_EQ(again.value()->mark().height, 0u);
  EXPECT_FALSE(again.value()->damaged());
  EXPECT_FALSE(std::filesystem::exists(join_path(dir, kDerivedDamagedFile)));
}

// The bound on what waits for the writer counts blocks and rows: waiting
// checkpoints are not counted as blocks, and a block's event rows count
// toward the rows. Block 1's write is held until the test lets it go.
TEST(DerivedWriter, TheBoundCountsBlocksAndEveryRow) {
  const std::string dir = fresh_folder("DerivedWriterBound");
  auto opened = DerivedDb::open(dir, Hash{}, [](const std::string& line) { ADD_FAILURE() << line; });
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<DerivedDb> db = opened.value();
  auto index = std::make_shared<ChainIndex>(db);
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  db->write_block(DerivedMark{1, Hash{1}}, 1, [open_gate](SqlDatabase&) { open_gate.wait(); });
  for (uint64_t h = 1; h <= 40; ++h) db->write_checkpoint(StoredCheckpoint{1, Hash{1}, Bytes{1}});

  // One block waits, with 40 checkpoints behind it: the checkpoints are not
  // counted as blocks, so the writer is not at its bound.
  EXPECT_FALSE(db->backlogged());
  EXPECT_EQ(db->waiting_blocks(), 1u);
  EXPECT_FALSE(db->caught_up());
  gate.set_value();
  db->drain();

  // A block of one transaction with 210,000 events is more rows than may
  // wait: handed over with block 3 held, it puts the writer at its bound.
  std::promise<void> gate2;
  std::shared_future<void> open_gate2 = gate2.get_future().share();
  db->write_block(DerivedMark{3, Hash{3}}, 1, [open_gate2](SqlDatabase&) { open_gate2.wait(); });
  EXPECT_FALSE(db->backlogged());
  ValidatorSet set;
  set.validators.push_back(Validator{account_of(1).policy, 1, 0});
  Block big;
  big.header.height = 4;
  TxBody body;
  body.action = Action::Call{Address{9}, {}, 0};
  big.bodies.push_back(body);
  big.witnesses.push_back(Witness{});
  Receipt r;
  r.events.assign(210'000, Event{Address{9}, Bytes{1}});
  index->on_block(big, Commit{0, {CommitSig{0, {}}}}, set, {r});
  EXPECT_EQ(db->waiting_blocks(), 2u);
  EXPECT_TRUE(db->backlogged());
  gate2.set_value();
  db->drain();
  EXPECT_FALSE(db->backlogged());
  EXPECT_EQ(db->mark().height, 4u);
}

// Nothing old is dropped: receipts and event data of the oldest of 12,501
// transactions and 100,005 events are still answered, which an index that
// kept only the newest 10,000 receipts or 100,000 events' data could not.
// Handing a block over never waits, however far behind the writer is: at
// its bound of waiting blocks (checkpoints not counted) or rows it says it
// is backlogged, and it stops saying so once it has caught up.
TEST(DerivedWriter, HandingOverNeverWaitsAndTheBoundIsSaid) {
  const std::string dir = fresh_folder("DerivedWriterBound");
  auto opened = DerivedDb::open(dir, Hash{}, [](const std::string& line) { ADD_FAILURE() << line; });
  ASSERT_TRUE(opened.ok()) << opened.error();
  DerivedDb& db = *opened.value();
  const size_t bound = writer_queue_blocks();
  auto mark_of = [](uint64_t h) { return DerivedMark{h, Hash{static_cast<uint8_t>(h)}}; };
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  db.write_block(mark_of(1), 1, [open_gate](SqlDatabase&) { open_gate.wait(); });
  auto handing = std::async(std::launch::async, [&] {
    for (uint64_t h = 2; h <= bound + 10; ++h) {
      db.write_block(mark_of(h), 1, [](SqlDatabase&) {});
      if (h == bound / 2) db.write_checkpoint(StoredCheckpoint{h, mark_of(h).hash, Bytes{1}});
    }
  });
  const bool returned = handing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "handing over waited for the writer";
  EXPECT_EQ(db.waiting_blocks(), bound + 10);
  EXPECT_TRUE(db.backlogged());
  gate.set_value();
  handing.wait();
  db.drain();
  EXPECT_FALSE(db.backlogged());
  EXPECT_EQ(db.waiting_blocks(), 0u);
  EXPECT_EQ(db.mark().height, bound + 10);

  // One block of as many rows as may wait is a bound of its own.
  std::promise<void> second;
  std::shared_future<void> open_second = second.get_future().share();
  db.write_block(mark_of(bound + 11), 200'000, [open_second](SqlDatabase&) { open_second.wait(); });
  EXPECT_TRUE(db.backlogged());
  second.set_value();
  db.drain();
  EXPECT_FALSE(db.backlogged());
}

TEST(ChainIndexUnit, KeepsEveryReceiptAndEventData) {
  const std::string dir = fresh_folder("KeepsEveryReceiptAndEventData");
  auto db = DerivedDb::open(dir, Hash{}, [](const std::string& line) { ADD_FAILURE() << line; });
  ASSERT_TRUE(db.ok()) << db.error();
  ChainIndex index(db.value());
  ValidatorSet set;
  set.validators.push_back(Validator{account_of(1).policy, 1, 0});
  const size_t total = 100'005;
  Address contract{};
  contract.fill(0x11);
  size_t made = 0;
  std::vector<Hash> ids;
  for (uint64_t h = 1; made < total; ++h) {
    Block b;
    b.header.height = h;
    b.header.time_ms = 1000 * h;
    std::vector<Receipt> receipts;
    for (int t = 0; t < 8 && made < total; ++t) {
      TxBody body;
      body.from = contract;
      body.nonce = ids.size();
      body.action = Action::Call{contract, {}, 0};
      b.bodies.push_back(body);
      b.witnesses.push_back(Witness{});
      ids.push_back(body.id());
      Receipt r;
      r.gas_used = ids.size();
      r.output = Bytes{static_cast<uint8_t>(ids.size())};
      for (int k = 0; k < 8 && made < total; ++k, ++made) {
        Bytes data{static_cast<uint8_t>(made), static_cast<uint8_t>(made >> 8), static_cast<uint8_t>(made >> 16)};
        r.events.push_back(Event{contract, data});
      }
      receipts.push_back(r);
    }
    index.on_block(b, Commit{0, {CommitSig{0, {}}}}, set, receipts);
  }
  ASSERT_EQ(ids.size(), 12'501u);

  Account_ k = account_of(1);
  NodeState node(kTestChain, Signer{k.policy, {k.key}});
  node.derived = db.value();
  auto get = [&](const std::string& path, const std::string& query = "") {
    RequestContext r;
    r.method = "GET";
    r.path = path;
    r.query = query;
    std::optional<ApiResponse> out = route_api_unlocked(node, r);
    EXPECT_TRUE(out) << path;
    return out ? json::parse(out->body) : json();
  };
  auto data_of = [](size_t i) {
    return to_hex(Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)});
  };
  json first = get("/api/receipt/" + to_hex(ids[0]));
  EXPECT_EQ(first["found"], true);
  EXPECT_EQ(first["height"], 1);
  EXPECT_EQ(first["gas_used"], 1);
  EXPECT_EQ(first["output"], "01");
  ASSERT_EQ(first["events"].size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(first["events"][i]["data"], data_of(i)) << i;

  const std::string c = "contract=" + to_hex(contract);
  json some = get("/api/events", c + "&limit=100&before=8");
  ASSERT_EQ(some.size(), 7u);
  EXPECT_EQ(some[0]["seq"], 7);
  EXPECT_EQ(some[0]["data"], data_of(6));
  EXPECT_EQ(some[6]["seq"], 1);
  json plain = get("/api/events", "limit=2&before=6");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0]["seq"], 5);
  EXPECT_EQ(plain[0]["data"], data_of(4));
  json newest = get("/api/events", "limit=1");
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["seq"], total);
  EXPECT_EQ(newest[0]["data"], data_of(total - 1));
}


// The list routes write their rows' text themselves; it must be the very
// bytes of the json rows the detail routes build, as json_text writes them.
template <class Row>
std::string built_text(const std::vector<Row>& rows, json (*build)(const Row&)) {
  json out = json::array();
  for (const Row& r : rows) out.push_back(build(r));
  return json_text(out);
}

// 32 bytes that differ from row to row and together use every hex digit.
Hash varied(uint8_t seed) {
  Hash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed * 37 + i * 8);
  return h;
}

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

TEST(ExplorerRowsText, BlockListsAreTheBuiltRowsBytes) {
  BlockRow plain;
  BlockRow big;
  big.height = kMax64;
  big.hash = varied(1);
  big.time_ms = kMax64;
  big.bytes = kMax64;
  big.tx_count = kMax64;
  big.proposer = varied(2);
  big.signers = {varied(3), varied(4), varied(5)};
  big.validators = kMax64;
  big.round = kMax64;
  big.gas_used = kMax64;
  BlockRow one_signer = big;
  one_signer.height = 7;
  one_signer.signers = {varied(6)};
  one_signer.round = 0;
  const std::vector<std::pair<const char*, std::vector<BlockRow>>> cases = {
      {"no rows", {}},
      {"a zero row", {plain}},
      {"largest values, several signers", {big}},
      {"several rows", {big, one_signer, plain}},
  };
  for (const auto& [name, rows] : cases) {
    EXPECT_EQ(block_rows_text(rows), built_text(rows, &block_row)) << name;
  }
}

TEST(ExplorerRowsText, TransactionListsAreTheBuiltRowsBytes) {
  const TxKind kinds[] = {TxKind::Transfer, TxKind::KeyChange,   TxKind::Stake,       TxKind::Unstake,
                          TxKind::Rejoin,   TxKind::NewContract, TxKind::ContractCall};
  // Every kind with and without a recipient, moving nothing and something.
  std::vector<TxRow> every_kind;
  for (TxKind kind : kinds) {
    for (bool to : {false, true}) {
      for (uint64_t amount : {uint64_t{0}, uint64_t{1'500'000}}) {
        TxRow t;
        t.seq = every_kind.size() + 1;
        t.id = varied(static_cast<uint8_t>(t.seq));
        t.height = t.seq / 3 + 1;
        t.time_ms = 1'700'000'000'000 + t.seq;
        t.from = varied(static_cast<uint8_t>(100 + t.seq));
        if (to) t.to = varied(static_cast<uint8_t>(200 + t.seq));
        t.amount = amount;
        t.kind = kind;
        t.ok = t.seq % 3 != 0;
        t.size = 200 + t.seq;
        t.gas_used = 1234 * t.seq;
        every_kind.push_back(t);
      }
    }
  }
  TxRow plain;
  TxRow big;
  big.seq = kMax64;
  big.id = varied(9);
  big.height = kMax64;
  big.time_ms = kMax64;
  big.from = varied(10);
  big.to = varied(11);
  big.amount = kMax64;
  big.gas_used = kMax64;
  big.size = kMax64;
  big.ok = false;
  TxRow smallest = plain;
  smallest.amount = 1;
  smallest.kind = TxKind::ContractCall;
  smallest.size = 1;
  const std::vector<std::pair<const char*, std::vector<TxRow>>> cases = {
      {"no rows", {}},
      {"a zero transfer", {plain}},
      {"largest values", {big}},
      {"smallest amount", {smallest}},
      {"every kind", every_kind},
  };
  for (const auto& [name, rows] : cases) {
    EXPECT_EQ(tx_rows_text(rows), built_text(rows, &tx_row)) << name;
  }
}


// Contract and event rows have no json builder in the node any more; these
// are the objects their lists answered before their text was written
// directly.
json contract_json(const ContractRow& c) {
  return {{"seq", c.seq},       {"address", to_hex(c.address)}, {"deployer", to_hex(c.deployer)},
          {"height", c.height}, {"time_ms", c.time_ms},         {"code_size", c.code_size}};
}

json event_json(const EventRow& e) {
  return {{"seq", e.seq},         {"contract", to_hex(e.contract)}, {"tx", to_hex(e.tx_id)},
          {"height", e.height},   {"time_ms", e.time_ms},           {"data", to_hex(e.data)}};
}

TEST(ExplorerRowsText, ContractAndEventListsAreTheBuiltRowsBytes) {
  ContractRow contract{kMax64, varied(20), varied(21), kMax64, kMax64, kMax64};
  EventRow event;
  event.seq = kMax64;
  event.contract = varied(22);
  event.height = kMax64;
  event.data = Bytes(varied(23).begin(), varied(23).end());
  event.data.push_back(0xff);
  event.tx_id = varied(24);
  event.time_ms = kMax64;
  const std::vector<std::pair<const char*, std::vector<ContractRow>>> contracts = {
      {"no rows", {}}, {"a zero row", {ContractRow{}}}, {"several rows", {contract, ContractRow{}, contract}}};
  for (const auto& [name, rows] : contracts) {
    EXPECT_EQ(contract_rows_text(rows), built_text(rows, &contract_json)) << name;
  }
  const std::vector<std::pair<const char*, std::vector<EventRow>>> events = {
      {"no rows", {}}, {"a zero row without data", {EventRow{}}}, {"several rows", {event, EventRow{}, event}}};
  for (const auto& [name, rows] : events) {
    EXPECT_EQ(event_rows_text(rows), built_text(rows, &event_json)) << name;
  }
}

}  // namespace
}  // namespace z1::testing
