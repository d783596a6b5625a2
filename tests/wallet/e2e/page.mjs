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

// Shows a wallet's seed (typing the passphrase when the page asks for it)
// and hides it again.
export async function walletSeed(page, name, passphrase = null) {
  const card = walletCard(page, name);
  // The card's own button, unless the passphrase form is open already.
  if (await card.locator('#seed-ask').count() === 0) {
    await card.locator('.buttons').getByRole('button', { name: 'Show seed' }).click();
  }
  if (passphrase !== null) {
    const ask = card.locator('#seed-ask');
    await ask.getByLabel('Passphrase to show the seed').fill(passphrase);
    await ask.getByRole('button', { name: 'Show seed' }).click();
  }
  await card.locator('.seed').waitFor({ timeout: STATUS_MS });
  const text = (await card.locator('.seed').textContent()).trim();
  assert.match(text, /^Seed: (two-key:)?[0-9a-f]{64}$/);
  await card.locator('.buttons').getByRole('button', { name: 'Hide seed' }).click();
  return text.slice(-64);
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

// Fills the Send form, checks the confirmation step's figures when asked
// to, confirms, and waits for the one success message.
export async function send(page, fromName, toAddress, amount) {
  await reviewSend(page, fromName, toAddress, amount);
  await page.locator('#send-confirm').getByRole('button', { name: 'Confirm and send' }).click();
  await waitStatus(page, 'Sent. It confirms in the next block.');
}

// Fills the Send form and opens its confirmation; answers the confirmation's
// rows as {From, To, Amount, Fee, 'Balance after'}.
export async function reviewSend(page, fromName, toAddress, amount) {
  const form = page.locator('#send-form');
  const value = await form.locator('select[name=from] option', { hasText: new RegExp(`^${fromName}( |$)`) })
    .getAttribute('value');
  await form.getByLabel('From').selectOption(value);
  await form.getByLabel('To address').fill(toAddress);
  await form.getByLabel('Amount').fill(amount);
  await form.getByRole('button', { name: 'Send' }).click();
  await waitStatus(page, 'Check the details, then confirm');
  const box = page.locator('#send-confirm');
  const labels = await box.locator('dt').allTextContents();
  const values = await box.locator('dd').allTextContents();
  return Object.fromEntries(labels.map((l, i) => [l, values[i]]));
}

// Chooses the passphrase that every later wallet is sealed with.
export async function choosePassphrase(page, passphrase) {
  const form = page.locator('#passphrase-form');
  await form.getByLabel('Passphrase', { exact: true }).fill(passphrase);
  await form.getByLabel('Repeat passphrase').fill(passphrase);
  await form.getByRole('button').click();
  await waitStatus(page, /^(Passphrase chosen|Wallets saved on this device)/);
}

// Makes a wallet with a button, confirms that its seed was written down,
// and answers the seed the backup step showed (its 64 hex digits, or with
// `whole` the backup text as shown, type and all).
export async function newWallet(page, twoKey = false, whole = false) {
  await page.getByRole('button', { name: twoKey ? 'New two-key wallet' : 'New wallet', exact: true }).click();
  await waitStatus(page, 'Wallet created');
  const box = page.locator('#backup');
  const text = (await box.locator('.seed').textContent()).trim();
  assert.match(text, twoKey ? /^two-key:[0-9a-f]{64}$/ : /^[0-9a-f]{64}$/);
  await box.getByLabel('I have written this seed down').check();
  await box.getByRole('button', { name: 'Done' }).click();
  await box.waitFor({ state: 'hidden' });
  return whole ? text : text.slice(-64);
}

// Waits until the page has finished `n` more of its own refreshes: counted
// by the answers to its status requests, since refreshes never overlap the
// (n + 1)-th answer means the n-th refresh was drawn.
export async function waitPolls(page, n = 1, ms = STATUS_MS) {
  let seen = 0;
  const onResponse = (r) => { if (r.url().endsWith('/api/status')) seen++; };
  page.on('response', onResponse);
  try {
    const end = Date.now() + ms;
    while (seen < n + 1) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${n} refreshes of the page (saw ${seen} answers)`);
      await page.waitForTimeout(50);
    }
  } finally {
    page.off('response', onResponse);
  }
}

export async function importWallet(page, seed, twoKey = false) {
  const form = page.locator('#import-form');
  if (await form.isHidden()) await page.getByRole('button', { name: 'Import wallet' }).click();
  await form.getByLabel('Seed').fill(seed);
  // null leaves the type to the page (found out from the chain).
  if (twoKey !== null) await form.getByLabel('Type').selectOption({ label: twoKey ? 'Two key types' : 'One key type' });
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
