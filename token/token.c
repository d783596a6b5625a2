/* The standard fungible token: a fixed supply minted to the deployer, a name,
   balances and transfers. Freestanding RV32IM code that talks to the world
   only through the contract host's ECALLs.

   Storage:
     32 x 0x01                 total supply, u64 little-endian
     32 x 0x02                 the name bytes (no slot when the name is empty)
     hash('b' || address)      balance of address, u64 LE; no slot for 0

   Deployment input: supply (u64 LE) then the name (0 to 248 bytes).
   Call input: op byte, then its arguments:
     1 transfer  recipient (32) || amount (u64 LE)  -> empty, one event
     2 balance   address (32)                       -> u64 LE
     3 supply                                       -> u64 LE
     4 name                                         -> the name bytes */

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

enum {
  kReturn = 0,
  kRevert = 1,
  kInput = 2,
  kStorageRead = 3,
  kStorageWrite = 4,
  kCaller = 5,
  kEvent = 9,
  kHash = 10,
  kInitFlag = 13,
};

enum { kMaxInput = 256, kMaxName = 248, kAbsent = 0xFFFFFFFFu };

static inline u32 host3(u32 number, u32 a0, u32 a1, u32 a2) {
  register u32 r0 __asm__("a0") = a0;
  register u32 r1 __asm__("a1") = a1;
  register u32 r2 __asm__("a2") = a2;
  register u32 r7 __asm__("a7") = number;
  __asm__ volatile("ecall" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
  return r0;
}

static inline u32 addr(const void* p) { return (u32)p; }

__attribute__((noreturn)) static void finish(const void* data, u32 length) {
  host3(kReturn, addr(data), length, 0);
  __builtin_unreachable();
}

__attribute__((noreturn)) static void fail_with(const char* text, u32 length) {
  host3(kRevert, addr(text), length, 0);
  __builtin_unreachable();
}
#define FAIL(text) fail_with(text, sizeof(text) - 1)

/* The compiler may emit calls to these for block copies and clears. */
void* memset(void* dst, int c, unsigned long n) {
  u8* d = dst;
  while (n--) *d++ = (u8)c;
  return dst;
}
void* memcpy(void* dst, const void* src, unsigned long n) {
  u8* d = dst;
  const u8* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

static u64 load_u64(const u8* p) {
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

static void store_u64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = (u8)(v >> (8 * i));
}

static int same_address(const u8* a, const u8* b) {
  for (int i = 0; i < 32; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

static void fixed_slot(u8* slot, u8 fill) { memset(slot, fill, 32); }

static void balance_slot(const u8* owner, u8* slot) {
  u8 preimage[33];
  preimage[0] = 'b';
  memcpy(preimage + 1, owner, 32);
  host3(kHash, addr(preimage), sizeof preimage, addr(slot));
}

/* Anything but exactly eight stored bytes counts as no balance. */
static u64 balance_of(const u8* owner) {
  u8 slot[32];
  u8 value[8];
  balance_slot(owner, slot);
  if (host3(kStorageRead, addr(slot), addr(value), sizeof value) != sizeof value) return 0;
  return load_u64(value);
}

/* A zero balance deletes the slot (a write of length 0). */
static void set_balance(const u8* owner, u64 amount) {
  u8 slot[32];
  u8 value[8];
  balance_slot(owner, slot);
  store_u64(value, amount);
  host3(kStorageWrite, addr(slot), addr(value), amount == 0 ? 0 : sizeof value);
}

__attribute__((noreturn)) static void deploy(const u8* input, u32 length) {
  u8 slot[32];
  u8 deployer[32];
  if (length < 8) FAIL("deploy needs a supply");
  fixed_slot(slot, 0x01);
  host3(kStorageWrite, addr(slot), addr(input), 8);
  fixed_slot(slot, 0x02);
  host3(kStorageWrite, addr(slot), addr(input + 8), length - 8);
  host3(kCaller, addr(deployer), 0, 0);
  set_balance(deployer, load_u64(input));
  finish(0, 0);
}

__attribute__((noreturn)) static void transfer(const u8* args) {
  u8 sender[32];
  u8 event[72];
  const u8* recipient = args;
  const u64 amount = load_u64(args + 32);
  host3(kCaller, addr(sender), 0, 0);
  const u64 held = balance_of(sender);
  if (held < amount) FAIL("not enough tokens");
  if (!same_address(sender, recipient)) {
    set_balance(sender, held - amount);
    set_balance(recipient, balance_of(recipient) + amount);
  }
  memcpy(event, sender, 32);
  memcpy(event + 32, recipient, 32);
  memcpy(event + 64, args + 32, 8);
  host3(kEvent, addr(event), sizeof event, 0);
  finish(0, 0);
}

__attribute__((section(".text.start"), noreturn)) void _start(void) {
  u8 input[kMaxInput];
  u8 out[kMaxName];
  u8 slot[32];
  const u32 length = host3(kInput, addr(input), sizeof input, 0);
  if (length > kMaxInput) FAIL("input too long");

  if (host3(kInitFlag, 0, 0, 0) == 1) deploy(input, length);

  if (length == 0) FAIL("unknown call");
  switch (input[0]) {
    case 1:
      if (length != 1 + 32 + 8) break;
      transfer(input + 1);
    case 2:
      if (length != 1 + 32) break;
      store_u64(out, balance_of(input + 1));
      finish(out, 8);
    case 3:
      if (length != 1) break;
      memset(out, 0, 8);
      fixed_slot(slot, 0x01);
      host3(kStorageRead, addr(slot), addr(out), 8);
      finish(out, 8);
    case 4: {
      if (length != 1) break;
      fixed_slot(slot, 0x02);
      u32 n = host3(kStorageRead, addr(slot), addr(out), kMaxName);
      if (n == kAbsent) n = 0;
      if (n > kMaxName) n = kMaxName;
      finish(out, n);
    }
    default:
      break;
  }
  FAIL("unknown call");
}
