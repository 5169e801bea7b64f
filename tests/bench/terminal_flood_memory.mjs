// The web process's memory during an endless flood of terminal output (a benchmark, not a
// test): `base64 /dev/urandom` runs in the real window for a while; the resident size of the
// web process is printed every 5 s, then after Ctrl+C while the flood's memory may come back.
//   node tests/bench/terminal_flood_memory.mjs <build dir> [seconds]

import { rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const build = resolve(process.argv[2] ?? 'build');
const seconds = Number(process.argv[3] ?? 40);
process.env.MIVO_E2E_BINARY ||= join(build, 'apps/desktop/mivo-e2e');
const { makeWorkspace } = await import('../e2e/fixture.mjs');
const { binary, launchApp, waitForPage } = await import('../e2e/harness.mjs');
const { attr, element, pressCtrl, waitFor } = await import('../e2e/page.mjs');
const { appProcess, processes, residentMb, webProcess } = await import('../e2e/processes.mjs');

const fixture = makeWorkspace('terminal-flood-memory', 'project', { 'notes.md': '# notes\n' });
const app = await launchApp({ env: { ...fixture.env, SHELL: '/bin/sh', PS1: '$ ' } });
try {
  const { driver } = app;
  await waitForPage(driver);
  await driver.click(await element(driver, `[data-testid="recent-workspace-item"][title=${attr(fixture.workspace)}]`));
  await element(driver, '[role="tree"]');
  await pressCtrl(driver, '`');
  const input = await element(driver, '[data-terminal-root="true"] .xterm-helper-textarea');
  await sleep(1500);
  const web = webProcess(appProcess(binary, app.display));
  const samples = [`start ${residentMb(web.pid).toFixed(0)}`];
  await driver.sendKeys(input, 'base64 /dev/urandom\n');
  await waitFor('the flood', () => processes().some((p) => p.name === 'base64'));
  for (let t = 5; t <= seconds; t += 5) {
    await sleep(5000);
    samples.push(`${t} s ${residentMb(web.pid).toFixed(0)}`);
  }
  console.log(`web process RSS during the flood (MB): ${samples.join(', ')}`);
  await pressCtrl(driver, 'c');
  await waitFor('the flood to end', () => !processes().some((p) => p.name === 'base64'));
  const after = [];
  for (const t of [5, 10, 20]) {
    await sleep((t - (after.length ? [5, 10, 20][after.length - 1] : 0)) * 1000);
    after.push(`+${t} s ${residentMb(web.pid).toFixed(0)}`);
  }
  console.log(`web process RSS after Ctrl+C (MB): ${after.join(', ')}`);
} finally {
  await app.stop();
  rmSync(fixture.base, { recursive: true, force: true });
}
