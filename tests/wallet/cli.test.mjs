// The command-line client and the page's module sign the same transactions:
// for the same seed, chain, nonce, keys in force and action, the client's
// bytes (`z1-ozer WORD ... --print`, signing offline) equal the module's
// everywhere but inside the signatures, which draw fresh randomness each
// time; the client's signatures verify with @noble under the seed's keys
// over the body's signing hash.
//
// Run by ctest (label "wallet") with Z1_BINARY_DIR set to the build folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const SOURCE = process.env.Z1_SOURCE_DIR || resolve(here, '../..');
const BINARY = resolve(process.env.Z1_BINARY_DIR || join(SOURCE, 'build'));
const PROGRAM = join(BINARY, 'src/node/z1-ozer');
const XCHECK = join(SOURCE, 'tools/xcheck');

const l1 = await import(pathToFileURL(join(BINARY, 'pkg/l1_wasm.js')).href);
await l1.default();
const { Wallet, transaction_id } = l1;

const noble = (path) => import(pathToFileURL(join(XCHECK, 'node_modules/@noble', path)).href);
const { ml_dsa65 } = await noble('post-quantum/ml-dsa.js');
const { slh_dsa_sha2_128s } = await noble('post-quantum/slh-dsa.js');
const { blake3 } = await noble('hashes/blake3.js');

const SEED = '3f'.repeat(16) + 'a1'.repeat(16);
const ADDR = '5a'.repeat(32);
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const context = new TextEncoder().encode('l1/sig/v1');

const keysOf = (() => {
  const r = spawnSync(process.execPath, [join(XCHECK, 'address.mjs'), SEED, '--hybrid'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const [, ml, slh] = r.stdout.split('\n').filter(Boolean).map(unhex);
  return { ml, slh };
})();

// The signatures at the end of a transaction, last first: each is an index
// byte, a scheme byte, a u32 length and the bytes.
function signatures(tx, count) {
  const out = [];
  let end = tx.length;
  const lengths = { 1: 3309, 2: 7856 };
  for (let k = 0; k < count; k++) {
    // Try each scheme's length from the end.
    const found = Object.entries(lengths).find(([scheme, n]) => {
      const at = end - n - 6;
      return at >= 0 && tx[at + 1] === Number(scheme) && Buffer.from(tx).readUInt32LE(at + 2) === n;
    });
    assert.ok(found, 'a signature at the end');
    const n = found[1];
    out.unshift({ at: end - n - 6, scheme: Number(found[0]), bytes: tx.subarray(end - n, end) });
    end -= n + 6;
  }
  return { signatures: out, start: end };
}

test('the client signs what the page signs', () => {
  const dir = mkdtempSync(join(tmpdir(), 'z1-cli-'));
  try {
    const seedFile = join(dir, 'seed.txt');
    writeFileSync(seedFile, SEED + '\n');
    chmodSync(seedFile, 0o600);
    const code = new Uint8Array([0x7f, 0x45, 0x4c, 0x46, 1, 2, 3]);
    writeFileSync(join(dir, 'code.bin'), code);
    // [two keys, nonce, keys in force, the page's signing call, the client's words]
    const cases = [
      [false, 3, 1, (w, n, k) => w.transfer(7, n, k, ADDR, '1.25'), ['send', ADDR, '1.25']],
      [false, 0, 0, (w, n, k) => w.transfer(7, n, k, ADDR, '1.25'), ['send', ADDR, '1.25']],
      [true, 4, 2, (w, n, k) => w.call(7, n, k, ADDR, '01ab', '2.5'), ['call', ADDR, '01ab', '--value', '2.5']],
      [true, 0, 0, (w, n, k) => w.call(7, n, k, ADDR, '', '0'), ['call', ADDR, '-']],
      [false, 5, 1, (w, n, k) => w.deploy(7, n, k, code, '0a00'), ['deploy', join(dir, 'code.bin'), '--input', '0a00']],
      [false, 6, 1, (w, n, k) => w.unstake(7, n, k, ADDR), ['unstake', ADDR]],
    ];
    for (const [twoKey, nonce, keys, page, words] of cases) {
      const fromPage = page(new Wallet(SEED, twoKey), nonce, keys);
      const args = [...words, '--seed', seedFile, '--chain-id', '7', '--nonce', String(nonce), '--keys', String(keys),
        '--print', ...(twoKey ? ['--two-key'] : [])];
      const r = spawnSync(PROGRAM, args, { encoding: 'utf8' });
      assert.equal(r.status, 0, `${words.join(' ')}: ${r.stderr}`);
      const fromClient = unhex(r.stdout.trim());
      const label = `${words[0]} (${twoKey ? 'two keys' : 'one key'}, ${keys} in force)`;

      assert.equal(fromClient.length, fromPage.length, label);
      assert.equal(transaction_id(fromClient), transaction_id(fromPage), label);
      const count = twoKey ? 2 : 1;
      const page_ = signatures(fromPage, count);
      const client = signatures(fromClient, count);
      // Body, revealed policy and signature count: the same bytes.
      assert.equal(hex(fromClient.subarray(0, client.start)), hex(fromPage.subarray(0, page_.start)), label);
      // The body is what precedes the witness, which (revealing nothing)
      // is an option byte and the u32 count before the signatures.
      const unrevealed = page(new Wallet(SEED, twoKey), nonce, count);
      const bodyLength = signatures(unrevealed, count).start - 5;
      const sighash = blake3(fromClient.subarray(0, bodyLength), { context: new TextEncoder().encode('l1.tx.sighash.v1'), dkLen: 32 });
      for (const [i, s] of client.signatures.entries()) {
        assert.equal(hex(fromClient.subarray(s.at, s.at + 6)), hex(fromPage.subarray(page_.signatures[i].at, page_.signatures[i].at + 6)), label);
        const ok = s.scheme === 1
          ? ml_dsa65.verify(s.bytes, sighash, keysOf.ml, { context })
          : slh_dsa_sha2_128s.verify(s.bytes, sighash, keysOf.slh, { context });
        assert.ok(ok, `${label}: signature ${i}`);
        // Fresh randomness: not the page's bytes.
        assert.notEqual(hex(s.bytes), hex(page_.signatures[i].bytes), label);
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
