// Prints how long the page's main thread is blocked while it signs and
// sends from a two-key wallet, in Chromium; nothing here is asserted.
//   node tests/wallet/blocked.mjs [rounds]
// Z1_SITE_DIR serves another copy of the page (to compare two versions).
// Blocked time is the sum over long tasks (over 50 ms) of their time beyond
// 50 ms, from the click on "Confirm and send" to the page saying it sent.
import {
  cleanup, freePort, newNetwork, startNode, launchBrowser, nobleAddress, getJson, eventually,
} from './e2e/harness.mjs';
import {
  openPage, waitStatus, importWallet, choosePassphrase, send, reviewSend, waitBalance,
} from './e2e/page.mjs';

const rounds = Number(process.argv[2] ?? 5);

function summary(list) {
  const sorted = [...list].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms (min ${sorted[0].toFixed(0)}, ` +
    `max ${sorted.at(-1).toFixed(0)}, n=${list.length})`;
}

try {
  const port = await freePort();
  const net = newNetwork(port);
  const node = await startNode({ data: net.validatorData, port, name: 'node1' });
  const browser = await launchBrowser();
  const { page } = await openPage(browser, node.url);
  await choosePassphrase(page, 'measuring the page');
  await importWallet(page, net.founderSeed, false);
  // Made by hand rather than with the test helper, so an older page with
  // another backup form can be measured too.
  await page.getByRole('button', { name: 'New two-key wallet' }).click();
  await waitStatus(page, 'Wallet created');
  const seed = (await page.locator('#backup .seed').textContent()).trim().slice(-64);
  await page.locator('#backup').getByLabel('I have written this seed down').check();
  await page.locator('#backup').getByRole('button', { name: 'Done' }).click();
  await send(page, 'Wallet 1', nobleAddress(seed, true), '100');
  await waitBalance(page, 'Wallet 2', '100 TST');
  await page.evaluate(() => {
    globalThis.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) globalThis.__long.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask' });
  });
  const to = nobleAddress(net.founderSeed, false);
  const from2 = nobleAddress(seed, true);
  const blocked = [];
  const longest = [];
  for (let i = 0; i < rounds; i++) {
    await reviewSend(page, 'Wallet 2', to, '1');
    const from = await page.evaluate(() => performance.now());
    await page.locator('#send-confirm').getByRole('button', { name: 'Confirm and send' }).click();
    await waitStatus(page, 'Sent. It confirms in the next block.');
    const tasks = await page.evaluate((t0) => globalThis.__long.filter(([start]) => start >= t0), from);
    blocked.push(tasks.reduce((sum, [, d]) => sum + Math.max(0, d - 50), 0));
    longest.push(tasks.reduce((max, [, d]) => Math.max(max, d), 0));
    // The next send waits for this one's block.
    await eventually('the send in a block', async () => {
      const a = await getJson(port, `account/${from2}`);
      return a.nonce === a.next_nonce;
    }, 30000);
  }
  console.log(`main thread blocked during a two-key send: ${summary(blocked)}`);
  console.log(`longest task during it: ${summary(longest)}`);
} finally {
  await cleanup();
}
