// Derives an account address from a 32-byte seed with independent
// implementations (noble ML-DSA-65, SLH-DSA-SHA2-128s and BLAKE3).
// Usage: node address.mjs SEED_HEX [--hybrid]
// Prints the address and then each public key, hex, one per line.
import { blake3 } from '@noble/hashes/blake3.js';
import { bytesToHex, hexToBytes, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { slh_dsa_sha2_128s } from '@noble/post-quantum/slh-dsa.js';

const derive = (context, data) => blake3(data, { context: utf8ToBytes(context), dkLen: 32 });
const u32 = (n) => new Uint8Array([n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255]);

const seed = hexToBytes(process.argv[2]);
const hybrid = process.argv.includes('--hybrid');

const mlPub = ml_dsa65.keygen(derive('l1.keygen.ml-dsa-65.v1', seed)).publicKey;
const keys = [[1, mlPub]];
if (hybrid) {
  const s = (ctx) => derive(ctx, seed).slice(0, 16);
  const slhSeed = concatBytes(
    s('l1.keygen.slh-128s.sk-seed.v1'),
    s('l1.keygen.slh-128s.sk-prf.v1'),
    s('l1.keygen.slh-128s.pk-seed.v1'));
  keys.push([2, slh_dsa_sha2_128s.keygen(slhSeed).publicKey]);
}
// Policy encoding: threshold byte, u32 key count, then scheme byte, u32 length, bytes.
const parts = [new Uint8Array([keys.length]), u32(keys.length)];
for (const [scheme, pk] of keys) parts.push(new Uint8Array([scheme]), u32(pk.length), pk);
console.log(bytesToHex(derive('l1.address.v1', concatBytes(...parts))));
for (const [, pk] of keys) console.log(bytesToHex(pk));
