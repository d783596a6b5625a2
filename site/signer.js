// Signs for the wallet page off its main thread: two-key signing takes a
// good part of a second, and the page must keep answering meanwhile. The
// page sends a wallet's seed with each request; the keys made from it stay
// here until the page locks, which ends this worker and its memory.
import init, { Wallet } from './pkg/l1_wasm.js';

const ready = init();
const wallets = new Map(); // address -> Wallet

self.addEventListener('message', async (ev) => {
  const { id, seed, twoKey, address, op, args } = ev.data ?? {};
  try {
    await ready;
    let w = wallets.get(address);
    if (!w) {
      w = new Wallet(seed, twoKey);
      if (w.address() !== address) throw new Error('The signer made another address than the page');
      wallets.set(address, w);
    }
    const bytes = w[op](...args);
    self.postMessage({ id, bytes }, [bytes.buffer]);
  } catch (e) {
    self.postMessage({ id, error: e instanceof Error ? e.message : String(e) });
  }
});
