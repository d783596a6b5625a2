// The wallet page end to end in Chromium against real nodes on loopback: a
// one-validator network plus a follower node whose page stakes behind it.
// The steps build on each other and run in order.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  cleanup, freePort, newNetwork, startNode, launchBrowser, watchPage, nobleAddress, getJson, eventually, tempFolder,
} from './harness.mjs';
import {
  openPage, waitStatus, walletCard, walletAddress, walletSeed, waitBalance, send, importWallet, storedWallets,
  choosePassphrase, newWallet, reviewSend,
} from './page.mjs';

const PASSPHRASE = 'correct horse battery';

describe('wallet page against a live network', () => {
  let net, node1, node2, browser, page, errors;
  const addr = {};
  const seeds = {};
  let tokenAddress;

  before(async () => {
    const [p1, p2] = [await freePort(), await freePort()];
    net = newNetwork(p1);
    node1 = await startNode({ data: net.validatorData, port: p1, peers: [`http://127.0.0.1:${p2}`], name: 'node1' });
    node2 = await startNode({ data: tempFolder('z1-follower-'), port: p2, peers: [node1.url], name: 'node2' });
    browser = await launchBrowser();
    ({ page } = await openPage(browser, node1.url));
    errors = watchPage(page);
  });

  after(async () => {
    if (errors?.length) console.log(errors.join('\n'));
    await cleanup();
  });

  it('shows the chain, and this node as the only validator', async () => {
    assert.equal(await page.title(), 'Testnet wallet');
    assert.equal(await page.locator('h1').textContent(), 'Testnet');
    await eventually('node line', async () =>
      (await page.locator('#node-line').textContent()) === `127.0.0.1:${node1.port}, validator 1 of 1`);
    const rows = page.locator('#validators-table tbody tr');
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().textContent(), /\(this node\).*1,000,000 TST.*100\.00%/);
    // Before a passphrase the page asks for one and says why the wallet buttons wait.
    assert.equal(await page.locator('#wallet-list').textContent(), '');
    assert.match(await page.locator('#passphrase-form').textContent(), /^Choose a passphrase before your first wallet/);
    assert.equal(await page.getByRole('button', { name: 'New wallet', exact: true }).isDisabled(), true);
    assert.equal(await page.locator('#wallet-wait').textContent(),
      'The wallet buttons wait for a passphrase: choose one above first.');
    assert.equal(await page.getByRole('status').getAttribute('aria-live'), 'polite');
    assert.equal(await page.locator('#import-form').isHidden(), true);
  });

  it('asks for a passphrase first, then creates a wallet that is saved sealed at once', async () => {
    const form = page.locator('#passphrase-form');
    for (const [first, second, expected] of [
      ['short', 'short', /at least 8 characters/],
      [PASSPHRASE, `${PASSPHRASE}!`, 'The two passphrases are not the same'],
    ]) {
      await form.getByLabel('Passphrase', { exact: true }).fill(first);
      await form.getByLabel('Repeat passphrase').fill(second);
      await form.getByRole('button').click();
      await waitStatus(page, expected);
    }
    await choosePassphrase(page, PASSPHRASE);
    assert.equal(await storedWallets(page), null);

    seeds.w1 = await newWallet(page);
    addr.w1 = await walletAddress(page, 'Wallet 1');
    assert.equal(addr.w1, nobleAddress(seeds.w1, false));
    assert.match(await walletCard(page, 'Wallet 1').textContent(), /Signs with ML-DSA-65(?! \+)/);
    // Shown again only with the passphrase.
    assert.equal(await walletSeed(page, 'Wallet 1', PASSPHRASE), seeds.w1);

    const stored = await storedWallets(page);
    assert.equal(stored.length, 1);
    assert.equal(stored[0].name, 'Wallet 1');
    assert.equal(stored[0].hybrid, false);
    assert.match(stored[0].seed, /^aes-gcm:/);
    const vault = await page.evaluate(() => JSON.parse(localStorage.getItem('l1.vault')));
    assert.ok(vault.iterations >= 600000);
    assert.equal(atob(vault.salt).length, 16);
  });

  it('imports the founder and sends coins that arrive in the next block', async () => {
    await importWallet(page, `  ${net.founderSeed}  `);
    addr.founder = await walletAddress(page, 'Wallet 2');
    assert.equal(addr.founder, nobleAddress(net.founderSeed, false));
    const form = page.locator('#import-form');
    await page.getByRole('button', { name: 'Import wallet' }).click();
    await form.getByLabel('Seed').fill(net.founderSeed.toUpperCase());
    await form.getByRole('button', { name: 'Import' }).click();
    await waitStatus(page, 'That wallet is already here');

    await send(page, 'Wallet 2', addr.w1, '100');
    await waitBalance(page, 'Wallet 1', '100 TST');
    assert.match(await page.locator('#send-from').textContent(), /Wallet 1 \(100 TST\)/);
  });

  it('checks the balance proof against the validator signatures', async () => {
    await walletCard(page, 'Wallet 1').getByRole('button', { name: 'Check balance proof' }).click();
    const line = await waitStatus(page, new RegExp('^100 TST at block [0-9]+: the proof checks out, in a block that ' +
      'chains to the network this page first joined \\(1 of 1 validators signed it\\)$'));
    assert.ok(line);

    // A node that claims the account is absent is caught by the check.
    await page.route('**/api/proof/*', async (route) => {
      const real = await (await route.fetch()).json();
      await route.fulfill({ json: { ...real, account: '' } });
    });
    await walletCard(page, 'Wallet 1').getByRole('button', { name: 'Check balance proof' }).click();
    await waitStatus(page, 'Not proven: The proof does not match the signed state root');
    await page.unroute('**/api/proof/*');
  });

  it('makes a two-key wallet, funds it and sends from it with both signatures', async () => {
    seeds.w3 = await newWallet(page, true);
    addr.w3 = await walletAddress(page, 'Wallet 3');
    assert.equal(addr.w3, nobleAddress(seeds.w3, true));
    assert.match(await walletCard(page, 'Wallet 3').textContent(), /Signs with ML-DSA-65 \+ SLH-DSA/);

    await send(page, 'Wallet 2', addr.w3, '50');
    await waitBalance(page, 'Wallet 3', '50 TST');
    // Its first send reveals both keys and carries both signatures: the fee
    // the confirmation names is the one the block charges.
    const rows = await reviewSend(page, 'Wallet 3', addr.w1, '1.5');
    await page.locator('#send-confirm').getByRole('button', { name: 'Confirm and send' }).click();
    await waitStatus(page, 'Sent. It confirms in the next block.');
    await waitBalance(page, 'Wallet 1', '101.5 TST');

    // The block that holds it, opened from the blocks panel by keyboard.
    const sent = await getJson(node1.port, `address/${addr.w3}/transactions`);
    const tx = sent.find((t) => t.from === addr.w3);
    assert.ok(tx, JSON.stringify(sent));
    assert.equal(rows.Fee, `${tx.fee} TST`);
    const row = page.locator(`#blocks-table tr[data-height="${tx.height}"]`);
    await row.focus();
    await page.keyboard.press('Enter');
    const detail = page.locator('#block-detail');
    await eventually('block detail', async () => (await detail.locator('h3').textContent())
      === `Block ${tx.height}, signed by 1 validators`);
    const cells = await detail.locator('tbody tr').first().locator('td').allTextContents();
    assert.deepEqual(cells.slice(0, 4), ['Transfer', 'Wallet 3', 'Wallet 1', '1.5 TST']);
    assert.equal(cells[6], 'ML-DSA-65 + SLH-DSA');
  });

  it('adds the second key type to a one-key wallet, which keeps its address and signs with both', async () => {
    const card = walletCard(page, 'Wallet 1');
    await card.getByRole('button', { name: 'Add second key type' }).click();
    // Asked first, saying what it means; the keyboard stays in the question.
    const ask = page.getByRole('dialog', { name: 'Add the second key type to Wallet 1?' });
    await ask.waitFor();
    assert.match(await ask.textContent(), /This is for good: the wallet cannot go back to one key type\./);
    assert.equal(await ask.getByRole('button', { name: 'Cancel' }).evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('Escape');
    await waitStatus(page, 'Nothing was changed');
    assert.ok((await getJson(node1.port, `account/${addr.w1}`)).next_keys < 2, 'no key change was sent');
    await card.getByRole('button', { name: 'Add second key type' }).click();
    await ask.getByRole('button', { name: 'Add the second key type' }).click();
    await waitStatus(page, 'Wallet 1 is switching to two key types');
    await eventually('two key types shown', async () => /Signs with ML-DSA-65 \+ SLH-DSA/.test(await card.textContent()));
    assert.equal(await card.getByRole('button', { name: 'Add second key type' }).count(), 0);
    assert.equal(await walletAddress(page, 'Wallet 1'), addr.w1);
    assert.equal((await getJson(node1.port, `account/${addr.w1}`)).keys, 2);

    await send(page, 'Wallet 1', addr.founder, '1');
    await eventually('a two-signature transfer from Wallet 1', async () => {
      const list = await getJson(node1.port, `address/${addr.w1}/transactions`);
      return list.some((t) => t.from === addr.w1 && t.kind === 'Transfer' && t.ok);
    }, 30000);
  });

  it('creates a token from token.elf, refuses doubles and non-tokens, and sends some', async () => {
    const create = page.locator('#token-create-form');
    await create.getByLabel('Wallet').selectOption(addr.founder);
    await create.getByLabel('Token name').fill('Gold');
    await create.getByLabel('How many').fill('18446744073709551616');
    await create.getByRole('button', { name: 'Create token' }).click();
    await waitStatus(page, 'That number is too large');
    await create.getByLabel('How many').fill('12.5');
    await create.getByRole('button', { name: 'Create token' }).click();
    await waitStatus(page, 'Token amounts are whole numbers');
    await create.getByLabel('How many').fill('1000');
    await create.getByRole('button', { name: 'Create token' }).click();
    await waitStatus(page, 'Gold created', 45000);

    const card = page.locator('article.token');
    assert.equal(await card.count(), 1);
    tokenAddress = (await card.locator('.address').textContent()).trim();
    assert.match(tokenAddress, /^[0-9a-f]{64}$/);

    const add = page.locator('#token-add-form');
    await add.getByLabel('Token address').fill(tokenAddress.toUpperCase());
    await add.getByRole('button', { name: 'Add token' }).click();
    await waitStatus(page, 'That token is already listed');
    await add.getByLabel('Token address').fill(addr.w1);
    await add.getByRole('button', { name: 'Add token' }).click();
    await waitStatus(page, 'That address is not a token');

    await eventually('the founder holding 1000 Gold', async () =>
      /Wallet 2 \(1,000\)/.test(await card.locator('select[name=from]').textContent()));
    await card.getByLabel('From').selectOption(addr.founder);
    await card.getByLabel('To address').fill(` ${addr.w1.toUpperCase()} `);
    await card.getByLabel('Amount').fill('250');
    await card.getByLabel('Amount').fill('1001');
    await card.getByRole('button', { name: 'Send Gold' }).click();
    await waitStatus(page, 'That is more Gold than Wallet 2 holds (1,000)');
    await card.getByLabel('Amount').fill('250');
    await card.getByRole('button', { name: 'Send Gold' }).click();
    const ask = page.getByRole('dialog', { name: 'Send 250 Gold?' });
    await ask.waitFor();
    assert.match(await ask.textContent(), /Gold after750/);
    await ask.getByRole('button', { name: 'Send Gold' }).click();
    await waitStatus(page, 'Sent Gold', 45000);
    await eventually('token balances', async () => {
      const text = await card.locator('select[name=from]').textContent();
      return /Wallet 1 \(250\)/.test(text) && /Wallet 2 \(750\)/.test(text);
    });
  });

  it('after a reload the wallets come back only with the passphrase; the stored seeds are sealed', async () => {
    const before = await page.evaluate(() => localStorage.getItem('l1.wallets'));
    // A seed that an older page kept in the clear is sealed at the next unlock.
    const oldSeed = 'ab'.repeat(32);
    await page.evaluate((seed) => {
      const list = JSON.parse(localStorage.getItem('l1.wallets'));
      list.push({ name: 'Old wallet', seed, hybrid: false });
      localStorage.setItem('l1.wallets', JSON.stringify(list));
    }, oldSeed);
    const withOld = await page.evaluate(() => localStorage.getItem('l1.wallets'));
    assert.notEqual(before, withOld);

    await page.reload();
    const form = page.locator('#unlock-form');
    await form.waitFor({ timeout: 20000 });
    assert.match(await form.textContent(), /4 saved wallets are locked/);
    // One message while locked: no "No wallets yet", and the buttons say why they wait.
    assert.equal(await page.locator('#wallet-list').textContent(), '');
    assert.equal(await page.getByText('No wallets yet').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'New wallet', exact: true }).isDisabled(), true);
    assert.equal(await page.locator('#wallet-wait').textContent(),
      'The wallet buttons wait until the saved wallets are unlocked above.');

    await form.getByLabel('Passphrase').fill('not the passphrase');
    await form.getByRole('button', { name: 'Unlock' }).click();
    await waitStatus(page, 'That passphrase does not unlock the saved wallets. Nothing was changed.');
    assert.equal(await page.evaluate(() => localStorage.getItem('l1.wallets')), withOld);

    await form.getByLabel('Passphrase').fill(PASSPHRASE);
    await form.getByRole('button', { name: 'Unlock' }).click();
    await waitStatus(page, 'Wallets unlocked');
    assert.equal(await walletAddress(page, 'Wallet 1'), addr.w1);
    assert.equal(await walletAddress(page, 'Wallet 2'), addr.founder);
    assert.equal(await walletAddress(page, 'Wallet 3'), addr.w3);
    assert.equal(await walletAddress(page, 'Old wallet'), nobleAddress(oldSeed, false));
    assert.equal(await walletSeed(page, 'Wallet 3', PASSPHRASE), seeds.w3);
    assert.equal(await page.locator('article.token h3').textContent(), 'Gold');

    const stored = await storedWallets(page);
    assert.deepEqual(stored.map((e) => [e.name, e.hybrid]),
      [['Wallet 1', false], ['Wallet 2', false], ['Wallet 3', true], ['Old wallet', false]]);
    const raw = await page.evaluate(() => localStorage.getItem('l1.wallets'));
    for (const seed of [seeds.w1, net.founderSeed, seeds.w3, oldSeed]) assert.ok(!raw.includes(seed));
    for (const e of stored) {
      assert.doesNotMatch(e.seed, /[0-9a-f]{64}/i);
      assert.match(e.seed, /^aes-gcm:/);
    }
    // Each seal has its own IV.
    assert.equal(new Set(stored.map((e) => e.seed.split(':')[1])).size, stored.length);
    const account = await getJson(node1.port, `account/${addr.w3}`);
    await waitBalance(page, 'Wallet 3', `${account.balance} TST`);
  });

  it('stakes behind the follower node from its staking box and becomes a validator', async () => {
    // Opened without the node's token, the page says where to find it.
    const { page: bare } = await openPage(browser, node2.url);
    await eventually('the sentence about the printed address', async () =>
      (await bare.locator('#staking-box').textContent()).endsWith(
        'To stake, open this page from the address your node printed after "On this computer:" in its window.'));
    await bare.close();
    // Opened from the address the node printed (by its IP), the page stakes.
    const { page: page2 } = await openPage(browser, node2.pageUrl);
    assert.equal(new URL(page2.url()).hash, '');
    watchPage(page2, errors);
    const box = page2.locator('#staking-box');
    await eventually('the not-validating text', async () => (await box.textContent()).startsWith(
      'This computer is not validating. Staking needs at least 10,000 TST. Withdrawn stake stays locked for 14 days.'));
    // No wallet yet, so no form to stake from.
    assert.equal(await box.locator('form').count(), 0);
    await choosePassphrase(page2, PASSPHRASE);
    await importWallet(page2, net.founderSeed);
    await eventually('the stake form with the wallet', async () =>
      (await box.locator('select[name=wallet] option').count()) === 1);
    assert.equal(await box.getByLabel('Coins to stake').inputValue(), '10000');
    await box.getByRole('button', { name: 'Stake and start validating' }).click();
    const ask = page2.getByRole('dialog', { name: 'Stake 10,000 TST behind this computer?' });
    await ask.waitFor();
    assert.match(await ask.textContent(), /they stay locked for 14 more days/);
    await ask.getByRole('button', { name: 'Stake', exact: true }).click();
    await waitStatus(page2, 'Staking. This computer starts validating in the next block.');
    await eventually('the validator text', async () =>
      (await box.textContent()).startsWith('This computer is a validator with 10,000 TST staked.'), 45000);
    await eventually('two validator rows', async () =>
      (await page2.locator('#validators-table tbody tr').count()) === 2);
    assert.match(await page2.locator('#validators-table').textContent(), /\(this node\)/);
    assert.equal(await box.getByRole('button', { name: 'Stop validating and withdraw' }).count(), 1);

    // Tokens are per origin: this page adds Gold by its address.
    const add = page2.locator('#token-add-form');
    await add.getByLabel('Token address').fill(tokenAddress);
    await add.getByRole('button', { name: 'Add token' }).click();
    await waitStatus(page2, 'Token added');
    assert.equal(await page2.locator('article.token h3').textContent(), 'Gold');

    // The chain goes on with the new validator in the set: a transfer sent
    // through the follower is committed by both.
    await send(page2, 'Wallet 1', addr.w1, '2');
    await eventually('the transfer in a block signed by the two-validator set', async () => {
      const list = await getJson(node2.port, `address/${addr.w1}/transactions`);
      const tx = list.find((t) => t.from === addr.founder && t.amount === '2');
      if (!tx) return false;
      const block = await getJson(node1.port, `block/${tx.height}`);
      return block.validators === 2;
    }, 45000);
    assert.equal((await getJson(node1.port, 'status')).validators, 2);

    // Withdrawing asks first; declining changes nothing.
    const withdraw = box.getByRole('button', { name: 'Stop validating and withdraw' });
    const asked = [];
    page2.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
    await withdraw.click();
    await eventually('the question', async () => asked.length === 1);
    assert.equal(asked[0], 'Withdraw the stake? The coins stay locked for 14 days.');
    assert.equal((await getJson(node2.port, 'node')).active, true);
    page2.once('dialog', (d) => d.accept());
    await withdraw.click();
    await waitStatus(page2, 'Withdrawing. The coins unlock in 14 days.');
    await eventually('the stake back in unbonding', async () =>
      (await box.textContent()).startsWith('This computer is not validating.'), 45000);
    const unbonding = await getJson(node2.port, `unbonding/${addr.founder}`);
    assert.equal(unbonding.length, 1);
    const line = `10,000 TST withdrawn from staking, unlocks ${await page2.evaluate(
      (ms) => new Date(ms).toLocaleString(), unbonding[0].release_ms)}`;
    await eventually('the unbonding line', async () =>
      (await page2.locator('article.wallet .unbonding').textContent()) === line);
  });
  it('draws a set-aside validator with Rejoin buttons that sign an Unjail the node checks', async () => {
    // The node reports its own validator as set aside; the ledger knows better,
    // so the node's own check answers the signed Unjail. Both answers are
    // faked from here on, and the test waits for a drawn page that shows both:
    // refreshes never overlap, so once one refresh drew both fakes, every later
    // one starts after the routes were in place and draws them too.
    await page.route('**/api/validators', async (route) => {
      const real = await (await route.fetch()).json();
      real.validators = real.validators.map((v) => (v.this_node ? { ...v, jailed: true, share: '0.00' } : v));
      await route.fulfill({ json: real });
    });
    await page.route('**/api/node', async (route) => {
      const real = await (await route.fetch()).json();
      await route.fulfill({ json: { ...real, active: false, jailed: true } });
    });
    const row = page.locator('#validators-table tbody tr', { hasText: '(this node)' });
    const box = page.locator('#staking-box');
    await eventually('the set-aside row and staking box', async () =>
      /Set aside \(offline\)/.test(await row.textContent()) && (await box.locator('p').first().textContent()) ===
        'This computer was offline too long and was set aside. Its 1,000,000 TST stake is untouched.' &&
      (await box.getByRole('button').count()) === 2);
    assert.deepEqual(await box.getByRole('button').allTextContents(),
      ['Rejoin the validators', 'Stop validating and withdraw']);
    let posted = 0;
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/tx')) posted++; });
    for (const [button, n] of [[row.getByRole('button', { name: 'Rejoin' }), 1],
      [box.getByRole('button', { name: 'Rejoin the validators' }), 2]]) {
      await button.click();
      await eventually(`Unjail ${n} posted`, async () => posted === n);
      // The node's refusal, put in words.
      await waitStatus(page, 'That validator is not set aside, so there is nothing to rejoin.');
    }
    await page.unrouteAll({ behavior: 'wait' });
  });
  it('raised no uncaught errors in the pages', () => {
    assert.deepEqual(errors.filter((e) => e.startsWith('pageerror')), []);
  });
});
