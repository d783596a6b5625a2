/* A note board: anyone may leave a note; the newest one is kept.

   Storage: 32 x 0x01  the newest note (no slot before the first)
   Calls (op byte, then fields):
     1 leave  the note's bytes (1 to 200)  -> empty; event 01 || caller (32) || the note
     2 read                                -> the newest note (empty when there is none)
   Failures: "unknown call", "a note is 1 to 200 bytes". */
#include "z1_contract.h"

enum { kMaxNote = 200 };

void z1_main(void) {
  uint8_t input[1 + kMaxNote + 1];
  uint8_t key[32];
  if (z1_is_deploying()) return; /* nothing to set up */
  const uint32_t length = z1_input(input, sizeof input);
  z1_fixed_key(key, 0x01);
  if (length >= 1 && input[0] == 1) {
    const uint32_t n = length - 1;
    if (n < 1 || n > kMaxNote) Z1_REVERT("a note is 1 to 200 bytes");
    z1_storage_write(key, input + 1, n);
    uint8_t event[1 + 32 + kMaxNote];
    event[0] = 1;
    z1_caller(event + 1);
    memcpy(event + 33, input + 1, n);
    z1_event(event, 33 + n);
    return; /* an empty output */
  }
  if (length == 1 && input[0] == 2) {
    uint8_t note[kMaxNote];
    uint32_t n = z1_storage_read(key, note, sizeof note);
    if (n == Z1_ABSENT) n = 0;
    z1_return(note, n > kMaxNote ? kMaxNote : n);
  }
  Z1_REVERT("unknown call");
}
