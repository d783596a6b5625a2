// Builds and signs a Transfer transaction with independent implementations
// (noble ML-DSA-65 and BLAKE3), the bytes laid out by hand, so the node's
// decoding, id and signature check can be compared with an outside view.
// Usage: node transfer.mjs SEED_HEX CHAIN_ID NONCE MAX_FEE TO_HEX AMOUNT [--reveal] [--count N]
// Prints the transaction's bytes (hex) and then its id (hex), one per line;
// with --count, N transactions of nonces NONCE.. (bytes only, one a line).
import { blake3 } from '@noble/hashes/blake3.js';
import { bytesToHex, hexToBytes, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const derive = (context, data) => blake3(data, { context: utf8ToBytes(context), dkLen: 32 });
const le = (value, bytes) => {
  let v = BigInt(value);
  const out = new Uint8Array(bytes);
  for (let i = 0; i < bytes; i++) { out[i] = Number(v & 255n); v >>= 8n; }
  if (v !== 0n) throw new Error(`${value} does not fit in ${bytes} bytes`);
  return out;
};
const byteString = (b) => concatBytes(le(b.length, 4), b);

const [seedHex, chainId, nonce, maxFee, toHex, amount] = process.argv.slice(2);
const reveal = process.argv.includes('--reveal');
const seed = hexToBytes(seedHex);
const { publicKey, secretKey } = ml_dsa65.keygen(derive('l1.keygen.ml-dsa-65.v1', seed));

// One-key policy: threshold 1, one key (scheme 1 = ML-DSA-65).
const policy = concatBytes(new Uint8Array([1]), le(1, 4), new Uint8Array([1]), byteString(publicKey));
const from = derive('l1.address.v1', policy);
const to = hexToBytes(toHex);
if (to.length !== 32) throw new Error('the recipient must be 32 bytes');

const countAt = process.argv.indexOf('--count');
const count = countAt > 0 ? Number(process.argv[countAt + 1]) : 0;
const context = utf8ToBytes('l1/sig/v1');
const build = (n, withPolicy) => {
  // Body: chain id, from, nonce, max fee, then the action (tag 0 = Transfer: to, amount).
  const body = concatBytes(le(chainId, 4), from, le(n, 8), le(maxFee, 8), new Uint8Array([0]), to, le(amount, 8));
  const sighash = derive('l1.tx.sighash.v1', body);
  const signature = ml_dsa65.sign(sighash, secretKey, { context });
  if (!ml_dsa65.verify(signature, sighash, publicKey, { context })) throw new Error('own signature');
  // Witness: optional policy, then the list of (key index, scheme, signature bytes).
  const witness = concatBytes(
    withPolicy ? concatBytes(new Uint8Array([1]), policy) : new Uint8Array([0]),
    le(1, 4), new Uint8Array([0, 1]), byteString(signature));
  return { tx: concatBytes(body, witness), id: derive('l1.tx.id.v1', body) };
};
if (count > 0) {
  for (let i = 0; i < count; i++) console.log(bytesToHex(build(BigInt(nonce) + BigInt(i), reveal && i === 0).tx));
} else {
  const { tx, id } = build(BigInt(nonce), reveal);
  console.log(bytesToHex(tx));
  console.log(bytesToHex(id));
}
