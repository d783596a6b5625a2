// What keeps coins and secrets safe on the wallet page, in Chromium against
// a real one-validator network on loopback: wallets survive a reload, a
// double click sends once, the send confirmation's fee bound holds against
// the block, the seed is shown once and then only with the passphrase, and
// locking (by hand or when idle) leaves no seed in the page's memory.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  cleanup, freePort, newNetwork, startNode, launchBrowser, watchPage, nobleAddress, getJson, eventually,
} from './harness.mjs';
import {
  openPage, waitStatus, walletCard, walletAddress, walletSeed, waitBalance, send, reviewSend, importWallet,
  storedWallets, choosePassphrase, newWallet, waitPolls, status, STATUS_MS,
} from './page.mjs';

const PASSPHRASE = 'a long passphrase';

// Coin text to units, as the node writes them (no grouping on the API).
function units(text) {
  const [whole, fraction = ''] = text.replace(/,/g, '').split('.');
  return BigInt(whole) * 1000000n + BigInt((fraction + '000000').slice(0, 6));
}

// Keeps every wasm instance the page makes, so a test can read the
// module's memory.
const KEEP_INSTANCES = () => {
  globalThis.__instances = [];
  const instantiate = WebAssembly.instantiate;
  WebAssembly.instantiate = async (...args) => {
    const made = await instantiate.apply(WebAssembly, args);
    globalThis.__instances.push(made.instance ?? made);
    return made;
  };
};

// Where a seed could still be: the JS heap (a heap snapshot, which collects
// garbage first) and the module's memory (its bytes and its hex text).
async function seedTraces(page, seeds) {
  const cdp = await page.context().newCDPSession(page);
  const chunks = [];
  cdp.on('HeapProfiler.addHeapSnapshotChunk', (e) => chunks.push(e.chunk));
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  await cdp.detach();
  const heap = chunks.join('');
  const inModule = await page.evaluate((list) => {
    const memory = new Uint8Array(globalThis.__instances[0].exports.memory.buffer);
    const find = (needle) => {
      outer: for (let i = 0; i + needle.length <= memory.length; i++) {
        if (memory[i] !== needle[0]) continue;
        for (let j = 1; j < needle.length; j++) if (memory[i + j] !== needle[j]) continue outer;
        return true;
      }
      return false;
    };
    return list.map((seed) => {
      const bytes = Uint8Array.from(seed.match(/../g).map((b) => parseInt(b, 16)));
      return { bytes: find(bytes), hex: find(new TextEncoder().encode(seed)) };
    });
  }, seeds);
  return seeds.map((seed, i) => ({ heap: heap.includes(seed), ...inModule[i] }));
}

// The seeds of the page's stored list, unsealed here in Node with the
// passphrase, so that the page itself never holds them again.
async function unsealStored(page, passphrase) {
  const [vault, list] = await page.evaluate(() =>
    [JSON.parse(localStorage.getItem('l1.vault')), JSON.parse(localStorage.getItem('l1.wallets'))]);
  const b64 = (t) => Buffer.from(t, 'base64');
  const { subtle } = globalThis.crypto;
  const base = await subtle.importKey('raw', new TextEncoder().encode(passphrase), 'PBKDF2', false, ['deriveKey']);
  const key = await subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt: b64(vault.salt), iterations: vault.iterations },
    base, { name: 'AES-GCM', length: 256 }, false, ['decrypt']);
  const out = [];
  for (const e of list) {
    const [iv, data] = e.seed.slice('aes-gcm:'.length).split(':');
    const plain = await subtle.decrypt(
      { name: 'AES-GCM', iv: b64(iv), additionalData: new TextEncoder().encode('l1.wallets.seed') }, key, b64(data));
    out.push(Buffer.from(plain).toString('hex'));
  }
  return out;
}

describe('wallet page safety', () => {
  let net, node, browser, errors;
  let founder;

  before(async () => {
    const port = await freePort();
    net = newNetwork(port);
    node = await startNode({ data: net.validatorData, port, name: 'node1' });
    browser = await launchBrowser();
    errors = [];
    founder = nobleAddress(net.founderSeed, false);
  });

  after(async () => {
    if (errors.length) console.log(errors.join('\n'));
    await cleanup();
  });

  it('keeps a funded wallet over a reload: the passphrase comes before the first wallet', async () => {
    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    await choosePassphrase(page, PASSPHRASE);
    const seed = await newWallet(page);
    const address = await walletAddress(page, 'Wallet 1');
    assert.equal(address, nobleAddress(seed, false));
    // Saved sealed before any coins arrive.
    assert.equal((await storedWallets(page)).length, 1);
    await importWallet(page, net.founderSeed);
    await send(page, 'Wallet 2', address, '25');
    await waitBalance(page, 'Wallet 1', '25 TST');

    await page.reload();
    await page.locator('#unlock-form').waitFor({ timeout: STATUS_MS });
    await page.locator('#unlock-form').getByLabel('Passphrase').fill(PASSPHRASE);
    await page.locator('#unlock-form').getByRole('button', { name: 'Unlock' }).click();
    await waitStatus(page, 'Wallets unlocked');
    assert.equal(await walletAddress(page, 'Wallet 1'), address);
    await waitBalance(page, 'Wallet 1', '25 TST');
    await context.close();
  });

  it('sends once on a double click and shows one success, whichever way the clicks come', async () => {
    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    await choosePassphrase(page, PASSPHRASE);
    await importWallet(page, net.founderSeed);
    const target = nobleAddress('cd'.repeat(32), false);
    const clicks = {
      'a double click': (button) => button.dblclick(),
      'two clicks in one task': (button) => button.evaluate((el) => { el.click(); el.click(); }),
    };
    for (const [how, click] of Object.entries(clicks)) {
      const before = await getJson(node.port, `account/${founder}`);
      const lines = [];
      let posts = 0;
      const onRequest = (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/tx')) posts++; };
      page.on('request', onRequest);
      await reviewSend(page, 'Wallet 1', target, '1');
      // Every text the status line takes from here on.
      await status(page).evaluate((el) => {
        globalThis.__lines = [];
        new MutationObserver(() => globalThis.__lines.push([el.textContent, el.classList.contains('error')]))
          .observe(el, { childList: true, characterData: true, subtree: true, attributes: true });
      });
      await click(page.locator('#send-confirm').getByRole('button', { name: 'Confirm and send' }));
      await waitStatus(page, 'Sent. It confirms in the next block.');
      await eventually(`the transfer in a block (${how})`, async () =>
        (await getJson(node.port, `account/${founder}`)).nonce === before.next_nonce + 1);
      await waitPolls(page, 1);
      page.off('request', onRequest);
      lines.push(...await page.evaluate(() => globalThis.__lines));
      assert.equal(posts, 1, how);
      assert.equal((await getJson(node.port, `account/${founder}`)).next_nonce, before.next_nonce + 1, how);
      assert.deepEqual(lines.filter(([, isError]) => isError), [], how);
      assert.equal(await status(page).textContent(), 'Sent. It confirms in the next block.', how);
    }
    await context.close();
  });

  it('confirms a send with the fee the block then charges and the balance it leaves', async () => {
    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    await choosePassphrase(page, PASSPHRASE);
    await importWallet(page, net.founderSeed);
    const target = nobleAddress('ef'.repeat(32), false);
    const rows = await reviewSend(page, 'Wallet 1', target, '1,234.5');
    assert.equal(rows.From, 'Wallet 1');
    assert.equal(rows.To, target.match(/.{4}/g).join(' '));
    assert.equal(rows.Amount, '1,234.5 TST');
    // Cancel signs nothing; confirming again after a new review sends.
    await page.locator('#send-confirm').getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.locator('#send-confirm').isHidden(), true);
    await waitStatus(page, 'Nothing was sent');
    await send(page, 'Wallet 1', target, '1234.5');
    const tx = await eventually('the transfer in the explorer', async () =>
      (await getJson(node.port, `address/${target}/transactions`)).find((t) => t.to === target));
    assert.equal(rows.Fee, `${tx.fee} TST`);
    const after = (await getJson(node.port, `account/${founder}`)).balance;
    assert.equal(units(rows['Balance after'].replace(/ TST$/, '')), units(after));

    // More than the wallet holds is refused before anything is signed.
    const holds = units(after);
    await page.locator('#send-form').getByLabel('Amount').fill(String(holds / 1000000n + 1n));
    await page.locator('#send-form').getByRole('button', { name: 'Send' }).click();
    await waitStatus(page, /^That is more than Wallet 1 can send: it holds [0-9,.]+ TST and the fee is [0-9.]+ TST/);
    await context.close();
  });

  it("puts the node's refusals in words: a nonce clash means another transaction is on its way", async () => {
    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    await choosePassphrase(page, PASSPHRASE);
    await importWallet(page, net.founderSeed);
    // The page reads a nonce that another transaction has already used, as
    // when two tabs send at once; the real node refuses the signed transfer.
    await page.route(`**/api/account/${founder}`, async (route) => {
      const real = await (await route.fetch()).json();
      await route.fulfill({ json: { ...real, next_nonce: 0 } });
    });
    assert.ok((await getJson(node.port, `account/${founder}`)).nonce > 0);
    await reviewSend(page, 'Wallet 1', nobleAddress('cd'.repeat(32), false), '1');
    await page.locator('#send-confirm').getByRole('button', { name: 'Confirm and send' }).click();
    await waitStatus(page,
      /^Another transaction from this wallet is still on its way\. Wait until it is in a block, then try again\.$/);
    await page.unrouteAll({ behavior: 'wait' });
    await context.close();
  });

  it('shows a new seed once to be written down, then only with the passphrase', async () => {
    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    await choosePassphrase(page, PASSPHRASE);
    await page.getByRole('button', { name: 'New two-key wallet' }).click();
    await waitStatus(page, 'Wallet created');
    const box = page.locator('#backup');
    assert.equal(await box.locator('h3').textContent(), 'Write down the seed of Wallet 1');
    assert.match(await box.textContent(), /Anyone who sees it can take its coins/);
    assert.doesNotMatch(await box.textContent(), /null|undefined/);
    const seed = (await box.locator('.seed').textContent()).trim().replace(/^two-key:/, '');
    assert.equal(await walletAddress(page, 'Wallet 1'), nobleAddress(seed, true));
    const done = box.getByRole('button', { name: 'Done' });
    assert.equal(await done.isDisabled(), true);
    await box.getByLabel('I have written this seed down').check();
    await done.click();
    await box.waitFor({ state: 'hidden' });
    assert.ok(!(await page.content()).includes(seed));

    const card = walletCard(page, 'Wallet 1');
    await card.getByRole('button', { name: 'Show seed' }).click();
    const ask = card.locator('#seed-ask');
    await ask.getByLabel('Passphrase to show the seed').fill('not the passphrase');
    await ask.getByRole('button', { name: 'Show seed' }).click();
    await waitStatus(page, 'That is not the passphrase these wallets are sealed with');
    assert.equal(await card.locator('.seed').count(), 0);
    // Coins that arrive while the passphrase is being typed redraw the card;
    // what was typed stays, and so does the focus.
    const input = ask.getByLabel('Passphrase to show the seed');
    await input.fill('half typed');
    await page.route(`**/api/account/${nobleAddress(seed, true)}`, async (route) => {
      const real = await (await route.fetch()).json();
      await route.fulfill({ json: { ...real, balance: '7' } });
    });
    await waitBalance(page, 'Wallet 1', '7 TST');
    assert.equal(await input.inputValue(), 'half typed');
    assert.equal(await input.evaluate((el) => el === document.activeElement), true);
    await page.unrouteAll({ behavior: 'wait' });
    assert.equal(await walletSeed(page, 'Wallet 1', PASSPHRASE), seed);
    await context.close();
  });

  it('locks by hand and after idle time, leaving no seed in the page or its module', async () => {
    // A short idle time for the test; the page's own is 15 minutes.
    for (const how of ['Lock button', 'idle']) {
      const context = await browser.newContext();
      await context.addInitScript(KEEP_INSTANCES);
      if (how === 'idle') await context.addInitScript(() => { globalThis.L1_AUTO_LOCK_MS = 3000; });
      const page = await context.newPage();
      watchPage(page, errors);
      await page.goto(node.url);
      await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height').textContent));
      await choosePassphrase(page, PASSPHRASE);
      // Everything the status line says from here on, to see the lock come.
      await status(page).evaluate((el) => {
        globalThis.__lines = [];
        new MutationObserver(() => globalThis.__lines.push(el.textContent))
          .observe(el, { childList: true, characterData: true, subtree: true });
      });
      const seeds = [];
      if (how === 'Lock button') {
        seeds.push(await newWallet(page));
        seeds.push(await newWallet(page, true));
        // Signing runs in the module (the node then refuses: no coins for the fee).
        await walletCard(page, 'Wallet 1').getByRole('button', { name: 'Add second key type' }).click();
        await page.getByRole('dialog').getByRole('button', { name: 'Add the second key type' }).click();
        await waitStatus(page, 'This wallet does not hold enough coins for this and its fee.');
        // The check can see a seed: before locking it finds them.
        const held = await seedTraces(page, seeds);
        assert.ok(held.every((t) => t.heap && t.bytes), JSON.stringify(held));
        await page.locator('#vault').getByRole('button', { name: 'Lock' }).click();
        await waitStatus(page, 'Locked. The seeds and the passphrase key are no longer in this page.');
      } else {
        // New wallets may already be locked away by the short idle time;
        // what counts is that the status line said so after the wallet came.
        await page.getByRole('button', { name: 'New wallet', exact: true }).click();
        const text = await eventually('the automatic lock', async () => {
          const lines = await page.evaluate(() => globalThis.__lines);
          const at = lines.indexOf('Wallet created');
          return at >= 0 && lines.slice(at).find((l) => l.startsWith('Locked after'));
        }, STATUS_MS);
        assert.equal(text, 'Locked after 3 seconds without use. Enter your passphrase to go on.');
        seeds.push(...await unsealStored(page, PASSPHRASE));
        assert.equal(seeds.length, 1);
      }
      await page.locator('#unlock-form').waitFor();
      assert.equal(await page.locator('article.wallet').count(), 0);
      for (const stored of await storedWallets(page)) assert.match(stored.seed, /^aes-gcm:/);
      const traces = await seedTraces(page, seeds);
      assert.deepEqual(traces, seeds.map(() => ({ heap: false, bytes: false, hex: false })), how);
      await context.close();
    }
  });

  it('creates a token whose 40-character name counts characters, and shows token balances on the wallet card', async () => {
    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    await choosePassphrase(page, PASSPHRASE);
    await importWallet(page, net.founderSeed);
    const create = page.locator('#token-create-form');
    const name = '🪙'.repeat(40); // 40 characters, 80 UTF-16 units
    await create.getByLabel('Token name').fill(`${name}🪙`);
    await create.getByLabel('How many').fill('1234567');
    await create.getByRole('button', { name: 'Create token' }).click();
    await waitStatus(page, 'Token names have at most 40 characters');
    await create.getByLabel('Token name').fill(name);
    assert.equal(await create.getByLabel('Token name').inputValue(), name);
    await create.getByRole('button', { name: 'Create token' }).click();
    await waitStatus(page, `${name} created`, 45000);
    assert.equal(await page.locator('article.token h3').textContent(), name);
    await eventually('the token balance on the wallet card', async () =>
      (await walletCard(page, 'Wallet 1').locator('.token-balances').textContent()) === `1,234,567 ${name}`);
    await context.close();
  });

  it('raised no uncaught errors in the pages', () => {
    assert.deepEqual(errors.filter((e) => e.startsWith('pageerror')), []);
  });
});
