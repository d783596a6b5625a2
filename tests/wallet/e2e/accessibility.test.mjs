// The wallet page checked by axe-core (npm) in each of its states, wide and
// light, narrow and dark; and the narrow layout's order: the user's wallets
// and sending before the chain, validators and blocks.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import {
  cleanup, freePort, newNetwork, startNode, launchBrowser, watchPage,
} from './harness.mjs';
import {
  openPage, waitStatus, walletCard, importWallet, choosePassphrase, reviewSend, send, STATUS_MS,
} from './page.mjs';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const PASSPHRASE = 'checked passphrase';
const VIEWS = [
  { width: 1280, height: 900, scheme: 'light' },
  { width: 390, height: 844, scheme: 'dark' },
];

// axe's violations in the page as it stands, in each view: [] when clean.
async function violations(page) {
  const found = [];
  for (const view of VIEWS) {
    await page.setViewportSize({ width: view.width, height: view.height });
    await page.emulateMedia({ colorScheme: view.scheme });
    if (!(await page.evaluate(() => typeof globalThis.axe === 'object'))) await page.evaluate(AXE);
    const result = await page.evaluate(async () => {
      const r = await globalThis.axe.run(document, { resultTypes: ['violations'] });
      return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    });
    found.push(...result.map((v) => `${view.width} ${view.scheme}: ${v}`));
  }
  return found;
}

describe('accessibility and layout', () => {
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

  it('axe-core finds no violations in any state of the page', async () => {
    const { context, page } = await openPage(browser, node.url, { bypassCSP: true });
    watchPage(page, errors);
    const states = [];
    const check = async (name) => states.push([name, await violations(page)]);

    await check('before a passphrase');
    await choosePassphrase(page, PASSPHRASE);
    await importWallet(page, net.founderSeed);
    await page.getByRole('button', { name: 'New wallet', exact: true }).click();
    await waitStatus(page, 'Wallet created');
    await check('a new seed to write down');
    const box = page.locator('#backup');
    await box.getByLabel('I have written this seed down').check();
    await box.getByRole('button', { name: 'Done' }).click();
    await page.setViewportSize({ width: 1280, height: 900 });
    await reviewSend(page, 'Wallet 1', '5a'.repeat(32), '3');
    await check('a send to confirm, with the warning about a recipient no one has used');
    await page.locator('#send-confirm').getByRole('button', { name: 'Cancel' }).click();
    const card = walletCard(page, 'Wallet 1');
    await card.getByRole('button', { name: 'QR code' }).click();
    await card.locator('.activity').waitFor({ timeout: STATUS_MS });
    await check('a wallet with its QR code and its activity');
    await card.getByRole('button', { name: 'Rename' }).click();
    await check('renaming a wallet');
    await card.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('#vault').getByRole('button', { name: 'Change passphrase' }).click();
    await check('changing the passphrase');
    await page.locator('#vault').getByRole('button', { name: 'Change passphrase', expanded: true }).click();
    await walletCard(page, 'Wallet 2').getByRole('button', { name: 'Add second key type' }).click();
    await page.getByRole('dialog').waitFor();
    await check('a question before adding the second key');
    await page.keyboard.press('Escape');
    await walletCard(page, 'Wallet 1').getByRole('button', { name: 'Show seed' }).click();
    await check('the passphrase asked for a seed');
    await page.locator('#send-form').getByLabel('To address').fill('not an address');
    await page.locator('#send-form').getByRole('button', { name: 'Send' }).click();
    await waitStatus(page, 'Address must be 64 hex characters: "n" is not one');
    await check('an error in the status line');
    await page.locator('#vault').getByRole('button', { name: 'Lock' }).click();
    await page.locator('#unlock-form').waitFor({ timeout: STATUS_MS });
    await check('locked');
    await context.close();

    // Over plain HTTP by a name that is not this computer.
    const plain = await browser.newContext({ bypassCSP: true });
    const page2 = await plain.newPage();
    watchPage(page2, errors);
    await page2.goto(`http://wallet.test:${node.port}/`);
    await page2.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height').textContent));
    states.push(['plain HTTP', await violations(page2)]);
    // The checker does see faults: an image without a text is one.
    await page2.evaluate(() => document.querySelector('main').append(document.createElement('img')));
    assert.match((await violations(page2)).join('\n'), /^1280 light: image-alt: img$/m);
    await plain.close();

    const faulty = states.filter(([, v]) => v.length > 0);
    assert.deepEqual(faulty, [], JSON.stringify(faulty, null, 1));
    assert.equal(states.length, 11);
  });

  it('goes through every new dialog by keyboard alone', async () => {
    const { context, page } = await openPage(browser, node.url);
    watchPage(page, errors);
    await choosePassphrase(page, PASSPHRASE);
    // After the passphrase the focus goes on to the wallet buttons, not to the page.
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'new-wallet');
    await importWallet(page, net.founderSeed);
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
    const card = walletCard(page, 'Wallet 1');
    // Renaming: Enter on the button, type, Enter.
    await card.getByRole('button', { name: 'Rename' }).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('ControlOrMeta+a');
    await page.keyboard.type('Savings');
    await page.keyboard.press('Enter');
    await waitStatus(page, 'Wallet 1 is now called Savings');
    // The question before the second key: the focus starts on Cancel, the
    // keyboard stays inside the dialog, Escape leaves it with nothing done.
    await walletCard(page, 'Savings').getByRole('button', { name: 'Add second key type' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').waitFor();
    assert.equal(await focused(), 'Cancel');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'Add the second key type');
    assert.ok(await page.evaluate(() => document.getElementById('ask').contains(document.activeElement)));
    await page.keyboard.press('Escape');
    await waitStatus(page, 'Nothing was changed');
    assert.equal(await focused(), 'Add second key type');
    // The block list is one tab stop; the arrow keys move within it.
    await send(page, 'Savings', '5a'.repeat(32), '1');
    await send(page, 'Savings', '5a'.repeat(32), '1');
    const row = page.locator('#blocks-table tbody tr.selectable').first();
    await page.locator('#blocks-table tbody tr.selectable').nth(1).waitFor({ timeout: STATUS_MS });
    assert.equal(await page.locator('#blocks-table tbody tr[tabindex="0"]').count(), 1);
    await row.focus();
    const second = await page.locator('#blocks-table tbody tr.selectable').nth(1).getAttribute('data-height');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.height), second);
    await context.close();
  });

  it('on a phone puts wallets and Send first; on a wide screen keeps the chain on top', async () => {
    const tops = async (page) => page.evaluate(() => Object.fromEntries(
      ['chain', 'validators', 'wallets', 'send', 'tokens', 'blocks']
        .map((id) => [id, document.getElementById(`${id}-card`).getBoundingClientRect().top])));
    const byTop = (t) => Object.keys(t).sort((a, b) => t[a] - t[b]);
    const { context, page } = await openPage(browser, node.url, { viewport: { width: 390, height: 844 } });
    watchPage(page, errors);
    assert.deepEqual(byTop(await tops(page)), ['wallets', 'send', 'tokens', 'chain', 'validators', 'blocks']);
    // No sideways scrolling on a phone.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
    await page.setViewportSize({ width: 1280, height: 900 });
    assert.deepEqual(byTop(await tops(page)), ['chain', 'validators', 'wallets', 'send', 'tokens', 'blocks']);
    await context.close();
  });

  it('raised no uncaught errors in the pages', () => {
    assert.deepEqual(errors.filter((e) => e.startsWith('pageerror')), []);
  });
});
