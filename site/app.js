// PLACEHOLDER: the wallet page replaces this file. It only checks
// that the wallet module loads.
import init, { random_seed } from './pkg/l1_wasm.js';

const status = document.getElementById('status');
init()
  .then(() => { status.textContent = `Placeholder page; the wallet module loaded (random seed ${random_seed().slice(0, 8)}…).`; })
  .catch((e) => { status.textContent = `Could not start: ${e.message}`; });
