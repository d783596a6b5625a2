// No coins sent by a typo or refused after signing, and token balances that
// never blink out: the wallet page in Chromium against a real one-validator
// network on loopback. The chain is set up from Node with the wallet module
// (signing there, posting to the node), the page is then used as a person
// would.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  cleanup, freePort, newNetwork, startNode, launchBrowser, watchPage, nobleAddress, getJson, eventually,
  walletModule, submitTx, receiptOf, tokenProgram,
} from './harness.mjs';
import {
  openPage, waitStatus, walletCard, walletAddress, importWallet, choosePassphrase, reviewSend, send, STATUS_MS,
} from './page.mjs';

const PASSPHRASE = 'sending carefully';

const u64Hex = (v) => {
  let out = '';
  for (let i = 0n; i < 8n; i++) out += ((BigInt(v) >> (8n * i)) & 0xffn).toString(16).padStart(2, '0');
  return out;
};
const grouped = (n) => String(n).replace(/\B(?=([0-9]{3})+(?![0-9]))/g, ',');

describe('sending from the wallet page', () => {
  let net, node, browser, errors, l1, chainId, founder;

  // Signs with the founder's next nonce and key count and posts; answers the id.
  const fromFounder = async (sign) => {
    const a = await getJson(node.port, `account/${founder.address()}`);
    return submitTx(node.port, sign(founder, chainId, a.next_nonce, a.next_keys));
  };

  before(async () => {
    const port = await freePort();
    net = newNetwork(port);
    node = await startNode({ data: net.validatorData, port, name: 'node1' });
    browser = await launchBrowser();
    errors = [];
    l1 = await walletModule();
    chainId = (await getJson(port, 'genesis')).chain_id;
    founder = new l1.Wallet(net.founderSeed, false);
  });

  after(async () => {
    if (errors.length) console.log(errors.join('\n'));
    founder?.free();
    await cleanup();
  });

  it('warns in words about a recipient no one has used, and reads pasted addresses', async () => {
    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    await choosePassphrase(page, PASSPHRASE);
    await importWallet(page, net.founderSeed, false);
    const used = nobleAddress('5e'.repeat(32), false);
    await receiptOf(node.port, await fromFounder((w, c, n, k) => w.transfer(c, n, k, used, '1')));

    const fresh = nobleAddress('cd'.repeat(32), false);
    const rows = await reviewSend(page, 'Wallet 1', fresh, '1');
    assert.equal(rows.To, fresh.match(/.{4}/g).join(' '));
    assert.match(await page.locator('#send-warning').textContent(), /^No one has used this address on the chain yet/);
    await page.locator('#send-confirm').getByRole('button', { name: 'Cancel' }).click();

    // An address that has had coins gets no warning; pasted with "0x", in
    // capitals and in groups, it is read as the same address.
    const pasted = `0x${used.toUpperCase().match(/.{4}/g).join(' ')}`;
    const again = await reviewSend(page, 'Wallet 1', pasted, '1');
    assert.equal(again.To, used.match(/.{4}/g).join(' '));
    assert.equal(await page.locator('#send-warning').count(), 0);
    await page.locator('#send-confirm').getByRole('button', { name: 'Cancel' }).click();

    const form = page.locator('#send-form');
    for (const [text, why] of [[used.slice(1), 'this one has 63'], [`${used.slice(2)}g1`, '"g" is not one']]) {
      await form.getByLabel('To address').fill(text);
      await form.getByRole('button', { name: 'Send' }).click();
      await waitStatus(page, `Address must be 64 hex characters: ${why}`);
    }
    await context.close();
  });

  it('stops a send of the whole balance before signing, with the fee, and Max sends all there is', async () => {
    const seed = 'ab'.repeat(32);
    const address = nobleAddress(seed, false);
    await receiptOf(node.port, await fromFounder((w, c, n, k) => w.transfer(c, n, k, address, '10')));
    // The fee the page must name: the size of the signed transfer, as the
    // module in Node makes it, at the node's price per byte.
    const probe = new l1.Wallet(seed, false);
    const size = probe.transfer(chainId, 0, 0, address, '10').length;
    probe.free();
    const perByte = Number((await getJson(node.port, 'fees')).fee_per_byte) * 1e6;
    const fee = ((size * perByte) / 1e6).toFixed(6).replace(/0+$/, '');
    const all = ((10e6 - size * perByte) / 1e6).toFixed(6).replace(/0+$/, '');

    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    let posts = 0;
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/tx')) posts++; });
    await choosePassphrase(page, PASSPHRASE);
    await importWallet(page, seed, false);
    const form = page.locator('#send-form');
    const to = nobleAddress('5e'.repeat(32), false);
    await form.getByLabel('To address').fill(to);
    await form.getByLabel('Amount').fill('10');
    await form.getByRole('button', { name: 'Send' }).click();
    await waitStatus(page,
      `That is more than Wallet 1 can send: it holds 10 TST and the fee is ${fee} TST, so at most ${all} TST can go.`);
    assert.equal(posts, 0);

    await form.getByRole('button', { name: 'Max' }).click();
    await waitStatus(page, `${all} TST is all Wallet 1 can send after the fee of ${fee} TST`);
    assert.equal(await form.getByLabel('Amount').inputValue(), all);
    const rows = await reviewSend(page, 'Wallet 1', to, all);
    assert.equal(rows.Fee, `${fee} TST`);
    assert.equal(rows['Balance after'], '0 TST');
    await page.locator('#send-confirm').getByRole('button', { name: 'Confirm and send' }).click();
    await waitStatus(page, 'Sent. It confirms in the next block.');
    const tx = await eventually('the send in the explorer', async () =>
      (await getJson(node.port, `address/${address}/transactions`)).find((t) => t.from === address));
    assert.equal(tx.fee, fee);
    assert.equal((await getJson(node.port, `account/${address}`)).balance, '0');
    await context.close();
  });

  it('keeps 5 wallets × 3 token balances on screen through 20 s of refused and throttled queries', async () => {
    const seeds = [1, 2, 3, 4].map((i) => `${i}${i}`.repeat(32));
    const wallets = [nobleAddress(net.founderSeed, false), ...seeds.map((s) => nobleAddress(s, false))];
    const code = tokenProgram();
    const tokens = [];
    for (const name of ['Apple', 'Brick', 'Cloud']) {
      const input = u64Hex(1000000) + Buffer.from(name).toString('hex');
      const id = await fromFounder((w, c, n, k) => w.deploy(c, n, k, code, input));
      tokens.push({ name, address: (await receiptOf(node.port, id)).created });
    }
    let last;
    for (const [i, t] of tokens.entries()) {
      for (const [j, to] of wallets.slice(1).entries()) {
        last = await fromFounder((w, c, n, k) => w.call(c, n, k, t.address, `01${to}${u64Hex(100 * (i + 1) + j)}`, ''));
      }
    }
    await receiptOf(node.port, last);
    // What each wallet holds, as the node says.
    const held = {};
    for (const t of tokens) {
      const answers = await (await fetch(`${node.url}/api/queries`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(wallets.map((w) => ({ contract: t.address, input: `02${w}` }))),
      })).json();
      held[t.name] = answers.map((a) => {
        let v = 0n;
        for (let i = 7; i >= 0; i--) v = (v << 8n) | BigInt(parseInt(a.output.slice(2 * i, 2 * i + 2), 16));
        return v;
      });
      assert.ok(held[t.name].every((v) => v > 0n));
    }

    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    await choosePassphrase(page, PASSPHRASE);
    for (const seed of [net.founderSeed, ...seeds]) await importWallet(page, seed, false);
    for (const t of tokens) {
      await page.locator('#token-add-form').getByLabel('Token address').fill(t.address);
      await page.locator('#token-add-form').getByRole('button', { name: 'Add token' }).click();
      await waitStatus(page, 'Token added');
    }
    // A busy node, at the network layer: at most 3 calls of one client at
    // once, and every fourth request refused whatever it holds.
    let inFlight = 0;
    let seen = 0;
    let refused = 0;
    await page.route(/\/api\/quer(y|ies)$/, async (route) => {
      seen++;
      if (inFlight >= 3 || seen % 4 === 0) {
        refused++;
        await route.fulfill({ status: 429, json: { error: 'Too many queries right now. Try again in a moment.' } });
        return;
      }
      inFlight++;
      try {
        await route.fulfill({ response: await route.fetch() });
      } finally {
        inFlight--;
      }
    });
    const expected = (t, i) => `${grouped(held[t.name][i])} ${t.name}`;
    // Every wallet card shows every token's balance once read...
    await eventually('every token balance on the cards', async () => {
      for (let i = 0; i < wallets.length; i++) {
        const lines = await walletCard(page, `Wallet ${i + 1}`).locator('.token-balances li').allTextContents();
        if (!tokens.every((t) => lines.includes(expected(t, i)))) return false;
      }
      return true;
    }, STATUS_MS);
    // ...and over 20 s of refreshes never shows one empty or 0.
    const bad = [];
    const end = Date.now() + 20000;
    while (Date.now() < end) {
      const seenNow = await page.evaluate(() => ({
        cards: [...document.querySelectorAll('article.wallet')].map((a) =>
          [...a.querySelectorAll('.token-balances li')].map((li) => li.textContent)),
        options: [...document.querySelectorAll('article.token select[name=from] option')].map((o) => o.textContent),
      }));
      seenNow.cards.forEach((lines, i) => tokens.forEach((t) => {
        if (!lines.some((l) => l === expected(t, i) || l.startsWith(`${grouped(held[t.name][i])}, as of `))) {
          bad.push(`Wallet ${i + 1}: ${JSON.stringify(lines)}`);
        }
      }));
      for (const o of seenNow.options) if (/\((0|)\)$/.test(o)) bad.push(`option ${o}`);
      await page.waitForTimeout(100);
    }
    assert.ok(refused > 0, 'the network refused some queries');
    assert.deepEqual(bad.slice(0, 5), []);
    await page.unrouteAll({ behavior: 'wait' });
    await context.close();
  });

  it('shows each wallet its activity: pending, then in block N, and a failed token send with its reason', async () => {
    const code = tokenProgram();
    const made = await receiptOf(node.port, await fromFounder((w, c, n, k) =>
      w.deploy(c, n, k, code, u64Hex(10) + Buffer.from('Pear').toString('hex'))));
    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    await choosePassphrase(page, PASSPHRASE);
    await importWallet(page, net.founderSeed, false);
    const me = nobleAddress(net.founderSeed, false);
    const activity = walletCard(page, 'Wallet 1').locator('.activity li');

    // The node holds the transfer back from the page until the test lets go:
    // no receipt, and the address list without it.
    let hold = true;
    await page.route('**/api/receipt/*', async (route) => {
      if (hold) await route.fulfill({ json: { found: false } });
      else await route.fallback();
    });
    await page.route(`**/api/address/${me}/transactions*`, async (route) => {
      const rows = await (await route.fetch()).json();
      await route.fulfill({ json: hold ? rows.filter((r) => !(r.kind === 'Transfer' && r.amount === '2')) : rows });
    });
    const to = nobleAddress('77'.repeat(32), false);
    await send(page, 'Wallet 1', to, '2');
    const short = `${to.slice(0, 10)}…${to.slice(-8)}`;
    await eventually('the send shown as pending', async () => (await activity.first().textContent()) ===
      `Sent 2 TST to ${short}: pending: sent from this page, not in a block yet`);
    const tx = await eventually('the transfer in a block', async () =>
      (await getJson(node.port, `address/${me}/transactions`)).find((r) => r.kind === 'Transfer' && r.amount === '2'));
    hold = false;
    await eventually('the send shown in its block', async () =>
      (await activity.allTextContents()).includes(`Sent 2 TST to ${short}: in block ${tx.height}`));
    await page.unrouteAll({ behavior: 'wait' });

    // A token send that the token refuses: the page believed a larger
    // balance than the chain has.
    const add = page.locator('#token-add-form');
    await add.getByLabel('Token address').fill(made.created);
    await add.getByRole('button', { name: 'Add token' }).click();
    await waitStatus(page, 'Token added');
    await page.route('**/api/queries', async (route) => {
      const asked = JSON.parse(route.request().postData());
      await route.fulfill({ json: asked.map(() => ({ ok: true, output: u64Hex(50), message: null })) });
    });
    const card = page.locator('article.token');
    await card.getByLabel('To address').fill(to);
    await card.getByLabel('Amount').fill('40');
    await card.getByRole('button', { name: 'Send Pear' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Send Pear' }).click();
    await waitStatus(page, /^The token refused: not enough tokens$/, 45000);
    await eventually('the failed send in the activity', async () =>
      (await activity.first().textContent()) === `Sent 40 Pear to ${short}: failed: not enough tokens`);
    await page.unrouteAll({ behavior: 'wait' });
    await context.close();
  });

  it('raised no uncaught errors in the pages', () => {
    assert.deepEqual(errors.filter((e) => e.startsWith('pageerror')), []);
  });
});
