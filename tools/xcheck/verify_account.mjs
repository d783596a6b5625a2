// Checks a node's signed account proof with independent implementations
// (noble ML-DSA-65 and BLAKE3): the commit's signatures against the given
// validator set and the block hash of the header, then the state-tree proof
// of the account against the header's state root.
// Usage: node verify_account.mjs CHAIN_ID ADDRESS_HEX < proof.json
// Prints "verified height=H balance=B nonce=N" (or "absent") and exits 0,
// or prints why not and exits 1.
import { readFileSync } from 'node:fs';
import { blake3 } from '@noble/hashes/blake3.js';
import { hexToBytes, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const equalBytes = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const derive = (context, data) => blake3(data, { context: utf8ToBytes(context), dkLen: 32 });
const le = (value, bytes) => {
  let v = BigInt(value);
  const out = new Uint8Array(bytes);
  for (let i = 0; i < bytes; i++) { out[i] = Number(v & 255n); v >>= 8n; }
  return out;
};
const fail = (why) => { console.log(`not verified: ${why}`); process.exit(1); };

class Reader {
  constructor(bytes) { this.b = bytes; this.p = 0; }
  take(n) { if (this.p + n > this.b.length) fail('truncated'); const s = this.b.slice(this.p, this.p + n); this.p += n; return s; }
  uint(n) { const s = this.take(n); let v = 0n; for (let i = n - 1; i >= 0; i--) v = (v << 8n) | BigInt(s[i]); return v; }
  u8() { return Number(this.uint(1)); }
  u32() { return Number(this.uint(4)); }
  bytes() { return this.take(this.u32()); }
  end() { if (this.p !== this.b.length) fail('bytes left over'); }
}
const readSigs = (r) => Array.from({ length: r.u32() }, () => ({ index: r.u8(), scheme: r.u8(), sig: r.bytes() }));
const readPolicy = (r) => ({ threshold: r.u8(), keys: Array.from({ length: r.u32() }, () => ({ scheme: r.u8(), key: r.bytes() })) });

const [chainId, addressHex] = process.argv.slice(2);
const answer = JSON.parse(readFileSync(0, 'utf8'));

// Header (248 bytes): the height sits after version and chain id, the state
// root is the last 32 bytes.
const header = hexToBytes(answer.header);
if (header.length !== 248) fail('header length');
const hr = new Reader(header);
hr.take(4);
if (hr.u32() !== Number(chainId)) fail('chain id');
const height = hr.uint(8);
if (height !== BigInt(answer.height)) fail('height');
const stateRoot = header.slice(216, 248);
const blockHash = derive('l1.block.header.v1', header);

const vr = new Reader(hexToBytes(answer.validators));
const set = Array.from({ length: vr.u32() }, () => ({ policy: readPolicy(vr), power: vr.uint(8), priority: vr.uint(8) }));
vr.end();
const cr = new Reader(hexToBytes(answer.commit));
const round = cr.u32();
const entries = Array.from({ length: cr.u32() }, () => ({ validator: Number(cr.uint(2)), sigs: readSigs(cr) }));
cr.end();

// Precommit digest: chain id, step 2, height, round, block present.
const digest = derive('l1.consensus.vote.v1', concatBytes(le(chainId, 4), new Uint8Array([2]), le(height, 8),
  le(round, 4), new Uint8Array([1]), blockHash));
const context = utf8ToBytes('l1/sig/v1');
if (entries.length === 0) fail('no signatures');
let signed = 0n, previous = -1;
for (const e of entries) {
  if (e.validator >= set.length || e.validator <= previous) fail('validator order');
  previous = e.validator;
  const { policy, power } = set[e.validator];
  if (e.sigs.length !== policy.threshold) fail('signature count');
  let last = -1;
  for (const s of e.sigs) {
    if (s.index >= policy.keys.length || s.index <= last) fail('key order');
    last = s.index;
    const key = policy.keys[s.index];
    if (key.scheme !== 1 || s.scheme !== 1) fail('only ML-DSA-65 keys are checked here');
    if (!ml_dsa65.verify(s.sig, digest, key.key, { context })) fail(`signature of validator ${e.validator}`);
  }
  signed += power;
}
const total = set.reduce((sum, v) => sum + v.power, 0n);
if (!(3n * signed > 2n * total)) fail('not more than two thirds');

// State proof of account_key(address).
const key = derive('l1.state.account.v1', hexToBytes(addressHex));
const pr = new Reader(hexToBytes(answer.proof));
const siblings = Array.from({ length: pr.u32() }, () => pr.take(32));
const leaf = pr.u8() === 1 ? { key: pr.take(32), valueHash: pr.take(32) } : null;
pr.end();
if (siblings.length > 256) fail('too many siblings');
const bit = (i) => (key[i >> 3] >> (7 - (i & 7))) & 1;
const value = answer.account === '' ? null : hexToBytes(answer.account);
const leafHash = (k, vh) => derive('l1.smt.leaf.v1', concatBytes(k, vh));
let h;
if (leaf && value) {
  if (!equalBytes(leaf.key, key) || !equalBytes(leaf.valueHash, derive('l1.smt.value.v1', value))) fail('leaf');
  h = leafHash(leaf.key, leaf.valueHash);
} else if (leaf) {
  if (equalBytes(leaf.key, key)) fail('absence shown by the same key');
  for (let i = 0; i < siblings.length; i++) if (((leaf.key[i >> 3] >> (7 - (i & 7))) & 1) !== bit(i)) fail('leaf path');
  h = leafHash(leaf.key, leaf.valueHash);
} else if (value) {
  fail('value without a leaf');
} else {
  h = new Uint8Array(32);
}
for (let i = siblings.length - 1; i >= 0; i--) {
  h = derive('l1.smt.node.v1', bit(i) === 0 ? concatBytes(h, siblings[i]) : concatBytes(siblings[i], h));
}
if (!equalBytes(h, stateRoot)) fail('state root');
if (!value) { console.log(`verified height=${height} absent`); process.exit(0); }
const ar = new Reader(value);
console.log(`verified height=${height} balance=${ar.uint(8)} nonce=${ar.uint(8)}`);
