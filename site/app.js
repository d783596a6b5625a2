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
// The most gas a call may burn, in units: 5,000,000 gas at 1,000 gas a unit.
const CALL_GAS_UNITS = 5000n;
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

const KEYS = {
  wallets: 'l1.wallets', tokens: 'l1.tokens', chain: 'l1.chain', vault: 'l1.vault', sent: 'l1.sent', light: 'l1.light',
};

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
  otherTabPassphrase: 'Another tab of this page has chosen a passphrase and saved wallets with it. Type that passphrase here.',
  working: 'Working…',
  badAmount: 'Amount must be a number with at most 6 decimals',
  amountTooLarge: 'Amount too large',
  amountZero: 'Amount must be more than zero',
  notChained: "This node's blocks do not chain to the network this page first joined",
  noLightFields: 'This node does not send what is needed to check its blocks from the network\'s first block',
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

// An amount as typed: the page's own display form "1,000.5" is read too.
function readAmountText(text) {
  const t = String(text ?? '').trim();
  return /^[0-9]{1,3}(,[0-9]{3})+(\.[0-9]*)?$/.test(t) ? t.replace(/,/g, '') : t;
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
  tokens: [], // {address, name, balances: {walletAddress: text}}
  view: { status: null, blocks: null, validators: null, node: null },
  details: new Map(), // block height -> detail answer or {error}
  selected: null,
  proofs: new Map(), // address -> outcome text
  shownSeeds: new Set(),
  backup: null, // address of the new wallet whose seed waits to be written down
  seedAsk: null, // address of the wallet whose "Show seed" waits for the passphrase
  confirm: null, // the send waiting for its confirmation
  importChoice: null, // {seed, found}: a seed with a wallet of each type on the chain
  renaming: null, // address of the wallet whose name is being changed
  qr: null, // address of the wallet whose QR code is shown
  changingPass: false,
  sent: [], // transactions this page sent: {id, from, kind, to, amount, label, time, height, ok, message, sentAt}
  connected: false,
  lastHeight: null,
};

const vault = {
  // 'session': nothing can be saved — reason says why ('insecure', 'crypto', 'storage');
  // 'new': no passphrase chosen yet; 'locked': sealed wallets wait for it; 'open': key held.
  mode: 'new',
  reason: '',
  key: null,
  record: null, // the stored passphrase record the key belongs to, as text
  pending: [], // stored entries waiting for the passphrase
  plain: [], // entries an older page kept in the clear, opened once the module is loaded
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
      vault.plain = storedEntries().filter((e) => isPlainSeed(e.seed));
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
  vault.plain = entries.filter((e) => isPlainSeed(e.seed));
}

let saving = Promise.resolve();

function cannotSave() {
  vault.mode = 'session';
  vault.reason = 'storage';
  vault.key = null;
  for (const w of state.wallets) w.unsaved = true;
}

// Every tab of this page shares one stored list. A tab writes it only while
// holding the browser's lock on it, after reading what is there: wallets
// another tab saved meanwhile are kept (and taken into this tab), and a
// wallet leaves the list only when a tab removes it on purpose.
function underStorageLock(fn) {
  const locks = globalThis.navigator?.locks;
  return locks?.request ? locks.request(KEYS.wallets, fn) : fn();
}

// The address a stored entry stands for: written beside the sealed seed,
// or, for entries an older page wrote, found by opening the seed.
async function entryAddress(e) {
  const written = typeof e.address === 'string' ? e.address.trim().toLowerCase() : '';
  if (isHex64(written)) return written;
  let seed = null;
  if (isPlainSeed(e.seed)) seed = e.seed.trim();
  else if (isSealed(e.seed) && vault.key) {
    try {
      const bytes = await unseal(vault.key, e.seed, SEED_AAD);
      seed = bytesToHex(bytes);
      bytes.fill(0);
    } catch { return null; }
  }
  if (seed == null) return null;
  try {
    const module = new wasm.Wallet(seed, !!e.hybrid);
    const address = module.address();
    module.free();
    return address;
  } catch { return null; }
}

// A name no wallet here or in storage has yet: "Wallet " and the next free number.
function freeName(taken) {
  for (let n = state.wallets.length + 1; ; n++) {
    const name = `Wallet ${n}`;
    if (!taken.has(name)) return name;
  }
}

// Reads the stored list and brings this tab in line with it: wallets saved
// elsewhere are opened here, wallets this tab had saved that are gone from
// the list were removed in another tab and leave this one too. Answers the
// stored entries by address. Runs under the storage lock.
async function mergeStored() {
  const byAddress = new Map();
  const others = [];
  for (const e of storedEntries()) {
    const address = await entryAddress(e);
    if (address) byAddress.set(address, { ...e, address });
    else others.push(e);
  }
  if (vault.mode !== 'open') return { byAddress, others };
  for (const w of state.wallets.slice()) {
    if (w.saved && !byAddress.has(w.address) && !w.removing) dropWallet(w);
  }
  for (const [address, e] of byAddress) {
    const held = walletByAddress(address);
    // A name changed in another tab, unless this tab has a change of its own to write.
    if (held && !held.renamed && typeof e.name === 'string' && e.name) held.name = e.name;
    if (held || removedHere.has(address)) continue;
    let seed = null;
    if (isPlainSeed(e.seed)) seed = e.seed.trim();
    else if (isSealed(e.seed)) {
      try {
        const bytes = await unseal(vault.key, e.seed, SEED_AAD);
        seed = bytesToHex(bytes);
        bytes.fill(0);
      } catch { seed = null; }
    }
    if (seed != null && addWallet(seed, !!e.hybrid, e.name, false)) {
      const w = state.wallets.at(-1);
      w.saved = true;
      w.sealed = isSealed(e.seed) ? e.seed : null;
    }
  }
  return { byAddress, others };
}

// Addresses this tab removed on purpose; they are not taken back from storage.
const removedHere = new Set();

function dropWallet(w) {
  state.wallets = state.wallets.filter((x) => x !== w);
  state.shownSeeds.delete(w.address);
  state.proofs.delete(w.address);
  if (state.backup === w.address) state.backup = null;
  if (state.confirm?.from === w.address) state.confirm = null;
  w.module?.free();
  w.module = null;
  w.seed = '';
}

// Writes the wallet list merged with what storage holds, each seed sealed
// with the passphrase key. Saves run one after another so a slow one cannot
// overwrite a newer list. Answers whether this tab's wallets are now saved.
function saveWallets() {
  saving = saving.then(() => underStorageLock(async () => {
    if (vault.mode !== 'open') return false;
    // Another tab forgot the saved wallets or chose a new passphrase: what
    // this tab would seal could no longer be opened.
    if (storage.get(KEYS.vault) !== vault.record) {
      if (storage.get(KEYS.vault) == null) {
        cannotSave();
      } else {
        // A new passphrase chosen in another tab: this tab's key is stale.
        setTimeout(async () => {
          const message = await lock('The passphrase was changed in another tab. Enter the new one to go on.');
          if (message) {
            say(message);
            render();
          }
        }, 0);
      }
      return false;
    }
    const before = storage.get(KEYS.wallets);
    const { byAddress, others } = await mergeStored();
    const taken = new Set([...byAddress.values()].map((e) => e.name));
    const entries = [];
    for (const [address, e] of byAddress) {
      if (removedHere.has(address)) continue;
      const w = walletByAddress(address);
      entries.push(w ? await entryOf(w) : e);
    }
    for (const w of state.wallets) {
      if (byAddress.has(w.address)) continue;
      // Two tabs that each made "Wallet 2" keep both, under different names.
      if (taken.has(w.name)) w.name = freeName(new Set([...taken, ...state.wallets.map((x) => x.name)]));
      taken.add(w.name);
      entries.push(await entryOf(w));
    }
    entries.push(...others);
    const text = JSON.stringify(entries);
    // Nothing to keep yet: the list is first written with the first wallet.
    if (entries.length === 0 && before == null) return true;
    if (text !== before && !storage.set(KEYS.wallets, text)) {
      cannotSave();
      return false;
    }
    for (const w of state.wallets) {
      w.unsaved = false;
      w.saved = true;
      w.renamed = false;
    }
    return true;
  })).catch(() => {
    cannotSave();
    return false;
  });
  return saving;
}

// A wallet's stored entry; its sealed seed is made once and then reused, so
// an unchanged list is written back unchanged.
async function entryOf(w) {
  if (!w.sealed) w.sealed = await seal(vault.key, hexToBytes(w.seed), SEED_AAD);
  return { name: w.name, seed: w.sealed, hybrid: w.twoKey, address: w.address };
}

async function choosePassphrase(passphrase, repeat) {
  if (vault.mode !== 'new') return '';
  if (passphrase.length < MIN_PASSPHRASE) throw new Error(TEXT.shortPassphrase);
  if (passphrase !== repeat) throw new Error(TEXT.passphraseMismatch);
  say('Protecting the seeds');
  await sleep(30);
  const chosen = await underStorageLock(async () => {
    // Another tab of this page may have chosen one meanwhile and sealed
    // wallets with it: then this tab takes that passphrase, or refuses.
    const existing = storage.get(KEYS.vault);
    if (existing != null && storedEntries().some((e) => isSealed(e.seed))) {
      const key = await keyFor(passphrase);
      if (!key) throw new Error(TEXT.otherTabPassphrase);
      return { key, record: existing };
    }
    const salt = crypto.getRandomValues(new Uint8Array(16));
    const key = await deriveKey(passphrase, salt, KDF_ITERATIONS);
    const record = JSON.stringify({
      kdf: 'PBKDF2-SHA-256',
      iterations: KDF_ITERATIONS,
      salt: toBase64(salt),
      check: await seal(key, new TextEncoder().encode(CHECK_AAD), CHECK_AAD),
    });
    if (!storage.set(KEYS.vault, record)) return null;
    return { key, record };
  });
  if (!chosen) {
    cannotSave();
    throw new Error('This browser does not let the page keep data, so wallets last for this visit only.');
  }
  vault.key = chosen.key;
  vault.record = chosen.record;
  vault.mode = 'open';
  armAutoLock();
  if (!(await saveWallets())) throw new Error('The wallets could not be saved on this device');
  if (state.wallets.length === 0) return 'Passphrase chosen. Every wallet you make or import is saved sealed with it.';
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
  vault.record = storage.get(KEYS.vault);
  vault.mode = 'open';
  vault.pending = [];
  armAutoLock();
  // Opens every stored wallet, and rewrites everything sealed, including
  // seeds an older page left in the clear.
  await saveWallets();
  return 'Wallets unlocked';
}

// Drops the derived key and every seed from the page: the module's wallets
// are freed (which wipes their keys) and only the sealed list remains.
async function lock(why) {
  if (vault.mode !== 'open') return '';
  await saving;
  if (vault.mode !== 'open') return '';
  stopSigner(TEXT.locked);
  vault.key = null;
  vault.record = null;
  state.importChoice = null;
  for (const w of state.wallets) {
    w.module?.free();
    w.module = null;
    w.seed = '';
    w.sealed = null;
  }
  state.wallets = [];
  removedHere.clear();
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

// ---------------------------------------------------------------- locking in every tab
// The tabs of this page tell each other when one locks and when the person
// last used any of them, so a lock holds in all of them and an idle time
// counts the use of every tab.
const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('l1.wallet') : null;

async function lockEverywhere(why) {
  tabs?.postMessage({ type: 'lock' });
  return lock(why);
}

tabs?.addEventListener('message', async (ev) => {
  const m = ev.data ?? {};
  if (m.type === 'used' && Number.isFinite(m.at)) {
    lastUse = Math.max(lastUse, m.at);
    armAutoLock();
  } else if (m.type === 'lock') {
    const message = await lock('Locked in another tab of this page. Enter your passphrase to go on.');
    if (message) {
      say(message);
      render();
    }
  }
});

// ---------------------------------------------------------------- locking when idle
// The idle time is measured against the wall clock: a timer does not run
// while the computer sleeps, so waking up, showing the tab again and every
// poll check it as well.
let idleTimer = null;
let lastUse = Date.now();
let lastTold = 0;

function used() {
  lastUse = Date.now();
  if (lastUse - lastTold > 5000) {
    lastTold = lastUse;
    tabs?.postMessage({ type: 'used', at: lastUse });
  }
  armAutoLock();
}

function armAutoLock() {
  clearTimeout(idleTimer);
  if (vault.mode !== 'open') return;
  idleTimer = setTimeout(checkIdle, Math.max(0, lastUse + AUTO_LOCK_MS - Date.now()) + 50);
}

function checkIdle() {
  if (vault.mode !== 'open') return;
  if (Date.now() - lastUse >= AUTO_LOCK_MS) autoLock();
  else armAutoLock();
}

function idleText() {
  const minutes = AUTO_LOCK_MS / 60000;
  return minutes >= 1 ? `${Math.round(minutes)} minutes` : `${Math.max(1, Math.round(AUTO_LOCK_MS / 1000))} seconds`;
}

async function autoLock() {
  // An action that is signing or waiting for a block finishes first.
  if (busy.size > 0) {
    clearTimeout(idleTimer);
    idleTimer = setTimeout(checkIdle, 1000);
    return;
  }
  const message = await lockEverywhere(`Locked after ${idleText()} without use. Enter your passphrase to go on.`);
  if (message) {
    say(message);
    render();
  }
}

// Other tabs changed the stored list or the passphrase record.
async function storageChanged(ev) {
  if (ev.key !== null && ev.key !== KEYS.wallets && ev.key !== KEYS.vault) return;
  if (vault.mode === 'open') {
    await saveWallets();
  } else if (vault.mode === 'locked' || vault.mode === 'new') {
    vault.pending = storedEntries();
    if (vault.pending.some((e) => isSealed(e.seed)) && storage.get(KEYS.vault) != null) vault.mode = 'locked';
    else if (vault.pending.length === 0) vault.mode = 'new';
  }
  render();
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
    unsaved: vault.mode === 'session', saved: false, sealed: null, signing: Promise.resolve(),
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

// What a person writes down to restore a wallet: the seed, and for a
// two-key wallet the type in front of it, since the same seed opens
// another, one-key address.
const TWO_KEY_PREFIX = 'two-key:';
const backupText = (w) => (w.twoKey ? TWO_KEY_PREFIX : '') + w.seed;

// Reads a backup as typed or pasted: spaces and line breaks anywhere, either
// letter case, "0x" before the hex, the type in front or not.
function readBackup(text) {
  const t = String(text ?? '').replace(/\s+/g, '').toLowerCase();
  const m = /^(?:(one|two)-key:)?(?:0x)?([0-9a-f]{64})$/.exec(t);
  if (!m) return { seed: String(text ?? ''), type: null };
  return { seed: m[2], type: m[1] ?? null };
}

// Whether an address has been used on the chain: coins, a nonce, keys or
// any transaction in the explorer.
async function lookUp(address) {
  const [account, txs] = await Promise.all([
    api(`account/${address}`),
    api(`address/${address}/transactions?limit=1`),
  ]);
  const used = coinUnits(account.balance) > 0n || account.nonce > 0 || account.keys > 0 || txs.length > 0;
  return { address, balance: account.balance, used };
}

async function importWallet(form) {
  refuseUntilSaved();
  const { seed, type } = readBackup(form.seed.value);
  let twoKey = type ? type === 'two' : form.type.value === 'two';
  if (!type && form.type.value === 'auto') {
    // A bare seed opens two wallets, one per type: the one the chain knows is meant.
    const probe = [false, true].map((two) => new wasm.Wallet(seed, two));
    const addresses = probe.map((m) => m.address());
    for (const m of probe) m.free();
    let found;
    try {
      found = await Promise.all(addresses.map(lookUp));
    } catch (e) {
      throw new Error(`The page could not look this seed up on the chain (${errorText(e)}). ` +
        'Choose its type and import again.');
    }
    if (found[0].used && found[1].used) {
      state.importChoice = { seed, found };
      form.seed.value = '';
      render();
      $('import-choice').querySelector('input')?.focus();
      return 'This seed has a wallet of each type. Choose which to import.';
    }
    twoKey = found[1].used;
  }
  addWallet(seed, twoKey, '', true);
  form.seed.value = '';
  form.type.value = 'auto';
  setImportOpen(false);
  await keepNewWallet();
  return 'Wallet imported';
}

async function importChosen(form) {
  const c = state.importChoice;
  if (!c) return '';
  const twoKey = form.kind.value === 'two';
  state.importChoice = null;
  addWallet(c.seed, twoKey, '', true);
  setImportOpen(false);
  await keepNewWallet();
  return 'Wallet imported';
}

const NAME_MAX = 40;

async function renameWallet(w, text) {
  const name = String(text ?? '').trim().replace(/\s+/g, ' ');
  if (!name) throw new Error('A wallet needs a name');
  if ([...name].length > NAME_MAX) throw new Error(`Wallet names have at most ${NAME_MAX} characters`);
  if (state.wallets.some((x) => x !== w && x.name === name)) throw new Error('Another wallet already has that name');
  const old = w.name;
  w.name = name;
  w.renamed = true;
  state.renaming = null;
  if (vault.mode === 'open' && !(await saveWallets())) throw new Error('The new name could not be saved on this device');
  return `${old} is now called ${name}`;
}

// Removing a wallet loses it unless its seed is written down: the seed is
// shown first, then the question.
async function removeWallet(w) {
  if (!state.shownSeeds.has(w.address)) {
    throw new Error(`Show the seed of ${w.name} and write it down first: once removed, only the seed brings it back.`);
  }
  const balance = w.account ? coins(w.account.balance) : 'its coins';
  const ok = await askFirst({
    title: `Remove ${w.name} from this browser?`,
    lines: [`${balance === 'its coins' ? 'Its coins stay' : `Its ${balance} stay`} on the chain, but this browser ` +
      'forgets the wallet in every tab. Only this seed brings it back:'],
    rows: [['Seed', h('span', { class: 'mono seed' }, backupText(w))]],
    confirm: `Remove ${w.name}`,
  });
  if (!ok) return 'Nothing was removed';
  const name = w.name;
  removedHere.add(w.address);
  w.removing = true;
  dropWallet(w);
  if (vault.mode === 'open' && !(await saveWallets())) throw new Error('The change could not be saved on this device');
  return `${name} removed from this browser`;
}

// Seals every stored wallet again under a new passphrase. The other tabs
// lock: their key no longer opens anything.
async function changePassphrase(current, next, repeat) {
  if (vault.mode !== 'open') throw new Error(TEXT.locked);
  if (next.length < MIN_PASSPHRASE) throw new Error(TEXT.shortPassphrase);
  if (next !== repeat) throw new Error(TEXT.passphraseMismatch);
  say('Sealing every wallet with the new passphrase');
  await sleep(30);
  await saveWallets();
  const done = await underStorageLock(async () => {
    const oldKey = await keyFor(current);
    if (!oldKey) throw new Error(TEXT.notThePassphrase);
    const salt = crypto.getRandomValues(new Uint8Array(16));
    const key = await deriveKey(next, salt, KDF_ITERATIONS);
    const record = JSON.stringify({
      kdf: 'PBKDF2-SHA-256',
      iterations: KDF_ITERATIONS,
      salt: toBase64(salt),
      check: await seal(key, new TextEncoder().encode(CHECK_AAD), CHECK_AAD),
    });
    const entries = [];
    for (const e of storedEntries()) {
      let bytes = null;
      if (isPlainSeed(e.seed)) bytes = hexToBytes(e.seed.trim().toLowerCase());
      else if (isSealed(e.seed)) {
        try { bytes = await unseal(oldKey, e.seed, SEED_AAD); } catch { bytes = null; }
      }
      entries.push(bytes ? { ...e, seed: await seal(key, bytes, SEED_AAD) } : e);
    }
    const oldRecord = storage.get(KEYS.vault);
    const oldList = storage.get(KEYS.wallets);
    if (!storage.set(KEYS.vault, record) || !storage.set(KEYS.wallets, JSON.stringify(entries))) {
      if (oldRecord != null) storage.set(KEYS.vault, oldRecord);
      if (oldList != null) storage.set(KEYS.wallets, oldList);
      throw new Error('This browser did not let the page save the change. The old passphrase still holds.');
    }
    return { key, record, entries };
  });
  vault.key = done.key;
  vault.record = done.record;
  for (const w of state.wallets) w.sealed = done.entries.find((e) => e.address === w.address)?.seed ?? null;
  state.changingPass = false;
  tabs?.postMessage({ type: 'lock' });
  return 'Passphrase changed. Every saved wallet is sealed with the new one.';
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

// ---------------------------------------------------------------- light client
// A balance is believed only through blocks that chain to the network this
// page met first. At the first check the page pins that network's genesis
// hash (with its chain id and unbonding period); every later proof is
// checked from the newest block checked so far (or from the genesis, for a
// node behind it), and that newest block is kept so that the next check is
// short. The module does the checking; the page only fetches what it asks
// for: the block after the genesis, and middle heights where the validators
// changed too much for one jump.
const DAY_MS = 86400000;
const LIGHT_FETCHES = 64; // blocks fetched for one check at most

function lightRecord() {
  const r = readJson(KEYS.light, null);
  const fine = r && /^[0-9a-f]{64}$/.test(r.genesis) && typeof r.point === 'string' &&
    Number.isSafeInteger(r.height) && Number.isSafeInteger(r.chain_id) && Number.isSafeInteger(r.unbonding_ms);
  return fine ? r : null;
}

async function lightPin() {
  const kept = lightRecord();
  if (kept) return kept;
  const first = await api('light/1');
  const genesis = wasm.header_hash(first.parent_header);
  const days = Number(state.genesis.rules?.unbonding_days ?? 0);
  const record = {
    genesis, chain_id: state.genesis.chain_id, unbonding_ms: Math.max(0, Math.floor(days * DAY_MS)),
    height: 0, point: wasm.light_genesis(genesis), signers: 0, validators: 0,
  };
  storage.set(KEYS.light, JSON.stringify(record));
  return record;
}

// Checks the header of a `proof` answer from the pinned genesis; answers the
// trusted point (hex) it became and how many validators signed it.
async function checkedHeader(p) {
  if (!p.parent_header || !p.next_registry) throw new Error(TEXT.noLightFields);
  const pin = await lightPin();
  // A node behind the newest block checked here is checked from the genesis.
  const from = p.height < pin.height ? wasm.light_genesis(pin.genesis) : pin.point;
  const r = await wasm.light_walk(from, pin.chain_id, pin.unbonding_ms, p, (h) => api(`light/${h}`),
    { max_fetches: LIGHT_FETCHES });
  if (!r.ok) throw new Error(`${TEXT.notChained}: ${r.error}`);
  // The same block as last time is taken without signatures: its counts stay.
  const counts = r.signers > 0 ? r : pin;
  const kept = lightRecord();
  if (kept && kept.genesis === pin.genesis && kept.height <= r.height) {
    storage.set(KEYS.light, JSON.stringify({
      ...pin, height: r.height, point: r.trusted, signers: counts.signers, validators: counts.validators,
    }));
  }
  return { point: r.trusted, signers: counts.signers, validators: counts.validators };
}

async function checkProof(w) {
  if (!state.genesis) throw new Error(TEXT.notConnected);
  let line;
  try {
    const p = await api(`proof/${w.address}`);
    const checked = await checkedHeader(p);
    const result = JSON.parse(wasm.verify_account_at(checked.point, w.address, p.header, p.proof, p.account));
    line = `${coins(result.balance)} at block ${result.height}: the proof checks out, in a block that chains to ` +
      `the network this page first joined (${checked.signers} of ${checked.validators} validators signed it)`;
  } catch (e) {
    state.proofs.set(w.address, `Not proven: ${errorText(e)}`);
    throw new Error(`Not proven: ${errorText(e)}`);
  }
  state.proofs.set(w.address, line);
  return line;
}

// ---------------------------------------------------------------- signing
// Signing runs in a worker with its own copy of the module, so the page
// keeps answering while two-key signing takes its fraction of a second.
// Where a worker cannot start, the page signs itself.
const signer = { worker: null, broken: false, next: 1, waiting: new Map() };

function stopSigner(why) {
  signer.worker?.terminate();
  signer.worker = null;
  for (const { reject } of signer.waiting.values()) reject(new Error(why));
  signer.waiting.clear();
}

function signerWorker() {
  if (signer.worker || signer.broken) return signer.worker;
  try {
    const worker = new Worker(new URL('signer.js', location.href), { type: 'module' });
    worker.addEventListener('message', (ev) => {
      const { id, bytes, error } = ev.data ?? {};
      const job = signer.waiting.get(id);
      if (!job) return;
      signer.waiting.delete(id);
      if (error !== undefined) job.reject(new Error(error));
      else job.resolve(bytes);
    });
    worker.addEventListener('error', (ev) => {
      ev.preventDefault();
      // A worker that cannot load its module: sign here from now on.
      signer.broken = true;
      const jobs = [...signer.waiting.values()];
      signer.waiting.clear();
      signer.worker?.terminate();
      signer.worker = null;
      for (const job of jobs) job.retry();
    });
    signer.worker = worker;
  } catch {
    signer.broken = true;
  }
  return signer.worker;
}

// The signed bytes of `op` (a method of the module's Wallet) with `args`.
function sign(w, op, args) {
  const here = () => {
    if (!w.module) throw new Error(TEXT.locked);
    return w.module[op](...args);
  };
  const worker = signerWorker();
  // Signing here blocks the page: let the message show first.
  if (!worker) return sleep(30).then(here);
  return new Promise((resolve, reject) => {
    const id = signer.next++;
    signer.waiting.set(id, {
      resolve, reject,
      retry: () => { try { resolve(here()); } catch (e) { reject(e); } },
    });
    worker.postMessage({ id, seed: w.seed, twoKey: w.twoKey, address: w.address, op, args });
  });
}

// Signs on this device with the account's next nonce and key count, posts
// the bytes, and answers the transaction id. One wallet signs one
// transaction at a time: the next reads its nonce only after the node has
// taken the previous one, so two actions never sign the same nonce.
// `what` describes the transaction for the wallet's activity list.
function signAndSend(w, op, args, what) {
  const run = w.signing.then(async () => {
    if (!state.genesis) throw new Error(TEXT.notConnected);
    const account = await api(`account/${w.address}`);
    if (!w.module) throw new Error(TEXT.locked);
    say('Signing on this device');
    const bytes = await sign(w, op, [state.genesis.chain_id, account.next_nonce, account.next_keys, ...args]);
    if (!w.module) throw new Error(TEXT.locked);
    say('Sending');
    try {
      await api('tx', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: bytes });
    } catch (e) {
      throw new Error(e.refused ? refusalText(errorText(e)) : errorText(e));
    }
    const id = wasm.transaction_id(bytes);
    noteSent({ id, from: w.address, ...what });
    return id;
  });
  w.signing = run.catch(() => {});
  return run;
}

// ---------------------------------------------------------------- activity
// Each wallet's own transactions, newest first: those this page sent and
// the chain has not taken yet (kept over a reload), and those the node's
// index holds, sent or received, each with its outcome.
const ACTIVITY_ROWS = 8;
// A transaction waiting this long without a new block means the chain has stalled.
const STALL_MS = 60000;

function loadSent() {
  const list = readJson(KEYS.sent, []);
  return Array.isArray(list) ? list.filter((r) => r && isHex64(r.id) && isHex64(r.from)) : [];
}

function saveSent() {
  storage.set(KEYS.sent, JSON.stringify(state.sent.slice(0, 50)));
}

function noteSent(record) {
  state.sent.unshift({ ...record, time: Date.now(), height: null, ok: null, message: null, sentAt: state.lastHeight });
  saveSent();
}

// Receipts of the page's sends still waiting, and the index rows of each
// wallet whose rows may have changed (a new block, or a send of its own).
async function refreshActivity(wallets, height) {
  const waiting = state.sent.filter((r) => r.ok === null && walletByAddress(r.from));
  await Promise.all(waiting.map(async (r) => {
    try {
      const receipt = await api(`receipt/${r.id}`);
      if (!receipt.found) return;
      r.ok = receipt.ok;
      r.height = receipt.height;
      r.message = receipt.ok ? null : receipt.message;
    } catch { /* asked again on the next refresh */ }
  }));
  if (waiting.length) saveSent();
  await Promise.all(wallets.map(async (w) => {
    if (w.activityHeight === height) return;
    try {
      w.activity = await api(`address/${w.address}/transactions?limit=${ACTIVITY_ROWS}`);
      w.activityHeight = height;
    } catch { /* the rows stay as they were */ }
  }));
}

// One line of text per transaction of `w`, newest first.
function activityLines(w) {
  const tick = ticker();
  const byId = new Map();
  for (const t of w.activity ?? []) byId.set(t.id, { row: t });
  for (const r of state.sent) {
    if (r.from !== w.address) continue;
    byId.set(r.id, { ...byId.get(r.id), sent: r });
  }
  const items = [...byId.values()].map(({ row, sent }) => {
    const from = row?.from ?? sent.from;
    const mine = from === w.address;
    const kind = row?.kind ?? sent.kind;
    const amount = row?.amount || sent?.amount || '';
    let what = sent?.label;
    if (!what) {
      if (kind === 'Transfer') {
        what = mine ? `Sent ${grouped(amount)} ${tick} to ${nameOf(row?.to ?? sent.to)}`
          : `Received ${grouped(amount)} ${tick} from ${nameOf(from)}`;
      } else if (kind === 'Key change') what = 'Added the second key type';
      else if (kind === 'Stake') what = `Staked ${grouped(amount)} ${tick}`;
      else if (kind === 'Contract call') {
        const token = state.tokens.find((t) => t.address === (row?.to ?? sent?.to));
        what = token ? `${token.name} transfer` : `Contract call to ${short(row?.to ?? sent?.to)}`;
      } else what = kind;
    }
    let outcome;
    const ok = row ? row.ok : sent.ok;
    const height = row?.height ?? sent?.height;
    if (ok === true) outcome = `in block ${grouped(height)}`;
    else if (ok === false) outcome = `failed: ${sent?.message || 'the contract call failed'}`;
    else {
      const waited = Date.now() - sent.time;
      outcome = 'pending: sent from this page, not in a block yet';
      if (waited > STALL_MS) {
        const minutes = Math.max(1, Math.round(waited / 60000));
        outcome = state.lastHeight === sent.sentAt
          ? `pending for ${minutes} min: the chain has made no new block since it was sent`
          : `pending for ${minutes} min: the node has not put it in a block`;
      }
    }
    return { key: height ?? Number.MAX_SAFE_INTEGER, time: sent?.time ?? row?.time_ms ?? 0, text: `${what}: ${outcome}`, state: ok === true ? 'ok' : ok === false ? 'bad' : 'pending' };
  });
  items.sort((a, b) => b.key - a.key || b.time - a.time);
  return items.slice(0, ACTIVITY_ROWS);
}

async function waitForReceipt(id) {
  for (let i = 0; i < RECEIPT_TRIES; i++) {
    const receipt = await api(`receipt/${id}`);
    if (receipt.found) return receipt;
    await sleep(RECEIPT_GAP_MS);
  }
  throw new Error(TEXT.notInBlock);
}

// ---------------------------------------------------------------- sizes and fees
// The block charges a fee per byte of the signed transaction. Its size is
// known before signing: every field has a fixed width, and the signatures
// and keys have the lengths their standards give them.
const ML_DSA_KEY = 1952;
const ML_DSA_SIG = 3309;
const SLH_DSA_KEY = 32;
const SLH_DSA_SIG = 7856;
const POLICY_BYTES = { one: 1 + 4 + (1 + 4 + ML_DSA_KEY), two: 1 + 4 + (1 + 4 + ML_DSA_KEY) + (1 + 4 + SLH_DSA_KEY) };
const SIG_BYTES = { ml: 1 + 1 + 4 + ML_DSA_SIG, slh: 1 + 1 + 4 + SLH_DSA_SIG };
const BODY_BYTES = 4 + 32 + 8 + 8; // chain id, sender, nonce, fee limit
const ACTION_BYTES = {
  transfer: () => 1 + 32 + 8,
  secondKey: () => 1 + POLICY_BYTES.two,
  unstake: () => 1 + 32,
  unjail: () => 1 + 32,
  call: (inputBytes) => 1 + 32 + 4 + inputBytes + 8,
};

// The size of a wallet's next transaction of `kind` with `keys` in force
// (the account's next_keys).
function txSize(w, keys, kind, extra = 0) {
  const reveal = keys === 0 ? POLICY_BYTES[w.twoKey ? 'two' : 'one'] : 0;
  const bothSign = keys >= 2 || (keys === 0 && w.twoKey);
  const sigs = 4 + SIG_BYTES.ml + (bothSign ? SIG_BYTES.slh : 0);
  return BODY_BYTES + ACTION_BYTES[kind](extra) + 1 + reveal + sigs;
}

let feeRules = null; // the node's answer to `fees`

async function feePerByte() {
  if (!feeRules) feeRules = await api('fees');
  return coinUnits(feeRules.fee_per_byte);
}

// Units a wallet has on their way already: the amounts and fees of its
// transactions that wait in the node's pool.
async function pendingUnits(w) {
  const pool = await api('pending');
  const perByte = await feePerByte();
  let sum = 0n;
  for (const t of pool.transactions ?? []) {
    if (t.from !== w.address) continue;
    sum += coinUnits(t.amount) + BigInt(t.bytes ?? 0) * perByte;
  }
  return sum;
}

// What a wallet can spend on a transaction of `kind` now: its balance, less
// what is on its way, and the fee this transaction pays.
async function spendable(w, kind, extra = 0) {
  const [account, pending, perByte] = await Promise.all([api(`account/${w.address}`), pendingUnits(w), feePerByte()]);
  const balance = coinUnits(account.balance);
  const fee = BigInt(txSize(w, account.next_keys, kind, extra)) * perByte;
  const free = balance - pending - fee;
  return { account, balance, pending, fee, free: free > 0n ? free : 0n };
}

function moreThanHeld(w, amount, s) {
  const on = s.pending > 0n ? `, ${coins(formatCoins(s.pending))} of it already on its way,` : '';
  return new Error(`That is more than ${w.name} can send: it holds ${coins(formatCoins(s.balance))}${on} and the fee ` +
    `is ${coins(formatCoins(s.fee))}, so at most ${coins(formatCoins(s.free))} can go.`);
}

// An address as people paste it: spaces and line breaks anywhere, either
// letter case, "0x" in front. Anything else is refused with the reason.
function readAddress(text) {
  const t = String(text ?? '').replace(/\s+/g, '').toLowerCase().replace(/^0x/, '');
  const bad = /[^0-9a-f]/.exec(t);
  if (bad) throw new Error(`${TEXT.badAddress}: "${bad[0]}" is not one`);
  if (t.length !== 64) throw new Error(`${TEXT.badAddress}: this one has ${t.length}`);
  return t;
}

// Addresses in groups of four characters, for reading aloud and comparing.
const inGroups = (hex) => hex.match(/.{1,4}/g).join(' ');

const NEVER_SEEN = 'No one has used this address on the chain yet and it is not one of your wallets. ' +
  'Compare it character by character with the one you were given: coins sent to a mistyped address are lost for good.';

// Whether coins to `to` could be a typo: never seen on the chain, not ours.
async function recipientWarning(to) {
  if (walletByAddress(to)) return null;
  const seen = await lookUp(to);
  return seen.used ? null : NEVER_SEEN;
}

// The Send form first shows what will happen: recipient, amount, the fee
// the transaction pays and the balance it leaves, counting what is already
// on its way. Nothing is signed until that is confirmed, and nothing the
// node would refuse for want of coins gets that far.
async function reviewSend(form) {
  const w = requireWallet(form.from.value);
  if (!state.genesis) throw new Error(TEXT.notConnected);
  const to = readAddress(form.to.value);
  const amountText = readAmountText(form.amount.value);
  const units = parseCoins(amountText);
  const [s, warning] = await Promise.all([spendable(w, 'transfer'), recipientWarning(to)]);
  if (units > s.free) throw moreThanHeld(w, units, s);
  state.confirm = {
    from: w.address, to, amount: formatCoins(units), units, warning,
    fee: formatCoins(s.fee), pending: formatCoins(s.pending), after: formatCoins(s.balance - s.pending - units - s.fee),
  };
  render();
  $('send-confirm').focus();
  return 'Check the details, then confirm';
}

// Fills the amount with all that the wallet can send.
async function sendMax(form) {
  const w = requireWallet(form.from.value);
  const s = await spendable(w, 'transfer');
  if (s.free === 0n) throw moreThanHeld(w, 0n, s);
  form.amount.value = formatCoins(s.free);
  form.amount.dispatchEvent(new Event('input', { bubbles: true }));
  return `${coins(formatCoins(s.free))} is all ${w.name} can send after the fee of ${coins(formatCoins(s.fee))}`;
}

async function confirmSend() {
  const c = state.confirm;
  if (!c) return '';
  const w = requireWallet(c.from);
  await signAndSend(w, 'transfer', [c.to, c.amount], { kind: 'Transfer', to: c.to, amount: c.amount });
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
  const account = await api(`account/${w.address}`);
  const perByte = await feePerByte();
  const fee = (keys) => coins(formatCoins(BigInt(txSize(w, keys, 'transfer')) * perByte));
  const ok = await askFirst({
    title: `Add the second key type to ${w.name}?`,
    lines: [
      `From then on every transaction from ${w.name} is signed with both ML-DSA-65 and SLH-DSA, so its coins stay ` +
        'safe even if one of the two kinds of signature is ever broken.',
      `Signing then takes up to a second, and a transfer pays a fee of about ${fee(2)} instead of ${fee(1)}.`,
      'This is for good: the wallet cannot go back to one key type. Its address, seed and coins stay as they are.',
    ],
    rows: [['Fee for this change', `about ${coins(formatCoins(BigInt(txSize(w, account.next_keys, 'secondKey')) * perByte))}`]],
    confirm: 'Add the second key type',
  });
  if (!ok) return 'Nothing was changed';
  await signAndSend(w, 'add_second_key', [], { kind: 'Key change' });
  return `${w.name} is switching to two key types`;
}

// ---------------------------------------------------------------- asking first
// A question before an action that moves, locks or changes value for good:
// a modal dialog that keeps the keyboard inside it and answers true only
// when its confirm button is chosen.
function askFirst({ title, lines = [], rows = [], warning = null, confirm }) {
  const dialog = $('ask');
  return new Promise((resolve) => {
    const row = ([label, ...value]) => h('div', null, h('dt', null, label), h('dd', null, ...value));
    let answer = false;
    const yes = h('button', { type: 'button', onclick: () => { answer = true; dialog.close(); } }, confirm);
    const no = h('button', { type: 'button', class: 'quiet', onclick: () => dialog.close() }, 'Cancel');
    dialog.replaceChildren(...[
      h('h2', { id: 'ask-title' }, title),
      warning ? h('p', { class: 'warn' }, warning) : null,
      ...lines.map((l) => h('p', null, l)),
      rows.length ? h('dl', { class: 'facts' }, rows.map(row)) : null,
      h('div', { class: 'buttons' }, yes, no)].filter(Boolean));
    // The focus goes back to the control that asked, or to the one that
    // replaced it while the question was open.
    const opener = document.activeElement;
    const openerKey = opener?.dataset?.action ?? opener?.dataset?.focus;
    dialog.addEventListener('close', () => {
      dialog.replaceChildren();
      if (opener?.isConnected) opener.focus();
      else if (openerKey) {
        const key = CSS.escape(openerKey);
        document.querySelector(`[data-action="${key}"], [data-focus="${key}"]`)?.focus();
      }
      resolve(answer);
    }, { once: true });
    dialog.showModal();
    no.focus();
  });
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
  const id = await signAndSend(w, 'deploy', [code, input], { kind: 'New contract', label: `Created the token ${name}` });
  const receipt = await waitForReceipt(id);
  if (!receipt.ok) throw new Error(`The token could not be created: ${receipt.message}`);
  if (!state.tokens.some((t) => t.address === receipt.created)) {
    state.tokens.push({ address: receipt.created, name: name || 'Unnamed token', balances: {}, readAt: {} });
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
  state.tokens.push({ address, name: name || 'Unnamed token', balances: {}, readAt: {} });
  saveTokens();
  form.address.value = '';
  return 'Token added';
}

// A token balance read now, for the check before a token is sent; the last
// known one when the node does not answer.
async function freshTokenBalance(token, w) {
  try {
    const [answer] = await postJson('queries', [{ contract: token.address, input: `02${w.address}` }]);
    const value = answer?.ok ? readU64Hex(answer.output) : '';
    if (value !== '') {
      token.balances[w.address] = value;
      token.readAt[w.address] = Date.now();
      return BigInt(value);
    }
  } catch { /* the last known value below */ }
  const known = token.balances[w.address];
  if (known == null) throw new Error(`The page could not read how much ${token.name} ${w.name} holds. Try again in a moment.`);
  return BigInt(known);
}

async function sendToken(token, form) {
  const w = requireWallet(form.from.value);
  const to = readAddress(form.to.value);
  const amount = parseWhole(readAmountText(form.amount.value));
  const input = `01${to}${u64Hex(amount)}`;
  const [held, s, warning] = await Promise.all([
    freshTokenBalance(token, w), spendable(w, 'call', input.length / 2), recipientWarning(to)]);
  if (amount > held) {
    throw new Error(`That is more ${token.name} than ${w.name} holds (${grouped(String(held))})`);
  }
  // A call pays its size and the token's work, for which the node holds
  // back up to 5,000 units (5,000,000 gas) until the work is done.
  const reserve = MAX_FEE_UNITS - s.fee < CALL_GAS_UNITS ? MAX_FEE_UNITS - s.fee : CALL_GAS_UNITS;
  const most = s.fee + reserve;
  if (s.balance - s.pending < most) {
    throw new Error(`${w.name} needs ${coins(formatCoins(most))} for the fee of sending ${token.name}, and has ` +
      `${coins(formatCoins(s.balance - s.pending > 0n ? s.balance - s.pending : 0n))} free.`);
  }
  const ok = await askFirst({
    title: `Send ${grouped(String(amount))} ${token.name}?`,
    warning,
    rows: [
      ['From', w.name],
      ['To', walletByAddress(to)?.name ?? '', h('span', { class: 'mono address grouped' }, inGroups(to))],
      ['Amount', `${grouped(String(amount))} ${token.name}`],
      ['Fee', `about ${coins(formatCoins(s.fee))}, at most ${coins(formatCoins(most))}`],
      [`${token.name} after`, grouped(String(held - amount))],
    ],
    confirm: `Send ${token.name}`,
  });
  if (!ok) return 'Nothing was sent';
  const id = await signAndSend(w, 'call', [token.address, input, ''],
    { kind: 'Contract call', to: token.address, label: `Sent ${grouped(String(amount))} ${token.name} to ${nameOf(to)}` });
  form.amount.value = '';
  const receipt = await waitForReceipt(id);
  if (!receipt.ok) throw new Error(`The token refused: ${receipt.message}`);
  return `Sent ${token.name}`;
}

// Token balances of every wallet, read in batches of read-only calls
// (the node takes up to 25 in one request). A balance the node did not
// give this time keeps its last known value, with the time it was read;
// one never read stays unknown rather than showing 0.
const QUERIES_PER_REQUEST = 25;

async function refreshTokenBalances(tokens, wallets) {
  const calls = [];
  for (const t of tokens) for (const w of wallets) calls.push([t, w]);
  const batches = [];
  for (let i = 0; i < calls.length; i += QUERIES_PER_REQUEST) batches.push(calls.slice(i, i + QUERIES_PER_REQUEST));
  // One batch after another: a page with many tokens does not fill the
  // node's window for its other clients in one burst.
  for (const batch of batches) {
    let answers;
    try {
      answers = await postJson('queries', batch.map(([t, w]) => ({ contract: t.address, input: `02${w.address}` })));
    } catch {
      continue; // kept as they were
    }
    const now = Date.now();
    batch.forEach(([t, w], i) => {
      const value = answers?.[i]?.ok ? readU64Hex(answers[i].output) : '';
      if (value === '') return;
      t.balances[w.address] = value;
      t.readAt[w.address] = now;
    });
  }
}

// A balance not read for this long is shown with the time it was read.
const STALE_MS = 30000;

// A token balance as text: the number, "…" while unknown, and the time it
// was last read when that is a while ago.
function tokenBalanceText(t, w) {
  const value = t.balances[w.address];
  if (value == null) return 'balance not known yet';
  const at = t.readAt[w.address];
  const stale = Date.now() - at > STALE_MS;
  return stale ? `${grouped(value)}, as of ${new Date(at).toLocaleTimeString()}` : grouped(value);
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
  const amount = readAmountText(form.amount.value);
  const units = parseCoins(amount);
  const s = await spendable(w, 'transfer');
  if (units > s.free) throw moreThanHeld(w, units, s);
  const ok = await askFirst({
    title: `Stake ${coins(formatCoins(units))} behind this computer?`,
    lines: [
      `The ${coins(formatCoins(units))} leave ${w.name}'s balance and stay locked while this computer validates.`,
      `When you stop, they stay locked for ${state.view.node.unbonding_days} more days before they are yours to spend. ` +
        'A validator that signs two conflicting votes loses its stake for good, so keep this computer\'s node ' +
        'running on one machine only.',
    ],
    rows: [['From', w.name], ['Locked', coins(formatCoins(units))]],
    confirm: 'Stake',
  });
  if (!ok) return 'Nothing was staked';
  let proof;
  try {
    ({ proof } = await api(`node/stake-proof/${w.address}`, { headers: { 'X-Node-Token': nodeToken } }));
  } catch (e) {
    // A token from before the node's last start is refused like none.
    throw e.message === 'Only the person running this node can stake behind it' ? new Error(NO_TOKEN) : e;
  }
  await signAndSend(w, 'stake', [node.validator_policy, amount, proof], { kind: 'Stake', amount });
  return 'Staking. This computer starts validating in the next block.';
}

async function rejoinNode() {
  const node = state.view.node;
  const w = requireWallet(node?.owner);
  await signAndSend(w, 'unjail', [node.validator_address], { kind: 'Rejoin' });
  return 'Rejoining in the next block.';
}

async function withdrawStake() {
  const node = state.view.node;
  const w = requireWallet(node?.owner);
  const days = node.unbonding_days;
  if (!window.confirm(`Withdraw the stake? The coins stay locked for ${days} days.`)) return '';
  await signAndSend(w, 'unstake', [node.validator_address], { kind: 'Unstake' });
  return `Withdrawing. The coins unlock in ${days} days.`;
}

async function rejoinValidator(v) {
  const w = requireWallet(v.owner);
  await signAndSend(w, 'unjail', [v.address], { kind: 'Rejoin' });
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
  // Redrawing may replace the control that started this; the focus then
  // goes to its replacement, not to the page.
  const starter = document.activeElement;
  const starterKey = starter?.dataset?.action ?? starter?.dataset?.focus;
  syncControls();
  // The line answers the click at once: signing, sending and waiting for a
  // block take seconds, and the previous action's message (an error above
  // all) must not stand in for this one's outcome meanwhile.
  say(TEXT.working);
  try {
    if (!wasm) await moduleReady;
    say((await fn()) || '');
  } catch (e) {
    // An action that failed for want of the node: the line clears once the
    // node answers again, as a failed refresh's does.
    say(errorText(e), true, errorText(e) === unreachable().message);
  } finally {
    busy.delete(name);
  }
  render();
  if (starter && document.activeElement === document.body) {
    if (starter.isConnected) starter.focus();
    else if (starterKey) {
      const key = CSS.escape(starterKey);
      document.querySelector(`[data-action="${key}"], [data-focus="${key}"]`)?.focus();
    }
  }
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
  checkIdle();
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
    await refreshTokenBalances(tokens, wallets);
    await refreshActivity(wallets, status.height);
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
  // A focused button is found again by what it does.
  const button = container.contains(document.activeElement) && !focused ? document.activeElement : null;
  const buttonKey = button?.dataset.action ?? button?.dataset.focus ?? null;
  container.replaceChildren(...build());
  for (const el of container.querySelectorAll('[data-keep]')) {
    const key = el.dataset.keep;
    if (saved.has(key)) {
      const value = saved.get(key);
      if (el.tagName !== 'SELECT' || [...el.options].some((o) => o.value === value)) el.value = value;
    }
    if (key === focused) el.focus();
  }
  if (buttonKey) {
    const key = CSS.escape(buttonKey);
    container.querySelector(`[data-action="${key}"], [data-focus="${key}"]`)?.focus();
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
  region('vault', [vault.mode, vault.reason, vault.pending.length, state.wallets.length, state.changingPass], () => {
    rebuildKeeping($('vault'), vaultContent);
  });
  region('wallet-wait', walletButtonsWait(), () => {
    const why = walletButtonsWait();
    $('wallet-wait').textContent = why ?? '';
    $('wallet-wait').hidden = why === null;
    if (why !== null) setImportOpen(false);
  });
  region('backup', [state.backup, names], drawBackup);
  region('import-choice', [state.importChoice && state.importChoice.found, tick], drawImportChoice);
  region('wallets', [tick, vault.mode, state.seedAsk, state.renaming, state.qr, state.wallets.map((w) => [w.name, w.address, w.account,
    w.unbonding, w.twoKey, state.shownSeeds.has(w.address), state.proofs.get(w.address) ?? null,
    state.tokens.map((t) => [t.name, tokenBalanceText(t, w)]), activityLines(w)])], drawWallets);
  region('send-from', [tick, state.wallets.map((w) => [w.address, walletLabel(w)])], () => {
    fillWalletSelect($('send-from'), walletLabel);
    $('own-addresses').replaceChildren(...state.wallets.map((w) => h('option', { value: w.address }, w.name)));
  });
  region('send-confirm', [state.confirm && { ...state.confirm, units: String(state.confirm.units) }, tick, names],
    drawConfirm);
  region('token-wallet', names, () => {
    fillWalletSelect($('token-wallet'), (w) => w.name);
  });
  region('tokens', [state.tokens.map((t) => [t.address, t.name, state.wallets.map((w) => tokenBalanceText(t, w))]),
    names], () => {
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
      h('button', { type: 'submit', 'data-action': 'unlock' }, 'Unlock'));
    // Far from Unlock, behind a second step: it deletes the saved seeds.
    const forget = h('details', { class: 'forget' },
      h('summary', null, 'Forgot the passphrase?'),
      h('p', null, 'Without the passphrase the saved wallets cannot be opened. You can delete them from this browser ' +
        'and import them again from their written-down seeds.'),
      h('button', {
        type: 'button', class: 'quiet', 'data-action': 'forget', onclick: () => act('forget', forgetSaved),
      }, 'Forget saved wallets'));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const pass = form.passphrase.value;
      form.passphrase.value = '';
      act('unlock', () => unlock(pass));
    });
    return [form, forget];
  }
  if (vault.mode === 'new') {
    const kept = state.wallets.length + vault.plain.length;
    const text = kept > 0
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
        kept > 0 ? 'Keep wallets on this device' : 'Choose passphrase'));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const [pass, repeat] = [form.passphrase.value, form.repeat.value];
      act('passphrase', async () => {
        const message = await choosePassphrase(pass, repeat);
        form.passphrase.value = '';
        form.repeat.value = '';
        return message;
      }).then(() => {
        // The form is gone: the focus goes on to the next step, not to the page.
        if (vault.mode === 'open') $('new-wallet').focus();
      });
    });
    return [form];
  }
  return [h('div', { class: 'vault-open' },
    h('p', null, `Wallets are saved on this device, sealed with your passphrase. The page locks itself after ${idleText()} without use.`),
    h('button', {
      type: 'button', class: 'quiet', 'data-action': 'lock',
      onclick: () => act('lock', () => lockEverywhere('Locked. The seeds and the passphrase key are no longer in this page.')),
    }, 'Lock'),
    h('button', {
      type: 'button', class: 'quiet', 'aria-expanded': String(state.changingPass), 'aria-controls': 'change-pass-form',
      onclick: () => { state.changingPass = !state.changingPass; render(); if (state.changingPass) $('change-pass-form')?.querySelector('input')?.focus(); },
    }, 'Change passphrase')),
  state.changingPass ? changePassForm() : null].filter(Boolean);
}

function changePassForm() {
  const form = h('form', { class: 'form', id: 'change-pass-form' },
    h('label', null, 'Current passphrase ',
      h('input', { type: 'password', name: 'current', autocomplete: 'current-password', required: true, 'data-keep': 'cp0' })),
    h('label', null, 'New passphrase ',
      h('input', { type: 'password', name: 'next', autocomplete: 'new-password', required: true, 'data-keep': 'cp1' })),
    h('label', null, 'Repeat new passphrase ',
      h('input', { type: 'password', name: 'repeat', autocomplete: 'new-password', required: true, 'data-keep': 'cp2' })),
    h('button', { type: 'submit', 'data-action': 'change-pass' }, 'Change passphrase'));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const [current, next, repeat] = [form.current.value, form.next.value, form.repeat.value];
    act('change-pass', async () => {
      const message = await changePassphrase(current, next, repeat);
      for (const input of form.querySelectorAll('input')) input.value = '';
      return message;
    });
  });
  return form;
}

// A seed whose wallets of both types have been used: the person picks one.
function drawImportChoice() {
  const box = $('import-choice');
  const c = state.importChoice;
  if (!c) {
    box.replaceChildren();
    box.hidden = true;
    return;
  }
  const labels = ['One key type', 'Two key types'];
  const form = h('form', { class: 'form', id: 'import-choice-form' },
    h('fieldset', { class: 'wide' },
      h('legend', null, 'This seed has a wallet of each type on the chain. Which one do you want?'),
      c.found.map((f, i) => h('label', { class: 'check' },
        h('input', { type: 'radio', name: 'kind', value: i === 0 ? 'one' : 'two', checked: i === 0 }),
        ` ${labels[i]}: `, h('span', { class: 'mono' }, short(f.address)), ` holding ${coins(f.balance)}`))),
    h('div', { class: 'buttons wide' },
      h('button', { type: 'submit', 'data-action': 'add-wallet' }, 'Import this one'),
      h('button', {
        type: 'button', class: 'quiet',
        onclick: () => { state.importChoice = null; say('Nothing was imported'); render(); $('import-toggle').focus(); },
      }, 'Cancel')));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    act('add-wallet', () => importChosen(form));
  });
  box.replaceChildren(form);
  box.hidden = false;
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
    h('p', { class: 'mono seed' }, backupText(w)),
    w.twoKey ? h('p', null, 'This is a two-key wallet: keep "two-key:" in front of the seed, so importing it opens this wallet and not the one-key wallet of the same seed.') : null,
    h('label', { class: 'check' }, check, ' I have written this seed down'),
    h('div', { class: 'buttons' }, done)].filter(Boolean));
  box.hidden = false;
}

// Recipient, amount, the fee and what remains, before anything is signed.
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
  box.replaceChildren(...[
    h('h3', null, 'Check before sending'),
    c.warning ? h('p', { class: 'warn', id: 'send-warning' }, c.warning) : null,
    h('dl', { class: 'facts' },
      row('From', nameOf(c.from)),
      row('To', to ? `${to.name} ` : '', h('span', { class: 'mono address grouped' }, inGroups(c.to))),
      row('Amount', coins(c.amount)),
      row('Fee', coins(c.fee)),
      c.pending !== '0' ? row('On its way already', coins(c.pending)) : null,
      row('Balance after', coins(c.after))),
    h('div', { class: 'buttons' },
      h('button', {
        type: 'button', 'data-action': 'send', 'aria-describedby': c.warning ? 'send-warning' : null,
        onclick: () => act('send', confirmSend),
      }, 'Confirm and send'),
      h('button', { type: 'button', class: 'quiet', 'data-action': 'send', onclick: cancelSend }, 'Cancel'))]
    .filter(Boolean));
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
      .filter((t) => t.balances[w.address] !== '0')
      .map((t) => h('li', null, t.balances[w.address] == null
        ? `${t.name}: balance not known yet` : `${tokenBalanceText(t, w)} ${t.name}`));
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
      seedShown ? h('p', { class: 'mono seed' }, `Seed: ${backupText(w)}`) : null,
      proof ? h('p', { class: proof.startsWith('Not proven') ? 'proof bad' : 'proof' }, proof) : null,
      activityList(w),
      h('div', { class: 'buttons' },
        h('button', {
          type: 'button', 'data-action': `copy-${w.address}`, onclick: () => act(`copy-${w.address}`, () => copyAddress(w)),
        }, 'Copy address'),
        h('button', {
          type: 'button', 'data-action': `proof-${w.address}`, onclick: () => act(`proof-${w.address}`, () => checkProof(w)),
        }, 'Check balance proof'),
        h('button', {
          type: 'button',
          'aria-pressed': seedShown ? 'true' : 'false', 'data-focus': `seed-toggle-${w.address}`,
          'aria-expanded': vault.mode === 'open' && !seedShown ? String(state.seedAsk === w.address) : null,
          onclick: () => toggleSeed(w),
        }, seedShown ? 'Hide seed' : 'Show seed'),
        keys < 2 ? h('button', {
          type: 'button', 'data-action': `second-key-${w.address}`,
          onclick: () => act(`second-key-${w.address}`, () => addSecondKey(w)),
        }, 'Add second key type') : null,
        h('button', {
          type: 'button', 'aria-pressed': String(state.qr === w.address), 'data-focus': `qr-${w.address}`,
          onclick: () => { state.qr = state.qr === w.address ? null : w.address; render(); },
        }, 'QR code'),
        h('button', {
          type: 'button', 'aria-expanded': String(state.renaming === w.address), 'data-focus': `rename-${w.address}`,
          onclick: () => {
            state.renaming = state.renaming === w.address ? null : w.address;
            render();
            if (state.renaming) document.querySelector('#rename-form input')?.focus();
          },
        }, 'Rename'),
        h('button', {
          type: 'button', 'data-action': `remove-${w.address}`,
          onclick: () => act(`remove-${w.address}`, () => removeWallet(w)),
        }, 'Remove')),
      ask,
      state.renaming === w.address ? renameForm(w) : null,
      showQr(w));
  }));
}

function activityList(w) {
  const lines = activityLines(w);
  return h('div', { class: 'activity' },
    h('h4', null, 'Activity'),
    lines.length === 0 ? h('p', { class: 'hint' }, 'No transactions yet')
      : h('ol', null, lines.map((l) => h('li', { class: `activity-${l.state}` }, l.text))));
}

// The address as a QR code, drawn as one SVG path (no image to load).
// The encoder loads the first time a code is shown, so it does not hold up
// the page's start.
let qrMatrix = null;

function showQr(w) {
  if (state.qr !== w.address) return null;
  if (!qrMatrix) {
    import('./qr.js').then((m) => { qrMatrix = m.qrMatrix; drawn.delete('wallets'); render(); })
      .catch(() => say('The QR code could not be drawn here', true));
    return h('p', { class: 'hint' }, 'Drawing the QR code…');
  }
  let rows;
  try { rows = qrMatrix(w.address); } catch { return null; }
  const quiet = 4;
  const size = rows.length + 2 * quiet;
  let d = '';
  rows.forEach((row, r) => row.forEach((dark, c) => { if (dark) d += `M${c + quiet} ${r + quiet}h1v1h-1z`; }));
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', `0 0 ${size} ${size}`);
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', `QR code of the address of ${w.name}`);
  svg.setAttribute('class', 'qr');
  const back = document.createElementNS(ns, 'rect');
  back.setAttribute('width', size);
  back.setAttribute('height', size);
  back.setAttribute('fill', '#fff');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', d);
  path.setAttribute('fill', '#000');
  svg.append(back, path);
  return h('figure', { class: 'qr-box' }, svg, h('figcaption', null, `Scan to send to ${w.name}`));
}

function renameForm(w) {
  const form = h('form', { class: 'form seed-ask', id: 'rename-form' },
    h('label', null, `New name for ${w.name} `,
      h('input', { name: 'name', autocomplete: 'off', required: true, maxlength: 40, 'data-keep': 'rename', value: w.name })),
    h('button', { type: 'submit', 'data-action': `rename-${w.address}` }, 'Save name'),
    h('button', { type: 'button', class: 'quiet', onclick: () => { state.renaming = null; render(); } }, 'Cancel'));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    act(`rename-${w.address}`, () => renameWallet(w, form.name.value));
  });
  return form;
}

function tokenCards() {
  return state.tokens.map((t) => {
    const form = h('form', { class: 'form' },
      h('label', null, 'From ', h('select', { name: 'from', 'data-keep': `${t.address}.from` },
        walletOptions((w) => `${w.name} (${tokenBalanceText(t, w)})`))),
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
  // One tab stop for the whole list: the row last focused, the selected one
  // or the newest; the arrow keys, Home and End move between rows.
  const stop = [hadFocus, state.selected].map((x) => (x == null ? null : String(x)))
    .find((x) => x != null && blocks.some((b) => String(b.height) === x)) ?? String(blocks[0].height);
  const move = (row, key) => {
    const rows = [...body.querySelectorAll('tr.selectable')];
    const at = rows.indexOf(row);
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: rows.length - 1 }[key];
    const next = rows[Math.max(0, Math.min(rows.length - 1, to))];
    if (!next || next === row) return;
    row.tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
  };
  body.replaceChildren(...blocks.map((b) => {
    const select = () => selectBlock(b.height);
    const row = h('tr', {
      tabindex: String(b.height) === stop ? 0 : -1,
      class: 'selectable',
      'aria-selected': state.selected === b.height ? 'true' : 'false',
      'data-height': b.height,
      onclick: select,
      onkeydown: (ev) => {
        if (ev.key === 'Enter' || ev.key === ' ') {
          ev.preventDefault();
          select();
        } else if (['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(ev.key)) {
          ev.preventDefault();
          move(ev.currentTarget, ev.key);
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
  $('send-max').addEventListener('click', () => act('send', () => sendMax($('send-form'))));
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
    window.addEventListener(type, used, { passive: true, capture: true });
  }
  document.addEventListener('visibilitychange', checkIdle);
  for (const type of ['focus', 'pageshow']) window.addEventListener(type, checkIdle);
  window.addEventListener('storage', storageChanged);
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
    state.tokens.push({ address, name: typeof t.name === 'string' && t.name ? t.name : 'Unnamed token', balances: {}, readAt: {} });
  }
}

// The module loads while the page draws what it can without it, so the
// boxes do not move when it arrives.
const moduleReady = (async () => {
  const m = await import('./pkg/l1_wasm.js');
  await m.default();
  wasm = m;
  return m;
})();

async function start() {
  bindForms();
  try {
    removeObsoleteKeys();
    openStoredWallets();
    restoreTokens();
    state.sent = loadSent();
    render();
    document.body.classList.add('drawn');
  } catch (e) {
    say(`Could not start: ${errorText(e)}`, true);
    return;
  }
  // The chain's record is asked for while the module loads.
  const genesis = loadGenesis().catch(refreshFailed);
  try {
    await moduleReady;
    for (const e of vault.plain.splice(0)) addWallet(e.seed, !!e.hybrid, e.name, false);
    render();
  } catch (e) {
    say(`Could not start: ${errorText(e)}`, true);
    return;
  }
  await genesis;
  await refresh(false);
  setInterval(poll, POLL_MS);
}

start();
