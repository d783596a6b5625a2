// Runs one browser test file under `node --test`. Chromium is the one thing
// that may be missing (set-up installs it); then the test reports itself
// skipped (exit 77) instead of passing without having run.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const chromium = process.env.Z1_CHROMIUM ?? '/usr/bin/chromium';
if (!existsSync(chromium)) {
  console.log(`skipped: no Chromium at ${chromium} (scripts/setup.sh installs it)`);
  process.exit(77);
}
if (!existsSync(join(here, 'node_modules/playwright-core'))) {
  console.error('tests/wallet/node_modules is missing: run scripts/setup.sh');
  process.exit(1);
}
const file = join(here, 'e2e', process.argv[2]);
const run = spawnSync(process.execPath, ['--test', '--test-reporter=spec', file], { stdio: 'inherit' });
process.exit(run.status ?? 1);
