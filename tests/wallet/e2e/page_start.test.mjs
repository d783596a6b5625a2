// How the page starts in browsers that keep nothing or cannot seal: storage
// that throws, no WebCrypto, an earlier visit to another chain.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import {
  cleanup, freePort, newNetwork, startNode, launchBrowser, watchPage, getJson, eventually,
} from './harness.mjs';
import {
  openPage, waitStatus, walletAddress, waitBalance, send, importWallet, status, choosePassphrase, newWallet, waitPolls,
} from './page.mjs';

// Every use of localStorage throws, as in a browser with site data blocked.
const NO_STORAGE = () => {
  Object.defineProperty(window, 'localStorage', {
    configurable: true,
    get() { throw new DOMException('The operation is insecure.', 'SecurityError'); },
  });
};

// As on a page opened over plain HTTP from another machine: no crypto.subtle.
const NO_SUBTLE = () => {
  Object.defineProperty(Crypto.prototype, 'subtle', { configurable: true, get() { return undefined; } });
};

// A web server of its own on loopback that serves the page with a chosen
// config.js and takes every other file from the node; anything under /api/
// gets an HTML page, as from a plain web host without a node.
async function pageHost(nodeUrl, nodeUrlFor) {
  let own = '';
  const server = createServer(async (req, res) => {
    if (req.url === '/config.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(`globalThis.L1_NODE_URL = ${JSON.stringify(nodeUrlFor(own))};`);
      return;
    }
    if (req.url.startsWith('/api/')) {
      res.writeHead(404, { 'Content-Type': 'text/html' });
      res.end('<h1>Not here</h1>');
      return;
    }
    const upstream = await fetch(nodeUrl + req.url);
    res.writeHead(upstream.status, { 'Content-Type': upstream.headers.get('content-type') ?? 'text/plain' });
    res.end(Buffer.from(await upstream.arrayBuffer()));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  own = `http://127.0.0.1:${server.address().port}`;
  return { server, url: own };
}

describe('page start', () => {
  let net, node, browser, errors;

  before(async () => {
    const port = await freePort();
    net = newNetwork(port);
    node = await startNode({ data: net.validatorData, port, name: 'node1' });
    browser = await launchBrowser();
    errors = [];
  });

  after(async () => {
    if (errors.length) console.log(errors.join('\n'));
    await cleanup();
  });

  it('with storage switched off says so before a wallet is made, sends for the visit, and warns before leaving', async () => {
    const context = await browser.newContext();
    await context.addInitScript(NO_STORAGE);
    const page = await context.newPage();
    watchPage(page, errors);
    await page.goto(node.url);
    await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height').textContent));
    assert.equal(await page.locator('#vault').textContent(),
      'This browser does not let the page keep data. Wallets made here are not saved: each lasts for this visit ' +
      'only, so write its seed down when it is shown, or its coins are lost when the page closes.');

    await importWallet(page, net.founderSeed);
    // The new wallet's seed is shown with the warning that it is the only way back.
    const seed = await (async () => {
      await page.getByRole('button', { name: 'New wallet', exact: true }).click();
      await waitStatus(page, 'Wallet created');
      const box = page.locator('#backup');
      assert.match(await box.textContent(), /This page cannot save the wallet: after this visit, only this seed brings it back\./);
      const text = (await box.locator('.seed').textContent()).trim();
      await box.getByLabel('I have written this seed down').check();
      await box.getByRole('button', { name: 'Done' }).click();
      return text;
    })();
    assert.match(seed, /^[0-9a-f]{64}$/);
    const to = await walletAddress(page, 'Wallet 2');
    await send(page, 'Wallet 1', to, '5');
    await waitBalance(page, 'Wallet 2', '5 TST');
    // No passphrase is asked for when nothing can be kept.
    assert.equal(await page.locator('#passphrase-form').count(), 0);
    assert.equal(await page.locator('article.wallet .warn').count(), 2);

    // Leaving asks first, since the wallets would be lost.
    const asked = [];
    page.on('dialog', (d) => { asked.push(d.type()); d.dismiss().catch(() => {}); });
    await page.close({ runBeforeUnload: true });
    await eventually('the leave-page question', async () => asked.includes('beforeunload'));
    await context.close();
  });

  it('without WebCrypto keeps wallets for the visit only and leaves sealed ones untouched', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${node.url}/config.js`);
    const sealed = JSON.stringify([{ name: 'Wallet 1', seed: 'aes-gcm:AAAAAAAAAAAAAAAA:AAAA', hybrid: false }]);
    await page.evaluate((list) => {
      localStorage.setItem('l1.wallets', list);
      localStorage.setItem('l1.vault', JSON.stringify({ iterations: 600000, salt: 'AAAAAAAAAAAAAAAAAAAAAA==', check: 'x' }));
    }, sealed);
    await context.addInitScript(NO_SUBTLE);
    watchPage(page, errors);
    await page.goto(node.url);
    await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height').textContent));
    assert.match(await page.locator('#vault').textContent(), /no encryption here\. Wallets made here are not saved/);
    await newWallet(page);
    assert.equal(await page.evaluate(() => localStorage.getItem('l1.wallets')), sealed);
    await context.close();
  });

  it('opened over plain HTTP by a name other than this computer, says the page could have been changed', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    watchPage(page, errors);
    await page.goto(`http://wallet.test:${node.port}/`);
    await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height').textContent));
    assert.equal(await page.evaluate(() => globalThis.isSecureContext), false);
    const notice = page.locator('#vault .notice');
    assert.match(await notice.textContent(), new RegExp('^This page came over plain HTTP, so anyone on the network ' +
      'between you and the node could have changed it\\. Do not type a seed into it'));
    // Nothing is saved, and a new wallet warns that it lasts for the visit.
    await newWallet(page);
    assert.equal(await page.evaluate(() => localStorage.getItem('l1.wallets')), null);
    assert.equal(await page.locator('article.wallet .warn').textContent(), 'Not saved: this wallet lasts for this visit only.');
    await context.close();
  });

  it('warns when the node runs another chain than last time and clears obsolete keys', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${node.url}/config.js`);
    await page.evaluate(() => {
      localStorage.setItem('l1.chain', '{"name":"Elsewhere"}');
      for (const k of ['l1.genesis', 'l1.blocks', 'l1.block.7', 'l1.blocksize']) localStorage.setItem(k, 'x');
    });
    watchPage(page, errors);
    await page.goto(node.url);
    await waitStatus(page,
      'This node now runs a different chain than on your last visit. Old balances do not carry over.');
    assert.equal(await status(page).evaluate((el) => el.classList.contains('error')), true);
    const kept = await page.evaluate(() => Object.keys(localStorage).sort());
    assert.deepEqual(kept, ['l1.blocksize', 'l1.chain']);
    const genesisText = await (await fetch(`${node.url}/api/genesis`)).text();
    assert.equal(await page.evaluate(() => localStorage.getItem('l1.chain')), genesisText);
    assert.equal((await getJson(node.port, 'genesis')).name, 'Testnet');
    // A second visit to the same chain says nothing.
    await page.reload();
    await waitPolls(page, 2);
    assert.equal(await status(page).textContent(), '');
    await context.close();
  });
  it('refuses wallet actions before there is a wallet, then polls without redrawing what did not change', async () => {
    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    // Typing is not lost to the page's polling, before and after a wallet exists.
    const keptOverPolls = async (selectors, field, typed) => {
      await page.evaluate((list) => {
        for (const sel of list) document.querySelector(sel).dataset.mark = 'kept';
      }, selectors);
      await page.locator(field).fill(typed);
      await waitPolls(page, 2);
      assert.equal(await page.evaluate(() => document.querySelectorAll('[data-mark=kept]').length), selectors.length);
      assert.equal(await page.locator(field).inputValue(), typed);
    };
    await keptOverPolls(['#validators-table tbody tr', '#passphrase-form'],
      '#passphrase-form input[name=passphrase]', 'typed, not lost');
    // Before any wallet: the actions that need one say so; a short seed is refused.
    for (const form of ['#send-form', '#token-create-form']) {
      await page.locator(`${form} input`).last().fill('1');
      if (form === '#token-create-form') await page.locator('#token-create-form').getByLabel('Token name').fill('Tin');
      await page.locator(`${form} button[type=submit]`).click();
      await waitStatus(page, 'Create a wallet first');
      await page.locator('#status').evaluate((el) => { el.textContent = ''; });
    }
    await choosePassphrase(page, 'a passphrase here');
    await page.getByRole('button', { name: 'Import wallet' }).click();
    await page.locator('#import-form').getByLabel('Seed').fill('a'.repeat(63));
    await page.locator('#import-form').getByRole('button', { name: 'Import' }).click();
    await waitStatus(page, 'Seed must be 64 hex characters');
    await newWallet(page);
    await eventually('the balance', async () =>
      (await page.locator('article.wallet .balance').textContent()) === '0 TST');
    await keptOverPolls(['article.wallet', '#validators-table tbody tr', '#send-from option'],
      '#send-form input[name=amount]', '12.5');
    await context.close();
  });

  it('copies an address where the clipboard is allowed, and says so where it is not', async () => {
    for (const allowed of [true, false]) {
      const { context, page } = await openPage(browser, node.url);
      watchPage(page, errors);
      if (allowed) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: node.url });
      await choosePassphrase(page, 'a passphrase here');
      await newWallet(page);
      if (!allowed) await page.evaluate(() => { Object.defineProperty(navigator, 'clipboard', { value: undefined }); });
      await page.getByRole('button', { name: 'Copy address' }).click();
      if (allowed) {
        await waitStatus(page, 'Wallet 1 address copied');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await walletAddress(page, 'Wallet 1'));
      } else {
        await waitStatus(page, 'Copy is not available here. Select the address and copy it by hand.');
      }
      await context.close();
    }
  });

  it('talks to the node that config.js names, and words each way of not reaching one', async () => {
    const closed = await freePort();
    const cases = [
      // [L1_NODE_URL given the page's own host, what the status line shows]
      [() => `${node.url}//`, null],
      [() => `http://127.0.0.1:${closed}`, `Cannot reach the node at http://127.0.0.1:${closed}`],
      [(own) => own, 'The node sent an unreadable reply'],
      [() => '', 'No node is set up for this page yet'],
    ];
    for (const [target, expected] of cases) {
      const host = await pageHost(node.url, target);
      try {
        const context = await browser.newContext();
        const page = await context.newPage();
        watchPage(page, errors);
        await page.goto(host.url);
        if (expected === null) {
          await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height').textContent));
          assert.equal(await page.locator('#node-line').textContent(), `${new URL(node.url).host}, validator 1 of 1`);
          assert.equal(await page.locator('#staking-box').textContent(),
            'To run a validator, open the node app on your computer.');
        } else {
          await waitStatus(page, expected);
          assert.equal(await status(page).evaluate((el) => el.classList.contains('error')), true);
        }
        await context.close();
      } finally {
        host.server.close();
      }
    }
  });
  it('raised no uncaught errors in the pages', () => {
    assert.deepEqual(errors.filter((e) => e.startsWith('pageerror')), []);
  });
});
