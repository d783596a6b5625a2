// Tests of the wallet module l1-wasm in Node.js, through its own
// loader pkg/l1_wasm.js, as the page uses it:
//   - the error text of every export (a table) and its edge cases;
//   - addresses against the program's keygen command and against an
//     independent derivation (tools/xcheck/address.mjs, @noble);
//   - against a real node on loopback: transaction ids equal the node's,
//     every kind of signing path is accepted by the node's own code, and
//     verify_account accepts real proofs and refuses tampered ones.
//
// Run by ctest (label "wallet") with Z1_BINARY_DIR set to the build folder;
// by hand: Z1_BINARY_DIR=build node --test tests/wallet/module.test.mjs
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const SOURCE = process.env.Z1_SOURCE_DIR || resolve(here, '../..');
const BINARY = resolve(process.env.Z1_BINARY_DIR || join(SOURCE, 'build'));
const PROGRAM = join(BINARY, 'src/node/z1-ozer');
const XCHECK = join(SOURCE, 'tools/xcheck');

const l1 = await import(pathToFileURL(join(BINARY, 'pkg/l1_wasm.js')).href);
const { random_seed, Wallet, transaction_id, verify_account } = l1;
// No argument: in Node the loader reads l1_wasm_bg.wasm beside itself.
await l1.default();

// ---------------------------------------------------------------- helpers

const SEED = '3f'.repeat(16) + 'a1'.repeat(16);
const ADDR = '5a'.repeat(32);

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const u64At = (bytes, at) => Buffer.from(bytes).readBigUInt64LE(at);
const u32At = (bytes, at) => Buffer.from(bytes).readUInt32LE(at);

// Fixed offsets of a TxBody: chain id 0, from 4, nonce 36, max_fee 44, tag 52.
const body = (tx) => ({
  chainId: u32At(tx, 0),
  from: hex(tx.subarray(4, 36)),
  nonce: u64At(tx, 36),
  maxFee: u64At(tx, 44),
  tag: tx[52],
});

function throwsText(fn, text) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error, 'an Error');
    assert.equal(e.message, text);
    return true;
  });
}

function runNode(script, args) {
  const r = spawnSync(process.execPath, [join(XCHECK, script), ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.split('\n').filter(Boolean);
}

// ---------------------------------------------------------------- without a node

describe('module without a node', () => {
  test('random_seed gives 64 lower-case hex digits, fresh each time', () => {
    const a = random_seed();
    const b = random_seed();
    assert.match(a, /^[0-9a-f]{64}$/);
    assert.notEqual(a, b);
    // And it makes a wallet.
    assert.match(new Wallet(a, false).address(), /^[0-9a-f]{64}$/);
  });

  test('without a secure random source, seeds and signatures are refused', () => {
    const w = new Wallet(SEED, false);
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
    Object.defineProperty(globalThis, 'crypto', { value: undefined, configurable: true, writable: true });
    try {
      throwsText(() => random_seed(), 'No secure random source available');
      throwsText(() => w.transfer(1, 0, 1, ADDR, '1'), 'No secure random source available');
    } finally {
      Object.defineProperty(globalThis, 'crypto', saved);
    }
    assert.equal(w.transfer(1, 0, 1, ADDR, '1').length, 3413);
  });

  test('seed texts', () => {
    const plain = new Wallet(SEED, false).address();
    assert.equal(new Wallet(`  ${SEED}\n`, false).address(), plain, 'surrounding white space is trimmed');
    assert.equal(new Wallet(SEED.toUpperCase(), false).address(), plain, 'either letter case');
    for (const bad of [SEED.slice(1), SEED + '0', 'g'.repeat(64), '', `${SEED.slice(0, 32)} ${SEED.slice(33)}`,
                       undefined, null, 42]) {
      throwsText(() => new Wallet(bad, false), 'Seed must be 64 hex characters');
    }
  });

  test('one-key and two-key wallets from one seed differ; a wallet keeps its address', () => {
    const one = new Wallet(SEED, false);
    const two = new Wallet(SEED, true);
    assert.notEqual(one.address(), two.address());
    assert.equal(one.address(), new Wallet(SEED, false).address());
    // add_second_key does not change the wallet's address.
    const before = one.address();
    const tx = one.add_second_key(7, 0, 1);
    assert.equal(one.address(), before);
    assert.equal(body(tx).from, before);
    assert.equal(body(tx).tag, 1);
  });

  test('error texts of every export', () => {
    const w = new Wallet(SEED, false);
    const table = [
      [() => w.transfer(1, 0, 1, ADDR.slice(2), '1'), 'Address must be 64 hex characters'],
      [() => w.transfer(1, 0, 1, 'z'.repeat(64), '1'), 'Address must be 64 hex characters'],
      [() => w.transfer(1, 0, 1, ADDR, ''), 'Amount must be a number with at most 6 decimals'],
      [() => w.transfer(1, 0, 1, ADDR, '1.2345678'), 'Amount must be a number with at most 6 decimals'],
      [() => w.transfer(1, 0, 1, ADDR, '-1'), 'Amount must be a number with at most 6 decimals'],
      [() => w.transfer(1, 0, 1, ADDR, '18446744073709.551616'), 'Amount too large'],
      [() => w.transfer(1, 0, 1, ADDR, '0'), 'Amount must be more than zero'],
      [() => w.transfer(1, 0, 1, ADDR, '0.0'), 'Amount must be more than zero'],
      // The address is checked before the amount.
      [() => w.transfer(1, 0, 1, 'x', '0'), 'Address must be 64 hex characters'],
      [() => w.call(1, 0, 1, 'ab', '', ''), 'Contract address must be 64 hex characters'],
      [() => w.call(1, 0, 1, ADDR, 'abc', ''), 'Input must be hex'],
      [() => w.call(1, 0, 1, ADDR, 'zz', ''), 'Input must be hex'],
      [() => w.call(1, 0, 1, ADDR, '', '0.0'), 'Amount must be more than zero'],
      [() => w.call(1, 0, 1, ADDR, '', '1e6'), 'Amount must be a number with at most 6 decimals'],
      [() => w.call(1, 0, 1, ADDR, '', '99999999999999999999'), 'Amount too large'],
      [() => w.deploy(1, 0, 1, new Uint8Array([1, 2]), 'q1'), 'Input must be hex'],
      [() => w.stake(1, 0, 1, 'zz', '1', ''), 'The node sent an unreadable validator key'],
      [() => w.stake(1, 0, 1, '01', '1', ''), 'The node sent an unreadable validator key'],
      [() => w.stake(1, 0, 1, '0100000000ff', '1', ''), 'The node sent an unreadable validator key'],
      [() => w.stake(1, 0, 1, '0100000000', 'x', '00000000'), 'Amount must be a number with at most 6 decimals'],
      [() => w.stake(1, 0, 1, '0100000000', '1', 'zz'), 'The node sent an unreadable validator consent'],
      [() => w.stake(1, 0, 1, '0100000000', '1', ''), 'The node sent an unreadable validator consent'],
      [() => w.stake(1, 0, 1, '0100000000', '1', '0000000000'), 'The node sent an unreadable validator consent'],
      [() => w.unstake(1, 0, 1, ADDR + '00'), 'Validator address must be 64 hex characters'],
      [() => w.unjail(1, 0, 1, ''), 'Validator address must be 64 hex characters'],
      [() => w.add_second_key(1, 0, 2), 'This wallet already uses both key types'],
      [() => w.add_second_key(1, 0, 3n), 'This wallet already uses both key types'],
      [() => transaction_id(new Uint8Array(0)), 'Not a transaction'],
      [() => transaction_id(new Uint8Array(100)), 'Not a transaction'],
      [() => transaction_id('00'), 'Not a transaction'],
      [() => new Wallet('0', true), 'Seed must be 64 hex characters'],
    ];
    for (const [fn, text] of table) throwsText(fn, text);
  });

  test('hex arguments are trimmed and take either letter case', () => {
    const w = new Wallet(SEED, false);
    const a = w.transfer(1, 0, 1, ADDR, '1');
    const b = w.transfer(1, 0, 1, `  ${ADDR.toUpperCase()}\t`, ' 1 ');
    assert.equal(transaction_id(a), transaction_id(b), 'same body, so the same id');
    assert.equal(hex(a.subarray(53, 85)), ADDR);
  });

  test('call: value "0" or empty sends nothing, "0.0" is refused', () => {
    const w = new Wallet(SEED, false);
    // Call body: ... tag 6 at 52, contract 53..85, input (u32 count, bytes), value u64.
    const valueOf = (tx, inputLen) => u64At(tx, 85 + 4 + inputLen);
    for (const value of ['0', '']) {
      const tx = w.call(9, 4, 1, ADDR, '0a0B', value);
      assert.equal(body(tx).tag, 6);
      assert.equal(u32At(tx, 85), 2);
      assert.equal(hex(tx.subarray(89, 91)), '0a0b');
      assert.equal(valueOf(tx, 2), 0n);
    }
    assert.equal(valueOf(w.call(9, 4, 1, ADDR, '', '1.5'), 0), 1500000n);
    throwsText(() => w.call(9, 4, 1, ADDR, '', '0.0'), 'Amount must be more than zero');
    throwsText(() => w.call(9, 4, 1, ADDR, '', ' 0'), 'Amount must be more than zero');
  });

  test('bodies: chain id, sender, nonce, fee, tags', () => {
    const w = new Wallet(SEED, false);
    const t = body(w.transfer(0xfedcba98, 2n ** 64n - 1n, 1, ADDR, '1'));
    assert.deepEqual(t, { chainId: 0xfedcba98, from: w.address(), nonce: 2n ** 64n - 1n, maxFee: 100000n, tag: 0 });
    assert.equal(body(w.unstake(1, 5, 1, ADDR)).tag, 3);
    assert.equal(body(w.unjail('1', '5', '1', ADDR)).tag, 4);
    assert.equal(body(w.unjail(1, 5, 1, ADDR)).nonce, 5n);
    // Deploy: 100,000 + 2 × (code + input) units of fee, value 0.
    const code = new Uint8Array(1000).fill(7);
    const d = w.deploy(1, 0, 1, code, 'aabbcc');
    assert.equal(body(d).tag, 5);
    assert.equal(body(d).maxFee, 100000n + 2n * 1003n);
    assert.equal(u32At(d, 53), 1000);
    assert.equal(u64At(d, 53 + 4 + 1000 + 4 + 3), 0n);
    assert.equal(body(w.deploy(1, 0, 1, code.buffer, '')).maxFee, 102000n, 'an ArrayBuffer is taken as bytes');
  });

  test('witness by keys in force: reveal at 0, one key at 1, both at 2 or more', () => {
    const one = new Wallet(SEED, false);
    const two = new Wallet(SEED, true);
    // Encoded sizes: 3,413 (one key), 5,375 (one key revealed), 11,275 (two keys).
    assert.equal(one.transfer(1, 0, 1, ADDR, '1').length, 3413);
    assert.equal(one.transfer(1, 0, 0, ADDR, '1').length, 5375);
    assert.equal(one.transfer(1, 0, 2, ADDR, '1').length, 11275);
    assert.equal(two.transfer(1, 0, 2, ADDR, '1').length, 11275);
    assert.equal(two.transfer(1, 0, 9n, ADDR, '1').length, 11275);
    // A two-key wallet reveals its two-key policy: 11,275 + 1 + 4 + 1,957 + 37.
    assert.equal(two.transfer(1, 0, 0, ADDR, '1').length, 11275 + 1 + 4 + (1 + 4 + 1952) + (1 + 4 + 32));
    // add_second_key is signed with the one key, revealing it at 0.
    const change = one.add_second_key(1, 0, 0);
    // Body: 53 bytes and the two-key policy (1 + 4 + 1,957 + 37); witness:
    // the revealed one-key policy (1,962) and one signature (3,320).
    assert.equal(change.length, 53 + 1999 + 1962 + 3320);
  });

  test('numbers: plain, BigInt, and out of range', () => {
    const w = new Wallet(SEED, false);
    assert.equal(body(w.transfer(1n, 3n, 1n, ADDR, '1')).nonce, 3n);
    assert.throws(() => w.transfer(-1, 0, 1, ADDR, '1'));
    assert.throws(() => w.transfer(2 ** 32, 0, 1, ADDR, '1'));
    assert.throws(() => w.transfer(1, 2n ** 64n, 1, ADDR, '1'));
    assert.throws(() => w.transfer(1, 0.5, 1, ADDR, '1'));
  });

  test('free() releases a wallet', () => {
    const w = new Wallet(SEED, false);
    w.free();
    w.free();
    assert.throws(() => w.address(), /freed/);
  });

  test('verify_account refuses unreadable parts, in order', () => {
    const vs = '0100000001010000000101000000' + '00'.repeat(8);  // not a whole set
    const table = [
      [['zz', 1, ADDR, '', '', '', ''], 'The node sent an unreadable validator set'],
      [[vs, 1, ADDR, '', '', '', ''], 'The node sent an unreadable validator set'],
      [['00000000', 1, ADDR, 'zz', '', '', ''], 'The node sent an unreadable block header'],
      [['00000000', 1, ADDR, '00'.repeat(247), '', '', ''], 'The node sent an unreadable block header'],
      [['00000000', 1, ADDR, '00'.repeat(248), '0000000001', '', ''], 'The node sent an unreadable commit'],
      [['00000000', 1, ADDR, '00'.repeat(248), '0000000000000000', '01', ''], 'The node sent an unreadable proof'],
      [['00000000', 1, 'ab', '00'.repeat(248), '0000000000000000', '0000000000', ''], 'Address must be 64 hex characters'],
      [['00000000', 1, ADDR, '00'.repeat(248), '0000000000000000', '0000000000', 'xyz'], 'The node sent an unreadable account'],
      // Everything reads: a header of chain 0 is for another chain than 1.
      [['00000000', 1, ADDR, '00'.repeat(248), '0000000000000000', '0000000000', ''], 'The header is for a different chain'],
      // Chain 0 matches; an empty validator set signs nothing.
      [['00000000', 0, ADDR, '00'.repeat(248), '0000000000000000', '0000000000', ''],
       'The block is not signed by more than two-thirds of the validators'],
    ];
    for (const [args, text] of table) throwsText(() => verify_account(...args), text);
  });
});

// ---------------------------------------------------------------- against the program

describe('addresses', () => {
  for (const hybrid of [false, true]) {
    test(`keygen${hybrid ? ' --hybrid' : ''} and an independent derivation agree with the module`, () => {
      const r = spawnSync(PROGRAM, hybrid ? ['keygen', '--hybrid'] : ['keygen'], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      const seed = /^seed {5}([0-9a-f]{64})$/m.exec(r.stdout)[1];
      const address = /^address {2}([0-9a-f]{64})$/m.exec(r.stdout)[1];
      const w = new Wallet(seed, hybrid);
      assert.equal(w.address(), address);
      const [noble] = runNode('address.mjs', hybrid ? [seed, '--hybrid'] : [seed]);
      assert.equal(w.address(), noble);
      // The other key choice names another account.
      assert.notEqual(new Wallet(seed, !hybrid).address(), address);
    });
  }
});

describe('signatures checked independently', () => {
  test('the module\'s ML-DSA-65 and SLH-DSA signatures verify with @noble over the body\'s signing hash', async () => {
    const noble = (path) => import(pathToFileURL(join(XCHECK, 'node_modules/@noble', path)).href);
    const { ml_dsa65 } = await noble('post-quantum/ml-dsa.js');
    const { slh_dsa_sha2_128s } = await noble('post-quantum/slh-dsa.js');
    const { blake3 } = await noble('hashes/blake3.js');
    const context = new TextEncoder().encode('l1/sig/v1');
    const sighash = (tx) => blake3(tx.subarray(0, 93), { context: new TextEncoder().encode('l1.tx.sighash.v1'), dkLen: 32 });
    const [, mlKey, slhKey] = runNode('address.mjs', [SEED, '--hybrid']).map(unhex);

    // One key: no policy, one IndexedSig {0, scheme 1, 3,309 bytes}.
    const one = new Wallet(SEED, false).transfer(3, 1, 1, ADDR, '2');
    assert.deepEqual([...one.subarray(93, 104)], [0, 1, 0, 0, 0, 0, 1, 0xed, 0x0c, 0, 0]);
    const sig = one.subarray(104, 104 + 3309);
    assert.ok(ml_dsa65.verify(sig, sighash(one), mlKey, { context }));
    assert.ok(!ml_dsa65.verify(sig, sighash(new Wallet(SEED, false).transfer(3, 2, 1, ADDR, '2')), mlKey, { context }));

    // Two keys: {0, ML-DSA-65} then {1, SLH-DSA-SHA2-128s, 7,856 bytes}.
    const two = new Wallet(SEED, true).transfer(3, 1, 2, ADDR, '2');
    assert.equal(two[93], 0);
    assert.equal(u32At(two, 94), 2);
    assert.ok(ml_dsa65.verify(two.subarray(104, 104 + 3309), sighash(two), mlKey, { context }));
    const at = 104 + 3309;
    assert.deepEqual([two[at], two[at + 1], u32At(two, at + 2)], [1, 2, 7856]);
    assert.ok(slh_dsa_sha2_128s.verify(two.subarray(at + 6, at + 6 + 7856), sighash(two), slhKey, { context }));
  });
});

describe('the SIMD module signs exactly as the module without SIMD and as @noble', () => {
  // Signing draws fresh randomness (ML-DSA's rnd, SLH-DSA's opt_rand) from the
  // browser's source; with that source fixed, signatures are fixed too and
  // any difference in the hashing shows as different bytes.
  const fixedRandom = (view) => {
    for (let i = 0; i < view.length; i++) view[i] = (i * 29 + 7) & 255;
    return view;
  };
  const withFixedRandom = (fn) => {
    const real = globalThis.crypto.getRandomValues;
    globalThis.crypto.getRandomValues = fixedRandom;
    try { return fn(); } finally { globalThis.crypto.getRandomValues = real; }
  };

  test('two-key transfers, key by key, are bit-identical', async () => {
    // A second copy of the loader holds the module built without SIMD.
    const scalar = await import(`${pathToFileURL(join(BINARY, 'pkg/l1_wasm.js')).href}?without-simd`);
    await scalar.default(readFileSync(join(BINARY, 'pkg-scalar/l1_wasm_bg.wasm')));
    // Two different builds, not one file twice.
    assert.notDeepEqual(readFileSync(join(BINARY, 'pkg/l1_wasm_bg.wasm')), readFileSync(join(BINARY, 'pkg-scalar/l1_wasm_bg.wasm')));

    const noble = (path) => import(pathToFileURL(join(XCHECK, 'node_modules/@noble', path)).href);
    const { ml_dsa65 } = await noble('post-quantum/ml-dsa.js');
    const { slh_dsa_sha2_128s } = await noble('post-quantum/slh-dsa.js');
    const { blake3 } = await noble('hashes/blake3.js');
    const derive = (context, data) => blake3(data, { context: new TextEncoder().encode(context), dkLen: 32 });
    const context = new TextEncoder().encode('l1/sig/v1');
    const sighash = (tx) => blake3(tx.subarray(0, 93), { context: new TextEncoder().encode('l1.tx.sighash.v1'), dkLen: 32 });

    for (const seed of [SEED, 'c4'.repeat(32), '0123456789abcdef'.repeat(4)]) {
      const [simdTx, scalarTx] = withFixedRandom(() => [
        new Wallet(seed, true).transfer(7, 3, 2, ADDR, '1.25'),
        new scalar.Wallet(seed, true).transfer(7, 3, 2, ADDR, '1.25'),
      ]);
      assert.equal(hex(simdTx), hex(scalarTx));
      // The same signatures from the independent code, given the same randomness.
      const seedBytes = unhex(seed);
      const mlSecret = ml_dsa65.keygen(derive('l1.keygen.ml-dsa-65.v1', seedBytes)).secretKey;
      const part = (ctx) => derive(ctx, seedBytes).slice(0, 16);
      const slhSecret = slh_dsa_sha2_128s.keygen(Uint8Array.from([
        ...part('l1.keygen.slh-128s.sk-seed.v1'), ...part('l1.keygen.slh-128s.sk-prf.v1'),
        ...part('l1.keygen.slh-128s.pk-seed.v1')])).secretKey;
      const message = sighash(simdTx);
      const at = 104 + 3309 + 6;
      assert.equal(hex(simdTx.subarray(at, at + 7856)),
        hex(slh_dsa_sha2_128s.sign(message, slhSecret, { context, extraEntropy: fixedRandom(new Uint8Array(16)) })));
      assert.equal(hex(simdTx.subarray(104, 104 + 3309)),
        hex(ml_dsa65.sign(message, mlSecret, { context, extraEntropy: fixedRandom(new Uint8Array(32)) })));
    }
  });
});

// ---------------------------------------------------------------- against a running node

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

describe('against a running node', () => {
  let child;
  let base;
  let chainId;
  let founder;
  let output = '';
  // The token the node printed: its stake consent answers only its holder.
  let token = '';

  // Every request on a connection of its own. Signing runs synchronously
  // and can hold this event loop for longer than the node keeps an idle
  // connection open (5 s) on a loaded machine; a pooled connection that the
  // node closed meanwhile would look alive to the client (it could not see
  // the close) and fail the next request sent on it.
  const ask = (method, path, body) => new Promise((ok, fail) => {
    const req = request(base + path, {
      method, agent: false,
      headers: {
        'X-Node-Token': token,
        ...(body ? { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length } : {}),
      },
    }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => {
        try {
          ok({ status: res.statusCode, json: JSON.parse(Buffer.concat(parts).toString('utf8')) });
        } catch (e) {
          fail(e);
        }
      });
      res.on('error', fail);
    });
    req.setTimeout(30000, () => req.destroy(new Error(`${method} ${path}: no answer in 30 s`)));
    req.on('error', fail);
    req.end(body);
  });
  const get = (path) => ask('GET', path);
  const post = (tx) => ask('POST', '/api/tx', Buffer.from(tx));
  const account = async (address) => (await get('/api/account/' + address)).json;
  // Signs with the account's next nonce and keys, sends, and checks that the
  // node takes it under the id transaction_id gives.
  const send = async (wallet, sign) => {
    const a = await account(wallet.address());
    const tx = sign(a.next_nonce, a.next_keys);
    const r = await post(tx);
    assert.equal(r.status, 200, JSON.stringify(r.json));
    assert.deepEqual(r.json, { id: transaction_id(tx) });
    return r.json.id;
  };
  const receipt = async (id) => {
    const until = Date.now() + 60000;
    for (;;) {
      const r = await get('/api/receipt/' + id);
      if (r.status === 200 && r.json.found) return r.json;
      assert.ok(Date.now() < until, `no receipt for ${id}`);
      await sleep(200);
    }
  };
  const proofOf = async (address) => {
    const r = await get('/api/proof/' + address);
    assert.equal(r.status, 200, JSON.stringify(r.json));
    return r.json;
  };
  const check = (p, address, over = {}) => {
    const q = { ...p, ...over };
    return JSON.parse(verify_account(q.validators, over.chain ?? chainId, address, q.header, q.commit, q.proof, q.account));
  };

  before(async () => {
    const root = join(BINARY, 'test-tmp', 'wallet-module');
    rmSync(root, { recursive: true, force: true });
    mkdirSync(root, { recursive: true });
    const made = spawnSync(PROGRAM, ['new-network', '--validators', '1', '--out', join(root, 'net')], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    const folder = join(root, 'net', 'node1');
    chainId = JSON.parse(readFileSync(join(folder, 'genesis.json'), 'utf8')).chain_id;
    founder = new Wallet(readFileSync(join(root, 'net', 'founder-seed.txt'), 'utf8').trim(), false);
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    const env = { ...process.env, L1_NO_BROWSER: '1' };
    delete env.L1_VALIDATOR_SECRET;
    child = spawn(PROGRAM, ['run', '--data', folder, '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const until = Date.now() + 30000;
    while (!/#token=[0-9a-f]{64}\n/.test(output)) {
      assert.ok(Date.now() < until && child.exitCode === null, `the node did not start:\n${output}`);
      await sleep(100);
    }
    token = output.match(/#token=([0-9a-f]{64})\n/)[1];
  });

  // Blocks come when there are transactions: make sure one is committed, so
  // there is a signed state to prove against.
  const someBlock = async () => {
    if ((await get('/api/proof/' + founder.address())).status === 200) return;
    const id = await send(founder, (n, k) => founder.transfer(chainId, n, k, ADDR, '0.000001'));
    assert.equal((await receipt(id)).ok, true);
  };

  after(() => {
    if (child && child.exitCode === null) child.kill('SIGTERM');
  });

  test('the node serves the module it carries', async () => {
    const r = await fetch(base + '/pkg/l1_wasm_bg.wasm');
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/wasm');
    assert.deepEqual(new Uint8Array(await r.arrayBuffer()), new Uint8Array(readFileSync(join(BINARY, 'pkg/l1_wasm_bg.wasm'))));
    const js = await fetch(base + '/pkg/l1_wasm.js');
    assert.equal(js.headers.get('content-type'), 'text/javascript; charset=utf-8');
    assert.equal(await js.text(), readFileSync(join(BINARY, 'pkg/l1_wasm.js'), 'utf8'));
  });

  test('signed transactions are taken by the node under the same id; proofs check out', async () => {
    const one = new Wallet(random_seed(), false);
    const two = new Wallet(random_seed(), true);
    const later = new Wallet(random_seed(), false);

    // The founder (one key, policy not yet revealed) funds three new wallets.
    const ids = [];
    for (const w of [one, two, later]) {
      ids.push(await send(founder, (n, k) => founder.transfer(chainId, n, k, w.address(), '25')));
    }
    for (const id of ids) assert.equal((await receipt(id)).ok, true);

    // Each new wallet's first transaction reveals its policy: one key, and
    // the two-key policy with both signatures.
    const r1 = await send(one, (n, k) => one.transfer(chainId, n, k, ADDR, '1.5'));
    const r2 = await send(two, (n, k) => two.transfer(chainId, n, k, ADDR, '2'));
    assert.equal((await receipt(r1)).ok, true);
    assert.equal((await receipt(r2)).ok, true);
    assert.equal((await account(two.address())).keys, 2);
    assert.equal((await account(ADDR)).balance, '3.5');

    // A one-key wallet adds its second key (revealing its policy in the same
    // transaction) and then signs with both; its address stays.
    const before = later.address();
    const k1 = await send(later, (n, k) => later.add_second_key(chainId, n, k));
    assert.equal((await receipt(k1)).ok, true);
    const a = await account(later.address());
    assert.equal(a.keys, 2);
    assert.equal(later.address(), before);
    throwsText(() => later.add_second_key(chainId, a.next_nonce, a.next_keys), 'This wallet already uses both key types');
    const k2 = await send(later, (n, k) => later.transfer(chainId, n, k, ADDR, '0.5'));
    assert.equal((await receipt(k2)).ok, true);
    assert.equal((await account(ADDR)).balance, '4');

    // A contract call with no coins: the node runs it (there is no contract
    // there, so the receipt fails, but the transaction is taken).
    const c = await send(one, (n, k) => one.call(chainId, n, k, ADDR, '01', '0'));
    assert.equal((await receipt(c)).ok, false);

    // The founder tops up the node's validator stake (it owns it).
    const node = (await get('/api/node')).json;
    const consent = (await get('/api/node/stake-proof/' + founder.address())).json;
    const s = await send(founder, (n, k) => founder.stake(chainId, n, k, node.validator_policy, '10', consent.proof));
    assert.equal((await receipt(s)).ok, true);

    // The proofs of these accounts check out, with the node's balance and nonce.
    for (const w of [founder, one, two, later]) {
      const p = await proofOf(w.address());
      const got = check(p, w.address());
      const acc = await account(w.address());
      assert.equal(got.balance, acc.balance);
      assert.equal(got.nonce, acc.nonce);
      assert.equal(got.height, p.height);
      assert.equal(got.validators, 1);
      assert.equal(got.signers, 1);
      assert.ok(got.hashes >= 1);
      assert.deepEqual(Object.keys(got), ['height', 'signers', 'validators', 'balance', 'nonce', 'state_root', 'hashes']);
    }
  });

  test('verify_account: absence, and refusals with their texts', async () => {
    await someBlock();
    const nobody = new Wallet(random_seed(), false).address();
    const p = await proofOf(nobody);
    assert.equal(p.account, '');
    const got = check(p, nobody);
    assert.equal(got.balance, '0');
    assert.equal(got.nonce, 0);
    assert.equal(got.height, p.height);
    // The same answer checks out from the independent implementation too.
    const xr = spawnSync(process.execPath, [join(XCHECK, 'verify_account.mjs'), String(chainId), nobody],
                         { input: JSON.stringify(p), encoding: 'utf8' });
    assert.equal(xr.status, 0, xr.stdout);

    const f = await proofOf(founder.address());
    check(f, founder.address());
    const flip = (text, at) => text.slice(0, at) + (text[at] === '0' ? '1' : '0') + text.slice(at + 1);

    // A header of another chain (its chain id field, bytes 4..8).
    throwsText(() => check(f, founder.address(), { header: flip(f.header, 8) }), 'The header is for a different chain');
    throwsText(() => check(f, founder.address(), { chain: (chainId ^ 1) >>> 0 }), 'The header is for a different chain');
    // A commit short of two-thirds: no signatures at all.
    const empty = f.commit.slice(0, 8) + '00000000';
    throwsText(() => check(f, founder.address(), { commit: empty }),
               'The block is not signed by more than two-thirds of the validators');
    // The real signature, but against a set with a second validator: with
    // equal power it is half the power (short of two-thirds); with a power of
    // one unit it is more than two-thirds.
    const set = unhex(f.validators);
    assert.equal(u32At(set, 0), 1);
    let at = 4 + 1;  // count, then the policy's threshold
    const keys = u32At(set, at);
    at += 4;
    for (let i = 0; i < keys; i++) at += 1 + 4 + u32At(set, at + 1);
    const power = u64At(set, at);
    const first = set.subarray(4, at + 16);
    const withSecond = (p) => {
      const second = first.slice();
      second[1 + 4 + 1 + 4] ^= 1;  // another key (first byte of the first key), so another validator
      Buffer.from(second.buffer).writeBigUInt64LE(p, second.length - 16);
      Buffer.from(second.buffer).writeBigInt64LE(0n, second.length - 8);
      return '02000000' + hex(first) + hex(second);
    };
    throwsText(() => check(f, founder.address(), { validators: withSecond(power) }),
               'The block is not signed by more than two-thirds of the validators');
    assert.equal(check(f, founder.address(), { validators: withSecond(1n) }).validators, 2);
    // Any other change to the header breaks the signatures over it.
    throwsText(() => check(f, founder.address(), { header: flip(f.header, 40) }),
               'The block is not signed by more than two-thirds of the validators');
    // A flipped proof byte (in the first sibling hash) and a flipped account byte.
    assert.ok(f.proof.length > 10);
    throwsText(() => check(f, founder.address(), { proof: flip(f.proof, 9) }), 'The proof does not match the signed state root');
    throwsText(() => check(f, founder.address(), { account: flip(f.account, 1) }), 'The proof does not match the signed state root');
    // Another account's answer does not prove this one; nor does absence.
    throwsText(() => check(p, founder.address()), 'The proof does not match the signed state root');
    throwsText(() => check(f, founder.address(), { account: '' }), 'The proof does not match the signed state root');
  });
});
