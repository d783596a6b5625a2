// Prints BLAKE3 derive-key hashes (32 bytes, hex) of files, one per line,
// using an independent implementation, to cross-check our own.
// Usage: node blake3_derive.mjs CONTEXT FILE...
import { readFileSync } from 'node:fs';
import { blake3 } from '@noble/hashes/blake3.js';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js';

const [context, ...files] = process.argv.slice(2);
for (const f of files) {
  const out = blake3(new Uint8Array(readFileSync(f)), { context: utf8ToBytes(context), dkLen: 32 });
  console.log(bytesToHex(out));
}
