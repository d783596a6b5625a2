// How the page starts in browsers that keep nothing or cannot seal: storage
// that throws, no WebCrypto, an earlier visit to another chain.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  cleanup, freePort, newNetwork, startNode, launchBrowser, watchPage, getJson,
} from './harness.mjs';
import {
  waitStatus, walletAddress, waitBalance, send, importWallet, status,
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

  it('with storage switched off still creates a wallet and sends for the visit', async () => {
    const context = await browser.newContext();
    await context.addInitScript(NO_STORAGE);
    const page = await context.newPage();
    watchPage(page, errors);
    await page.goto(node.url);
    await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height').textContent));
    assert.equal(await page.locator('#vault').textContent(),
      'This browser does not let the page keep data, so wallets last for this visit only.');

    await importWallet(page, net.founderSeed);
    await page.getByRole('button', { name: 'New wallet', exact: true }).click();
    await waitStatus(page, 'Wallet created');
    const to = await walletAddress(page, 'Wallet 2');
    await send(page, 'Wallet 1', to, '5');
    await waitBalance(page, 'Wallet 2', '5 TST');
    // No passphrase is asked for when nothing can be kept.
    assert.equal(await page.locator('#passphrase-form').count(), 0);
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
    assert.match(await page.locator('#vault').textContent(), /no encryption here\. Wallets last for this visit only/);
    await page.getByRole('button', { name: 'New wallet', exact: true }).click();
    await waitStatus(page, 'Wallet created');
    assert.equal(await page.evaluate(() => localStorage.getItem('l1.wallets')), sealed);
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
    await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height').textContent));
    await page.waitForTimeout(500);
    assert.equal(await status(page).textContent(), '');
    await context.close();
  });
});
