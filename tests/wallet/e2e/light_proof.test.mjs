// The page's balance proof against a dishonest node: Chromium opens the
// page through a small proxy in this test, which passes everything to an
// honest one-validator node, except that, while it is told to lie, it
// answers `proof` and `light` from a second network's node. That network
// was given the first one's chain id, so its answers are well-formed and
// well signed, by a validator set of its own. The page pinned the honest
// genesis at its first check and must refuse them with its sentence; the
// honest node's proof must still check afterwards.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, request } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  cleanup, freePort, newNetwork, startNode, launchBrowser, watchPage, getJson, walletModule, submitTx, receiptOf,
} from './harness.mjs';
import { openPage, waitStatus, walletCard, importWallet, choosePassphrase } from './page.mjs';

const CHECKED = /^[0-9.,]+ TST at block [0-9]+: the proof checks out, in a block that chains to the network this page first joined \(1 of 1 validators signed it\)$/;
const REFUSED = /^Not proven: This node's blocks do not chain to the network this page first joined: /;

describe('a balance proof from a dishonest node', () => {
  let honest, dishonest, proxy, proxyPort, browser, errors, l1, founder, founderSeed;
  let lying = false;
  const served = { honest: 0, dishonest: 0 };

  async function someBlock(node, wallet, chainId) {
    const a = await getJson(node.port, `account/${wallet.address()}`);
    const id = await submitTx(node.port, wallet.transfer(chainId, a.next_nonce, a.next_keys, '5a'.repeat(32), '0.000001'));
    assert.equal((await receiptOf(node.port, id, 60000)).ok, true);
  }

  before(async () => {
    const portA = await freePort();
    const a = newNetwork(portA);
    const portB = await freePort();
    const b = newNetwork(portB);
    const chainId = JSON.parse(readFileSync(join(a.validatorData, 'genesis.json'), 'utf8')).chain_id;
    const pathB = join(b.validatorData, 'genesis.json');
    writeFileSync(pathB, JSON.stringify({ ...JSON.parse(readFileSync(pathB, 'utf8')), chain_id: chainId }, null, 2));
    honest = await startNode({ data: a.validatorData, port: portA, name: 'honest' });
    dishonest = await startNode({ data: b.validatorData, port: portB, name: 'dishonest' });
    l1 = await walletModule();
    founderSeed = a.founderSeed;
    founder = new l1.Wallet(founderSeed, false);
    await someBlock(honest, founder, chainId);
    await someBlock(dishonest, new l1.Wallet(b.founderSeed, false), chainId);

    proxyPort = await freePort();
    proxy = createServer((req, res) => {
      const lie = lying && /^\/api\/(proof|light)\//.test(req.url);
      served[lie ? 'dishonest' : 'honest']++;
      const up = request({
        host: '127.0.0.1', port: lie ? dishonest.port : honest.port, path: req.url, method: req.method, headers: req.headers,
      }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      up.on('error', () => res.destroy());
      req.pipe(up);
    });
    await new Promise((ok) => proxy.listen(proxyPort, '127.0.0.1', ok));
    browser = await launchBrowser();
    errors = [];
  });

  after(async () => {
    if (errors.length) console.log(errors.join('\n'));
    proxy?.close();
    await cleanup();
  });

  it('is refused with the sentence, and the honest proof still checks', async () => {
    const { context, page } = await openPage(browser, `http://127.0.0.1:${proxyPort}/`);
    watchPage(page, errors);
    await choosePassphrase(page, 'proofs are checked');
    await importWallet(page, founderSeed, false);
    const card = walletCard(page, 'Wallet 1');
    const check = () => card.getByRole('button', { name: 'Check balance proof' }).click();

    // First check: the page pins the honest genesis and keeps the block it checked.
    await check();
    const first = await waitStatus(page, CHECKED);
    const genesis = l1.header_hash((await getJson(honest.port, 'light/1')).parent_header);
    const pinned = await page.evaluate(() => JSON.parse(localStorage.getItem('l1.light')));
    assert.equal(pinned.genesis, genesis);
    assert.equal(pinned.height, Number(first.match(/at block ([0-9]+)/)[1]));

    // The dishonest node's answers: refused, and the kept block stays.
    lying = true;
    const before = served.dishonest;
    await check();
    await waitStatus(page, REFUSED);
    assert.ok(served.dishonest > before, 'the dishonest node was asked');
    assert.match(await card.locator('.proof').textContent(), REFUSED);
    const after = await page.evaluate(() => JSON.parse(localStorage.getItem('l1.light')));
    assert.deepEqual([after.genesis, after.height], [genesis, pinned.height]);

    // Honest again: the proof checks, from the kept block on.
    lying = false;
    await someBlock(honest, founder, pinned.chain_id);
    await check();
    await waitStatus(page, CHECKED);
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('l1.light')));
    assert.equal(kept.genesis, genesis);
    assert.ok(kept.height > pinned.height, `${kept.height} > ${pinned.height}`);
    await context.close();
  });
});
