/* An escrow that holds coins for each caller: deposit with a call's value,
   withdraw up to what you deposited.

   Storage: hash('d' || address)  that address's deposit, u64 LE (no slot for 0)
   Deployment: no input.
   Calls (op byte, then fields):
     1 deposit                    value sent is added   -> the new deposit (u64); event 01 || caller || amount
     2 withdraw  amount (u64)     coins go to the caller -> the new deposit (u64); event 02 || caller || amount
     3 deposit of  address (32)                           -> that deposit (u64)
   Failures: "unknown call", "nothing sent", "not that much deposited". */
#include "z1_contract.h"

static uint64_t deposit_of(const uint8_t key[32]) {
  uint8_t value[8];
  return z1_storage_read(key, value, sizeof value) == sizeof value ? z1_get_u64(value) : 0;
}

static void set_deposit(const uint8_t key[32], uint64_t amount) {
  uint8_t value[8];
  z1_put_u64(value, amount);
  z1_storage_write(key, value, amount == 0 ? 0 : 8);
}

__attribute__((noreturn)) static void done(uint8_t op, const uint8_t caller[32], uint64_t amount, uint64_t left) {
  uint8_t event[1 + 32 + 8];
  z1_writer w = z1_writer_of(event, sizeof event);
  z1_write_u8(&w, op);
  z1_write_bytes(&w, caller, 32);
  z1_write_u64(&w, amount);
  z1_event(event, w.used);
  uint8_t out[8];
  z1_put_u64(out, left);
  z1_return(out, 8);
}

void z1_main(void) {
  uint8_t input[64];
  uint8_t caller[32];
  uint8_t key[32];
  if (z1_is_deploying()) return;
  const uint32_t length = z1_input(input, sizeof input);
  z1_reader in = z1_reader_of(input, length > sizeof input ? 0 : length);
  if (length > sizeof input) in.ok = 0;
  const uint8_t op = z1_read_u8(&in);
  if (op == 1 && z1_read_done(&in)) {
    const uint64_t amount = z1_value();
    if (amount == 0) Z1_REVERT("nothing sent");
    z1_caller(caller);
    z1_map_key(key, 'd', caller);
    const uint64_t left = deposit_of(key) + amount;
    set_deposit(key, left);
    done(1, caller, amount, left);
  }
  if (op == 2) {
    const uint64_t amount = z1_read_u64(&in);
    if (!z1_read_done(&in)) Z1_REVERT("unknown call");
    z1_caller(caller);
    z1_map_key(key, 'd', caller);
    const uint64_t held = deposit_of(key);
    if (amount > held) Z1_REVERT("not that much deposited");
    set_deposit(key, held - amount);
    if (!z1_transfer(caller, amount)) Z1_REVERT("the escrow is short of coins");
    done(2, caller, amount, held - amount);
  }
  if (op == 3) {
    const uint8_t* who = z1_read_bytes(&in, 32);
    if (!z1_read_done(&in)) Z1_REVERT("unknown call");
    z1_map_key(key, 'd', who);
    uint8_t out[8];
    z1_put_u64(out, deposit_of(key));
    z1_return(out, 8);
  }
  Z1_REVERT("unknown call");
}
