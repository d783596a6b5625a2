/* A small constant-product exchange between the chain's coin and tokens,
   for the explorer's tests. Token amounts are bookkeeping inside the
   exchange (no token contract is called); coin amounts are real value sent
   with calls and paid out by host transfers. Every change emits an event in
   the layout exchange indexers read:

     swap (2 coin in, 3 token in, 4 coin in through a router):
       0 type | 1 pair | 33 maker | 65 coin u64 | 73 token u64 | 81 zero
       | 97 coin reserve | 105 token reserve | 113 extra coin      (121 bytes)
     liquidity (6 join, 7 exit):
       0 type | 1 pair | 33 maker | 65 coin | 73 token | 81 zero
       | 89 coin reserve | 97 token reserve                        (105 bytes)

   Calls (op byte first, integers u64 LE):
     1 create   pair (32), fee flag (u8)       new pair, creation time kept
     2 join     pair, token amount             coin = value sent
     3 exit     pair, coin amount              token share by the reserves
     4 buy      pair                           coin in (value) -> tokens out
     5 sell     pair, token amount             tokens in -> coin out
     6 pair     pair                           170-byte pair record (read only)
     8 emit     count (u8), then per event: length (u16 LE), bytes
     9 pools                                   88 bytes, pool count at 80
    10 fail                                    always reverts
    11 buy routed pair, extra coin             like 4 but type 4 with an extra */
#include "common.h"

enum { kMaxInput = 2048, kFeeBase = 10000 };

static u8 input[kMaxInput];
static u8 event[1024];
static u8 caller[32];
static const u8 kCountKey[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

/* A pair as stored under its id. */
struct Pair {
  u64 fee_flag;
  u64 created_ms;
  u64 coin;
  u64 token;
};

static int load_pair(const u8* id, struct Pair* p) {
  u8 raw[32];
  if (host3(kStorageRead, addr(id), addr(raw), 32) != 32) return 0;
  p->fee_flag = get64(raw);
  p->created_ms = get64(raw + 8);
  p->coin = get64(raw + 16);
  p->token = get64(raw + 24);
  return 1;
}

static void store_pair(const u8* id, const struct Pair* p) {
  u8 raw[32];
  put64(raw, p->fee_flag);
  put64(raw + 8, p->created_ms);
  put64(raw + 16, p->coin);
  put64(raw + 24, p->token);
  host3(kStorageWrite, addr(id), addr(raw), 32);
}

static u64 value_sent(void) {
  u8 v[8];
  host3(kValue, addr(v), 0, 0);
  return get64(v);
}

static void pay(u64 amount) {
  u8 a[8];
  put64(a, amount);
  if (amount && host3(kTransfer, addr(caller), addr(a), 0) != 1) FAIL("exchange cannot pay");
}

static void emit(u8 type, const u8* pair, u64 coin, u64 token, const struct Pair* p, u64 extra) {
  for (u32 i = 0; i < sizeof event; ++i) event[i] = 0;
  event[0] = type;
  for (u32 i = 0; i < 32; ++i) event[1 + i] = pair[i];
  for (u32 i = 0; i < 32; ++i) event[33 + i] = caller[i];
  put64(event + 65, coin);
  put64(event + 73, token);
  if (type == 6 || type == 7) {
    put64(event + 89, p->coin);
    put64(event + 97, p->token);
    host3(kEvent, addr(event), 105, 0);
  } else {
    put64(event + 97, p->coin);
    put64(event + 105, p->token);
    put64(event + 113, extra);
    host3(kEvent, addr(event), 121, 0);
  }
}

static u64 after_fee(const struct Pair* p, u64 amount) {
  u64 bps = p->fee_flag ? 100 : 30;
  return amount - amount * bps / kFeeBase;
}

static u64 pool_count(void) {
  u8 raw[8];
  if (host3(kStorageRead, addr(kCountKey), addr(raw), 8) != 8) return 0;
  return get64(raw);
}

__attribute__((section(".text.start"), noreturn)) void _start(void) {
  u32 n = host3(kInput, addr(input), sizeof input, 0);
  if (host3(kInitFlag, 0, 0, 0)) finish(0, 0);
  if (n > sizeof input || n < 1) FAIL("bad input");
  host3(kCaller, addr(caller), 0, 0);
  const u8 op = input[0];
  const u8* pair = input + 1;
  struct Pair p;
  if (op == 9) {
    u8 out[88];
    for (u32 i = 0; i < 88; ++i) out[i] = 0;
    put64(out + 80, pool_count());
    finish(out, 88);
  }
  if (op == 10) FAIL("refused on purpose");
  if (op == 8) {
    if (n < 2) FAIL("bad emit");
    u32 count = input[1], at = 2;
    for (u32 k = 0; k < count; ++k) {
      if (at + 2 > n) FAIL("bad emit");
      u32 len = input[at] | (u32)input[at + 1] << 8;
      at += 2;
      if (at + len > n) FAIL("bad emit");
      host3(kEvent, addr(input + at), len, 0);
      at += len;
    }
    finish(0, 0);
  }
  if (n < 33) FAIL("give a pair");
  if (op == 1) {
    if (n < 34) FAIL("give a fee flag");
    if (load_pair(pair, &p)) FAIL("pair exists");
    u8 block[16];
    host3(kBlock, addr(block), 0, 0);
    p.fee_flag = input[33];
    p.created_ms = get64(block + 8);
    p.coin = 0;
    p.token = 0;
    store_pair(pair, &p);
    u8 raw[8];
    put64(raw, pool_count() + 1);
    host3(kStorageWrite, addr(kCountKey), addr(raw), 8);
    finish(0, 0);
  }
  if (!load_pair(pair, &p)) FAIL("unknown pair");
  if (op == 6) {
    u8 out[170];
    for (u32 i = 0; i < 170; ++i) out[i] = 0;
    put64(out + 16, p.fee_flag);
    put64(out + 24, p.coin);
    put64(out + 32, p.token);
    put64(out + 80, p.created_ms);
    finish(out, 170);
  }
  if (op == 2) {
    if (n < 41) FAIL("give a token amount");
    u64 coin = value_sent(), token = get64(input + 33);
    if (!coin || !token) FAIL("nothing to add");
    p.coin += coin;
    p.token += token;
    store_pair(pair, &p);
    emit(6, pair, coin, token, &p, 0);
    finish(0, 0);
  }
  if (op == 3) {
    if (n < 41) FAIL("give a coin amount");
    u64 coin = get64(input + 33);
    if (!coin || coin >= p.coin) FAIL("too much");
    u64 token = p.token * coin / p.coin;
    p.coin -= coin;
    p.token -= token;
    store_pair(pair, &p);
    pay(coin);
    emit(7, pair, coin, token, &p, 0);
    finish(0, 0);
  }
  if (op == 4 || op == 11) {
    u64 coin = value_sent();
    u64 extra = op == 11 && n >= 41 ? get64(input + 33) : 0;
    if (!coin || !p.coin || !p.token) FAIL("nothing to swap");
    u64 in = after_fee(&p, coin);
    u64 token = p.token * in / (p.coin + in);
    p.coin += coin;
    p.token -= token;
    store_pair(pair, &p);
    emit(op == 4 ? 2 : 4, pair, coin, token, &p, extra);
    finish(0, 0);
  }
  if (op == 5) {
    if (n < 41) FAIL("give a token amount");
    u64 token = get64(input + 33);
    if (!token || !p.coin || !p.token) FAIL("nothing to swap");
    u64 in = after_fee(&p, token);
    u64 coin = p.coin * in / (p.token + in);
    p.coin -= coin;
    p.token += token;
    store_pair(pair, &p);
    pay(coin);
    emit(3, pair, coin, token, &p, 0);
    finish(0, 0);
  }
  FAIL("unknown call");
}
