/* A token that describes itself: answers operation 7 with its asset record
   (total supply at offset 70, name length at 126, the name from 127, the
   symbol's length after the name and the symbol after that). It keeps no
   balances: the tests only need the description.

   Deployment input: supply (u64 LE), name length (u8), name, symbol. */
#include "common.h"

enum { kRecordMax = 1024 };

static u8 input[kRecordMax];
static u8 record[kRecordMax];
static const u8 kRecordKey[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                  7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

__attribute__((section(".text.start"), noreturn)) void _start(void) {
  u32 n = host3(kInput, addr(input), sizeof input, 0);
  if (n > sizeof input) FAIL("input too long");
  if (host3(kInitFlag, 0, 0, 0)) {
    if (n < 9) FAIL("give supply and name");
    u32 name_len = input[8];
    if (9 + name_len > n) FAIL("name runs past the input");
    u32 symbol_len = n - 9 - name_len;
    u32 size = 128 + name_len + symbol_len;
    if (size > sizeof record) FAIL("too long");
    for (u32 i = 0; i < 8; ++i) record[70 + i] = input[i];
    record[126] = (u8)name_len;
    for (u32 i = 0; i < name_len; ++i) record[127 + i] = input[9 + i];
    record[127 + name_len] = (u8)symbol_len;
    for (u32 i = 0; i < symbol_len; ++i) record[128 + name_len + i] = input[9 + name_len + i];
    host3(kStorageWrite, addr(kRecordKey), addr(record), size);
    finish(0, 0);
  }
  if (n < 1 || input[0] != 7) FAIL("unknown call");
  u32 size = host3(kStorageRead, addr(kRecordKey), addr(record), sizeof record);
  if (size == kAbsent) FAIL("no record");
  finish(record, size);
}
