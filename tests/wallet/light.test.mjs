// The wallet module's light client in Node.js against real nodes on
// loopback: a balance proof is believed only through headers that chain to
// the pinned genesis. A second network given the first one's chain id plays
// the dishonest node: its answers are well signed by its own validators,
// which the old check (verify_account, trusting the node's set) accepts and
// the light check refuses.
//
// Run by ctest (label "wallet"); by hand:
//   Z1_PROGRAM=build/src/node/z1-ozer node --test tests/wallet/light.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  SOURCE_DIR, cleanup, freePort, getJson, newNetwork, receiptOf, startNode, submitTx, walletModule,
} from './e2e/harness.mjs';

const l1 = await walletModule();
const DAY_MS = 86400000;

let honest, dishonest, chainId, unbondingMs, founder, genesisHash;

// Makes a block on a network by a small transfer from its founder.
async function someBlock(node, wallet) {
  const a = await getJson(node.port, `account/${wallet.address()}`);
  const id = await submitTx(node.port, wallet.transfer(chainId, a.next_nonce, a.next_keys, '5a'.repeat(32), '0.000001'));
  assert.equal((await receiptOf(node.port, id, 60000)).ok, true);
}

// The module's walk from `point` to the block of `answer`, fetching from `node`.
const walk = (node, point, answer, now = Date.now()) =>
  l1.light_walk(point, chainId, unbondingMs, answer, (h) => getJson(node.port, `light/${h}`), { now });
// A refusal without the count of fetched blocks.
const refusal = ({ ok, error, split }) => ({ ok, error, split });

before(async () => {
  const portA = await freePort();
  const a = newNetwork(portA);
  const portB = await freePort();
  const b = newNetwork(portB);
  const genesisA = JSON.parse(readFileSync(join(a.validatorData, 'genesis.json'), 'utf8'));
  chainId = genesisA.chain_id;
  unbondingMs = Math.floor(genesisA.rules.unbonding_days * DAY_MS);
  // The dishonest network answers for the same chain id.
  const pathB = join(b.validatorData, 'genesis.json');
  writeFileSync(pathB, JSON.stringify({ ...JSON.parse(readFileSync(pathB, 'utf8')), chain_id: chainId }, null, 2));
  honest = await startNode({ data: a.validatorData, port: portA, name: 'honest' });
  dishonest = await startNode({ data: b.validatorData, port: portB, name: 'dishonest' });
  founder = new l1.Wallet(a.founderSeed, false);
  const founderB = new l1.Wallet(b.founderSeed, false);
  await someBlock(honest, founder);
  await someBlock(dishonest, founderB);
  genesisHash = l1.header_hash((await getJson(honest.port, 'light/1')).parent_header);
});

after(cleanup);

test('the honest proof checks from the pinned genesis, and the account is the node\'s', async () => {
  await someBlock(honest, founder);
  const p = await getJson(honest.port, `proof/${founder.address()}`);
  assert.ok(p.height >= 2, JSON.stringify(p).slice(0, 200));
  const r = await walk(honest, l1.light_genesis(genesisHash), p);
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.height, p.height);
  assert.equal(r.signers, 1);
  // The set the module derived from the proved registry, checked with
  // independent code (noble ML-DSA-65, BLAKE3) against the commit: with one
  // validator, whose priority never moves, the set after the block (the
  // point's, after its 48-byte height, hash and time) is the one that signed it.
  assert.equal(r.trusted.slice(96), p.validators);
  const xr = spawnSync(process.execPath, [join(SOURCE_DIR, 'tools/xcheck/verify_account.mjs'), String(chainId),
    founder.address()], { input: JSON.stringify(p), encoding: 'utf8' });
  assert.equal(xr.status, 0, xr.stdout);
  const account = JSON.parse(l1.verify_account_at(r.trusted, founder.address(), p.header, p.proof, p.account));
  const asked = await getJson(honest.port, `account/${founder.address()}`);
  assert.equal(account.height, p.height);
  // The account may have moved on since the proof was taken; the nonce the
  // proof shows is at most the node's.
  assert.ok(account.nonce <= asked.nonce, `${account.nonce} > ${asked.nonce}`);
  // An old page's check still works on the same answer.
  assert.equal(JSON.parse(l1.verify_account(p.validators, chainId, founder.address(), p.header, p.commit, p.proof,
    p.account)).height, p.height);
  // The account check needs the header the light check accepted.
  const other = l1.light_genesis(genesisHash);
  assert.throws(() => l1.verify_account_at(other, founder.address(), p.header, p.proof, p.account),
    { message: 'The header is not the block the light check accepted' });
  // Every height the node holds is served; each checks one step on from
  // the one before.
  let point = l1.light_genesis(genesisHash);
  for (let h = 1; h <= p.height; h++) {
    const b = await getJson(honest.port, `light/${h}`);
    const step = JSON.parse(l1.light_verify(point, chainId, unbondingMs, Date.now(), b));
    assert.equal(step.ok, true, `height ${h}: ${JSON.stringify(step)}`);
    assert.equal(step.hash, b.hash);
    point = step.trusted;
  }
  assert.deepEqual(await getJson(honest.port, `light/${p.height + 1000}`), { error: 'No such block' });
});

test('a dishonest node\'s proof, well signed by a set of its own, is refused', async () => {
  const p = await getJson(honest.port, `proof/${founder.address()}`);
  const trusted = (await walk(honest, l1.light_genesis(genesisHash), p)).trusted;
  const forged = await getJson(dishonest.port, `proof/${founder.address()}`);
  // The fault: the check that trusts the node's set takes the forgery.
  const old = JSON.parse(l1.verify_account(forged.validators, chainId, founder.address(), forged.header,
    forged.commit, forged.proof, forged.account));
  assert.equal(old.balance, '0');
  // From the genesis the dishonest chain does not begin at the pinned one.
  const fromGenesis = await walk(dishonest, l1.light_genesis(genesisHash), forged);
  assert.deepEqual(refusal(fromGenesis), {
    ok: false, error: 'The block does not descend from the block already checked', split: false,
  });
  // From a later checked block: a jump, or a step, that the trusted
  // validators did not sign.
  const fromPoint = await walk(dishonest, trusted, forged);
  assert.equal(fromPoint.ok, false, JSON.stringify(fromPoint));
  assert.match(fromPoint.error, /^(The block does not descend from the block already checked|The block is not newer than the block already checked)$/);
  // The forger's own set slipped under an honest header is not the one in
  // the honest parent state; its commit over an honest header fails.
  const honestTip = await getJson(honest.port, `light/${p.height}`);
  const cases = [
    [{ registry: forged.registry, registry_proof: forged.registry_proof },
      'The validator set is not the one in the parent block\'s state'],
    [{ commit: forged.commit }, 'The block is not signed by more than two-thirds of its validators'],
    [{ next_registry: forged.next_registry }, 'The validator set after the block is not the one in its state'],
  ];
  const before = l1.light_genesis(genesisHash);
  const stepTo = (answer) => walk(honest, before, answer);
  for (const [change, error] of cases) {
    assert.deepEqual(refusal(await stepTo({ ...honestTip, ...change })), { ok: false, error, split: false }, error);
  }
  // The honest tip still checks after all that.
  assert.equal((await stepTo(honestTip)).ok, true);
});

test('a jump from a block older than the unbonding period is refused in words', async () => {
  // A jump needs a block between block 1 and the proof's.
  for (let p = await getJson(honest.port, `proof/${founder.address()}`); p.height < 3; p = await getJson(honest.port, `proof/${founder.address()}`)) {
    await someBlock(honest, founder);
  }
  const p = await getJson(honest.port, `proof/${founder.address()}`);
  const first = JSON.parse(l1.light_verify(l1.light_genesis(genesisHash), chainId, unbondingMs, Date.now(),
    await getJson(honest.port, 'light/1')));
  assert.equal(first.ok, true);
  const late = Date.now() + unbondingMs + 60000;
  const r = JSON.parse(l1.light_verify(first.trusted, chainId, unbondingMs, late, p));
  assert.deepEqual(refusal(r), {
    ok: false, split: false,
    error: 'The last checked block is older than the unbonding period, so a jump from it cannot be trusted',
  });
  // Unreadable parts fail with the module's texts.
  assert.throws(() => l1.light_verify('00', chainId, unbondingMs, Date.now(), p),
    { message: 'The checked block this page keeps is unreadable' });
  assert.throws(() => l1.light_verify(first.trusted, chainId, unbondingMs, Date.now(), { ...p, registry_proof: 'zz' }),
    { message: 'The node sent an unreadable validator registry' });
});
