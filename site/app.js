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
const UNIT = 1000000n; // units in one coin
// The module signs every transaction but a deploy with this fee limit; the
// block charges the transaction's size (one unit per byte), which is less.
const MAX_FEE_UNITS = 100000n;
// Idle time after which the page locks: the derived key and every seed leave
// its memory. A test page may shorten it by setting L1_AUTO_LOCK_MS before
// this script runs.
const AUTO_LOCK_MS = Number(globalThis.L1_AUTO_LOCK_MS) > 0 ? Number(globalThis.L1_AUTO_LOCK_MS) : 15 * 60 * 1000;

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
  notThePassphrase: 'That is not the passphrase these wallets are sealed with',
  working: 'Working…',
  badAmount: 'Amount must be a number with at most 6 decimals',
  amountTooLarge: 'Amount too large',
  amountZero: 'Amount must be more than zero',
};

// The node's refusals as a person would put them. The node's own text is
// exact but written for developers; a nonce clash in particular only means
// that an earlier transaction from the same wallet has not reached a block.
const REFUSALS = [
  [/^nonce [0-9]+ does not match account nonce [0-9]+$/,
    'Another transaction from this wallet is still on its way. Wait until it is in a block, then try again.'],
  [/^insufficient balance$/, 'This wallet does not hold enough coins for this and its fee.'],
  [/^fee [0-9]+ exceeds max_fee [0-9]+$/, 'This transaction is too large for the fee it may pay.'],
  [/^signatures do not satisfy the account policy$/,
    "The node did not accept this wallet's signatures: the keys the chain expects for it are not the ones here."],
  [/^account has no registered policy and the witness reveals none$/,
    "The node did not accept this wallet's signatures: the keys the chain expects for it are not the ones here."],
  [/^wrong chain id$/, 'The node now runs another chain than the one this page signed for. Reload the page.'],
  [/^the node has too many transactions waiting; try again shortly$/,
    'The node has too many transactions waiting. Try again in a minute.'],
  [/^the block has no room left for this transaction$/, 'The next block is full. Try again in a moment.'],
  [/^transaction is larger than the limit of 128 KB$/, 'This transaction is larger than the 128 KB a transaction may be.'],
  [/^that validator is not set aside$/, 'That validator is not set aside, so there is nothing to rejoin.'],
  [/^a new validator must lock at least 10,000 coins$/, 'A new validator must stake at least 10,000 coins.'],
  [/^no such validator$/, 'The chain has no such validator.'],
  [/^that validator belongs to a different account$/, 'That validator belongs to another account than this wallet.'],
];

function refusalText(raw) {
  for (const [pattern, text] of REFUSALS) if (pattern.test(raw)) return text;
  return `The node refused the transaction: ${raw}`;
}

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

// Coin texts and whole numbers with their digits grouped in threes; other
// texts are shown as they are.
function grouped(text) {
  const t = String(text ?? '');
  const m = /^([0-9]+)(\.[0-9]+)?$/.exec(t);
  if (!m) return t;
  return m[1].replace(/\B(?=([0-9]{3})+(?![0-9]))/g, ',') + (m[2] ?? '');
}

// The amount rules of the node, so the page can say what a send leaves
// before anything is signed.
function parseCoins(text) {
  const t = String(text ?? '').trim();
  const at = t.indexOf('.');
  const whole = at < 0 ? t : t.slice(0, at);
  const fraction = at < 0 ? '' : t.slice(at + 1);
  if ((whole === '' && fraction === '') || !/^[0-9]*$/.test(whole) || !/^[0-9]*$/.test(fraction) || fraction.length > 6) {
    throw new Error(TEXT.badAmount);
  }
  const units = BigInt(whole || '0') * UNIT + BigInt((fraction + '000000').slice(0, 6));
  if (units > MAX_U64) throw new Error(TEXT.amountTooLarge);
  if (units === 0n) throw new Error(TEXT.amountZero);
  return units;
}

function formatCoins(units) {
  const whole = units / UNIT;
  const fraction = (units % UNIT).toString().padStart(6, '0').replace(/0+$/, '');
  return fraction ? `${whole}.${fraction}` : `${whole}`;
}

// A coin text from the node (always well formed) in units.
function coinUnits(text) {
  try { return parseCoins(text); } catch { return 0n; }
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
    const error = new Error(message);
    error.refused = true; // the node's own answer, not a failure to reach it
    throw error;
  }
  return [data, text];
}

const api = async (path, init) => (await callNode(path, init))[0];
const postJson = (path, body) =>
  api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

// ---------------------------------------------------------------- state
const state = {
  genesis: null,
  // {name, seed, twoKey, module, address, account, unbonding, unsaved, signing}
  wallets: [],
  keptEntries: [], // stored entries this page could not open; written back untouched
  tokens: [], // {address, name, balances: {walletAddress: text}}
  view: { status: null, blocks: null, validators: null, node: null },
  details: new Map(), // block height -> detail answer or {error}
  selected: null,
  proofs: new Map(), // address -> outcome text
  shownSeeds: new Set(),
  backup: null, // address of the new wallet whose seed waits to be written down
  seedAsk: null, // address of the wallet whose "Show seed" waits for the passphrase
  confirm: null, // the send waiting for its confirmation
  connected: false,
  lastHeight: null,
};

const vault = {
  // 'session': nothing can be saved — reason says why ('insecure', 'crypto', 'storage');
  // 'new': no passphrase chosen yet; 'locked': sealed wallets wait for it; 'open': key held.
  mode: 'new',
  reason: '',
  key: null,
  pending: [], // stored entries waiting for the passphrase
};

// Actions under way, by name; their controls stay disabled until they end.
const busy = new Set();

let statusIsRefreshError = false;

function say(text, isError = false, fromRefresh = false) {
  const el = $('status');
  el.textContent = text;
  el.classList.toggle('error', isError);
  statusIsRefreshError = isError && fromRefresh;
}

const ticker = () => state.view.status?.ticker ?? '';
const coins = (text) => `${grouped(text)} ${ticker()}`;
const walletByAddress = (address) => state.wallets.find((w) => w.address === address);
const nameOf = (address) => walletByAddress(address)?.name ?? short(address);

function shownKeyCount(w) {
  const keys = w.account?.keys ?? 0;
  return keys > 0 ? keys : w.twoKey ? 2 : 1;
}

function walletLabel(w) {
  return w.account ? `${w.name} (${coins(w.account.balance)})` : w.name;
}

function requireWallet(address) {
  const w = walletByAddress(address);
  if (!w) throw new Error(TEXT.noWallet);
  return w;
}

// Wallets that live only in this visit: leaving the page loses them unless
// their seeds were written down.
const unsavedWallets = () => state.wallets.filter((w) => w.unsaved);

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
  bytes.fill(0);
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

function storedEntries() {
  const entries = readJson(KEYS.wallets, []);
  return Array.isArray(entries) ? entries.filter(validEntry) : [];
}

// Reads what earlier visits stored and decides whether a passphrase is needed.
function openStoredWallets() {
  // A page that came over plain HTTP from another machine is not a secure
  // context: whoever sits on the network could have changed it, and the
  // browser offers it no encryption either.
  const insecure = globalThis.isSecureContext === false;
  if (insecure || !subtle()) {
    // Nothing can be sealed; seeds an older page kept in the clear are still
    // usable, and nothing is written.
    vault.mode = 'session';
    vault.reason = insecure ? 'insecure' : 'crypto';
    if (storage.works()) {
      for (const e of storedEntries()) {
        if (isPlainSeed(e.seed)) addWallet(e.seed, !!e.hybrid, e.name, false);
      }
    }
    return;
  }
  if (!storage.works()) {
    vault.mode = 'session';
    vault.reason = 'storage';
    return;
  }
  const entries = storedEntries();
  const record = readJson(KEYS.vault, null);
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

function cannotSave() {
  vault.mode = 'session';
  vault.reason = 'storage';
  vault.key = null;
  for (const w of state.wallets) w.unsaved = true;
}

// Writes the wallet list, every seed sealed afresh. Only possible while the
// key is held; saves run one after another so a slow one cannot overwrite a
// newer list. Answers whether the list is now saved.
function saveWallets() {
  saving = saving.then(async () => {
    if (vault.mode !== 'open') return false;
    const entries = [];
    for (const w of state.wallets) {
      entries.push({ name: w.name, seed: await seal(vault.key, hexToBytes(w.seed), SEED_AAD), hybrid: w.twoKey });
    }
    entries.push(...state.keptEntries);
    if (!storage.set(KEYS.wallets, JSON.stringify(entries))) {
      cannotSave();
      return false;
    }
    for (const w of state.wallets) w.unsaved = false;
    return true;
  }).catch(() => {
    cannotSave();
    return false;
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
    cannotSave();
    throw new Error('This browser does not let the page keep data, so wallets last for this visit only.');
  }
  vault.key = key;
  vault.mode = 'open';
  armAutoLock();
  if (state.wallets.length === 0) return 'Passphrase chosen. Every wallet you make or import is saved sealed with it.';
  if (!(await saveWallets())) throw new Error('The wallets could not be saved on this device');
  return 'Wallets saved on this device, sealed with your passphrase';
}

// The key of the stored passphrase record, or an error when `passphrase` is
// not the one.
async function keyFor(passphrase) {
  const record = readJson(KEYS.vault, null);
  if (!record || typeof record.salt !== 'string' || typeof record.check !== 'string') return null;
  try {
    const key = await deriveKey(passphrase, fromBase64(record.salt), Number(record.iterations) || KDF_ITERATIONS);
    await unseal(key, record.check, CHECK_AAD);
    return key;
  } catch {
    return null;
  }
}

async function unlock(passphrase) {
  if (vault.mode !== 'locked') return '';
  say('Unlocking');
  await sleep(30);
  const key = await keyFor(passphrase);
  if (!key) throw new Error(TEXT.wrongPassphrase);
  vault.key = key;
  vault.mode = 'open';
  const entries = vault.pending;
  vault.pending = [];
  for (const e of entries) {
    let seed = null;
    if (isPlainSeed(e.seed)) seed = e.seed.trim();
    else if (isSealed(e.seed)) {
      try {
        const bytes = await unseal(key, e.seed, SEED_AAD);
        seed = bytesToHex(bytes);
        bytes.fill(0);
      } catch { seed = null; }
    }
    if (seed == null || !addWallet(seed, !!e.hybrid, e.name, false)) state.keptEntries.push(e);
  }
  armAutoLock();
  // Rewrites everything sealed, including seeds an older page left in the clear.
  await saveWallets();
  return 'Wallets unlocked';
}

// Drops the derived key and every seed from the page: the module's wallets
// are freed (which wipes their keys) and only the sealed list remains.
async function lock(why) {
  if (vault.mode !== 'open') return '';
  await saving;
  if (vault.mode !== 'open') return '';
  vault.key = null;
  for (const w of state.wallets) {
    w.module.free();
    w.module = null;
    w.seed = '';
  }
  state.wallets = [];
  state.keptEntries = [];
  state.shownSeeds.clear();
  state.backup = null;
  state.seedAsk = null;
  state.confirm = null;
  state.proofs.clear();
  for (const input of document.querySelectorAll('input[type=password], #import-form input[name=seed]')) input.value = '';
  vault.pending = storedEntries();
  vault.mode = vault.pending.some((e) => isSealed(e.seed)) ? 'locked' : 'new';
  return why;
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

// ---------------------------------------------------------------- locking when idle
let idleTimer = null;

function armAutoLock() {
  clearTimeout(idleTimer);
  if (vault.mode !== 'open') return;
  idleTimer = setTimeout(autoLock, AUTO_LOCK_MS);
}

function idleText() {
  const minutes = AUTO_LOCK_MS / 60000;
  return minutes >= 1 ? `${Math.round(minutes)} minutes` : `${Math.max(1, Math.round(AUTO_LOCK_MS / 1000))} seconds`;
}

async function autoLock() {
  // An action that is signing or waiting for a block finishes first.
  if (busy.size > 0) {
    armAutoLock();
    return;
  }
  const message = await lock(`Locked after ${idleText()} without use. Enter your passphrase to go on.`);
  if (message) {
    say(message);
    render();
  }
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
    unsaved: vault.mode === 'session', signing: Promise.resolve(),
  });
  return true;
}

// New wallets are saved sealed from the moment they exist, so the
// passphrase comes first; where nothing can be saved the page says so in
// the vault box before any wallet is made.
function refuseUntilSaved() {
  if (vault.mode === 'locked') throw new Error(TEXT.locked);
  if (vault.mode === 'new') throw new Error('Choose a passphrase first, so the wallet is saved from the start');
}

async function keepNewWallet() {
  if (vault.mode === 'open' && !(await saveWallets())) {
    throw new Error('This browser did not let the page save the wallet. Write its seed down now: it lasts for this visit only.');
  }
}

async function newWallet(twoKey) {
  refuseUntilSaved();
  if (twoKey) {
    say('Creating keys');
    await sleep(30);
  }
  const seed = wasm.random_seed();
  addWallet(seed, twoKey, '', true);
  const w = state.wallets.at(-1);
  // The seed is shown once, right away, to be written down.
  state.backup = w.address;
  await keepNewWallet();
  return 'Wallet created';
}

async function importWallet(form) {
  refuseUntilSaved();
  addWallet(form.seed.value, form.type.value === 'two', '', true);
  form.seed.value = '';
  setImportOpen(false);
  await keepNewWallet();
  return 'Wallet imported';
}

function confirmBackup() {
  state.backup = null;
  render();
  $('wallet-list').querySelector('article.wallet:last-child h3')?.focus();
}

// "Show seed" asks for the passphrase again where the seeds are sealed with one.
async function showSeed(w, passphrase) {
  if (vault.mode === 'open') {
    say('Checking the passphrase');
    await sleep(30);
    if (!(await keyFor(passphrase))) throw new Error(TEXT.notThePassphrase);
  }
  state.seedAsk = null;
  state.shownSeeds.add(w.address);
  return '';
}

function toggleSeed(w) {
  if (state.shownSeeds.has(w.address)) {
    state.shownSeeds.delete(w.address);
  } else if (vault.mode === 'open') {
    state.seedAsk = state.seedAsk === w.address ? null : w.address;
  } else {
    state.shownSeeds.add(w.address);
  }
  render();
  if (state.seedAsk === w.address) document.querySelector('#seed-ask input')?.focus();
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
    line = `${coins(result.balance)} at block ${result.height}: the proof and the ${result.signers} of ` +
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
// the bytes, and answers the transaction id. One wallet signs one
// transaction at a time: the next reads its nonce only after the node has
// taken the previous one, so two actions never sign the same nonce.
function signAndSend(w, sign) {
  const run = w.signing.then(async () => {
    if (!state.genesis) throw new Error(TEXT.notConnected);
    const account = await api(`account/${w.address}`);
    if (!w.module) throw new Error(TEXT.locked);
    say('Signing on this device');
    // Two-key signing takes a moment: let the message show first.
    await sleep(30);
    if (!w.module) throw new Error(TEXT.locked);
    const bytes = sign(w.module, state.genesis.chain_id, account.next_nonce, account.next_keys);
    say('Sending');
    try {
      await api('tx', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: bytes });
    } catch (e) {
      throw new Error(e.refused ? refusalText(errorText(e)) : errorText(e));
    }
    return wasm.transaction_id(bytes);
  });
  w.signing = run.catch(() => {});
  return run;
}

async function waitForReceipt(id) {
  for (let i = 0; i < RECEIPT_TRIES; i++) {
    const receipt = await api(`receipt/${id}`);
    if (receipt.found) return receipt;
    await sleep(RECEIPT_GAP_MS);
  }
  throw new Error(TEXT.notInBlock);
}

// The Send form first shows what will happen: recipient, amount, the fee
// the transaction may pay at most and the balance that leaves at least.
// Nothing is signed until that is confirmed.
async function reviewSend(form) {
  const w = requireWallet(form.from.value);
  if (!state.genesis) throw new Error(TEXT.notConnected);
  const to = form.to.value.trim().toLowerCase();
  if (!isHex64(to)) throw new Error(TEXT.badAddress);
  const amountText = form.amount.value.trim();
  const units = parseCoins(amountText);
  const account = await api(`account/${w.address}`);
  const balance = coinUnits(account.balance);
  if (units > balance) throw new Error(`That is more than ${w.name} holds (${coins(account.balance)})`);
  const after = balance - units - MAX_FEE_UNITS;
  state.confirm = {
    from: w.address, to, amount: amountText, units,
    fee: formatCoins(MAX_FEE_UNITS), after: formatCoins(after > 0n ? after : 0n),
  };
  render();
  $('send-confirm').focus();
  return 'Check the details, then confirm';
}

async function confirmSend() {
  const c = state.confirm;
  if (!c) return '';
  const w = requireWallet(c.from);
  await signAndSend(w, (m, chain, nonce, keys) => m.transfer(chain, nonce, keys, c.to, c.amount));
  state.confirm = null;
  const form = $('send-form');
  form.amount.value = '';
  return 'Sent. It confirms in the next block.';
}

function cancelSend() {
  state.confirm = null;
  say('Nothing was sent');
  render();
  $('send-form').querySelector('button[type=submit]').focus();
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
  // Characters as people count them: a name of 40 emoji is 80 UTF-16 units.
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

// The node gives its token only to its console, in the address it prints
// ("#token=…"; a fragment never reaches a server). The page keeps it for
// this tab, takes it out of the address bar, and shows it to the node on the
// routes that are only for the person running it.
const NODE_TOKEN_KEY = 'l1.node-token';
const NO_TOKEN = 'To stake, open this page from the address your node printed after "On this computer:" in its window.';
const nodeToken = (() => {
  const found = /^#token=([0-9a-f]{64})$/.exec(location.hash);
  try {
    if (found) {
      sessionStorage.setItem(NODE_TOKEN_KEY, found[1]);
      history.replaceState(null, '', location.pathname + location.search);
    }
    return sessionStorage.getItem(NODE_TOKEN_KEY) ?? '';
  } catch {
    return found ? found[1] : '';
  }
})();

async function stakeBehindNode(form) {
  const w = requireWallet(form.wallet.value);
  const node = state.view.node;
  if (!node) throw new Error(TEXT.notConnected);
  if (!nodeToken) throw new Error(NO_TOKEN);
  const amount = form.amount.value;
  let proof;
  try {
    ({ proof } = await api(`node/stake-proof/${w.address}`, { headers: { 'X-Node-Token': nodeToken } }));
  } catch (e) {
    // A token from before the node's last start is refused like none.
    throw e.message === 'Only the person running this node can stake behind it' ? new Error(NO_TOKEN) : e;
  }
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

// Every user action runs here under a name: while it runs, the controls
// that start it are disabled and a second start is ignored, so a double
// click cannot send twice. It ends with one message, its own: the outcome
// on success, the error in the status line on failure; a refresh follows.
async function act(name, fn) {
  if (busy.has(name)) return;
  busy.add(name);
  syncControls();
  // The line answers the click at once: signing, sending and waiting for a
  // block take seconds, and the previous action's message (an error above
  // all) must not stand in for this one's outcome meanwhile.
  say(TEXT.working);
  try {
    say((await fn()) || '');
  } catch (e) {
    say(errorText(e), true);
  } finally {
    busy.delete(name);
  }
  render();
  refresh(true);
}

// Why the wallet buttons wait, or null when they do not.
function walletButtonsWait() {
  if (vault.mode === 'new') return 'The wallet buttons wait for a passphrase: choose one above first.';
  if (vault.mode === 'locked') return 'The wallet buttons wait until the saved wallets are unlocked above.';
  return null;
}

// Sets every action control's disabled state from what is running; drawn
// parts call it after rebuilding, so a redraw never re-enables a control.
function syncControls() {
  const waiting = walletButtonsWait() !== null;
  const busyForms = new Set();
  for (const el of document.querySelectorAll('[data-action]')) {
    const name = el.dataset.action;
    el.disabled = busy.has(name) || (name === 'add-wallet' && waiting);
    if (busy.has(name) && el.form) busyForms.add(el.form);
  }
  for (const form of document.forms) {
    if (busyForms.has(form)) form.setAttribute('aria-busy', 'true');
    else form.removeAttribute('aria-busy');
  }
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
    $('tile-height').textContent = grouped(status.height);
    $('tile-txs').textContent = grouped(status.tx_count);
    $('tile-accounts').textContent = grouped(status.accounts);
    $('tile-pending').textContent = grouped(status.pending);
    const role = status.role === 'validator' && status.validator_index != null
      ? `validator ${status.validator_index + 1} of ${status.validators}`
      : `checking the work of ${status.validators} validators`;
    $('node-line').textContent = `${nodeHost()}, ${role}`;
    $('state-root').textContent = status.state_root;
  });

  const names = state.wallets.map((w) => [w.address, w.name]);
  region('validators', [validators, tick, names], drawValidators);
  region('staking', [node, tick, names], () => {
    rebuildKeeping($('staking-box'), stakingContent);
  });
  region('vault', [vault.mode, vault.reason, vault.pending.length, state.wallets.length], () => {
    rebuildKeeping($('vault'), vaultContent);
  });
  region('wallet-wait', walletButtonsWait(), () => {
    const why = walletButtonsWait();
    $('wallet-wait').textContent = why ?? '';
    $('wallet-wait').hidden = why === null;
    if (why !== null) setImportOpen(false);
  });
  region('backup', [state.backup, names], drawBackup);
  region('wallets', [tick, vault.mode, state.seedAsk, state.wallets.map((w) => [w.name, w.address, w.account,
    w.unbonding, w.twoKey, state.shownSeeds.has(w.address), state.proofs.get(w.address) ?? null,
    state.tokens.map((t) => [t.name, t.balances?.[w.address] ?? ''])])], drawWallets);
  region('send-from', [tick, state.wallets.map((w) => [w.address, walletLabel(w)])], () => {
    fillWalletSelect($('send-from'), walletLabel);
    $('own-addresses').replaceChildren(...state.wallets.map((w) => h('option', { value: w.address }, w.name)));
  });
  region('send-confirm', [state.confirm && { ...state.confirm, units: String(state.confirm.units) }, tick, names],
    drawConfirm);
  region('token-wallet', names, () => {
    fillWalletSelect($('token-wallet'), (w) => w.name);
  });
  region('tokens', [state.tokens, names], () => {
    rebuildKeeping($('token-list'), tokenCards);
  });
  region('blocks', [blocks, state.selected], drawBlocks);
  region('detail', [state.selected, state.details.get(state.selected) ?? null, tick, names], drawDetail);
  syncControls();
}

function drawValidators() {
  const { validators } = state.view;
  const body = $('validators-table').tBodies[0];
  if (!validators) return;
  body.replaceChildren(...validators.validators.map((v) => {
    const mine = v.jailed && walletByAddress(v.owner);
    return h('tr', null,
      h('td', { 'data-label': 'Number' }, v.number),
      h('td', { 'data-label': 'Validator', class: 'mono', title: v.address },
        short(v.address), v.this_node ? ' (this node)' : ''),
      h('td', { 'data-label': 'Staked' }, coins(v.stake)),
      h('td', { 'data-label': 'Voting power' }, v.jailed ? 'Set aside (offline)' : `${v.share}%`),
      h('td', { class: 'actions' },
        mine ? h('button', {
          type: 'button', 'data-action': `rejoin-${v.number}`,
          onclick: () => act(`rejoin-${v.number}`, () => rejoinValidator(v)),
        }, 'Rejoin') : null));
  }));
}

function stakingContent() {
  if (!stakingHere()) return [h('p', null, 'To run a validator, open the node app on your computer.')];
  const node = state.view.node;
  if (!node) return [];
  if (node.removed) {
    return [h('p', null, "This computer's validator key signed two conflicting votes and was removed for good.")];
  }
  if (node.jailed || node.active) {
    const out = [h('p', null, node.jailed
      ? `This computer was offline too long and was set aside. Its ${coins(node.stake)} stake is untouched.`
      : `This computer is a validator with ${coins(node.stake)} staked.`)];
    if (walletByAddress(node.owner)) {
      out.push(h('div', { class: 'buttons' },
        node.jailed ? h('button', {
          type: 'button', 'data-action': 'rejoin-node', onclick: () => act('rejoin-node', rejoinNode),
        }, 'Rejoin the validators') : null,
        h('button', {
          type: 'button', 'data-action': 'withdraw', onclick: () => act('withdraw', withdrawStake),
        }, 'Stop validating and withdraw')));
    }
    return out;
  }
  const intro = h('p', null, `This computer is not validating. Staking needs at least ${coins(node.min_stake)}. ` +
    `Withdrawn stake stays locked for ${node.unbonding_days} days.`);
  if (!nodeToken) return [intro, h('p', { class: 'hint', id: 'stake-token' }, NO_TOKEN)];
  // Only a wallet can stake: without one the form would only lead to an error.
  if (state.wallets.length === 0) {
    return [intro, h('p', { class: 'hint' }, 'Make, import or unlock a wallet to stake from it.')];
  }
  const form = h('form', { class: 'form', id: 'stake-form' },
    h('label', null, 'Wallet ', h('select', { name: 'wallet', 'data-keep': 'stake-wallet' }, walletOptions((w) => w.name))),
    h('label', null, 'Coins to stake ',
      h('input', { name: 'amount', inputmode: 'decimal', autocomplete: 'off', 'data-keep': 'stake-amount', value: node.min_stake })),
    h('button', { type: 'submit', 'data-action': 'stake' }, 'Stake and start validating'));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    act('stake', () => stakeBehindNode(form));
  });
  return [intro, form];
}

function vaultContent() {
  if (vault.mode === 'session') {
    const visit = 'Wallets made here are not saved: each lasts for this visit only, so write its seed down ' +
      'when it is shown, or its coins are lost when the page closes.';
    const why = {
      insecure: 'This page came over plain HTTP, so anyone on the network between you and the node could have ' +
        'changed it. Do not type a seed into it: open the wallet on the computer that runs the node instead. ' + visit,
      crypto: 'This page is not opened over a secure connection, so the browser offers no encryption here. ' + visit,
      storage: 'This browser does not let the page keep data. ' + visit,
    }[vault.reason];
    return [h('p', { class: vault.reason === 'insecure' ? 'notice warn' : 'notice' }, why)];
  }
  if (vault.mode === 'locked') {
    const form = h('form', { class: 'form', id: 'unlock-form' },
      h('p', { class: 'wide' }, `${vault.pending.length === 1 ? 'One saved wallet is' : `${vault.pending.length} saved wallets are`}` +
        ' locked. Enter your passphrase to use them.'),
      h('label', null, 'Passphrase ',
        h('input', { type: 'password', name: 'passphrase', autocomplete: 'current-password', required: true })),
      h('button', { type: 'submit', 'data-action': 'unlock' }, 'Unlock'),
      h('button', {
        type: 'button', class: 'quiet', 'data-action': 'forget', onclick: () => act('forget', forgetSaved),
      }, 'Forget saved wallets'));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const pass = form.passphrase.value;
      form.passphrase.value = '';
      act('unlock', () => unlock(pass));
    });
    return [form];
  }
  if (vault.mode === 'new') {
    const text = state.wallets.length > 0
      ? 'These wallets were kept on this device without protection. Choose a passphrase to seal their seeds; ' +
        'the page asks for it once per visit.'
      : 'Choose a passphrase before your first wallet. Every wallet is saved on this device sealed with it from ' +
        'the moment it is made, and the page asks for it once per visit.';
    const form = h('form', { class: 'form', id: 'passphrase-form' },
      h('p', { class: 'wide' }, text),
      h('label', null, 'Passphrase ',
        h('input', { type: 'password', name: 'passphrase', autocomplete: 'new-password', required: true, 'data-keep': 'pass1' })),
      h('label', null, 'Repeat passphrase ',
        h('input', { type: 'password', name: 'repeat', autocomplete: 'new-password', required: true, 'data-keep': 'pass2' })),
      h('button', { type: 'submit', 'data-action': 'passphrase' },
        state.wallets.length > 0 ? 'Keep wallets on this device' : 'Choose passphrase'));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const [pass, repeat] = [form.passphrase.value, form.repeat.value];
      act('passphrase', async () => {
        const message = await choosePassphrase(pass, repeat);
        form.passphrase.value = '';
        form.repeat.value = '';
        return message;
      });
    });
    return [form];
  }
  return [h('div', { class: 'vault-open' },
    h('p', null, `Wallets are saved on this device, sealed with your passphrase. The page locks itself after ${idleText()} without use.`),
    h('button', {
      type: 'button', class: 'quiet', 'data-action': 'lock',
      onclick: () => act('lock', () => lock('Locked. The seeds and the passphrase key are no longer in this page.')),
    }, 'Lock'))];
}

// The seed of a wallet just made, shown once to be written down.
function drawBackup() {
  const box = $('backup');
  const w = state.backup && walletByAddress(state.backup);
  if (!w) {
    box.replaceChildren();
    box.hidden = true;
    return;
  }
  const check = h('input', { type: 'checkbox', id: 'backup-done' });
  const done = h('button', { type: 'button', disabled: true, onclick: confirmBackup }, 'Done');
  check.addEventListener('change', () => { done.disabled = !check.checked; });
  box.replaceChildren(...[
    h('h3', { id: 'backup-heading', tabindex: -1 }, `Write down the seed of ${w.name}`),
    h('p', null, 'This seed is the wallet. Anyone who sees it can take its coins, and if this browser loses its data ' +
      'the seed is the only way back to them. Write it on paper and keep it somewhere safe; do not photograph it or ' +
      'store it online. It is shown this once; later "Show seed" asks for your passphrase.'),
    w.unsaved ? h('p', { class: 'warn' }, 'This page cannot save the wallet: after this visit, only this seed brings it back.') : null,
    h('p', { class: 'mono seed' }, w.seed),
    h('label', { class: 'check' }, check, ' I have written this seed down'),
    h('div', { class: 'buttons' }, done)].filter(Boolean));
  box.hidden = false;
}

// Recipient, amount, the most the fee can be and the least that remains,
// before anything is signed.
function drawConfirm() {
  const box = $('send-confirm');
  const c = state.confirm;
  if (!c) {
    box.replaceChildren();
    box.hidden = true;
    return;
  }
  const to = walletByAddress(c.to);
  const row = (label, ...value) => h('div', null, h('dt', null, label), h('dd', null, ...value));
  box.replaceChildren(
    h('h3', null, 'Check before sending'),
    h('dl', { class: 'facts' },
      row('From', nameOf(c.from)),
      row('To', to ? `${to.name} ` : '', h('span', { class: 'mono address' }, c.to)),
      row('Amount', coins(formatCoins(c.units))),
      row('Fee', `at most ${coins(c.fee)}`),
      row('Balance after', `at least ${coins(c.after)}`)),
    h('div', { class: 'buttons' },
      h('button', { type: 'button', 'data-action': 'send', onclick: () => act('send', confirmSend) }, 'Confirm and send'),
      h('button', { type: 'button', class: 'quiet', 'data-action': 'send', onclick: cancelSend }, 'Cancel')));
  box.hidden = false;
}

function drawWallets() {
  const list = $('wallet-list');
  if (state.wallets.length === 0) {
    // While locked or before a passphrase, the vault box says what to do.
    list.replaceChildren(vault.mode === 'open' || vault.mode === 'session' ? h('p', { class: 'empty' }, 'No wallets yet') : '');
    return;
  }
  const tick = ticker();
  // Balances redraw the cards while a passphrase may be half typed.
  rebuildKeeping(list, () => state.wallets.map((w) => {
    const keys = shownKeyCount(w);
    const seedShown = state.shownSeeds.has(w.address);
    const proof = state.proofs.get(w.address);
    const tokenLines = state.tokens
      .filter((t) => (t.balances?.[w.address] ?? '') !== '' && t.balances[w.address] !== '0')
      .map((t) => h('li', null, `${grouped(t.balances[w.address])} ${t.name}`));
    let ask = null;
    if (state.seedAsk === w.address) {
      ask = h('form', { class: 'form seed-ask', id: 'seed-ask' },
        h('label', null, 'Passphrase to show the seed ',
          h('input', {
            type: 'password', name: 'passphrase', autocomplete: 'current-password', required: true, 'data-keep': 'seed-ask',
          })),
        h('button', { type: 'submit', 'data-action': `seed-${w.address}` }, 'Show seed'),
        h('button', { type: 'button', class: 'quiet', onclick: () => { state.seedAsk = null; render(); } }, 'Cancel'));
      ask.addEventListener('submit', (ev) => {
        ev.preventDefault();
        const pass = ask.passphrase.value;
        ask.passphrase.value = '';
        act(`seed-${w.address}`, () => showSeed(w, pass));
      });
    }
    return h('article', { class: 'wallet', 'data-address': w.address },
      h('div', { class: 'wallet-head' },
        h('h3', { tabindex: -1 }, w.name),
        h('p', { class: 'balance' }, w.account ? `${grouped(w.account.balance)} ${tick}` : '…')),
      tokenLines.length ? h('ul', { class: 'token-balances', 'aria-label': `${w.name} tokens` }, tokenLines) : null,
      h('p', { class: 'mono address' }, w.address),
      h('p', { class: 'keys' }, `Signs with ${keys >= 2 ? 'ML-DSA-65 + SLH-DSA' : 'ML-DSA-65'}`),
      w.unsaved ? h('p', { class: 'warn' }, 'Not saved: this wallet lasts for this visit only.') : null,
      (w.unbonding ?? []).map((u) => h('p', { class: 'unbonding' },
        `${coins(u.amount)} withdrawn from staking, unlocks ${new Date(u.release_ms).toLocaleString()}`)),
      seedShown ? h('p', { class: 'mono seed' }, `Seed: ${w.seed}`) : null,
      proof ? h('p', { class: proof.startsWith('Not proven') ? 'proof bad' : 'proof' }, proof) : null,
      h('div', { class: 'buttons' },
        h('button', {
          type: 'button', 'data-action': `copy-${w.address}`, onclick: () => act(`copy-${w.address}`, () => copyAddress(w)),
        }, 'Copy address'),
        h('button', {
          type: 'button', 'data-action': `proof-${w.address}`, onclick: () => act(`proof-${w.address}`, () => checkProof(w)),
        }, 'Check balance proof'),
        h('button', {
          type: 'button',
          'aria-pressed': seedShown ? 'true' : 'false',
          'aria-expanded': vault.mode === 'open' && !seedShown ? String(state.seedAsk === w.address) : null,
          onclick: () => toggleSeed(w),
        }, seedShown ? 'Hide seed' : 'Show seed'),
        keys < 2 ? h('button', {
          type: 'button', 'data-action': `second-key-${w.address}`,
          onclick: () => act(`second-key-${w.address}`, () => addSecondKey(w)),
        }, 'Add second key type') : null),
      ask);
  }));
}

function tokenCards() {
  return state.tokens.map((t) => {
    const form = h('form', { class: 'form' },
      h('label', null, 'From ', h('select', { name: 'from', 'data-keep': `${t.address}.from` },
        walletOptions((w) => `${w.name} (${grouped(t.balances?.[w.address] || '0')})`))),
      h('label', null, 'To address ', h('input', {
        name: 'to', class: 'mono', list: 'own-addresses', autocomplete: 'off', spellcheck: 'false',
        'data-keep': `${t.address}.to`,
      })),
      h('label', null, 'Amount ', h('input', {
        name: 'amount', inputmode: 'numeric', autocomplete: 'off', 'data-keep': `${t.address}.amount`,
      })),
      h('button', { type: 'submit', 'data-action': `token-send-${t.address}` }, `Send ${t.name}`));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      act(`token-send-${t.address}`, () => sendToken(t, form));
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
  const amount = (text) => (text ? coins(text) : '');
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
        h('td', { 'data-label': 'Amount' }, amount(t.amount)),
        h('td', { 'data-label': 'Fee' }, amount(t.fee)),
        h('td', { 'data-label': 'Size' }, formatSize(t.bytes)),
        h('td', { 'data-label': 'Signed with' }, t.keys))))));
}

// ---------------------------------------------------------------- start
function setImportOpen(open) {
  $('import-form').hidden = !open;
  $('import-toggle').setAttribute('aria-expanded', open ? 'true' : 'false');
}

function bindForms() {
  $('new-wallet').addEventListener('click', () => act('add-wallet', () => newWallet(false)));
  $('new-two-key-wallet').addEventListener('click', () => act('add-wallet', () => newWallet(true)));
  $('import-toggle').addEventListener('click', () => setImportOpen($('import-form').hidden));
  const submit = (id, name, fn) => $(id).addEventListener('submit', (ev) => {
    ev.preventDefault();
    act(name, () => fn(ev.currentTarget));
  });
  submit('import-form', 'add-wallet', importWallet);
  submit('send-form', 'send', reviewSend);
  // A confirmation shows exactly what will be sent: editing the form withdraws it.
  $('send-form').addEventListener('input', () => {
    if (!state.confirm) return;
    state.confirm = null;
    render();
  });
  submit('token-create-form', 'token-create', createToken);
  submit('token-add-form', 'token-add', addToken);
  // Leaving the page loses wallets that could not be saved: the browser asks first.
  window.addEventListener('beforeunload', (ev) => {
    if (unsavedWallets().length === 0) return;
    ev.preventDefault();
    ev.returnValue = '';
  });
  // Any use of the page postpones the automatic lock.
  for (const type of ['pointerdown', 'keydown', 'wheel', 'touchstart', 'input']) {
    window.addEventListener(type, armAutoLock, { passive: true, capture: true });
  }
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
