/* A counter anyone can add to, with an event per addition.

   Storage: 32 x 0x01  the count, u64 LE (no slot while it is 0)
   Deployment: no input; the count starts at 0.
   Calls (op byte, then fields):
     1 add    amount (u64)  -> the new count (u64); event 01 || caller (32) || new count (u64)
     2 get                  -> the count (u64)
   Failures: "unknown call", "count would overflow". */
#include "z1_contract.h"

static uint64_t read_count(const uint8_t key[32]) {
  uint8_t value[8];
  return z1_storage_read(key, value, sizeof value) == sizeof value ? z1_get_u64(value) : 0;
}

void z1_main(void) {
  uint8_t input[16];
  uint8_t key[32];
  uint8_t out[8];
  if (z1_is_deploying()) return;
  const uint32_t length = z1_input(input, sizeof input);
  z1_reader in = z1_reader_of(input, length > sizeof input ? 0 : length);
  if (length > sizeof input) in.ok = 0;
  const uint8_t op = z1_read_u8(&in);
  z1_fixed_key(key, 0x01);
  if (op == 1) {
    const uint64_t amount = z1_read_u64(&in);
    if (!z1_read_done(&in)) Z1_REVERT("unknown call");
    const uint64_t count = read_count(key);
    if (count + amount < count) Z1_REVERT("count would overflow");
    z1_put_u64(out, count + amount);
    z1_storage_write(key, out, count + amount == 0 ? 0 : 8);
    uint8_t event[1 + 32 + 8];
    z1_writer w = z1_writer_of(event, sizeof event);
    uint8_t caller[32];
    z1_caller(caller);
    z1_write_u8(&w, 1);
    z1_write_bytes(&w, caller, 32);
    z1_write_u64(&w, count + amount);
    z1_event(event, w.used);
    z1_return(out, 8);
  }
  if (op == 2 && z1_read_done(&in)) {
    z1_put_u64(out, read_count(key));
    z1_return(out, 8);
  }
  Z1_REVERT("unknown call");
}
