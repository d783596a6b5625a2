// The wallet page. Seeds never leave this browser: the WebAssembly module
// signs here and the node only ever sees signed transactions. The page polls
// its node every two seconds and redraws a part of the page only when what
// that part shows has changed, so controls are not replaced under the pointer.

const NODE_URL = String(globalThis.L1_NODE_URL ?? '').trim().replace(/\/+$/, '');
const POLL_MS = 2000;
const RECEIPT_TRIES = 100;
const RECEIPT_GAP_MS = 300;
const MAX_U64 = 0xffffffffffffffffn;
const TOKEN_NAME_MAX = 40;

// Seeds at rest are sealed with a key derived from the user's passphrase.
// The iteration count is stored with the salt so it can be raised later
// without locking anyone out.
const KDF_ITERATIONS = 600000;
const SEALED_PREFIX = 'aes-gcm:';
const SEED_AAD = 'l1.wallets.seed';
const CHECK_AAD = 'l1.vault.check';
const MIN_PASSPHRASE = 8;

const KEYS = { wallets: 'l1.wallets', tokens: 'l1.tokens', chain: 'l1.chain', vault: 'l1.vault' };

const TEXT = {
  chainChanged: 'This node now runs a different chain than on your last visit. Old balances do not carry over.',
  notConnected: 'Not connected to a node yet',
  noWallet: 'Create a wallet first',
  duplicate: 'That wallet is already here',
  copyFailed: 'Copy is not available here. Select the address and copy it by hand.',
  notInBlock: 'The transaction was sent but is not in a block yet',
  notWhole: 'Token amounts are whole numbers',
  tooLarge: 'That number is too large',
  badAddress: 'Address must be 64 hex characters',
  locked: 'Unlock your saved wallets first',
  wrongPassphrase: 'That passphrase does not unlock the saved wallets. Nothing was changed.',
  shortPassphrase: `Choose a passphrase of at least ${MIN_PASSPHRASE} characters`,
  passphraseMismatch: 'The two passphrases are not the same',
  working: 'Working…',
};

let wasm = null; // the module's exports once loaded

// ---------------------------------------------------------------- storage
// Every access may throw (storage switched off, private modes, quota): the
// page then keeps working for the current visit.
const storage = {
  get(key) {
    try { return globalThis.localStorage.getItem(key); } catch { return null; }
  },
  set(key, value) {
    try { globalThis.localStorage.setItem(key, value); return true; } catch { return false; }
  },
  remove(key) {
    try { globalThis.localStorage.removeItem(key); } catch { /* nothing to remove */ }
  },
  keys() {
    try {
      const out = [];
      for (let i = 0; i < globalThis.localStorage.length; i++) out.push(globalThis.localStorage.key(i));
      return out;
    } catch { return []; }
  },
  works() {
    try {
      const probe = 'l1.probe';
      globalThis.localStorage.setItem(probe, '1');
      globalThis.localStorage.removeItem(probe);
      return true;
    } catch { return false; }
  },
};

function readJson(key, fallback) {
  const text = storage.get(key);
  if (text == null) return fallback;
  try { return JSON.parse(text); } catch { return fallback; }
}

// ---------------------------------------------------------------- helpers
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const errorText = (e) => (e instanceof Error ? e.message : String(e));
const short = (hex) => (hex && hex.length > 18 ? `${hex.slice(0, 10)}…${hex.slice(-8)}` : hex ?? '');
const isHex64 = (text) => /^[0-9a-f]{64}$/.test(text);

function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value == null || value === false) continue;
    if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'class') el.className = value;
    else if (key === 'value') el.value = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child == null || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

function bytesToHex(bytes) {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

function hexToBytes(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return out;
}

function toBase64(bytes) {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

function fromBase64(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function formatSize(bytes) {
  return bytes < 1024 ? `${bytes} B` : `${(bytes / 1024).toFixed(1)} KB`;
}

// Token amounts travel as 8 bytes, least significant first.
function parseWhole(text) {
  const t = String(text ?? '').trim();
  if (!/^[0-9]+$/.test(t)) throw new Error(TEXT.notWhole);
  const value = BigInt(t);
  if (value > MAX_U64) throw new Error(TEXT.tooLarge);
  return value;
}

function u64Hex(value) {
  let v = value;
  let out = '';
  for (let i = 0; i < 8; i++) {
    out += Number(v & 0xffn).toString(16).padStart(2, '0');
    v >>= 8n;
  }
  return out;
}

function readU64Hex(hex) {
  if (typeof hex !== 'string' || !/^[0-9a-f]{16}$/i.test(hex)) return '';
  let v = 0n;
  for (let i = 7; i >= 0; i--) v = (v << 8n) | BigInt(parseInt(hex.slice(2 * i, 2 * i + 2), 16));
  return v.toString();
}

function utf8Hex(text) {
  return bytesToHex(new TextEncoder().encode(text));
}

// ---------------------------------------------------------------- node API
function unreachable() {
  return new Error(NODE_URL ? `Cannot reach the node at ${NODE_URL}` : 'Cannot reach the node');
}

function unreadable() {
  return new Error(NODE_URL ? 'The node sent an unreadable reply' : 'No node is set up for this page yet');
}

// Returns [parsed JSON, raw text].
async function callNode(path, init) {
  let res;
  try {
    res = await fetch(`${NODE_URL}/api/${path}`, { cache: 'no-store', ...init });
  } catch {
    throw unreachable();
  }
  let text;
  try { text = await res.text(); } catch { throw unreachable(); }
  let data;
  try { data = JSON.parse(text); } catch { throw unreadable(); }
  if (!res.ok) {
    const message = data && typeof data.error === 'string' ? data.error : `The node answered ${res.status}`;
    throw new Error(message);
  }
  return [data, text];
}

const api = async (path, init) => (await callNode(path, init))[0];
const postJson = (path, body) =>
  api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

// ---------------------------------------------------------------- state
const state = {
  genesis: null,
  wallets: [], // {name, seed, twoKey, module, address, account, unbonding}
  keptEntries: [], // stored entries this page could not open; written back untouched
  tokens: [], // {address, name, balances: {walletAddress: text}}
  view: { status: null, blocks: null, validators: null, node: null },
  details: new Map(), // block height -> detail answer or {error}
  selected: null,
  proofs: new Map(), // address -> outcome text
  shownSeeds: new Set(),
  connected: false,
  lastHeight: null,
};

const vault = {
  // 'session': nothing is saved (no storage or no WebCrypto) — reason says which;
  // 'new': no passphrase chosen yet; 'locked': sealed wallets wait for it; 'open': key held.
  mode: 'new',
  reason: '',
  key: null,
  pending: [], // stored entries waiting for the passphrase
};

let statusIsRefreshError = false;

function say(text, isError = false, fromRefresh = false) {
  const el = $('status');
  el.textContent = text;
  el.classList.toggle('error', isError);
  statusIsRefreshError = isError && fromRefresh;
}

const ticker = () => state.view.status?.ticker ?? '';
const walletByAddress = (address) => state.wallets.find((w) => w.address === address);
const nameOf = (address) => walletByAddress(address)?.name ?? short(address);

function shownKeyCount(w) {
  const keys = w.account?.keys ?? 0;
  return keys > 0 ? keys : w.twoKey ? 2 : 1;
}

function walletLabel(w) {
  return w.account ? `${w.name} (${w.account.balance} ${ticker()})` : w.name;
}

function requireWallet(address) {
  const w = walletByAddress(address);
  if (!w) throw new Error(TEXT.noWallet);
  return w;
}

// ---------------------------------------------------------------- sealing seeds
const subtle = () => globalThis.crypto?.subtle;

async function deriveKey(passphrase, salt, iterations) {
  const base = await subtle().importKey('raw', new TextEncoder().encode(passphrase), 'PBKDF2', false, ['deriveKey']);
  return subtle().deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

async function seal(key, bytes, aad) {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = await subtle().encrypt(
    { name: 'AES-GCM', iv, additionalData: new TextEncoder().encode(aad) }, key, bytes);
  return `${SEALED_PREFIX}${toBase64(iv)}:${toBase64(new Uint8Array(sealed))}`;
}

async function unseal(key, text, aad) {
  const [ivText, dataText] = text.slice(SEALED_PREFIX.length).split(':');
  const plain = await subtle().decrypt(
    { name: 'AES-GCM', iv: fromBase64(ivText), additionalData: new TextEncoder().encode(aad) },
    key, fromBase64(dataText));
  return new Uint8Array(plain);
}

const isSealed = (seed) => typeof seed === 'string' && seed.startsWith(SEALED_PREFIX);
const isPlainSeed = (seed) => typeof seed === 'string' && /^[0-9a-fA-F]{64}$/.test(seed.trim());

function validEntry(e) {
  return e && typeof e === 'object' && typeof e.seed === 'string';
}

// Reads what earlier visits stored and decides whether a passphrase is needed.
function openStoredWallets() {
  if (!storage.works()) {
    vault.mode = 'session';
    vault.reason = 'storage';
    return;
  }
  let entries = readJson(KEYS.wallets, []);
  if (!Array.isArray(entries)) entries = [];
  entries = entries.filter(validEntry);
  const record = readJson(KEYS.vault, null);
  if (!subtle()) {
    // Without WebCrypto nothing can be sealed; seeds an older page kept in
    // the clear are still usable, and nothing is written.
    vault.mode = 'session';
    vault.reason = 'crypto';
    for (const e of entries) {
      if (isPlainSeed(e.seed)) addWallet(e.seed, !!e.hybrid, e.name, false);
    }
    return;
  }
  if (record && entries.some((e) => isSealed(e.seed))) {
    vault.mode = 'locked';
    vault.pending = entries;
    return;
  }
  // Nothing sealed yet: seeds an older page kept in the clear can be used
  // now and get sealed once a passphrase is chosen.
  vault.mode = 'new';
  for (const e of entries) {
    if (!isPlainSeed(e.seed) || !addWallet(e.seed, !!e.hybrid, e.name, false)) state.keptEntries.push(e);
  }
}

let saving = Promise.resolve();

// Writes the wallet list, every seed sealed afresh. Only possible while the
// key is held; saves run one after another so a slow one cannot overwrite a
// newer list.
function saveWallets() {
  saving = saving.then(async () => {
    if (vault.mode !== 'open') return;
    const entries = [];
    for (const w of state.wallets) {
      entries.push({ name: w.name, seed: await seal(vault.key, hexToBytes(w.seed), SEED_AAD), hybrid: w.twoKey });
    }
    entries.push(...state.keptEntries);
    if (!storage.set(KEYS.wallets, JSON.stringify(entries))) {
      vault.mode = 'session';
      vault.reason = 'storage';
    }
  }).catch(() => {
    vault.mode = 'session';
    vault.reason = 'storage';
  });
  return saving;
}

async function choosePassphrase(passphrase, repeat) {
  if (vault.mode !== 'new') return '';
  if (passphrase.length < MIN_PASSPHRASE) throw new Error(TEXT.shortPassphrase);
  if (passphrase !== repeat) throw new Error(TEXT.passphraseMismatch);
  say('Protecting the seeds');
  await sleep(30);
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const key = await deriveKey(passphrase, salt, KDF_ITERATIONS);
  const record = {
    kdf: 'PBKDF2-SHA-256',
    iterations: KDF_ITERATIONS,
    salt: toBase64(salt),
    check: await seal(key, new TextEncoder().encode(CHECK_AAD), CHECK_AAD),
  };
  if (!storage.set(KEYS.vault, JSON.stringify(record))) {
    vault.mode = 'session';
    vault.reason = 'storage';
    throw new Error('This browser does not let the page keep data, so wallets last for this visit only.');
  }
  vault.key = key;
  vault.mode = 'open';
  await saveWallets();
  return 'Wallets saved on this device, sealed with your passphrase';
}

async function unlock(passphrase) {
  if (vault.mode !== 'locked') return '';
  const record = readJson(KEYS.vault, null);
  if (!record || typeof record.salt !== 'string' || typeof record.check !== 'string') {
    throw new Error(TEXT.wrongPassphrase);
  }
  say('Unlocking');
  await sleep(30);
  let key;
  try {
    key = await deriveKey(passphrase, fromBase64(record.salt), Number(record.iterations) || KDF_ITERATIONS);
    await unseal(key, record.check, CHECK_AAD);
  } catch {
    throw new Error(TEXT.wrongPassphrase);
  }
  vault.key = key;
  vault.mode = 'open';
  const entries = vault.pending;
  vault.pending = [];
  for (const e of entries) {
    let seed = null;
    if (isPlainSeed(e.seed)) seed = e.seed.trim();
    else if (isSealed(e.seed)) {
      try { seed = bytesToHex(await unseal(key, e.seed, SEED_AAD)); } catch { seed = null; }
    }
    if (seed == null || !addWallet(seed, !!e.hybrid, e.name, false)) state.keptEntries.push(e);
  }
  // Rewrites everything sealed, including seeds an older page left in the clear.
  await saveWallets();
  return 'Wallets unlocked';
}

function forgetSaved() {
  const count = vault.pending.length;
  if (!window.confirm(`Delete the ${count} saved wallets from this browser? Without their seeds they are lost.`)) return '';
  storage.remove(KEYS.wallets);
  storage.remove(KEYS.vault);
  vault.pending = [];
  vault.mode = 'new';
  return 'Saved wallets removed from this browser';
}

// ---------------------------------------------------------------- wallets
// Adds a wallet to the page; false when the module refuses the seed.
function addWallet(seedText, twoKey, name, strict) {
  let module;
  try {
    module = new wasm.Wallet(seedText, twoKey);
  } catch (e) {
    if (strict) throw e;
    return false;
  }
  const address = module.address();
  if (walletByAddress(address)) {
    module.free?.();
    if (strict) throw new Error(TEXT.duplicate);
    return false;
  }
  const seed = seedText.trim().toLowerCase();
  state.wallets.push({
    name: name || `Wallet ${state.wallets.length + 1}`,
    seed, twoKey, module, address, account: null, unbonding: [],
  });
  return true;
}

function refuseWhileLocked() {
  if (vault.mode === 'locked') throw new Error(TEXT.locked);
}

async function newWallet(twoKey) {
  refuseWhileLocked();
  if (twoKey) {
    say('Creating keys');
    await sleep(30);
  }
  addWallet(wasm.random_seed(), twoKey, '', true);
  await saveWallets();
  return 'Wallet created';
}

async function importWallet(form) {
  refuseWhileLocked();
  addWallet(form.seed.value, form.type.value === 'two', '', true);
  form.seed.value = '';
  setImportOpen(false);
  await saveWallets();
  return 'Wallet imported';
}

async function copyAddress(w) {
  if (!navigator.clipboard?.writeText) throw new Error(TEXT.copyFailed);
  try {
    await navigator.clipboard.writeText(w.address);
  } catch {
    throw new Error(TEXT.copyFailed);
  }
  return `${w.name} address copied`;
}

async function checkProof(w) {
  if (!state.genesis) throw new Error(TEXT.notConnected);
  let line;
  try {
    const p = await api(`proof/${w.address}`);
    const result = JSON.parse(wasm.verify_account(
      p.validators, state.genesis.chain_id, w.address, p.header, p.commit, p.proof, p.account));
    line = `${result.balance} ${ticker()} at block ${result.height}: the proof and the ${result.signers} of ` +
      `${result.validators} validator signatures this node supplied check out`;
  } catch (e) {
    state.proofs.set(w.address, `Not proven: ${errorText(e)}`);
    throw new Error(`Not proven: ${errorText(e)}`);
  }
  state.proofs.set(w.address, line);
  return line;
}

// ---------------------------------------------------------------- signing
// Signs on this device with the account's next nonce and key count, posts
// the bytes, and answers the transaction id.
async function signAndSend(w, sign) {
  if (!state.genesis) throw new Error(TEXT.notConnected);
  const account = await api(`account/${w.address}`);
  say('Signing on this device');
  // Two-key signing takes about a second: let the message show first.
  await sleep(30);
  const bytes = sign(w.module, state.genesis.chain_id, account.next_nonce, account.next_keys);
  await api('tx', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: bytes });
  return wasm.transaction_id(bytes);
}

async function waitForReceipt(id) {
  for (let i = 0; i < RECEIPT_TRIES; i++) {
    const receipt = await api(`receipt/${id}`);
    if (receipt.found) return receipt;
    await sleep(RECEIPT_GAP_MS);
  }
  throw new Error(TEXT.notInBlock);
}

async function sendCoins(form) {
  const w = requireWallet(form.from.value);
  const to = form.to.value;
  const amount = form.amount.value;
  await signAndSend(w, (m, chain, nonce, keys) => m.transfer(chain, nonce, keys, to, amount));
  form.amount.value = '';
  return 'Sent. It confirms in the next block.';
}

async function addSecondKey(w) {
  await signAndSend(w, (m, chain, nonce, keys) => m.add_second_key(chain, nonce, keys));
  return `${w.name} is switching to two key types`;
}

// ---------------------------------------------------------------- tokens
function saveTokens() {
  storage.set(KEYS.tokens, JSON.stringify(state.tokens.map((t) => ({ address: t.address, name: t.name }))));
}

async function createToken(form) {
  const w = requireWallet(form.wallet.value);
  const name = form.name.value;
  if ([...name].length > TOKEN_NAME_MAX) throw new Error(`Token names have at most ${TOKEN_NAME_MAX} characters`);
  const supply = parseWhole(form.supply.value);
  // The token program comes from the page's own origin even when the page
  // talks to a node elsewhere.
  let code;
  try {
    const res = await fetch(new URL('token.elf', location.href), { cache: 'no-store' });
    if (!res.ok) throw new Error();
    code = new Uint8Array(await res.arrayBuffer());
  } catch {
    throw new Error('The token program could not be loaded');
  }
  const input = u64Hex(supply) + utf8Hex(name);
  const id = await signAndSend(w, (m, chain, nonce, keys) => m.deploy(chain, nonce, keys, code, input));
  const receipt = await waitForReceipt(id);
  if (!receipt.ok) throw new Error(`The token could not be created: ${receipt.message}`);
  if (!state.tokens.some((t) => t.address === receipt.created)) {
    state.tokens.push({ address: receipt.created, name: name || 'Unnamed token', balances: {} });
    saveTokens();
  }
  form.name.value = '';
  form.supply.value = '';
  return `${name} created`;
}

async function addToken(form) {
  const address = form.address.value.trim().toLowerCase();
  if (state.tokens.some((t) => t.address === address)) throw new Error('That token is already listed');
  const answer = await postJson('query', { contract: address, input: '04' });
  if (!answer.ok) throw new Error('That address is not a token');
  let name = '';
  try { name = new TextDecoder().decode(hexToBytes(answer.output ?? '')); } catch { name = ''; }
  state.tokens.push({ address, name: name || 'Unnamed token', balances: {} });
  saveTokens();
  form.address.value = '';
  return 'Token added';
}

async function sendToken(token, form) {
  const w = requireWallet(form.from.value);
  const to = form.to.value.trim().toLowerCase();
  if (!isHex64(to)) throw new Error(TEXT.badAddress);
  const amount = parseWhole(form.amount.value);
  const input = `01${to}${u64Hex(amount)}`;
  const id = await signAndSend(w, (m, chain, nonce, keys) => m.call(chain, nonce, keys, token.address, input, ''));
  const receipt = await waitForReceipt(id);
  if (!receipt.ok) throw new Error(`The token refused: ${receipt.message}`);
  form.amount.value = '';
  return `Sent ${token.name}`;
}

async function tokenBalance(token, w) {
  try {
    const answer = await postJson('query', { contract: token.address, input: `02${w.address}`, caller: w.address });
    return answer.ok ? readU64Hex(answer.output) : '';
  } catch {
    return '';
  }
}

// ---------------------------------------------------------------- staking
const stakingHere = () => !NODE_URL && (location.hostname === 'localhost' || location.hostname === '127.0.0.1');

async function stakeBehindNode(form) {
  const w = requireWallet(form.wallet.value);
  const node = state.view.node;
  if (!node) throw new Error(TEXT.notConnected);
  const amount = form.amount.value;
  const { proof } = await api(`node/stake-proof/${w.address}`);
  await signAndSend(w, (m, chain, nonce, keys) => m.stake(chain, nonce, keys, node.validator_policy, amount, proof));
  return 'Staking. This computer starts validating in the next block.';
}

async function rejoinNode() {
  const node = state.view.node;
  const w = requireWallet(node?.owner);
  await signAndSend(w, (m, chain, nonce, keys) => m.unjail(chain, nonce, keys, node.validator_address));
  return 'Rejoining in the next block.';
}

async function withdrawStake() {
  const node = state.view.node;
  const w = requireWallet(node?.owner);
  const days = node.unbonding_days;
  if (!window.confirm(`Withdraw the stake? The coins stay locked for ${days} days.`)) return '';
  await signAndSend(w, (m, chain, nonce, keys) => m.unstake(chain, nonce, keys, node.validator_address));
  return `Withdrawing. The coins unlock in ${days} days.`;
}

async function rejoinValidator(v) {
  const w = requireWallet(v.owner);
  await signAndSend(w, (m, chain, nonce, keys) => m.unjail(chain, nonce, keys, v.address));
  return `Validator ${v.number} rejoins in the next block.`;
}

// ---------------------------------------------------------------- actions and polling
let refreshing = false;
let refreshQueued = false;

// Every user action: its message on success, its error in the status line
// on failure, and a refresh after it either way.
async function act(fn) {
  // The line answers the click at once: signing, sending and waiting for a
  // block take seconds, and the previous action's message (an error above
  // all) must not stand in for this one's outcome meanwhile.
  say(TEXT.working);
  try {
    say((await fn()) || '');
  } catch (e) {
    say(errorText(e), true);
  }
  render();
  refresh(true);
}

async function loadGenesis() {
  const [genesis, text] = await callNode('genesis');
  const stored = storage.get(KEYS.chain);
  state.genesis = genesis;
  if (stored != null && stored !== text) say(TEXT.chainChanged, true);
  storage.set(KEYS.chain, text);
}

async function poll() {
  if (!state.genesis) {
    try {
      await loadGenesis();
    } catch (e) {
      refreshFailed(e);
      return;
    }
  }
  await refresh(false);
}

function refreshFailed(e) {
  if (state.connected || !$('status').textContent) say(errorText(e), true, true);
  state.connected = false;
}

// One refresh at a time: a poll that comes while one runs is skipped; a
// refresh asked for by an action runs right after the current one.
async function refresh(queue) {
  if (refreshing) {
    if (queue) refreshQueued = true;
    return;
  }
  refreshing = true;
  try {
    const wallets = state.wallets.slice();
    const tokens = state.tokens.slice();
    const [status, blocks, validators, node, accounts] = await Promise.all([
      api('status'),
      api('blocks'),
      api('validators'),
      api('node'),
      Promise.all(wallets.map(async (w) => {
        const account = await api(`account/${w.address}`);
        const unbonding = await api(`unbonding/${w.address}`);
        return { account, unbonding };
      })),
    ]);
    const balances = await Promise.all(tokens.map((t) => Promise.all(wallets.map((w) => tokenBalance(t, w)))));
    const selected = state.selected;
    if (selected != null && !state.details.has(selected)) {
      try {
        state.details.set(selected, await api(`block/${selected}`));
      } catch (e) {
        state.details.set(selected, { error: errorText(e) });
      }
    }
    if (state.lastHeight !== null && status.height !== state.lastHeight) state.proofs.clear();
    state.lastHeight = status.height;
    wallets.forEach((w, i) => {
      w.account = accounts[i].account;
      w.unbonding = accounts[i].unbonding;
    });
    tokens.forEach((t, i) => {
      t.balances = {};
      wallets.forEach((w, j) => { t.balances[w.address] = balances[i][j]; });
    });
    state.view = { status, blocks, validators, node };
    state.connected = true;
    if (statusIsRefreshError) say('');
  } catch (e) {
    refreshFailed(e);
  } finally {
    refreshing = false;
    render();
    if (refreshQueued) {
      refreshQueued = false;
      refresh(false);
    }
  }
}

// ---------------------------------------------------------------- drawing
const drawn = new Map();

// Runs `draw` only when `key` differs from what that part of the page last showed.
function region(name, key, draw) {
  const text = JSON.stringify(key);
  if (drawn.get(name) === text) return;
  drawn.set(name, text);
  draw();
}

// Rebuilds a part that holds inputs, keeping what the user typed or chose
// and where the focus was.
function rebuildKeeping(container, build) {
  const saved = new Map();
  let focused = null;
  for (const el of container.querySelectorAll('[data-keep]')) {
    saved.set(el.dataset.keep, el.value);
    if (el === document.activeElement) focused = el.dataset.keep;
  }
  container.replaceChildren(...build());
  for (const el of container.querySelectorAll('[data-keep]')) {
    const key = el.dataset.keep;
    if (saved.has(key)) {
      const value = saved.get(key);
      if (el.tagName !== 'SELECT' || [...el.options].some((o) => o.value === value)) el.value = value;
    }
    if (key === focused) el.focus();
  }
}

function fillWalletSelect(select, label) {
  const previous = select.value;
  select.replaceChildren(...state.wallets.map((w) => h('option', { value: w.address }, label(w))));
  if (state.wallets.some((w) => w.address === previous)) select.value = previous;
}

function walletOptions(label) {
  return state.wallets.map((w) => h('option', { value: w.address }, label(w)));
}

function nodeHost() {
  if (!NODE_URL) return location.host;
  try { return new URL(NODE_URL).host; } catch { return NODE_URL; }
}

function render() {
  const { status, blocks, validators, node } = state.view;
  const tick = ticker();

  region('title', status?.name ?? null, () => {
    if (!status) return;
    $('chain-name').textContent = status.name;
    document.title = `${status.name} wallet`;
  });

  region('chain', status && [status.height, status.tx_count, status.accounts, status.pending, status.state_root,
    status.role, status.validator_index, status.validators], () => {
    if (!status) return;
    $('tile-height').textContent = status.height;
    $('tile-txs').textContent = status.tx_count;
    $('tile-accounts').textContent = status.accounts;
    $('tile-pending').textContent = status.pending;
    const role = status.role === 'validator' && status.validator_index != null
      ? `validator ${status.validator_index + 1} of ${status.validators}`
      : `checking the work of ${status.validators} validators`;
    $('node-line').textContent = `${nodeHost()}, ${role}`;
    $('state-root').textContent = status.state_root;
  });

  const owners = state.wallets.map((w) => w.address);
  region('validators', [validators, tick, owners], drawValidators);
  region('staking', [node, tick, state.wallets.map((w) => [w.address, w.name])], () => {
    rebuildKeeping($('staking-box'), stakingContent);
  });
  region('vault', [vault.mode, vault.reason, vault.pending.length, state.wallets.length], () => {
    rebuildKeeping($('vault'), vaultContent);
  });
  region('wallets', [tick, state.wallets.map((w) => [w.name, w.address, w.account, w.unbonding, w.twoKey,
    state.shownSeeds.has(w.address), state.proofs.get(w.address) ?? null])], drawWallets);
  region('send-from', [tick, state.wallets.map((w) => [w.address, walletLabel(w)])], () => {
    fillWalletSelect($('send-from'), walletLabel);
    $('own-addresses').replaceChildren(...state.wallets.map((w) => h('option', { value: w.address }, w.name)));
  });
  region('token-wallet', state.wallets.map((w) => [w.address, w.name]), () => {
    fillWalletSelect($('token-wallet'), (w) => w.name);
  });
  region('tokens', [state.tokens, state.wallets.map((w) => [w.address, w.name])], () => {
    rebuildKeeping($('token-list'), tokenCards);
  });
  region('blocks', [blocks, state.selected], drawBlocks);
  region('detail', [state.selected, state.details.get(state.selected) ?? null, tick,
    state.wallets.map((w) => [w.address, w.name])], drawDetail);
}

function drawValidators() {
  const { validators } = state.view;
  const body = $('validators-table').tBodies[0];
  if (!validators) return;
  const tick = ticker();
  body.replaceChildren(...validators.validators.map((v) => {
    const mine = v.jailed && walletByAddress(v.owner);
    return h('tr', null,
      h('td', { 'data-label': 'Number' }, v.number),
      h('td', { 'data-label': 'Validator', class: 'mono', title: v.address },
        short(v.address), v.this_node ? ' (this node)' : ''),
      h('td', { 'data-label': 'Staked' }, `${v.stake} ${tick}`),
      h('td', { 'data-label': 'Voting power' }, v.jailed ? 'Set aside (offline)' : `${v.share}%`),
      h('td', { class: 'actions' },
        mine ? h('button', { type: 'button', onclick: () => act(() => rejoinValidator(v)) }, 'Rejoin') : null));
  }));
}

function stakingContent() {
  if (!stakingHere()) return [h('p', null, 'To run a validator, open the node app on your computer.')];
  const node = state.view.node;
  if (!node) return [];
  const tick = ticker();
  if (node.removed) {
    return [h('p', null, "This computer's validator key signed two conflicting votes and was removed for good.")];
  }
  if (node.jailed || node.active) {
    const out = [h('p', null, node.jailed
      ? `This computer was offline too long and was set aside. Its ${node.stake} ${tick} stake is untouched.`
      : `This computer is a validator with ${node.stake} ${tick} staked.`)];
    if (walletByAddress(node.owner)) {
      out.push(h('div', { class: 'buttons' },
        node.jailed ? h('button', { type: 'button', onclick: () => act(rejoinNode) }, 'Rejoin the validators') : null,
        h('button', { type: 'button', onclick: () => act(withdrawStake) }, 'Stop validating and withdraw')));
    }
    return out;
  }
  const form = h('form', { class: 'form', id: 'stake-form' },
    h('label', null, 'Wallet ', h('select', { name: 'wallet', 'data-keep': 'stake-wallet' }, walletOptions((w) => w.name))),
    h('label', null, 'Coins to stake ',
      h('input', { name: 'amount', inputmode: 'decimal', autocomplete: 'off', 'data-keep': 'stake-amount', value: node.min_stake })),
    h('button', { type: 'submit' }, 'Stake and start validating'));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    act(() => stakeBehindNode(form));
  });
  return [
    h('p', null, `This computer is not validating. Staking needs at least ${node.min_stake} ${tick}. ` +
      `Withdrawn stake stays locked for ${node.unbonding_days} days.`),
    form,
  ];
}

function vaultContent() {
  if (vault.mode === 'session') {
    const why = vault.reason === 'crypto'
      ? 'This page is not opened over a secure connection, so the browser offers no encryption here. ' +
        'Wallets last for this visit only and are not saved.'
      : 'This browser does not let the page keep data, so wallets last for this visit only.';
    return [h('p', { class: 'notice' }, why)];
  }
  if (vault.mode === 'locked') {
    const form = h('form', { class: 'form', id: 'unlock-form' },
      h('p', { class: 'wide' }, `${vault.pending.length === 1 ? 'One saved wallet is' : `${vault.pending.length} saved wallets are`}` +
        ' locked. Enter your passphrase to use them.'),
      h('label', null, 'Passphrase ',
        h('input', { type: 'password', name: 'passphrase', autocomplete: 'current-password', required: true })),
      h('button', { type: 'submit' }, 'Unlock'),
      h('button', { type: 'button', class: 'quiet', onclick: () => act(forgetSaved) }, 'Forget saved wallets'));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const pass = form.passphrase.value;
      act(async () => {
        const message = await unlock(pass);
        return message;
      });
    });
    return [form];
  }
  if (vault.mode === 'new' && state.wallets.length > 0) {
    const form = h('form', { class: 'form', id: 'passphrase-form' },
      h('p', { class: 'wide' }, 'Choose a passphrase to keep these wallets on this device. The seeds are saved ' +
        'sealed with it, and the page asks for it once per visit. Until then the wallets last for this visit only.'),
      h('label', null, 'Passphrase ',
        h('input', { type: 'password', name: 'passphrase', autocomplete: 'new-password', required: true, 'data-keep': 'pass1' })),
      h('label', null, 'Repeat passphrase ',
        h('input', { type: 'password', name: 'repeat', autocomplete: 'new-password', required: true, 'data-keep': 'pass2' })),
      h('button', { type: 'submit' }, 'Keep wallets on this device'));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      act(() => choosePassphrase(form.passphrase.value, form.repeat.value));
    });
    return [form];
  }
  return [];
}

function drawWallets() {
  const list = $('wallet-list');
  if (state.wallets.length === 0) {
    list.replaceChildren(h('p', { class: 'empty' }, 'No wallets yet'));
    return;
  }
  const tick = ticker();
  list.replaceChildren(...state.wallets.map((w) => {
    const keys = shownKeyCount(w);
    const seedShown = state.shownSeeds.has(w.address);
    const proof = state.proofs.get(w.address);
    return h('article', { class: 'wallet', 'data-address': w.address },
      h('div', { class: 'wallet-head' },
        h('h3', null, w.name),
        h('p', { class: 'balance' }, w.account ? `${w.account.balance} ${tick}` : '…')),
      h('p', { class: 'mono address' }, w.address),
      h('p', { class: 'keys' }, `Signs with ${keys >= 2 ? 'ML-DSA-65 + SLH-DSA' : 'ML-DSA-65'}`),
      (w.unbonding ?? []).map((u) => h('p', { class: 'unbonding' },
        `${u.amount} ${tick} withdrawn from staking, unlocks ${new Date(u.release_ms).toLocaleString()}`)),
      seedShown ? h('p', { class: 'mono seed' }, `Seed: ${w.seed}`) : null,
      proof ? h('p', { class: proof.startsWith('Not proven') ? 'proof bad' : 'proof' }, proof) : null,
      h('div', { class: 'buttons' },
        h('button', { type: 'button', onclick: () => act(() => copyAddress(w)) }, 'Copy address'),
        h('button', { type: 'button', onclick: () => act(() => checkProof(w)) }, 'Check balance proof'),
        h('button', {
          type: 'button',
          'aria-pressed': seedShown ? 'true' : 'false',
          onclick: () => {
            if (state.shownSeeds.has(w.address)) state.shownSeeds.delete(w.address);
            else state.shownSeeds.add(w.address);
            render();
          },
        }, seedShown ? 'Hide seed' : 'Show seed'),
        keys < 2 ? h('button', { type: 'button', onclick: () => act(() => addSecondKey(w)) }, 'Add second key type') : null));
  }));
}

function tokenCards() {
  return state.tokens.map((t) => {
    const form = h('form', { class: 'form' },
      h('label', null, 'From ', h('select', { name: 'from', 'data-keep': `${t.address}.from` },
        walletOptions((w) => `${w.name} (${t.balances?.[w.address] || '0'})`))),
      h('label', null, 'To address ', h('input', {
        name: 'to', class: 'mono', list: 'own-addresses', autocomplete: 'off', spellcheck: 'false',
        'data-keep': `${t.address}.to`,
      })),
      h('label', null, 'Amount ', h('input', {
        name: 'amount', inputmode: 'numeric', autocomplete: 'off', 'data-keep': `${t.address}.amount`,
      })),
      h('button', { type: 'submit' }, `Send ${t.name}`));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      act(() => sendToken(t, form));
    });
    return h('article', { class: 'token', 'data-address': t.address },
      h('h3', null, t.name),
      h('p', { class: 'mono address' }, t.address),
      form);
  });
}

function drawBlocks() {
  const { blocks } = state.view;
  if (!blocks) return;
  const body = $('blocks-table').tBodies[0];
  const hadFocus = body.contains(document.activeElement) ? document.activeElement.dataset.height : null;
  if (blocks.length === 0) {
    body.replaceChildren(h('tr', null, h('td', { colspan: 5, class: 'empty' }, 'No blocks yet')));
    return;
  }
  body.replaceChildren(...blocks.map((b) => {
    const select = () => selectBlock(b.height);
    const row = h('tr', {
      tabindex: 0,
      class: 'selectable',
      'aria-selected': state.selected === b.height ? 'true' : 'false',
      'data-height': b.height,
      onclick: select,
      onkeydown: (ev) => {
        if (ev.key === 'Enter' || ev.key === ' ') {
          ev.preventDefault();
          select();
        }
      },
    },
    h('td', { 'data-label': 'Height' }, b.height),
    h('td', { 'data-label': 'Time' }, new Date(b.time_ms).toLocaleTimeString()),
    h('td', { 'data-label': 'Transactions' }, b.tx_count),
    h('td', { 'data-label': 'Size' }, formatSize(b.bytes)),
    h('td', { 'data-label': 'Hash', class: 'mono', title: b.hash }, short(b.hash)));
    return row;
  }));
  if (hadFocus != null) body.querySelector(`tr[data-height="${hadFocus}"]`)?.focus();
}

function selectBlock(height) {
  state.selected = height;
  render();
  if (!state.details.has(height)) {
    api(`block/${height}`)
      .then((detail) => state.details.set(height, detail))
      .catch((e) => state.details.set(height, { error: errorText(e) }))
      .finally(render);
  }
}

function drawDetail() {
  const box = $('block-detail');
  const height = state.selected;
  if (height == null) {
    box.replaceChildren();
    return;
  }
  const detail = state.details.get(height);
  if (!detail) {
    box.replaceChildren(h('p', null, `Block ${height}`));
    return;
  }
  if (detail.error) {
    box.replaceChildren(h('p', { class: 'bad' }, detail.error));
    return;
  }
  const tick = ticker();
  const coins = (text) => (text ? `${text} ${tick}` : '');
  // The page's own wallets by name, other addresses shortened.
  const party = (label, address) => {
    const mine = address && walletByAddress(address);
    return h('td', { 'data-label': label, class: mine ? null : 'mono', title: address || null },
      mine ? mine.name : short(address ?? ''));
  };
  box.replaceChildren(
    h('h3', null, `Block ${detail.height}, signed by ${detail.signers} validators`),
    h('table', { class: 'rows' },
      h('thead', null, h('tr', null, ['Type', 'From', 'To', 'Amount', 'Fee', 'Size', 'Signed with']
        .map((c) => h('th', { scope: 'col' }, c)))),
      h('tbody', null, (detail.txs ?? []).map((t) => h('tr', null,
        h('td', { 'data-label': 'Type' }, t.kind ?? ''),
        party('From', t.from),
        party('To', t.to),
        h('td', { 'data-label': 'Amount' }, coins(t.amount)),
        h('td', { 'data-label': 'Fee' }, coins(t.fee)),
        h('td', { 'data-label': 'Size' }, formatSize(t.bytes)),
        h('td', { 'data-label': 'Signed with' }, t.keys))))));
}

// ---------------------------------------------------------------- start
function setImportOpen(open) {
  $('import-form').hidden = !open;
  $('import-toggle').setAttribute('aria-expanded', open ? 'true' : 'false');
}

function bindForms() {
  $('new-wallet').addEventListener('click', () => act(() => newWallet(false)));
  $('new-two-key-wallet').addEventListener('click', () => act(() => newWallet(true)));
  $('import-toggle').addEventListener('click', () => setImportOpen($('import-form').hidden));
  const submit = (id, fn) => $(id).addEventListener('submit', (ev) => {
    ev.preventDefault();
    act(() => fn(ev.currentTarget));
  });
  submit('import-form', importWallet);
  submit('send-form', sendCoins);
  submit('token-create-form', createToken);
  submit('token-add-form', addToken);
}

function removeObsoleteKeys() {
  for (const key of storage.keys()) {
    if (key === 'l1.genesis' || key === 'l1.blocks' || key.startsWith('l1.block.')) storage.remove(key);
  }
}

function restoreTokens() {
  const stored = readJson(KEYS.tokens, []);
  if (!Array.isArray(stored)) return;
  for (const t of stored) {
    if (!t || typeof t.address !== 'string') continue;
    const address = t.address.trim().toLowerCase();
    if (!isHex64(address) || state.tokens.some((x) => x.address === address)) continue;
    state.tokens.push({ address, name: typeof t.name === 'string' && t.name ? t.name : 'Unnamed token', balances: {} });
  }
}

async function start() {
  bindForms();
  try {
    wasm = await import('./pkg/l1_wasm.js');
    await wasm.default();
  } catch (e) {
    say(`Could not start: ${errorText(e)}`, true);
    return;
  }
  try {
    removeObsoleteKeys();
    openStoredWallets();
    restoreTokens();
    render();
  } catch (e) {
    say(`Could not start: ${errorText(e)}`, true);
    return;
  }
  try {
    await loadGenesis();
  } catch (e) {
    refreshFailed(e);
  }
  await refresh(false);
  setInterval(poll, POLL_MS);
}

start();
