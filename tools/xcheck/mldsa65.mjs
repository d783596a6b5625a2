// Cross-check vectors for our ML-DSA-65 and SHAKE, produced by the independent
// implementations in @noble/post-quantum and @noble/hashes. Test-only.
//
//   node mldsa65.mjs vectors <seed> <count> <full> [out.json]
//       ML-DSA-65 cases derived from <seed>: key from xi (KeyGen_internal),
//       signature of msg under ctx with the given rnd (all zero = the
//       deterministic variant). Every case carries SHAKE256-256 digests of
//       pk, sk and sig; the first <full> cases also carry the bytes, and a
//       hedged signature noble made with its own random rnd ("sig_random").
//   node mldsa65.mjs verify <in.json>
//       Checks noble's verdict on each {pk, msg, ctx, sig, expect} case
//       (expect defaults to true); exit status 1 on any disagreement.
//   node mldsa65.mjs keccak [out.json]
//       SHAKE128 / SHAKE256 outputs for inputs and output lengths around the
//       rate boundaries.
import { readFileSync, writeFileSync } from 'node:fs';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { shake128, shake256 } from '@noble/hashes/sha3.js';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const utf8 = (s) => new TextEncoder().encode(s);
const digest = (b) => hex(shake256(b, { dkLen: 32 }));

function emit(obj, out) {
  const text = JSON.stringify(obj, null, 1) + '\n';
  if (out) writeFileSync(out, text);
  else process.stdout.write(text);
}

// Deterministic bytes for a label, so that vectors are reproducible.
const prg = (seed, label, len) => shake256(utf8(`${seed}/${label}`), { dkLen: len });

const MESSAGE_LENGTHS = [0, 1, 31, 33, 64, 100, 135, 136, 137, 1000];

function vectors(seed, count, full, out) {
  const sigCtx = utf8('l1/sig/v1');
  const cases = [];
  for (let i = 0; i < count; i++) {
    const xi = prg(seed, `xi/${i}`, 32);
    const msgLen = i % 10 === 7 ? MESSAGE_LENGTHS[(i / 10) % MESSAGE_LENGTHS.length | 0] : 32;
    const msg = prg(seed, `msg/${i}`, msgLen);
    let ctx = sigCtx;
    if (i % 13 === 5) ctx = new Uint8Array(0);
    if (i % 17 === 8) ctx = prg(seed, `ctx/${i}`, 255);
    const rnd = i % 3 === 2 ? prg(seed, `rnd/${i}`, 32) : new Uint8Array(32);
    const { publicKey, secretKey } = ml_dsa65.keygen(xi);
    const sig = ml_dsa65.sign(msg, secretKey, { context: ctx, extraEntropy: rnd });
    const c = {
      xi: hex(xi),
      msg: hex(msg),
      ctx: hex(ctx),
      rnd: hex(rnd),
      pk_digest: digest(publicKey),
      sk_digest: digest(secretKey),
      sig_digest: digest(sig),
    };
    if (i < full) {
      c.pk = hex(publicKey);
      c.sk = hex(secretKey);
      c.sig = hex(sig);
      c.sig_random = hex(ml_dsa65.sign(msg, secretKey, { context: ctx }));
    }
    cases.push(c);
  }
  emit({ generator: '@noble/post-quantum ml_dsa65', seed, cases }, out);
}

function verify(file) {
  const input = JSON.parse(readFileSync(file, 'utf8'));
  let bad = 0;
  input.cases.forEach((c, i) => {
    let ok;
    try {
      ok = ml_dsa65.verify(unhex(c.sig), unhex(c.msg), unhex(c.pk), { context: unhex(c.ctx) });
    } catch (e) {
      ok = false;
    }
    const expect = c.expect === undefined ? true : c.expect;
    if (ok !== expect) {
      bad++;
      console.error(`case ${i} (${c.note || ''}): noble says ${ok}, expected ${expect}`);
    }
  });
  console.log(`${input.cases.length} cases, ${bad} disagreements`);
  process.exit(bad === 0 ? 0 : 1);
}

function keccak(out) {
  const inLens = [0, 1, 7, 8, 71, 72, 135, 136, 137, 167, 168, 169, 271, 272, 273, 336, 337, 1000];
  const outLens = [1, 32, 64, 135, 136, 137, 167, 168, 169, 272, 337, 600];
  const input = (n) => Uint8Array.from({ length: n }, (_, k) => (k * 7 + 3) & 255);
  const cases = [];
  for (const n of inLens)
    for (const [j, m] of outLens.entries()) {
      if ((n + j) % 3 !== 0 && m !== 32) continue; // a spread of pairs, every input at 32 bytes
      cases.push({
        in_len: n,
        out_len: m,
        shake128: hex(shake128(input(n), { dkLen: m })),
        shake256: hex(shake256(input(n), { dkLen: m })),
      });
    }
  emit({ generator: '@noble/hashes sha3', input: '(k * 7 + 3) mod 256', cases }, out);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'vectors') vectors(args[0], Number(args[1]), Number(args[2]), args[3]);
else if (mode === 'verify') verify(args[0]);
else if (mode === 'keccak') keccak(args[0]);
else {
  console.error('usage: mldsa65.mjs vectors <seed> <count> <full> [out] | verify <in> | keccak [out]');
  process.exit(2);
}
