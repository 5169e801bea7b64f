// Terminal output throughput (a benchmark, not a test): a shell writes 100 MB of 80-column
// lines, measured once to the headless host's event sink and once through the real window
// until the page has received it all.
//   node tests/bench/terminal_throughput.mjs <build dir> [megabytes]

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const build = resolve(process.argv[2] ?? 'build');
const megabytes = Number(process.argv[3] ?? 100);
const bytes = megabytes * 1_000_000;
// The end marker is computed by the shell, so the echoed command line does not contain it.
const command = `yes 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' | head -c ${bytes}; echo BENCH-$((40 + 2))-END\n`;
const MARKER = 'BENCH-42-END';

const base = mkdtempSync(join(tmpdir(), 'mivo-terminal-bench-'));
const workspace = join(base, 'ws');
mkdirSync(workspace);
const env = { ...process.env, SHELL: '/bin/sh', PS1: '$ ', XDG_CONFIG_HOME: join(base, 'config'), HOME: base };
mkdirSync(join(base, 'config', 'mivo'), { recursive: true });
writeFileSync(
  join(base, 'config', 'mivo', 'recent_workspaces.json'),
  JSON.stringify({ version: 1, items: [{ path: workspace, last_opened: '2025-01-01T00:00:00Z' }] }),
);

function report(label, received, ms) {
  const mb = received / 1_000_000;
  console.log(`${label}: ${mb.toFixed(1)} MB in ${(ms / 1000).toFixed(2)} s = ${(mb / (ms / 1000)).toFixed(1)} MB/s`);
}

async function headless() {
  const host = spawn(join(build, 'apps/desktop/mivo-headless'), [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  // Pieces of the line under way: only a new piece is searched for the line's end, so a long
  // event line is not scanned and copied again with every piece of it.
  let pieces = [];
  let received = 0;
  let start = 0;
  const answers = new Map();
  let finished;
  const done = new Promise((r) => (finished = r));
  const handle = (text) => {
    const line = JSON.parse(text);
    if (line.event === 'mivo://terminal-output') {
      received += line.payload.data.length;
      if (line.payload.data.includes(MARKER)) finished(performance.now());
    } else if ('id' in line) {
      answers.get(line.id)?.(line);
    }
  };
  host.stdout.setEncoding('utf8');
  host.stdout.on('data', (text) => {
    let from = 0;
    let nl;
    while ((nl = text.indexOf('\n', from)) >= 0) {
      pieces.push(text.slice(from, nl));
      handle(pieces.join(''));
      pieces = [];
      from = nl + 1;
    }
    if (from < text.length) pieces.push(text.slice(from));
  });
  let nextId = 1;
  const call = (cmd, args = {}) =>
    new Promise((resolveAnswer) => {
      const id = nextId++;
      answers.set(id, resolveAnswer);
      host.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  await call('open_workspace', { path: workspace });
  const id = (await call('create_terminal')).ok;
  await sleep(300);
  start = performance.now();
  received = 0;
  await call('write_terminal', { terminal_id: id, data: command });
  const end = await done;
  report('headless host, shell -> event sink', received, end - start);
  host.stdin.end();
  await new Promise((r) => host.on('exit', r));
}

async function window() {
  process.env.MIVO_E2E_BINARY ||= join(build, 'apps/desktop/mivo-e2e');
  const { launchApp, waitForPage } = await import('../e2e/harness.mjs');
  const app = await launchApp({ env: { SHELL: '/bin/sh', PS1: '$ ', XDG_CONFIG_HOME: env.XDG_CONFIG_HOME, HOME: base } });
  try {
    const { driver } = app;
    await waitForPage(driver);
    // Count what reaches the page's event entry point, before any view work.
    await driver.executeScript(`
      const deliver = window.__mivoEvent;
      const bench = (window.__bench = { received: 0, end: 0, start: 0 });
      window.__mivoEvent = (message) => {
        if (message.event === 'mivo://terminal-output') {
          bench.received += message.payload.data.length;
          if (message.payload.data.includes(${JSON.stringify(MARKER)})) bench.end = performance.now();
        }
        deliver(message);
      };`);
    const item = await (async () => {
      for (;;) {
        const found = await driver.findElements('[data-testid="recent-workspace-item"]');
        if (found.length) return found[0];
        await sleep(100);
      }
    })();
    await driver.click(item);
    await sleep(1000);
    await driver.performActions([
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: '\uE009' },
          { type: 'keyDown', value: '`' },
          { type: 'keyUp', value: '`' },
          { type: 'keyUp', value: '\uE009' },
        ],
      },
    ]);
    await driver.releaseActions();
    let input;
    for (;;) {
      [input] = await driver.findElements('[data-terminal-root="true"] .xterm-helper-textarea');
      if (input) break;
      await sleep(100);
    }
    await sleep(1000);
    await driver.executeScript('window.__bench.received = 0; window.__bench.start = performance.now();');
    await driver.sendKeys(input, command);
    let state;
    for (;;) {
      state = await driver.executeScript('return window.__bench;');
      if (state.end) break;
      await sleep(200);
    }
    report('window, shell -> page', state.received, state.end - state.start);
    // How long the page stays busy drawing it, as a person would notice.
    const t0 = performance.now();
    await driver.executeScript('return 1;');
    console.log(`page answers a script ${(performance.now() - t0).toFixed(0)} ms after the output ended`);
  } finally {
    await app.stop();
  }
}

// The same output through util-linux's script(1) to /dev/null: what a bare reader of a
// pseudo-terminal gets on this machine, for comparison.
async function reference() {
  const start = performance.now();
  const child = spawn('script', ['-q', '-c', command.replace(/; echo.*$/s, ''), '/dev/null'], {
    env,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const ok = await new Promise((r) => child.on('exit', (code) => r(code === 0)));
  if (ok) report('reference: script(1) reading the same pty output', bytes * 1.0125, performance.now() - start);
}

try {
  await reference();
  await headless();
  if (!process.argv.includes('--headless-only')) await window();
} finally {
  rmSync(base, { recursive: true, force: true });
}
