// Takes screenshots of the wallet page for looking at by eye; nothing is
// asserted and nothing is kept in the repository.
//   node tests/wallet/screenshots.mjs [out folder, default /tmp/wallet-shots]
// A one-validator network on loopback, the founder and two new wallets, a
// few transfers so there are blocks, one block selected; then the page at
// 1280 and 390 pixels wide in the light and the dark scheme.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { cleanup, freePort, newNetwork, startNode, launchBrowser } from './e2e/harness.mjs';
import {
  openPage, waitStatus, importWallet, walletAddress, send, waitBalance, choosePassphrase, newWallet, reviewSend,
} from './e2e/page.mjs';

const out = process.argv[2] ?? '/tmp/wallet-shots';
mkdirSync(out, { recursive: true });

try {
  const port = await freePort();
  const net = newNetwork(port);
  const node = await startNode({ data: net.validatorData, port });
  const browser = await launchBrowser();
  const { page } = await openPage(browser, node.url, { viewport: { width: 1280, height: 900 } });
  page.on('pageerror', (e) => console.log(`pageerror: ${e.message}`));

  // The first visit: the passphrase comes before any wallet.
  await page.screenshot({ path: join(out, 'wallet-1280-light-first-visit.png') });
  await choosePassphrase(page, 'screenshot pass');
  await importWallet(page, net.founderSeed);
  await newWallet(page);
  await page.getByRole('button', { name: 'New two-key wallet' }).click();
  await waitStatus(page, 'Wallet created');
  // The seed to write down, at both widths.
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: width > 600 ? 900 : 844 });
    await page.locator('#backup').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(out, `wallet-${width}-light-backup.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.locator('#backup').getByLabel('I have written this seed down').check();
  await page.locator('#backup').getByRole('button', { name: 'Done' }).click();
  await send(page, 'Wallet 1', await walletAddress(page, 'Wallet 2'), '250.75');
  await waitBalance(page, 'Wallet 2', '250.75 TST');
  await send(page, 'Wallet 1', await walletAddress(page, 'Wallet 3'), '12');
  await waitBalance(page, 'Wallet 3', '12 TST');
  const create = page.locator('#token-create-form');
  await create.getByLabel('Token name').fill('Gold');
  await create.getByLabel('How many').fill('1000');
  await create.getByRole('button', { name: 'Create token' }).click();
  await waitStatus(page, 'Gold created');
  await page.locator('#blocks-table tbody tr').first().click();
  await page.locator('#block-detail h3').waitFor();
  // A send waiting for its confirmation, at both widths.
  await reviewSend(page, 'Wallet 1', await walletAddress(page, 'Wallet 3'), '1000');
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: width > 600 ? 900 : 844 });
    await page.locator('#send-confirm').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(out, `wallet-${width}-light-confirm.png`) });
  }
  await page.locator('#send-confirm').getByRole('button', { name: 'Cancel' }).click();
  // A question before a lasting change, at both widths and in both schemes.
  await page.locator('article.wallet').nth(1).getByRole('button', { name: 'Add second key type' }).click();
  await page.getByRole('dialog').waitFor();
  for (const [width, scheme] of [[1280, 'light'], [390, 'dark']]) {
    await page.setViewportSize({ width, height: width > 600 ? 900 : 844 });
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: join(out, `wallet-${width}-${scheme}-question.png`) });
  }
  await page.keyboard.press('Escape');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 900 });
  // A balance proof checked from the pinned genesis.
  await page.locator('article.wallet').first().getByRole('button', { name: 'Check balance proof' }).click();
  await waitStatus(page, /the proof checks out/);
  // One wallet's QR code shown.
  await page.locator('article.wallet').nth(1).getByRole('button', { name: 'QR code' }).click();

  for (const width of [1280, 390]) {
    for (const scheme of ['light', 'dark']) {
      await page.setViewportSize({ width, height: width > 600 ? 900 : 844 });
      await page.emulateMedia({ colorScheme: scheme });
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.waitForTimeout(300);
      const file = join(out, `wallet-${width}-${scheme}.png`);
      await page.screenshot({ path: file, fullPage: true });
      const [wide, tall] = await page.evaluate(() =>
        [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
      console.log(`${file} (page scroll width ${wide} px)`);
      // Tall narrow pages also in parts, readable at their real size.
      if (width < 600) {
        for (let y = 0, n = 1; y < tall; y += 1400, n++) {
          const part = join(out, `wallet-${width}-${scheme}-part${n}.png`);
          await page.screenshot({ path: part, fullPage: true, clip: { x: 0, y, width, height: Math.min(1400, tall - y) } });
        }
      }
    }
  }
  // The passphrase prompt of a later visit.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.emulateMedia({ colorScheme: 'light' });
  await page.reload();
  await page.locator('#unlock-form').waitFor();
  await page.locator('#unlock-form').scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(out, 'wallet-390-light-locked.png') });
  console.log(join(out, 'wallet-390-light-locked.png'));
} finally {
  await cleanup();
}
