// The page's own QR encoder (site/qr.js) read back by an independent
// decoder (jsQR from npm, used only here): every version it makes, with
// addresses, short and long texts, in capitals and other scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const { qrMatrix } = await import(pathToFileURL(join(here, '../../site/qr.js')).href);
const jsQR = createRequire(import.meta.url)('jsqr');

// The grid as an RGBA image with a 4-module quiet zone, 4 pixels a module.
function decode(rows) {
  const scale = 4;
  const quiet = 4;
  const side = (rows.length + 2 * quiet) * scale;
  const pixels = new Uint8ClampedArray(side * side * 4).fill(255);
  rows.forEach((row, r) => row.forEach((dark, c) => {
    if (!dark) return;
    for (let y = 0; y < scale; y++) {
      for (let x = 0; x < scale; x++) {
        const at = (((r + quiet) * scale + y) * side + (c + quiet) * scale + x) * 4;
        pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
      }
    }
  }));
  return jsQR(pixels, side, side, { inversionAttempts: 'dontInvert' });
}

test('every version from 1 to 10 decodes to the text it was made from', () => {
  const texts = [
    'a',
    'f'.repeat(14),
    '3f9a'.repeat(16), // an address: version 5
    'x'.repeat(40),
    'r'.repeat(55),
    'Wallet 1 · 1,000 TST', // not only ASCII
    'z'.repeat(100),
    'v'.repeat(115),
    'q'.repeat(150),
    'k'.repeat(175),
    'w'.repeat(211),
  ];
  const versions = new Set();
  for (const text of texts) {
    const rows = qrMatrix(text);
    versions.add((rows.length - 17) / 4);
    const found = decode(rows);
    assert.ok(found, `no code found for ${text.length} characters`);
    assert.equal(found.data, text);
    assert.equal(found.version, (rows.length - 17) / 4);
  }
  assert.deepEqual([...versions].sort((a, b) => a - b), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
});

test('a text too long for version 10 is refused', () => {
  assert.throws(() => qrMatrix('y'.repeat(400)), /Too long for a QR code here/);
});
