// Prints speed figures of the wallet in Chromium; nothing here is asserted.
//   node tests/wallet/figures.mjs [rounds]
// Starts a one-validator network on loopback, opens the page, and times in
// the page: one-key signing, two-key signing, verify_account on a real proof
// answer, and the first load until the chain panel shows a height.
import { readFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import {
  cleanup, freePort, newNetwork, startNode, launchBrowser, getJson, eventually, PROGRAM,
} from './e2e/harness.mjs';

// The build the program comes from; its pkg-scalar/ holds the module
// without SIMD, timed beside the served one.
const BUILD = process.env.Z1_BINARY_DIR ?? resolve(dirname(PROGRAM), '../..');

const rounds = Number(process.argv[2] ?? 5);

function summary(list) {
  const sorted = [...list].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `median ${median.toFixed(1)} ms (min ${sorted[0].toFixed(1)}, max ${sorted.at(-1).toFixed(1)}, n=${list.length})`;
}

try {
  const port = await freePort();
  const net = newNetwork(port);
  const node = await startNode({ data: net.validatorData, port, name: 'node1' });
  const browser = await launchBrowser();
  const genesis = await getJson(port, 'genesis');

  // A quiet chain makes no blocks: one transfer signed in the page gives
  // the proof below a signed block to stand on.
  {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(node.url);
    await page.evaluate(async ({ seed, chainId }) => {
      const m = await import('/pkg/l1_wasm.js');
      await m.default();
      const bytes = new m.Wallet(seed, false).transfer(chainId, 0, 0, 'cd'.repeat(32), '1');
      const res = await fetch('/api/tx', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: bytes });
      if (!res.ok) throw new Error(await res.text());
    }, { seed: net.founderSeed, chainId: genesis.chain_id });
    await context.close();
  }
  await eventually('a first block', async () => (await getJson(port, 'status')).height >= 1, 30000);

  // First loads: a fresh context each time, so nothing is cached.
  const loads = [];
  for (let i = 0; i < rounds; i++) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const t0 = Date.now();
    await page.goto(node.url);
    await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height').textContent),
      null, { timeout: 30000, polling: 'raf' });
    loads.push(Date.now() - t0);
    await context.close();
  }

  const context = await browser.newContext();
  const page = await context.newPage();
  // A second copy of the loader and the module without SIMD, for the page to
  // time beside the served one.
  await page.route('**/pkg/l1_wasm.js?without-simd', (route) => route.fulfill({
    contentType: 'text/javascript', body: readFileSync(join(BUILD, 'pkg/l1_wasm.js')),
  }));
  await page.route('**/without-simd.wasm', (route) => route.fulfill({
    contentType: 'application/wasm', body: readFileSync(join(BUILD, 'pkg-scalar/l1_wasm_bg.wasm')),
  }));
  await page.goto(node.url);
  await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height').textContent));
  const proofAddress = (await getJson(port, 'validators')).validators[0].owner;
  const proof = await getJson(port, `proof/${proofAddress}`);

  const timed = await page.evaluate(async ({ seed, chainId, proof, address, rounds }) => {
    const m = await import('/pkg/l1_wasm.js');
    await m.default();
    const scalar = await import('/pkg/l1_wasm.js?without-simd');
    await scalar.default(await (await fetch('/without-simd.wasm')).arrayBuffer());
    const to = 'ab'.repeat(32);
    const time = (fn) => { const t = performance.now(); fn(); return performance.now() - t; };
    const one = new m.Wallet(seed, false);
    const two = new m.Wallet(seed, true);
    const twoScalar = new scalar.Wallet(seed, true);
    const out = { one: [], two: [], twoScalar: [], verify: [], keygen2: [], kdf: [] };
    // The passphrase key as the page derives it (PBKDF2-SHA-256, 600,000 rounds).
    const kdf = async () => {
      const t = performance.now();
      const base = await crypto.subtle.importKey('raw', new TextEncoder().encode('a passphrase'), 'PBKDF2', false, ['deriveKey']);
      await crypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt: crypto.getRandomValues(new Uint8Array(16)), iterations: 600000 },
        base, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
      return performance.now() - t;
    };
    for (let i = 0; i < rounds; i++) {
      out.one.push(time(() => one.transfer(chainId, i, 1, to, '1')));
      out.two.push(time(() => two.transfer(chainId, i, 2, to, '1')));
      out.twoScalar.push(time(() => twoScalar.transfer(chainId, i, 2, to, '1')));
      out.verify.push(time(() => m.verify_account(proof.validators, chainId, address, proof.header, proof.commit,
        proof.proof, proof.account)));
      out.keygen2.push(time(() => new m.Wallet(m.random_seed(), true).address()));
      out.kdf.push(await kdf());
    }
    return out;
  }, { seed: net.founderSeed, chainId: genesis.chain_id, proof, address: proofAddress, rounds });

  console.log(`Chromium ${browser.version()}, headless, ${cpus().length} cores (${cpus()[0]?.model ?? '?'}), shared machine`);
  console.log(`one-key signing (ML-DSA-65 transfer):        ${summary(timed.one)}`);
  console.log(`two-key signing (ML-DSA-65 + SLH-DSA-128s):  ${summary(timed.two)}`);
  console.log(`  the same, module without SIMD (alternating): ${summary(timed.twoScalar)}`);
  console.log(`two-key wallet creation (keys and address):  ${summary(timed.keygen2)}`);
  console.log(`verify_account (1 validator, real proof):    ${summary(timed.verify)}`);
  console.log(`passphrase key (PBKDF2-SHA-256, 600,000):   ${summary(timed.kdf)}`);
  console.log(`first load to a drawn chain panel:           ${summary(loads)}`);
} finally {
  await cleanup();
}
