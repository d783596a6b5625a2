// Loader of the wallet module l1-wasm: instantiates
// l1_wasm_bg.wasm and offers the module's interface to the page.
//
//   import init, { random_seed, Wallet, transaction_id, verify_account } from './pkg/l1_wasm.js';
//   (and the light client's light_genesis, header_hash, light_verify,
//   light_walk and verify_account_at, at the end of this file)
//   await init();                  // in a browser: fetches l1_wasm_bg.wasm next to this file
//   await init(bytes);             // anywhere: the module's bytes (Uint8Array, Buffer, ArrayBuffer)
//
// Every failure is thrown as an Error whose message is the module's fixed
// text. Byte results are Uint8Array. chain_id, nonce and keys_in_force take
// a JS number or a BigInt.
//
// Hand-written; the module's C interface is described in src/wasm/exports.cpp.

let wasm = null;     // the instance's exports
let broken = null;   // the text of a fault that ended the instance, if any
let loading = null;  // the pending init, so concurrent calls share it

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// ---------------------------------------------------------------- imports

function randomBytes(view) {
  const c = globalThis.crypto;
  if (!c || typeof c.getRandomValues !== 'function') return false;
  // getRandomValues fills at most 65,536 bytes a call.
  for (let at = 0; at < view.length; at += 65536) c.getRandomValues(view.subarray(at, Math.min(view.length, at + 65536)));
  return true;
}

function imports(module) {
  const env = {
    l1_random(ptr, len) {
      try {
        const tmp = new Uint8Array(len);
        if (!randomBytes(tmp)) return 1;
        new Uint8Array(wasm.memory.buffer, ptr, len).set(tmp);
        tmp.fill(0);
        return 0;
      } catch {
        return 1;
      }
    },
    l1_fault(ptr, len) {
      broken = decoder.decode(new Uint8Array(wasm.memory.buffer, ptr, len));
      throw new Error(`The wallet module stopped: ${broken}`);
    },
  };
  const all = { env };
  // The module is built to need nothing else; should a C library call ever
  // ask for a WASI function, it gets a harmless "not supported" answer.
  for (const imp of WebAssembly.Module.imports(module)) {
    if (imp.kind !== 'function' || (all[imp.module] && all[imp.module][imp.name])) continue;
    all[imp.module] = all[imp.module] || {};
    all[imp.module][imp.name] = imp.name === 'proc_exit'
      ? (code) => { broken = `exit ${code}`; throw new Error(`The wallet module stopped: exit ${code}`); }
      : () => 52;  // ENOSYS
  }
  return all;
}

function start(instance) {
  wasm = instance.exports;
  broken = null;
  if (typeof wasm._initialize === 'function') wasm._initialize();
  return wasm;
}

// ---------------------------------------------------------------- loading

function isBytes(x) {
  return x instanceof ArrayBuffer || ArrayBuffer.isView(x);
}

async function compileFrom(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (isBytes(source)) return WebAssembly.compile(source);
  if (typeof source === 'string' || source instanceof URL) {
    // A relative text is read as fetch would read it: against the page's
    // address (against this script's where there is no page, as in Node).
    const url = source instanceof URL ? source : new URL(source, globalThis.location?.href ?? import.meta.url);
    if (url.protocol === 'file:') {
      // Node: read the file (fetch has no file URLs there).
      const fs = await import('node:fs/promises');
      return WebAssembly.compile(await fs.readFile(url));
    }
    source = fetch(url);
  }
  const response = await source;  // a Response, or a promise of one
  if (!response.ok) throw new Error(`Could not load the wallet module (${response.status})`);
  if (typeof WebAssembly.compileStreaming === 'function' &&
      (response.headers.get('Content-Type') || '').startsWith('application/wasm')) {
    try {
      return await WebAssembly.compileStreaming(response.clone());
    } catch {
      // Fall back to the bytes below.
    }
  }
  return WebAssembly.compile(await response.arrayBuffer());
}

// Loads the module once; later calls return the same exports. `input` may be
// a URL (text or URL object), a Response or promise of one, the module's
// bytes, a WebAssembly.Module, or {module_or_path: any of these}. Without
// it, l1_wasm_bg.wasm beside this script is used.
export default async function init(input) {
  if (wasm && !broken) return wasm;
  if (loading) return loading;
  if (input && typeof input === 'object' && !isBytes(input) && 'module_or_path' in input) input = input.module_or_path;
  if (input === undefined || input === null) input = new URL('l1_wasm_bg.wasm', import.meta.url);
  loading = (async () => {
    try {
      const module = await compileFrom(input);
      return start(await WebAssembly.instantiate(module, imports(module)));
    } finally {
      loading = null;
    }
  })();
  return loading;
}

// Synchronous form for bytes or a compiled module (small modules, workers, Node).
export function initSync(input) {
  if (wasm && !broken) return wasm;
  if (input && typeof input === 'object' && !isBytes(input) && 'module' in input) input = input.module;
  const module = input instanceof WebAssembly.Module ? input : new WebAssembly.Module(input);
  return start(new WebAssembly.Instance(module, imports(module)));
}

// ---------------------------------------------------------------- calls

function ready() {
  if (!wasm) throw new Error('The wallet module is not loaded yet; call init() first');
  if (broken) throw new Error(`The wallet module stopped: ${broken}`);
  return wasm;
}

function result() {
  const ptr = wasm.l1_result_ptr();
  const len = wasm.l1_result_len();
  return new Uint8Array(wasm.memory.buffer, ptr, len).slice();
}

// Runs `body(put)` where put(value) copies a text or bytes into the module
// and returns [pointer, length]; wipes and frees the copies afterwards, so a
// seed passed in does not linger in the module's free memory.
function withArgs(body) {
  const w = ready();
  const held = [];
  const put = (value) => {
    const bytes = typeof value === 'string' ? encoder.encode(value) : value;
    const ptr = w.l1_alloc(bytes.length);
    new Uint8Array(w.memory.buffer, ptr, bytes.length).set(bytes);
    if (typeof value === 'string') bytes.fill(0);
    held.push([ptr, bytes.length]);
    return [ptr, bytes.length];
  };
  try {
    return body(put, w);
  } finally {
    if (!broken) {
      for (const [ptr, len] of held) {
        new Uint8Array(w.memory.buffer, ptr, len).fill(0);
        w.l1_free(ptr);
      }
      wipeStack(w);
    }
  }
}

// Seeds and keys pass through stack frames that have returned by now.
function wipeStack(w) {
  if (!broken) w.l1_wipe_stack();
}

// Reads a secret result and wipes it from the module's result buffer.
function secretText(status) {
  const out = bytesOf(status);
  new Uint8Array(wasm.memory.buffer, wasm.l1_result_ptr(), wasm.l1_result_len()).fill(0);
  const text = decoder.decode(out);
  out.fill(0);
  return text;
}

// A status call: the result bytes, or the error text thrown.
function bytesOf(status) {
  const out = result();
  if (status !== 0) throw new Error(decoder.decode(out));
  return out;
}
const textOf = (status) => decoder.decode(bytesOf(status));

function text(value) {
  if (typeof value === 'string') return value;
  return value === undefined || value === null ? '' : String(value);
}

function byteArray(value, name) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value) && value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return Uint8Array.from(value);
  throw new Error(`${name} must be bytes`);
}

// A whole number from a JS number, BigInt or decimal text, within [0, max].
function whole(value, max, name) {
  let v;
  if (typeof value === 'bigint') v = value;
  else if (typeof value === 'number' && Number.isSafeInteger(value)) v = BigInt(value);
  else if (typeof value === 'string' && /^\s*\d+\s*$/.test(value)) v = BigInt(value.trim());
  if (v === undefined || v < 0n || v > max) throw new Error(`${name} must be a whole number from 0 to ${max}`);
  return v;
}
const U32 = 0xffffffffn;
const U64 = 0xffffffffffffffffn;
const chainArg = (v) => Number(whole(v, U32, 'chain_id'));
const nonceArg = (v) => whole(v, U64, 'nonce');
// Any count of 2 or more means both keys; larger values are kept as they are.
const keysArg = (v) => whole(v, U64, 'keys_in_force');

// ---------------------------------------------------------------- exports

// 64 lower-case hex digits of 32 bytes from the secure random source.
export function random_seed() {
  const w = ready();
  try {
    return secretText(w.l1_random_seed());
  } finally {
    wipeStack(w);
  }
}

const registry = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry(({ handle, instance }) => {
      if (instance === wasm && !broken) wasm.l1_wallet_free(handle);
    })
  : null;

export class Wallet {
  // seed_hex: 64 hex digits (either case, surrounding white space allowed);
  // two_key: true for an ML-DSA-65 + SLH-DSA-SHA2-128s wallet.
  constructor(seed_hex, two_key) {
    const handle = withArgs((put, w) => {
      const [p, n] = put(text(seed_hex));
      const h = w.l1_wallet_new(p, n, two_key ? 1 : 0);
      if (h === 0) throw new Error(decoder.decode(result()));
      return h;
    });
    this.__handle = handle;
    this.__instance = wasm;
    if (registry) registry.register(this, { handle, instance: wasm }, this);
  }

  __w() {
    const w = ready();
    if (!this.__handle || this.__instance !== w) throw new Error('This wallet has been freed');
    return w;
  }

  // Releases the wallet's keys in the module; the object is unusable after.
  free() {
    const handle = this.__handle;
    if (!handle) return;
    this.__handle = 0;
    if (registry) registry.unregister(this);
    if (this.__instance === wasm && !broken) {
      wasm.l1_wallet_free(handle);
      wipeStack(wasm);
    }
  }

  // 64 lower-case hex digits.
  address() {
    return textOf(this.__w().l1_wallet_address(this.__handle));
  }

  transfer(chain_id, nonce, keys_in_force, to_hex, amount) {
    const w = this.__w();
    const c = chainArg(chain_id), n = nonceArg(nonce), k = keysArg(keys_in_force);
    return withArgs((put) => bytesOf(w.l1_transfer(this.__handle, c, n, k, ...put(text(to_hex)), ...put(text(amount)))));
  }

  call(chain_id, nonce, keys_in_force, contract_hex, input_hex, value) {
    const w = this.__w();
    const c = chainArg(chain_id), n = nonceArg(nonce), k = keysArg(keys_in_force);
    return withArgs((put) =>
      bytesOf(w.l1_call(this.__handle, c, n, k, ...put(text(contract_hex)), ...put(text(input_hex)), ...put(text(value)))));
  }

  deploy(chain_id, nonce, keys_in_force, code, input_hex) {
    const w = this.__w();
    const c = chainArg(chain_id), n = nonceArg(nonce), k = keysArg(keys_in_force);
    const bytes = byteArray(code, 'code');
    return withArgs((put) => bytesOf(w.l1_deploy(this.__handle, c, n, k, ...put(bytes), ...put(text(input_hex)))));
  }

  stake(chain_id, nonce, keys_in_force, validator_policy_hex, amount, proof_hex) {
    const w = this.__w();
    const c = chainArg(chain_id), n = nonceArg(nonce), k = keysArg(keys_in_force);
    return withArgs((put) =>
      bytesOf(w.l1_stake(this.__handle, c, n, k, ...put(text(validator_policy_hex)), ...put(text(amount)),
                         ...put(text(proof_hex)))));
  }

  unstake(chain_id, nonce, keys_in_force, validator_hex) {
    const w = this.__w();
    const c = chainArg(chain_id), n = nonceArg(nonce), k = keysArg(keys_in_force);
    return withArgs((put) => bytesOf(w.l1_unstake(this.__handle, c, n, k, ...put(text(validator_hex)))));
  }

  unjail(chain_id, nonce, keys_in_force, validator_hex) {
    const w = this.__w();
    const c = chainArg(chain_id), n = nonceArg(nonce), k = keysArg(keys_in_force);
    return withArgs((put) => bytesOf(w.l1_unjail(this.__handle, c, n, k, ...put(text(validator_hex)))));
  }

  add_second_key(chain_id, nonce, keys_in_force) {
    const w = this.__w();
    const c = chainArg(chain_id), n = nonceArg(nonce), k = keysArg(keys_in_force);
    try {
      return bytesOf(w.l1_add_second_key(this.__handle, c, n, k));
    } finally {
      wipeStack(w);
    }
  }
}

// 64 hex digits of the id of an encoded transaction.
export function transaction_id(tx) {
  let bytes;
  try {
    bytes = byteArray(tx, 'tx');
  } catch {
    throw new Error('Not a transaction');
  }
  return withArgs((put, w) => textOf(w.l1_transaction_id(...put(bytes))));
}

// Checks a node's proof/{address} answer; returns the JSON text
// {height, signers, validators, balance, nonce, state_root, hashes}.
export function verify_account(validators_hex, chain_id, address_hex, header_hex, commit_hex, proof_hex, account_hex) {
  const c = chainArg(chain_id);
  return withArgs((put, w) =>
    textOf(w.l1_verify_account(...put(text(validators_hex)), c, ...put(text(address_hex)), ...put(text(header_hex)),
                               ...put(text(commit_hex)), ...put(text(proof_hex)), ...put(text(account_hex)))));
}

// ---------------------------------------------------------------- light client

const timeArg = (v, name) => whole(v, U64, name);

// The trusted point (hex) of a pinned genesis hash.
export function light_genesis(genesis_hash_hex) {
  return withArgs((put, w) => textOf(w.l1_light_genesis(...put(text(genesis_hash_hex)))));
}

// Hex of the hash of an encoded header.
export function header_hash(header_hex) {
  return withArgs((put, w) => textOf(w.l1_header_hash(...put(text(header_hex)))));
}

// One light-client step from a trusted point (hex) to the block a `light` or
// `proof` answer describes; returns the JSON text {ok, height, hash,
// signers, validators, trusted} or {ok: false, error, split}.
export function light_verify(trusted_hex, chain_id, unbonding_ms, now_ms, answer) {
  const c = chainArg(chain_id), u = timeArg(unbonding_ms, 'unbonding_ms'), n = timeArg(now_ms, 'now_ms');
  const a = answer ?? {};
  return withArgs((put, w) =>
    textOf(w.l1_light_verify(...put(text(trusted_hex)), c, u, n, ...put(text(a.header)), ...put(text(a.commit)),
                             ...put(text(a.parent_header)), ...put(text(a.registry)), ...put(text(a.registry_proof)),
                             ...put(text(a.next_registry)), ...put(text(a.next_registry_proof)))));
}

// The account of a `proof` answer against its header, once light_verify has
// made that header the trusted point; returns the JSON text {height,
// balance, nonce, state_root, hashes}.
export function verify_account_at(trusted_hex, address_hex, header_hex, proof_hex, account_hex) {
  return withArgs((put, w) =>
    textOf(w.l1_verify_account_at(...put(text(trusted_hex)), ...put(text(address_hex)), ...put(text(header_hex)),
                                  ...put(text(proof_hex)), ...put(text(account_hex)))));
}

// A trusted point's height: the first eight bytes of its encoding, little-endian.
function pointHeight(point_hex) {
  const h = String(point_hex).trim().slice(0, 16);
  let v = 0n;
  for (let i = h.length - 2; i >= 0; i -= 2) v = (v << 8n) | BigInt(parseInt(h.slice(i, i + 2), 16) || 0);
  return Number(v);
}

const TOO_MANY_STEPS = "The node's blocks could not be checked in a bounded number of steps";
const NO_NEXT_SET = 'The node sent no validator set for after the block';

// Walks from a trusted point (hex) to the block a `light` or `proof` answer
// describes, the way the light client asks: block 1 first from a bare
// genesis point, and a middle height wherever a jump falls short of overlap
// (each middle block becomes the point the rest is checked from).
// `fetch_light(height)` answers the node's `light/{height}` object. Answers
// the last step's result {ok: true, height, hash, signers, validators,
// trusted} or the refusal {ok: false, error, split}, each with `fetched`,
// the number of blocks fetched. Options: now (ms), max_fetches (64).
export async function light_walk(point_hex, chain_id, unbonding_ms, answer, fetch_light, options = {}) {
  const now = options.now ?? Date.now();
  const most = options.max_fetches ?? 64;
  let point = String(point_hex);
  let height = pointHeight(point);
  const pending = [answer];
  let fetched = 0;
  let last = null;
  while (pending.length) {
    const b = pending[pending.length - 1];
    const target = Number(b.height);
    let next = null;
    if (height === 0 && target > 1) {
      next = 1;
    } else {
      const r = JSON.parse(light_verify(point, chain_id, unbonding_ms, now, b));
      if (!r.ok && !r.split) return { ...r, fetched };
      if (r.ok && !r.trusted) return { ok: false, error: NO_NEXT_SET, split: false, fetched };
      if (r.ok) {
        point = r.trusted;
        height = r.height;
        last = r;
        pending.pop();
        continue;
      }
      next = height + Math.max(1, Math.floor((target - height) / 2));
    }
    if (fetched >= most) return { ok: false, error: TOO_MANY_STEPS, split: false, fetched };
    fetched++;
    pending.push(await fetch_light(next));
  }
  return { ...last, fetched };
}
