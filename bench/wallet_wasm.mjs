// Timings of the wallet module (pkg/l1_wasm_bg.wasm through pkg/l1_wasm.js)
// in Node.js: module size, wallet creation, one-key and two-key signing (the
// served SIMD module and the build without SIMD side by side), and
// verify_account on a real proof answer from a one-validator node started
// from the build for the purpose. A figure-gathering script, not a test.
//
// Usage: node bench/wallet_wasm.mjs [BUILD_DIR]   (default: build)
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

const build = resolve(process.argv[2] || 'build');
const wasmFile = join(build, 'pkg/l1_wasm_bg.wasm');
const l1 = await import(pathToFileURL(join(build, 'pkg/l1_wasm.js')).href);
const bytes = readFileSync(wasmFile);
await l1.default(bytes);
const { Wallet, random_seed, verify_account } = l1;

const ms = (t) => `${t.toFixed(1)} ms`;
// Median of `runs` timed calls after one warm-up call.
function time(label, runs, fn) {
  fn();
  const t = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    fn();
    t.push(performance.now() - start);
  }
  t.sort((a, b) => a - b);
  console.log(`${label.padEnd(34)} ${ms(t[t.length >> 1]).padStart(10)}  (median of ${runs}, min ${ms(t[0])})`);
}

console.log(`module: ${bytes.length} bytes, ${gzipSync(bytes, { level: 9 }).length} gzip -9; node ${process.version}`);

const to = '5a'.repeat(32);
time('new Wallet, one key', 10, () => new Wallet(random_seed(), false).free());
time('new Wallet, two keys', 5, () => new Wallet(random_seed(), true).free());
const one = new Wallet(random_seed(), false);
const two = new Wallet(random_seed(), true);
time('transfer, one key (ML-DSA-65)', 30, () => one.transfer(1, 1, 1, to, '1'));
time('transfer, two keys (+ SLH-DSA-128s)', 5, () => two.transfer(1, 1, 2, to, '1'));

// The served module (SIMD) against the same sources built without SIMD
// (pkg-scalar/), one call of each in turn so both see the same machine.
{
  const scalarFile = join(build, 'pkg-scalar/l1_wasm_bg.wasm');
  const scalar = await import(`${pathToFileURL(join(build, 'pkg/l1_wasm.js')).href}?without-simd`);
  await scalar.default(readFileSync(scalarFile));
  const seed = random_seed();
  const pair = { simd: new Wallet(seed, true), scalar: new scalar.Wallet(seed, true) };
  const runs = 9;
  const times = { simd: [], scalar: [] };
  for (const w of Object.values(pair)) w.transfer(1, 1, 2, to, '1');
  for (let i = 0; i < runs; i++) {
    for (const [name, w] of Object.entries(pair)) {
      const start = performance.now();
      w.transfer(1, 1, 2, to, '1');
      times[name].push(performance.now() - start);
    }
  }
  const median = (t) => [...t].sort((a, b) => a - b)[t.length >> 1];
  console.log(`two-key signing, served module (SIMD):     ${ms(median(times.simd)).padStart(10)}  (median of ${runs}, alternating)`);
  console.log(`two-key signing, module without SIMD:      ${ms(median(times.scalar)).padStart(10)}  (median of ${runs}, alternating; ${readFileSync(scalarFile).length} bytes)`);
}

// A one-validator node for a real proof answer.
const program = join(build, 'src/node/z1-ozer');
const dir = mkdtempSync(join(tmpdir(), 'wallet-bench-'));
const made = spawnSync(program, ['new-network', '--validators', '1', '--out', join(dir, 'net')], { encoding: 'utf8' });
if (made.status !== 0) throw new Error(made.stderr);
const folder = join(dir, 'net', 'node1');
const chainId = JSON.parse(readFileSync(join(folder, 'genesis.json'), 'utf8')).chain_id;
const port = await new Promise((ok) => {
  const s = createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); });
});
const env = { ...process.env, L1_NO_BROWSER: '1' };
delete env.L1_VALIDATOR_SECRET;
const node = spawn(program, ['run', '--data', folder, '--port', String(port)], { env, stdio: 'ignore' });
try {
  const wallet = new Wallet(readFileSync(join(dir, 'net', 'founder-seed.txt'), 'utf8').trim(), false);
  const founder = wallet.address();
  const base = `http://127.0.0.1:${port}/api`;
  // Blocks come with transactions: send one, then wait for a signed state.
  let sent = false;
  let p;
  for (let i = 0; i < 300 && !p; i++) {
    await new Promise((ok) => setTimeout(ok, 100));
    try {
      if (!sent) {
        const tx = wallet.transfer(chainId, 0, 0, to, '1');
        const r = await fetch(`${base}/tx`, { method: 'POST', body: tx, headers: { 'Content-Type': 'application/octet-stream' } });
        sent = r.status === 200;
      }
      const r = await fetch(`${base}/proof/${founder}`);
      if (r.status === 200) p = await r.json();
    } catch {
      // not listening yet
    }
  }
  if (!p) throw new Error('the node gave no proof');
  const args = [p.validators, chainId, founder, p.header, p.commit, p.proof, p.account];
  console.log(`verify_account answer: ${verify_account(...args)}`);
  time('verify_account (1 validator)', 50, () => verify_account(...args));
} finally {
  node.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
