// Nothing lost across tabs and restores, in Chromium against a real
// one-validator network on loopback: tabs that each make a wallet keep both,
// a lock holds in every tab and counts the time the computer slept, and a
// two-key wallet's backup restores that wallet, not the one-key wallet of the
// same seed.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  cleanup, freePort, newNetwork, startNode, launchBrowser, watchPage, nobleAddress, getJson, eventually,
} from './harness.mjs';
import {
  openPage, waitStatus, walletCard, walletAddress, waitBalance, send, importWallet, storedWallets,
  choosePassphrase, newWallet, STATUS_MS,
} from './page.mjs';

const PASSPHRASE = 'shared by every tab';

// The page's clock, moved on by the test as a computer's is by a sleep in
// which no timer ran.
const MOVABLE_CLOCK = () => {
  const realNow = Date.now.bind(Date);
  globalThis.__slept = 0;
  Date.now = () => realNow() + globalThis.__slept;
};

async function openTab(context, url, errors) {
  const page = await context.newPage();
  watchPage(page, errors);
  await page.goto(url);
  await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height')?.textContent ?? ''),
    null, { timeout: STATUS_MS });
  return page;
}

async function unlock(page) {
  const form = page.locator('#unlock-form');
  await form.waitFor({ timeout: STATUS_MS });
  await form.getByLabel('Passphrase').fill(PASSPHRASE);
  await form.getByRole('button', { name: 'Unlock' }).click();
  await waitStatus(page, 'Wallets unlocked');
}

const names = async (page) => (await page.locator('article.wallet h3').allTextContents()).sort();
const addresses = async (page) =>
  (await page.locator('article.wallet .address').allTextContents()).map((a) => a.trim()).sort();

describe('wallet page in several tabs and after restores', () => {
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

  it('keeps the wallets two open tabs make, and a third tab sees both', async () => {
    const context = await browser.newContext();
    const a = await openTab(context, node.url, errors);
    await choosePassphrase(a, PASSPHRASE);
    await newWallet(a);
    const b = await openTab(context, node.url, errors);
    await unlock(b);
    // Both tabs unlocked; B makes a wallet, then A, which never reloaded.
    await newWallet(b);
    const fromB = await walletAddress(b, 'Wallet 2');
    await newWallet(a);
    const fromA = await walletAddress(a, 'Wallet 3');
    // A third tab finds all three.
    const c = await openTab(context, node.url, errors);
    await unlock(c);
    const held = await addresses(c);
    assert.equal((await storedWallets(c)).length, 3);
    assert.ok(held.includes(fromB) && held.includes(fromA), JSON.stringify(held));
    assert.equal(new Set(await names(c)).size, 3, `names ${await names(c)}`);
    // The two open tabs show them all too, tab B without a reload.
    assert.deepEqual(await addresses(a), held);
    await b.waitForFunction(() => document.querySelectorAll('article.wallet').length === 3, null, { timeout: STATUS_MS });
    assert.deepEqual(await addresses(b), held);
    await context.close();
  });

  it('locks every tab when one locks, and counts a sleep against the idle time', async () => {
    const context = await browser.newContext();
    await context.addInitScript(MOVABLE_CLOCK);
    const a = await openTab(context, node.url, errors);
    await choosePassphrase(a, PASSPHRASE);
    await newWallet(a);
    const b = await openTab(context, node.url, errors);
    await unlock(b);
    await a.locator('#vault').getByRole('button', { name: 'Lock' }).click();
    await waitStatus(a, 'Locked. The seeds and the passphrase key are no longer in this page.');
    await b.locator('#unlock-form').waitFor({ timeout: STATUS_MS });
    assert.equal(await b.locator('article.wallet').count(), 0);
    await waitStatus(b, 'Locked in another tab of this page. Enter your passphrase to go on.');

    // 16 minutes pass while the computer sleeps: no timer fires, the clock
    // moves. Waking shows the tab again, and it locks at once.
    await unlock(b);
    await b.evaluate(() => {
      globalThis.__slept = 16 * 60 * 1000;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await waitStatus(b, 'Locked after 15 minutes without use. Enter your passphrase to go on.');
    assert.equal(await b.locator('article.wallet').count(), 0);
    await context.close();
  });

  it("restores a two-key wallet from its backup, and finds it from the bare seed", async () => {
    const context = await browser.newContext();
    const page = await openTab(context, node.url, errors);
    await choosePassphrase(page, PASSPHRASE);
    await importWallet(page, net.founderSeed);
    const backup = await newWallet(page, true, true);
    const seed = backup.slice(-64);
    const address = nobleAddress(seed, true);
    assert.equal(await walletAddress(page, 'Wallet 2'), address);
    await send(page, 'Wallet 1', address, '12');
    await waitBalance(page, 'Wallet 2', '12 TST');
    await context.close();

    // A fresh browser profile: the backup as written down, default type.
    for (const [how, text] of [['the backup', backup], ['the bare seed', seed]]) {
      const fresh = await browser.newContext();
      const restored = await openTab(fresh, node.url, errors);
      await choosePassphrase(restored, PASSPHRASE);
      await importWallet(restored, text, null);
      assert.equal(await walletAddress(restored, 'Wallet 1'), address, how);
      await waitBalance(restored, 'Wallet 1', '12 TST');
      await fresh.close();
    }

    // Coins at both wallets of one seed: the page asks which, showing both.
    const oneKey = nobleAddress(seed, false);
    const both = await browser.newContext();
    const p = await openTab(both, node.url, errors);
    await choosePassphrase(p, PASSPHRASE);
    await importWallet(p, net.founderSeed);
    await send(p, 'Wallet 1', oneKey, '3');
    await eventually('the coins at the one-key address', async () =>
      (await getJson(node.port, `account/${oneKey}`)).balance === '3');
    const form = p.locator('#import-form');
    await p.getByRole('button', { name: 'Import wallet' }).click();
    await form.getByLabel('Seed').fill(seed);
    await form.getByRole('button', { name: 'Import' }).click();
    await waitStatus(p, 'This seed has a wallet of each type. Choose which to import.');
    const choice = p.locator('#import-choice');
    assert.match(await choice.textContent(), /One key type: [0-9a-f]{10}…[0-9a-f]{8} holding 3 TST/);
    assert.match(await choice.textContent(), /Two key types: [0-9a-f]{10}…[0-9a-f]{8} holding 12 TST/);
    await choice.getByRole('radio', { name: /Two key types/ }).check();
    await choice.getByRole('button', { name: 'Import this one' }).click();
    await waitStatus(p, 'Wallet imported');
    assert.equal(await walletAddress(p, 'Wallet 2'), address);
    await both.close();
  });

  it('removes a wallet from every tab once its seed was shown, and changes the passphrase for all', async () => {
    const context = await browser.newContext();
    const a = await openTab(context, node.url, errors);
    await choosePassphrase(a, PASSPHRASE);
    await newWallet(a);
    await newWallet(a);
    const kept = await walletAddress(a, 'Wallet 1');
    const b = await openTab(context, node.url, errors);
    await unlock(b);
    const card = walletCard(a, 'Wallet 2');
    await card.getByRole('button', { name: 'Remove' }).click();
    await waitStatus(a, /^Show the seed of Wallet 2 and write it down first/);
    await card.locator('.buttons').getByRole('button', { name: 'Show seed' }).click();
    await card.locator('#seed-ask').getByLabel('Passphrase to show the seed').fill(PASSPHRASE);
    await card.locator('#seed-ask').getByRole('button', { name: 'Show seed' }).click();
    await card.locator('.seed').waitFor();
    await card.getByRole('button', { name: 'Remove' }).click();
    const ask = a.getByRole('dialog', { name: 'Remove Wallet 2 from this browser?' });
    assert.match(await ask.textContent(), /Only this seed brings it back:Seed[0-9a-f]{64}/);
    await ask.getByRole('button', { name: 'Remove Wallet 2' }).click();
    await waitStatus(a, 'Wallet 2 removed from this browser');
    assert.equal((await storedWallets(a)).length, 1);
    await b.waitForFunction(() => document.querySelectorAll('article.wallet').length === 1, null, { timeout: STATUS_MS });
    assert.deepEqual(await addresses(b), [kept]);

    const next = 'a new passphrase for all';
    await a.locator('#vault').getByRole('button', { name: 'Change passphrase' }).click();
    const form = a.locator('#change-pass-form');
    await form.getByLabel('Current passphrase').fill(PASSPHRASE);
    await form.getByLabel('New passphrase', { exact: true }).fill(next);
    await form.getByLabel('Repeat new passphrase').fill(next);
    await form.getByRole('button', { name: 'Change passphrase' }).click();
    await waitStatus(a, 'Passphrase changed. Every saved wallet is sealed with the new one.');
    // The other tab's key opens nothing now: it locks, and only the new passphrase opens it.
    const locked = b.locator('#unlock-form');
    await locked.waitFor({ timeout: STATUS_MS });
    await locked.getByLabel('Passphrase').fill(PASSPHRASE);
    await locked.getByRole('button', { name: 'Unlock' }).click();
    await waitStatus(b, 'That passphrase does not unlock the saved wallets. Nothing was changed.');
    await locked.getByLabel('Passphrase').fill(next);
    await locked.getByRole('button', { name: 'Unlock' }).click();
    await waitStatus(b, 'Wallets unlocked');
    assert.deepEqual(await addresses(b), [kept]);
    await context.close();
  });

  it('raised no uncaught errors in the pages', () => {
    assert.deepEqual(errors.filter((e) => e.startsWith('pageerror')), []);
  });
});
