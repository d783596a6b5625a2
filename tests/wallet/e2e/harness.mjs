// Shared pieces of the wallet's browser tests: a throw-away network of real
// z1-ozer processes on loopback, a headless Chromium, and bounded waits.
// Everything started here is stopped by `cleanup()`, which every test file
// runs in its `after` hook.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync, createWriteStream } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = resolve(here, '../../..');
export const PROGRAM = process.env.Z1_PROGRAM ?? join(SOURCE_DIR, 'build/src/node/z1-ozer');
export const CHROMIUM = process.env.Z1_CHROMIUM ?? '/usr/bin/chromium';
// A site folder to serve instead of the program's built-in files (for
// working on the page without rebuilding the program).
const SITE_DIR = process.env.Z1_SITE_DIR || null;

const children = [];
const folders = [];
const browsers = [];

export async function cleanup() {
  for (const b of browsers.splice(0)) await b.close().catch(() => {});
  for (const c of children.splice(0)) {
    if (c.exitCode === null && c.signalCode === null) {
      c.kill('SIGKILL');
      await new Promise((r) => { c.once('exit', r); setTimeout(r, 5000); });
    }
  }
  for (const f of folders.splice(0)) rmSync(f, { recursive: true, force: true });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it answers something truthy; fails after `ms` with
// the last value or error, so a failing test says what it saw.
export async function eventually(what, check, ms = 20000, gap = 200) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= end) throw new Error(`timed out after ${ms} ms waiting for ${what}; last: ${last}`);
    await sleep(gap);
  }
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

export function tempFolder(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  folders.push(dir);
  return dir;
}

// A one-validator network whose validator will listen on `port`.
export function newNetwork(port) {
  const dir = tempFolder('z1-wallet-');
  const out = join(dir, 'net');
  const made = spawnSync(PROGRAM, ['new-network', '--out', out, '--validators', '1',
    '--addresses', `http://127.0.0.1:${port}`, '--name', 'Testnet', '--ticker', 'TST'], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`new-network failed: ${made.stderr}${made.stdout}`);
  return {
    dir,
    validatorData: join(out, 'node1'),
    founderSeed: readFileSync(join(out, 'founder-seed.txt'), 'utf8').trim(),
  };
}

export async function getJson(port, path) {
  // A kept-alive connection that the node closed as idle just as it was
  // reused fails at once; the request is only a read, so it is asked again.
  for (let attempt = 1; ; attempt++) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/api/${path}`);
      return await res.json();
    } catch (e) {
      if (attempt >= 3 || !(e instanceof TypeError)) throw e;
    }
  }
}

// Starts `z1-ozer run` and waits until its HTTP service answers.
export async function startNode({ data, port, peers = [], name = 'node' }) {
  const args = ['run', '--data', data, '--port', String(port)];
  if (peers.length) args.push('--peers', peers.join(','));
  if (SITE_DIR) args.push('--site', SITE_DIR);
  const log = join(dirname(data), `${name}.log`);
  const child = spawn(PROGRAM, args, {
    env: { ...process.env, L1_NO_BROWSER: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  const sink = createWriteStream(log);
  child.stdout.pipe(sink);
  child.stderr.pipe(sink);
  await eventually(`${name} to answer on port ${port} (log ${log})`, async () => {
    if (child.exitCode !== null) throw new Error(`${name} exited: ${readFileSync(log, 'utf8')}`);
    const status = await getJson(port, 'status');
    return typeof status.height === 'number';
  }, 30000);
  // The wallet's address as the node prints it for the person at its
  // console, with the node token in the fragment.
  // A program that prints none (an older build under test) gets no token.
  const printed = await eventually(`${name}'s start line (log ${log})`, async () =>
    /^On this computer: {2}(http:\/\/localhost:[0-9]+\/#token=([0-9a-f]{64}))$/m.exec(readFileSync(log, 'utf8')), 5000)
    .catch(() => [null, `http://localhost:${port}/`, '']);
  const url = `http://127.0.0.1:${port}`;
  return { child, port, url, log, printedUrl: printed[1], token: printed[2], pageUrl: `${url}/#token=${printed[2]}` };
}

export async function launchBrowser() {
  // wallet.test names loopback too: a page opened by that name over plain
  // HTTP is not a secure context, as on a LAN address. evil.example does as
  // well, as a name rebound to 127.0.0.1 by its owner would.
  const browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--host-resolver-rules=MAP wallet.test 127.0.0.1, MAP evil.example 127.0.0.1'],
  });
  browsers.push(browser);
  return browser;
}

// Collects page errors so a test can show them when something goes wrong.
export function watchPage(page, sink = []) {
  page.on('pageerror', (e) => sink.push(`pageerror: ${e.message}`));
  // Refused requests show in the status line already; other console errors are kept.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) sink.push(`console: ${m.text()}`);
  });
  return sink;
}

// The address of a seed computed by independent code (the noble libraries
// of the cross-check tools), not by the wallet module.
export function nobleAddress(seed, twoKey) {
  const script = join(SOURCE_DIR, 'tools/xcheck/address.mjs');
  const args = [script, seed];
  if (twoKey) args.push('--hybrid');
  const run = spawnSync(process.execPath, args, { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`address.mjs failed: ${run.stderr}`);
  return run.stdout.split('\n')[0].trim();
}

export function chromiumPresent() {
  return existsSync(CHROMIUM);
}

// The wallet module in Node, loaded from the build the program came from,
// for tests that set up a chain faster than a person clicking could.
export async function walletModule() {
  const binary = resolve(dirname(PROGRAM), '../..');
  const l1 = await import(join(binary, 'pkg/l1_wasm.js'));
  await l1.default(readFileSync(join(binary, 'pkg/l1_wasm_bg.wasm')));
  return l1;
}

// Posts signed transaction bytes to a node; answers the id.
export async function submitTx(port, bytes) {
  const res = await fetch(`http://127.0.0.1:${port}/api/tx`, {
    method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: bytes,
  });
  const answer = await res.json();
  if (!res.ok) throw new Error(`tx refused: ${answer.error}`);
  return answer.id;
}

export async function receiptOf(port, id, ms = 30000) {
  return eventually(`receipt ${id}`, async () => {
    const r = await getJson(port, `receipt/${id}`);
    return r.found ? r : null;
  }, ms);
}

// The standard token program the program was built with.
export function tokenProgram() {
  return new Uint8Array(readFileSync(join(resolve(dirname(PROGRAM), '../..'), 'token/token.elf')));
}
