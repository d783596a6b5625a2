/* z1_contract.h: everything a contract program needs to talk to the chain.

   A contract is a freestanding RV32IM program (no compressed instructions)
   that reads its input, does its work through the host calls below and
   ends with z1_return or z1_revert. Build it with add_z1_contract (see
   cmake/Z1Contract.cmake), which also links z1_runtime.c: memset, memcpy,
   memmove, memcmp and a _start that calls your z1_main() and returns an
   empty output when z1_main returns.

   Gas: one unit per instruction; 20,000 to enter any call; 20 per program
   byte on deployment; every host call costs 100 first, plus its own price
   (listed per call), charged before memory is touched. Running out of gas
   ends the run with "out of gas" and undoes the call, but the gas is spent.

   Memory: one flat 1 MiB (0x00000-0xFFFFF); the stack starts at 0xFFFF0.
   Every buffer passed to a host call must lie inside it, else the run ends
   with "memory fault at 0x...". All numbers are little-endian.

   Limits: output, revert text and stored value 4,096 bytes each; event data
   1,024 bytes; 64 events per transaction; 9 nested calls. */
#ifndef Z1_CONTRACT_H
#define Z1_CONTRACT_H

#include <stdint.h>

#define Z1_ABSENT 0xFFFFFFFFu      /* z1_storage_read: no value under the key */
#define Z1_CALL_FAILED 0xFFFFFFFFu /* z1_call: the callee failed (its effects are undone) */

enum {
  Z1_RETURN = 0, Z1_REVERT = 1, Z1_INPUT = 2, Z1_STORAGE_READ = 3, Z1_STORAGE_WRITE = 4, Z1_CALLER = 5,
  Z1_SELF = 6, Z1_VALUE = 7, Z1_TRANSFER = 8, Z1_EVENT = 9, Z1_HASH = 10, Z1_BLOCK = 11, Z1_BALANCE = 12,
  Z1_INIT_FLAG = 13, Z1_CALL = 14, Z1_CODE_ID = 15
};

/* One ECALL: a7 selects the call, a0..a5 carry its arguments, a0 its result. The
   shorter forms leave the registers a call does not read alone (each register
   set costs an instruction, so a gas unit). */
#define Z1_ECALL(...) __asm__ volatile("ecall" : "+r"(r0) : __VA_ARGS__ : "memory")
static inline uint32_t z1_host0(uint32_t number) {
  register uint32_t r0 __asm__("a0");
  register uint32_t r7 __asm__("a7") = number;
  __asm__ volatile("ecall" : "=r"(r0) : "r"(r7) : "memory");
  return r0;
}
static inline uint32_t z1_host1(uint32_t number, uint32_t a0) {
  register uint32_t r0 __asm__("a0") = a0;
  register uint32_t r7 __asm__("a7") = number;
  Z1_ECALL("r"(r7));
  return r0;
}
static inline uint32_t z1_host2(uint32_t number, uint32_t a0, uint32_t a1) {
  register uint32_t r0 __asm__("a0") = a0;
  register uint32_t r1 __asm__("a1") = a1;
  register uint32_t r7 __asm__("a7") = number;
  Z1_ECALL("r"(r1), "r"(r7));
  return r0;
}
static inline uint32_t z1_host3(uint32_t number, uint32_t a0, uint32_t a1, uint32_t a2) {
  register uint32_t r0 __asm__("a0") = a0;
  register uint32_t r1 __asm__("a1") = a1;
  register uint32_t r2 __asm__("a2") = a2;
  register uint32_t r7 __asm__("a7") = number;
  Z1_ECALL("r"(r1), "r"(r2), "r"(r7));
  return r0;
}
static inline uint32_t z1_host(uint32_t number, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                               uint32_t a5) {
  register uint32_t r0 __asm__("a0") = a0;
  register uint32_t r1 __asm__("a1") = a1;
  register uint32_t r2 __asm__("a2") = a2;
  register uint32_t r3 __asm__("a3") = a3;
  register uint32_t r4 __asm__("a4") = a4;
  register uint32_t r5 __asm__("a5") = a5;
  register uint32_t r7 __asm__("a7") = number;
  Z1_ECALL("r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r7));
  return r0;
}
#define Z1_PTR(p) ((uint32_t)(uintptr_t)(p))

/* 0 return: 100 gas. Ends the run with `length` bytes as output. Fails: length > 4,096 "output too large". */
__attribute__((noreturn)) static inline void z1_return(const void* data, uint32_t length) {
  z1_host2(Z1_RETURN, Z1_PTR(data), length);
  __builtin_unreachable();
}
/* 1 revert: 100 gas. Fails the call with the text (cut to 4,096 bytes); all its effects are undone. */
__attribute__((noreturn)) static inline void z1_revert(const void* text, uint32_t length) {
  z1_host2(Z1_REVERT, Z1_PTR(text), length);
  __builtin_unreachable();
}
#define Z1_REVERT(text) z1_revert(text, sizeof(text) - 1)
/* 2 input: 100 gas. Copies up to `capacity` input bytes; returns the full input length (may exceed capacity). */
static inline uint32_t z1_input(void* dst, uint32_t capacity) {
  return z1_host2(Z1_INPUT, Z1_PTR(dst), capacity);
}
/* 3 storage read: 2,100 gas. Copies up to `capacity` bytes of the value; returns its full length or Z1_ABSENT. */
static inline uint32_t z1_storage_read(const uint8_t key[32], void* dst, uint32_t capacity) {
  return z1_host3(Z1_STORAGE_READ, Z1_PTR(key), Z1_PTR(dst), capacity);
}
/* 4 storage write: 20,100 + 50 per byte. Length 0 deletes the key. Fails: length > 4,096 "stored value too large". */
static inline void z1_storage_write(const uint8_t key[32], const void* value, uint32_t length) {
  z1_host3(Z1_STORAGE_WRITE, Z1_PTR(key), Z1_PTR(value), length);
}
/* 5 caller: 100 gas. The account or contract that called this one. */
static inline void z1_caller(uint8_t out[32]) { z1_host1(Z1_CALLER, Z1_PTR(out)); }
/* 6 self: 100 gas. This contract's own address. */
static inline void z1_self(uint8_t out[32]) { z1_host1(Z1_SELF, Z1_PTR(out)); }
/* 7 value: 100 gas. Units sent with this call (already in this contract's balance). */
static inline uint64_t z1_value(void) {
  uint64_t v;
  z1_host1(Z1_VALUE, Z1_PTR(&v));
  return v;
}
/* 8 transfer: 10,100 gas. Sends units from this contract; 1 when sent, 0 when the balance is too small. */
static inline int z1_transfer(const uint8_t to[32], uint64_t amount) {
  return (int)z1_host2(Z1_TRANSFER, Z1_PTR(to), Z1_PTR(&amount));
}
/* 9 event: 1,100 + 10 per byte. Fails: > 1,024 bytes or the 65th event "too many or too large events".
   Explorers find an event by an address when it starts at byte 0 or 1, or is the second address at byte 32. */
static inline void z1_event(const void* data, uint32_t length) {
  z1_host2(Z1_EVENT, Z1_PTR(data), length);
}
/* 10 hash: 600 + 5 per byte. The contract hash (BLAKE3, key "l1.contract.hash.v1") of the bytes. */
static inline void z1_hash(const void* data, uint32_t length, uint8_t out[32]) {
  z1_host3(Z1_HASH, Z1_PTR(data), length, Z1_PTR(out));
}
/* 11 block: 100 gas. The block's height and time in milliseconds. */
static inline void z1_block(uint64_t* height, uint64_t* time_ms) {
  uint64_t b[2];
  z1_host1(Z1_BLOCK, Z1_PTR(b));
  *height = b[0];
  *time_ms = b[1];
}
/* 12 balance: 2,100 gas. Any account's balance in units. */
static inline uint64_t z1_balance(const uint8_t who[32]) {
  uint64_t v;
  z1_host2(Z1_BALANCE, Z1_PTR(who), Z1_PTR(&v));
  return v;
}
/* 13 init flag: 100 gas. 1 while the deployment runs this program, else 0. */
static inline int z1_is_deploying(void) { return (int)z1_host0(Z1_INIT_FLAG); }
/* 14 call contract: 10,100 + 1 per input byte, plus the callee's own gas. Copies up to `capacity` output
   bytes; returns the full output length or Z1_CALL_FAILED. Fails the callee (not you): depth above 8, no code. */
static inline uint32_t z1_call(const uint8_t contract[32], uint64_t value, const void* input, uint32_t length,
                               void* out, uint32_t capacity) {
  return z1_host(Z1_CALL, Z1_PTR(contract), Z1_PTR(&value), Z1_PTR(input), length, Z1_PTR(out), capacity);
}
/* 15 code id: 2,100 gas. The code id of a contract's program, 32 zero bytes when it has none. */
static inline void z1_code_id(const uint8_t contract[32], uint8_t out[32]) {
  z1_host2(Z1_CODE_ID, Z1_PTR(contract), Z1_PTR(out));
}

/* From z1_runtime.c (the compiler also emits calls to these). */
void* memset(void* dst, int c, unsigned long n);
void* memcpy(void* dst, const void* src, unsigned long n);
void* memmove(void* dst, const void* src, unsigned long n);
int memcmp(const void* a, const void* b, unsigned long n);

/* ---- Input and output conventions ----
   Input: one op byte, then that op's fields in order, fixed-size fields as little-endian integers or
   32-byte addresses. Output: the same kind of fields. A reader or writer that runs past its end sets
   ok to 0 and stops; check ok (and, for input, that nothing is left) before acting. */
static inline uint64_t z1_get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
static inline void z1_put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static inline uint32_t z1_get_u32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline void z1_put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

typedef struct {
  const uint8_t* at;
  uint32_t left;
  int ok;
} z1_reader;

static inline z1_reader z1_reader_of(const uint8_t* data, uint32_t length) {
  z1_reader r = {data, length, 1};
  return r;
}
/* The next n bytes, or 0 (and ok = 0) when fewer are left. */
static inline const uint8_t* z1_read_bytes(z1_reader* r, uint32_t n) {
  if (!r->ok || r->left < n) {
    r->ok = 0;
    return 0;
  }
  const uint8_t* p = r->at;
  r->at += n;
  r->left -= n;
  return p;
}
static inline uint8_t z1_read_u8(z1_reader* r) {
  const uint8_t* p = z1_read_bytes(r, 1);
  return p ? p[0] : 0;
}
static inline uint64_t z1_read_u64(z1_reader* r) {
  const uint8_t* p = z1_read_bytes(r, 8);
  return p ? z1_get_u64(p) : 0;
}
/* True when every read fitted and nothing is left over. */
static inline int z1_read_done(const z1_reader* r) { return r->ok && r->left == 0; }

typedef struct {
  uint8_t* at;
  uint32_t used;
  uint32_t capacity;
  int ok;
} z1_writer;

static inline z1_writer z1_writer_of(uint8_t* buffer, uint32_t capacity) {
  z1_writer w = {buffer, 0, capacity, 1};
  return w;
}
static inline void z1_write_bytes(z1_writer* w, const void* data, uint32_t n) {
  if (!w->ok || w->capacity - w->used < n) {
    w->ok = 0;
    return;
  }
  memcpy(w->at + w->used, data, n);
  w->used += n;
}
static inline void z1_write_u8(z1_writer* w, uint8_t v) { z1_write_bytes(w, &v, 1); }
static inline void z1_write_u64(z1_writer* w, uint64_t v) {
  uint8_t b[8];
  z1_put_u64(b, v);
  z1_write_bytes(w, b, 8);
}

/* A storage key named by one fill byte (32 copies), for fixed slots. */
static inline void z1_fixed_key(uint8_t key[32], uint8_t fill) { memset(key, fill, 32); }
/* A storage key per address: hash(tag || address), for maps such as balances. 765 gas. */
static inline void z1_map_key(uint8_t key[32], uint8_t tag, const uint8_t address[32]) {
  uint8_t pre[33];
  pre[0] = tag;
  memcpy(pre + 1, address, 32);
  z1_hash(pre, sizeof pre, key);
}

#endif
