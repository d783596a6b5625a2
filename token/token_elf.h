// The standard token program's ELF bytes, built from token/token.c and
// embedded so the node can serve it as "token.elf" and tests can deploy it.
#pragma once

extern const unsigned char z1_token_elf[];
extern const unsigned long z1_token_elf_size;
