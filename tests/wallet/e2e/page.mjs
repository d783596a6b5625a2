// Helpers that drive the wallet page the way a person does: by its visible
// texts, labels and buttons.
import assert from 'node:assert/strict';

export const STATUS_MS = 30000;

export const status = (page) => page.locator('#status');

// Waits until the status line shows `expected` (text or RegExp). Fails early
// with the page's own error when the status line turns into an error that
// is not the one expected.
export async function waitStatus(page, expected, ms = STATUS_MS) {
  const end = Date.now() + ms;
  let last = '';
  while (Date.now() < end) {
    const [text, isError] = await status(page).evaluate((el) => [el.textContent, el.classList.contains('error')]);
    last = text;
    const hit = expected instanceof RegExp ? expected.test(last) : last === expected;
    if (hit) return last;
    if (isError && last && !(expected instanceof RegExp)) throw new Error(`status line shows the error "${last}", expected "${expected}"`);
    await page.waitForTimeout(100);
  }
  throw new Error(`timed out waiting for status "${expected}"; it shows "${last}"`);
}

export const walletCard = (page, name) =>
  page.locator('article.wallet', { has: page.locator('h3', { hasText: new RegExp(`^${name}$`) }) });

export async function walletAddress(page, name) {
  return (await walletCard(page, name).locator('.address').textContent()).trim();
}

export async function walletSeed(page, name) {
  const card = walletCard(page, name);
  await card.getByRole('button', { name: 'Show seed' }).click();
  const text = (await card.locator('.seed').textContent()).trim();
  assert.match(text, /^Seed: [0-9a-f]{64}$/);
  await card.getByRole('button', { name: 'Hide seed' }).click();
  return text.slice('Seed: '.length);
}

export async function waitBalance(page, name, expected, ms = STATUS_MS) {
  const balance = walletCard(page, name).locator('.balance');
  const end = Date.now() + ms;
  let last = '';
  while (Date.now() < end) {
    last = (await balance.textContent())?.trim();
    if (last === expected) return;
    await page.waitForTimeout(200);
  }
  throw new Error(`${name} shows "${last}", expected "${expected}"`);
}

export async function send(page, fromName, toAddress, amount) {
  const form = page.locator('#send-form');
  const value = await form.locator('select[name=from] option', { hasText: new RegExp(`^${fromName}( |$)`) })
    .getAttribute('value');
  await form.getByLabel('From').selectOption(value);
  await form.getByLabel('To address').fill(toAddress);
  await form.getByLabel('Amount').fill(amount);
  await form.getByRole('button', { name: 'Send' }).click();
  await waitStatus(page, 'Sent. It confirms in the next block.');
}

export async function importWallet(page, seed, twoKey = false) {
  const form = page.locator('#import-form');
  if (await form.isHidden()) await page.getByRole('button', { name: 'Import wallet' }).click();
  await form.getByLabel('Seed').fill(seed);
  await form.getByLabel('Type').selectOption({ label: twoKey ? 'Two key types' : 'One key type' });
  await form.getByRole('button', { name: 'Import' }).click();
  await waitStatus(page, 'Wallet imported');
}

export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  await page.goto(url);
  // The chain panel is drawn once the first refresh came back.
  await page.waitForFunction(() => /^[0-9]+$/.test(document.getElementById('tile-height')?.textContent ?? ''),
    null, { timeout: STATUS_MS });
  return { context, page };
}

export async function storedWallets(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem('l1.wallets') ?? 'null'));
}
