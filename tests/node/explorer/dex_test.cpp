// The exchange-indexer routes over real transactions against the test
// exchange: swaps and liquidity changes appear in dex/events with the
// amounts, reserves and prices recomputed here, plus the route's edges.
#include <cstdio>
#include <cstdlib>

#include "core/account.h"
#include "core/amount.h"
#include "explorer_fixture.h"
#include "token/token_elf.h"

namespace z1::testing {
namespace {

using nlohmann::json;

// Upper-cases every byte, so the pair and asset routes can be shown to echo an upper-case hex id
// exactly as it was sent.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Formats (coin_reserve + extra) / token_reserve to 12 decimals, or "0" when there are no tokens,
// so a cut event never divides by zero. For example, price(40, 0, 80) gives "0.500000000000".
std::string price(uint64_t coin_reserve, uint64_t extra, uint64_t token_reserve) {
  if (token_reserve == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12f",
                (static_cast<double>(coin_reserve) + static_cast<double>(extra)) / static_cast<double>(token_reserve));
  return buf;
}

// The test exchange's pool arithmetic, written out again.
struct Pool {
  // Reserves in base units. bps is the pair's fee in hundredths of a percent.
  uint64_t coin = 0, token = 0, bps = 30;
  // The fee is taken in integer division and rounds down. With bps 100, 10 coins give 10 −
  // 10·100/10000 = 9.9 coins.
  uint64_t after_fee(uint64_t amount) const { return amount - amount * bps / 10000; }
};

// Rebuilds the event JSON the routes should return, field by field, from blocks read back out of
// the node's own block log.
class Dex : public ExplorerNode {
 protected:
  // The exchange address comes from this variable, read at each request. Clearing it before and
  // after each test makes every test start with no exchange set.
  void SetUp() override { unsetenv("ZIRAR_CONTRACT"); }
  void TearDown() override { unsetenv("ZIRAR_CONTRACT"); }

  // The route gives block time in whole seconds, so the header's milliseconds are divided by 1000
  // here too.
  json block_ref(uint64_t h) {
    BlockRead read = read_block(node->block_log, h);
    auto decoded = decode_block_payload(read.payload);
    EXPECT_TRUE(decoded.ok());
    return {{"blockNumber", h}, {"blockTimestamp", decoded.value().first.header.time_ms / 1000}};
  }
  // Position of a committed transaction in its block.
  uint64_t index_in_block(const Hash& id, uint64_t h) {
    // A linear scan of the block's bodies. If the id is missing, the test is marked failed but
    // keeps running, with index 0.
    auto decoded = decode_block_payload(read_block(node->block_log, h).payload);
    const auto& bodies = decoded.value().first.bodies;
    for (size_t i = 0; i < bodies.size(); ++i)
      if (bodies[i].id() == id) return i;
    ADD_FAILURE() << "transaction not in block " << h;
    return 0;
  }
  // These are the fields every event shares. event_index counts the transaction's raw events from
  // 0, so it restarts in each transaction.
  json base(const Hash& tx, uint64_t h, uint32_t event_index, const Address& maker, const Hash& pair) {
    return {{"block", block_ref(h)},       {"txnId", to_hex(tx)},     {"txnIndex", index_in_block(tx, h)},
            {"eventIndex", event_index}, {"maker", to_hex(maker)}, {"pairId", to_hex(pair)}};
  }
};

// Every amount in `want` is worked out by Pool with the same rounding, so any drift between this
// model and the contract shows up as a mismatch.
TEST_F(Dex, EventsPairsAssetsAndTotalsFromRealTransactions) {
  boot();
  // Without an exchange only the latest block answers.
  EXPECT_EQ(ok("/api/dex/latest-block"), json({{"block", {{"blockNumber", 0}, {"blockTimestamp", 0}}}}));
  expect_error("/api/dex/totals", 404, "No exchange is set on this node");
  expect_error("/api/dex/events?fromBlock=1&toBlock=2", 404, "No exchange is set on this node");

  Wallet& w0 = wallets[0];
  Wallet& w1 = wallets[1];
  Wallet& w2 = wallets[2];
  Wallet& w3 = wallets[3];
  const Hash ex_tx = deploy(w0, read_contract("exchange.elf"));
  Bytes gold_init;
  put_u64(gold_init, 5'000 * kCoin);
  gold_init.push_back(4);
  put_bytes(gold_init, as_bytes(std::string_view("Gold")));
  put_bytes(gold_init, as_bytes(std::string_view("GLD")));
  const Hash gold_tx = deploy(w1, read_contract("asset_token.elf"), gold_init);
  Bytes std_init;
  put_u64(std_init, 1'000 * kCoin);
  put_bytes(std_init, as_bytes(std::string_view("Plain")));
  const Hash std_tx = deploy(w2, Bytes(z1_token_elf, z1_token_elf + z1_token_elf_size), std_init);
  commit();
  const Address exchange = created_by(ex_tx), gold = created_by(gold_tx), plain = created_by(std_tx);

  // A value that does not parse as an address is treated as if no exchange were set.
  setenv("ZIRAR_CONTRACT", "not an address", 1);
  expect_error("/api/dex/pair?id=" + to_hex(gold), 404, "No exchange is set on this node");
  setenv("ZIRAR_CONTRACT", to_hex(exchange).c_str(), 1);

  // Two pairs: gold with the high fee, the plain token with the low one.
  Bytes create{1};
  put_bytes(create, gold);
  // This flag byte picks the fee. Flag 1 gives gold 100 bps and flag 0 gives the plain token 30
  // bps, as the pair checks below expect.
  create.push_back(1);
  call(w0, exchange, create);
  Bytes create2{1};
  put_bytes(create2, plain);
  create2.push_back(0);
  call(w0, exchange, create2);
  commit();
  // The tip time just after the create block is what the pair route reports as
  // createdAtBlockTimestamp.
  const uint64_t created_ms = node->chain.tip_time;

  std::vector<json> want;
  // Starts empty, with the 100 bps fee of the gold pair.
  Pool pool{0, 0, 100};
  // Join.
  Bytes join{2};
  put_bytes(join, gold);
  put_u64(join, 500 * kCoin);
  // Puts 500 tokens and 1,000 coins, the coins sent as the call's value, into the pool. Token is
  // asset0 and coin is asset1 in every event.
  const Hash join_tx = call(w0, exchange, join, 1'000 * kCoin);
  commit();
  const uint64_t join_h = node->chain.tip_height;
  pool.coin += 1'000 * kCoin, pool.token += 500 * kCoin;
  {
    json j = base(join_tx, join_h, 0, w0.address, gold);
    j["eventType"] = "join";
    j["amount0"] = format_amount(500 * kCoin);
    j["amount1"] = format_amount(1'000 * kCoin);
    j["reserves"] = {{"asset0", format_amount(pool.token)}, {"asset1", format_amount(pool.coin)}};
    want.push_back(j);
  }
  // A buy and a sell in one block.
  Bytes buy{4};
  put_bytes(buy, gold);
  const uint64_t buy_coin = 10 * kCoin;
  const Hash buy_tx = call(w1, exchange, buy, buy_coin);
  Bytes sell{5};
  put_bytes(sell, gold);
  const uint64_t sell_token = 4 * kCoin;
  put_u64(sell, sell_token);
  const Hash sell_tx = call(w2, exchange, sell);
  commit();
  const uint64_t swap_h = node->chain.tip_height;
  uint64_t volume = 0;
  {
    // Worked example: in = 9.9 coins, so out = 500 · 9.9 / 1009.9, about 4.9015 tokens, rounded
    // down.
    const uint64_t in = pool.after_fee(buy_coin);
    const uint64_t out = pool.token * in / (pool.coin + in);
    // The whole payment, fee included, stays in the coin reserve. Only the token side shrinks by
    // out.
    pool.coin += buy_coin, pool.token -= out;
    volume += buy_coin;
    json j = base(buy_tx, swap_h, 0, w1.address, gold);
    j["eventType"] = "swap";
    j["asset1In"] = format_amount(buy_coin);
    j["asset0Out"] = format_amount(out);
    j["priceNative"] = price(pool.coin, 0, pool.token);
    j["reserves"] = {{"asset0", format_amount(pool.token)}, {"asset1", format_amount(pool.coin)}};
    want.push_back(j);
  }
  {
    const uint64_t in = pool.after_fee(sell_token);
    // This mirrors the buy with the sides swapped. Here volume grows by the coins paid out, not by
    // the tokens that came in.
    const uint64_t out = pool.coin * in / (pool.token + in);
    pool.coin -= out, pool.token += sell_token;
    volume += out;
    // The buy and the sell are separate transactions in one block, so each has eventIndex 0.
    json j = base(sell_tx, swap_h, 0, w2.address, gold);
    j["eventType"] = "swap";
    j["asset0In"] = format_amount(sell_token);
    j["asset1Out"] = format_amount(out);
    j["priceNative"] = price(pool.coin, 0, pool.token);
    j["reserves"] = {{"asset0", format_amount(pool.token)}, {"asset1", format_amount(pool.coin)}};
    want.push_back(j);
  }
  // A routed buy: type 4, with extra coin counted in the price.
  Bytes routed{11};
  put_bytes(routed, gold);
  // This 3 coins does not enter the pool. It only appears as the `extra` term in priceNative
  // below.
  put_u64(routed, 3 * kCoin);
  const Hash routed_tx = call(w3, exchange, routed, 2 * kCoin);
  // An exit.
  Bytes exit{3};
  put_bytes(exit, gold);
  put_u64(exit, 100 * kCoin);
  const Hash exit_tx = call(w0, exchange, exit);
  commit();
  const uint64_t routed_h = node->chain.tip_height;
  {
    // The routed buy changes reserves like a plain buy, but it is never added to volume, because
    // type 4 events are not counted as trades.
    const uint64_t in = pool.after_fee(2 * kCoin);
    const uint64_t out = pool.token * in / (pool.coin + in);
    pool.coin += 2 * kCoin, pool.token -= out;
    json j = base(routed_tx, routed_h, 0, w3.address, gold);
    j["eventType"] = "swap";
    j["asset1In"] = format_amount(2 * kCoin);
    j["asset0Out"] = format_amount(out);
    j["priceNative"] = price(pool.coin, 3 * kCoin, pool.token);
    j["reserves"] = {{"asset0", format_amount(pool.token)}, {"asset1", format_amount(pool.coin)}};
    want.push_back(j);
  }
  {
    // The tokens returned are the pool's token share for 100 coins, taken before either reserve
    // drops.
    const uint64_t token_out = pool.token * (100 * kCoin) / pool.coin;
    pool.coin -= 100 * kCoin, pool.token -= token_out;
    json j = base(exit_tx, routed_h, 0, w0.address, gold);
    j["eventType"] = "exit";
    j["amount0"] = format_amount(token_out);
    j["amount1"] = format_amount(100 * kCoin);
    j["reserves"] = {{"asset0", format_amount(pool.token)}, {"asset1", format_amount(pool.coin)}};
    want.push_back(j);
  }
  // One call with four raw events: a 64-byte swap (not listed), a full
  // swap, a type the indexer skips and a swap cut after offset 104. Every
  // one counts for eventIndex.
  auto swap_bytes = [&](uint8_t type, size_t size, uint64_t coin, uint64_t token, uint64_t cr, uint64_t tr) {
    // Layout: type, pair, maker, coin amount, token amount, zero padding to offset 97, then coin
    // reserve, token reserve and a zero u64, 121 bytes in all. The result is the first `size`
    // bytes of this.
    Bytes d(size, 0);
    Bytes full{type};
    put_bytes(full, plain);
    put_bytes(full, w3.address);
    put_u64(full, coin);
    put_u64(full, token);
    full.resize(97, 0);
    put_u64(full, cr);
    put_u64(full, tr);
    put_u64(full, 0);
    // Growing `full` first means the copy of `size` bytes never reads past its end.
    full.resize(std::max<size_t>(full.size(), size), 0);
    std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size), d.begin());
    return d;
  };
  const Bytes e64 = swap_bytes(2, 64, 5, 5, 5, 5);
  const Bytes e121 = swap_bytes(3, 121, 7 * kCoin, 9 * kCoin, 40 * kCoin, 80 * kCoin);
  const Bytes e_other = swap_bytes(5, 121, 1, 1, 1, 1);
  const Bytes e105 = swap_bytes(2, 105, 11 * kCoin, 13 * kCoin, 17 * kCoin, 19 * kCoin);
  // Call type 8 with a count of 4. Each event follows as its size byte, a zero byte and its bytes.
  Bytes raw{8, 4};
  for (const Bytes* ev : {&e64, &e121, &e_other, &e105}) {
    raw.push_back(static_cast<uint8_t>(ev->size()));
    raw.push_back(0);
    put_bytes(raw, *ev);
  }
  const Hash raw_tx = call(w3, exchange, raw);
  commit();
  const uint64_t raw_h = node->chain.tip_height;
  // Only the coin sides of the two listed swaps count. The 64-byte event ends before its coin
  // amount, so it adds nothing.
  volume += 7 * kCoin + 11 * kCoin;
  {
    json j = base(raw_tx, raw_h, 1, w3.address, plain);
    j["eventType"] = "swap";
    j["asset0In"] = format_amount(9 * kCoin);
    // A type 3 event is a sell, with tokens in and coins out. Type 2, below, is a buy.
    j["asset1Out"] = format_amount(7 * kCoin);
    j["priceNative"] = price(40 * kCoin, 0, 80 * kCoin);
    EXPECT_EQ(j["priceNative"], "0.500000000000");
    j["reserves"] = {{"asset0", format_amount(80 * kCoin)}, {"asset1", format_amount(40 * kCoin)}};
    want.push_back(j);
    json k = base(raw_tx, raw_h, 3, w3.address, plain);
    k["eventType"] = "swap";
    k["asset1In"] = format_amount(11 * kCoin);
    k["asset0Out"] = format_amount(13 * kCoin);
    k["priceNative"] = "0";
    // Cut at 105 bytes, the coin reserve (17) survives but the token reserve reads as 0. That
    // makes asset0 "0" and priceNative "0".
    k["reserves"] = {{"asset0", "0"}, {"asset1", format_amount(17 * kCoin)}};
    want.push_back(k);
  }
  const uint64_t tip = node->chain.tip_height;

  EXPECT_EQ(ok("/api/dex/events?fromBlock=0&toBlock=" + std::to_string(tip)), json({{"events", want}}));
  // The start is found by height: from the swap block on, and one block.
  EXPECT_EQ(ok("/api/dex/events?fromBlock=" + std::to_string(swap_h) + "&toBlock=" + std::to_string(tip)),
            json({{"events", std::vector<json>(want.begin() + 1, want.end())}}));
  // Only the buy and the sell are in the swap block.
  EXPECT_EQ(ok("/api/dex/events?fromBlock=" + std::to_string(swap_h) + "&toBlock=" + std::to_string(swap_h)),
            json({{"events", std::vector<json>(want.begin() + 1, want.begin() + 3)}}));
  EXPECT_EQ(ok("/api/dex/events?fromBlock=" + std::to_string(tip + 1) + "&toBlock=" + std::to_string(tip + 9)),
            json({{"events", json::array()}}));
  // Heights 10 to 5010 are all above the tip, so the answer is empty. A span of exactly 5000 is
  // still allowed.
  EXPECT_EQ(ok("/api/dex/events?fromBlock=10&toBlock=5010"), json({{"events", json::array()}}));
  EXPECT_EQ(ok("/api/dex/events?fromBlock=1&toBlock=5001")["events"].size(), want.size());
  const std::string wide = "Ask for at most 5000 blocks at a time";
  // 5011 − 10 = 5001 is one block too many. The next case, with toBlock below fromBlock, gets the
  // same message.
  expect_error("/api/dex/events?fromBlock=10&toBlock=5011", 400, wide);
  expect_error("/api/dex/events?fromBlock=10&toBlock=9", 400, wide);
  expect_error("/api/dex/events?fromBlock=10", 400, "Give fromBlock and toBlock");
  expect_error("/api/dex/events?fromBlock=x&toBlock=2", 400, "Give fromBlock and toBlock");
  expect_error("/api/dex/events?fromBlock=-1&toBlock=2", 400, "Give fromBlock and toBlock");

  // Pairs: the id comes back exactly as sent.
  const std::string gold_upper = upper(to_hex(gold));
  EXPECT_EQ(ok("/api/dex/pair?id=" + gold_upper),
            json({{"pair",
                   {{"id", gold_upper},
                    {"dexKey", "zirar"},
                    {"asset0Id", gold_upper},
                    {"asset1Id", "TST"},
                    {"createdAtBlockTimestamp", created_ms / 1000},
                    {"feeBps", 100}}}}));
  // Flag 0 at creation gave the low fee.
  EXPECT_EQ(ok("/api/dex/pair?id=" + to_hex(plain))["pair"]["feeBps"], 30);
  expect_error("/api/dex/pair?id=" + std::string(64, '5'), 404, "Unknown pair");
  // An id that does not parse is a 400. A well-formed id of no pair is a 404.
  expect_error("/api/dex/pair?id=xyz", 400, "Unknown pair");
  expect_error("/api/dex/pair", 400, "Unknown pair");

  // Assets.
  EXPECT_EQ(ok("/api/dex/asset?id=TST"), json({{"asset", {{"id", "TST"}, {"name", "Test"}, {"symbol", "TST"}}}}));
  EXPECT_EQ(ok("/api/dex/asset?id=" + upper(to_hex(gold))),
            json({{"asset",
                   {{"id", upper(to_hex(gold))},
                    {"name", "Gold"},
                    {"symbol", "GLD"},
                    {"totalSupply", "5000"},
                    {"circulatingSupply", "5000"}}}}));
  // A token deployed from the plain token program is not known as an asset, though it has a pool.
  expect_error("/api/dex/asset?id=" + to_hex(plain), 404, "Unknown asset");
  // The native asset's id is matched with exact case.
  expect_error("/api/dex/asset?id=tst", 400, "Unknown asset");
  expect_error("/api/dex/asset?id=" + std::string(64, '6'), 404, "Unknown asset");

  // Totals: types 2 and 3 count as trades (the 64-byte one too, without
  // volume); the routed buy (type 4) and liquidity do not.
  auto stored = node->chain.state.get(account_key(exchange));
  std::optional<ByteView> view;
  if (stored) view = ByteView(*stored);
  // A missing account is passed as an empty view. The raw events moved no coins, so the model's
  // pool.coin must equal the contract's balance.
  const uint64_t locked = account_from_stored(view).balance;
  EXPECT_EQ(locked, pool.coin);
  json totals = ok("/api/dex/totals");
  // trades_24h is 5: buy, sell, and the e64, e121 and e105 events. The routed buy, the skipped
  // type 5 event and liquidity changes are not counted.
  EXPECT_EQ(totals, json({{"contract", to_hex(exchange)},
                          {"height", tip},
                          {"coins_locked", format_amount(locked)},
                          {"volume_24h", format_amount(volume)},
                          {"trades_24h", 5},
                          {"pools", 2}}));
  BlockRead last = read_block(node->block_log, tip);
  EXPECT_EQ(ok("/api/dex/latest-block"),
            json({{"block",
                   {{"blockNumber", tip},
                    {"blockTimestamp", decode_block_payload(last.payload).value().first.header.time_ms / 1000}}}}));

  // A day later only the new trade counts.
  clock.advance(std::chrono::hours(25));
  // The same buy payload as before, now paying 1 coin, which the totals report as volume "1".
  const Hash late = call(w1, exchange, buy, kCoin);
  commit();
  ASSERT_EQ(ok("/api/receipt/" + to_hex(late))["ok"], true);
  json later = ok("/api/dex/totals");
  // The trades from 25 hours earlier have left the 24-hour window.
  EXPECT_EQ(later["trades_24h"], 1);
  EXPECT_EQ(later["volume_24h"], "1");
}

// Volumes that would overflow stop at the largest 64-bit value.
TEST_F(Dex, VolumeSaturates) {
  boot();
  const Hash ex_tx = deploy(wallets[0], read_contract("exchange.elf"));
  commit();
  const Address exchange = created_by(ex_tx);
  setenv("ZIRAR_CONTRACT", to_hex(exchange).c_str(), 1);
  // A type 2 event whose u64 at offset 65 is 2^64 − 6. Two of these add up to more than 2^64 − 1.
  Bytes ev{2};
  ev.resize(65, 0);
  put_u64(ev, ~uint64_t{0} - 5);
  Bytes raw{8, 2};
  for (int i = 0; i < 2; ++i) {
    raw.push_back(static_cast<uint8_t>(ev.size()));
    raw.push_back(0);
    put_bytes(raw, ev);
  }
  call(wallets[1], exchange, raw);
  commit();
  json totals = ok("/api/dex/totals");
  EXPECT_EQ(totals["trades_24h"], 2);
  // The sum is clamped at the largest value instead of wrapping around.
  EXPECT_EQ(totals["volume_24h"], format_amount(~uint64_t{0}));
  // No create calls were made, so no pools are counted even though trades are.
  EXPECT_EQ(totals["pools"], 0);
}

}  // namespace
}  // namespace z1::testing
