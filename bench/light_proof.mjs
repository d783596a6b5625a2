// How long the wallet module takes to check a balance proof from the pinned
// genesis against a real node: starts `z1-ozer run` on a data folder made by
// bench_light_chain, asks it for the founder's `proof`, and times the
// module's light walk (fetching `light/{height}` over loopback as the page
// does) from the genesis to the proof's block, then the account proof.
// Prints the median and the spread of the runs; not a test.
//
//   node bench/light_proof.mjs --dir DIR --seed HEX [--build build] [--runs 5]
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const args = process.argv.slice(2);
const flag = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const dir = flag('--dir');
const seed = flag('--seed');
const build = resolve(flag('--build', 'build'));
const runs = Number(flag('--runs', '5'));
if (!dir || !seed) {
  console.log('usage: node bench/light_proof.mjs --dir DIR --seed HEX [--build build] [--runs 5]');
  process.exit(2);
}

const l1 = await import(pathToFileURL(join(build, 'pkg/l1_wasm.js')).href);
await l1.default(readFileSync(join(build, 'pkg/l1_wasm_bg.wasm')));

const port = await new Promise((ok, fail) => {
  const s = createServer();
  s.once('error', fail);
  s.listen(0, '127.0.0.1', () => {
    const p = s.address().port;
    s.close(() => ok(p));
  });
});
const node = spawn(join(build, 'src/node/z1-ozer'), ['run', '--data', dir, '--port', String(port)], {
  env: { ...process.env, L1_NO_BROWSER: '1' }, stdio: 'ignore',
});
const get = async (path) => (await fetch(`http://127.0.0.1:${port}/api/${path}`)).json();

try {
  const until = Date.now() + 120000;
  let status = null;
  while (!status) {
    if (Date.now() > until || node.exitCode !== null) throw new Error('the node did not start');
    try { status = await get('status'); } catch { await new Promise((r) => setTimeout(r, 200)); }
  }
  const genesis = await get('genesis');
  const unbonding = Math.floor(genesis.rules.unbonding_days * 86400000);
  const address = new l1.Wallet(seed, false).address();
  const genesisHash = l1.header_hash((await get('light/1')).parent_header);
  const times = [];
  let last;
  for (let i = 0; i < runs; i++) {
    const started = performance.now();
    const p = await get(`proof/${address}`);
    const r = await l1.light_walk(l1.light_genesis(genesisHash), genesis.chain_id, unbonding, p,
      (h) => get(`light/${h}`));
    if (!r.ok) throw new Error(`refused: ${r.error}`);
    const account = JSON.parse(l1.verify_account_at(r.trusted, address, p.header, p.proof, p.account));
    times.push(performance.now() - started);
    last = { height: p.height, fetched: r.fetched, signers: r.signers, validators: r.validators, balance: account.balance };
  }
  times.sort((a, b) => a - b);
  console.log(`chain at block ${last.height}; proof of ${address.slice(0, 10)}… (balance ${last.balance})`);
  console.log(`light blocks fetched and checked from the genesis: ${last.fetched} (+ the proof's own block), ` +
    `${last.signers} of ${last.validators} validators signing the last`);
  console.log(`proof check from the pinned genesis, ${runs} runs: median ${times[Math.floor(runs / 2)].toFixed(0)} ms, ` +
    `min ${times[0].toFixed(0)} ms, max ${times[runs - 1].toFixed(0)} ms (fetches over loopback included)`);
} finally {
  node.kill('SIGKILL');
}
