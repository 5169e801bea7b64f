// Terminal output throughput (a benchmark, not a test): a shell writes 100 MB of 80-column
// lines, measured to the headless host's event sink and through the real window until the
// page has received it all, with the window's longest gaps between animation frames and its
// slowest answer to a script while the output runs. With --runs N the two are measured N
// times, interleaved, and the medians are printed.
//   node tests/bench/terminal_throughput.mjs <build dir> [megabytes] [--runs N] [--seq] [--compare BINARY]
//   (--seq: the shell runs `seq 1 10000000` instead, about 79 MB of short lines;
//   --compare: each run measures the window of another mivo-e2e build as well, right after)

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const positional = process.argv
  .slice(2)
  .filter((a, i, all) => !a.startsWith('--') && all[i - 1] !== '--runs' && all[i - 1] !== '--compare');
const compareAt = process.argv.indexOf('--compare');
const compared = compareAt > 0 ? resolve(process.argv[compareAt + 1]) : null;
const build = resolve(positional[0] ?? 'build');
const megabytes = Number(positional[1] ?? 100);
const runsAt = process.argv.indexOf('--runs');
const runs = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 1;
const useSeq = process.argv.includes('--seq');
const bytes = megabytes * 1_000_000;
const producer = useSeq
  ? 'seq 1 10000000'
  : `yes 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' | head -c ${bytes}`;
// The end marker is computed by the shell, so the echoed command line does not contain it.
const command = `${producer}; echo BENCH-$((40 + 2))-END\n`;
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
  const rate = mb / (ms / 1000);
  console.log(`${label}: ${mb.toFixed(1)} MB in ${(ms / 1000).toFixed(2)} s = ${rate.toFixed(1)} MB/s`);
  return rate;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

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
  const rate = report('headless host, shell -> event sink', received, end - start);
  host.stdin.end();
  await new Promise((r) => host.on('exit', r));
  return rate;
}

async function window(label = 'window') {
  process.env.MIVO_E2E_BINARY ||= join(build, 'apps/desktop/mivo-e2e');
  const { binary, launchApp, waitForPage } = await import('../e2e/harness.mjs');
  const { appProcess, cpuMs, webProcess } = await import('../e2e/processes.mjs');
  const app = await launchApp({
    env: { SHELL: '/bin/sh', PS1: '$ ', XDG_CONFIG_HOME: env.XDG_CONFIG_HOME, HOME: base },
    ...(label === 'window' ? {} : { binary: compared }),
  });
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
    // Every gap between animation frames from the start of the output to its end.
    await driver.executeScript(`
      const bench = window.__bench;
      bench.received = 0;
      bench.start = performance.now();
      bench.gaps = [];
      let last = performance.now();
      const frame = (now) => {
        bench.gaps.push(now - last);
        last = now;
        if (!bench.end) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);`);
    const main = appProcess(label === 'window' ? binary : compared, app.display);
    const web = webProcess(main);
    const cpuBefore = [cpuMs(main.pid), cpuMs(web.pid), cpuMs(web.pid, web.pid)];
    await driver.sendKeys(input, command);
    let state;
    let slowestScript = 0;
    for (;;) {
      const t0 = performance.now();
      state = await driver.executeScript('return { end: window.__bench.end };');
      slowestScript = Math.max(slowestScript, performance.now() - t0);
      if (state.end) break;
      await sleep(200);
    }
    const cpu = [cpuMs(main.pid) - cpuBefore[0], cpuMs(web.pid) - cpuBefore[1], cpuMs(web.pid, web.pid) - cpuBefore[2]];
    state = await driver.executeScript('return window.__bench;');
    const rate = report(`${label}, shell -> page`, state.received, state.end - state.start);
    // CPU time per megabyte does not depend on how busy the machine is.
    const perMb = cpu.map((ms) => ms / (state.received / 1_000_000));
    // The page's own thread: parsing, the page's script and its share of drawing; the rest of
    // the web process is mostly the compositor's and the software renderer's threads.
    console.log(
      `${label} CPU per MB: app process ${perMb[0].toFixed(1)} ms, web process ${perMb[1].toFixed(1)} ms, of it the page's thread ${perMb[2].toFixed(1)} ms`,
    );
    const gaps = [...state.gaps].sort((a, b) => b - a);
    const longest = gaps[0] ?? 0;
    const over = gaps.filter((g) => g > 100).length;
    console.log(
      `${label} frames: ${gaps.length}, longest gap ${longest.toFixed(0)} ms, next ${gaps.slice(1, 4).map((g) => g.toFixed(0)).join(', ')} ms, ${over} over 100 ms; slowest script answer during the output ${slowestScript.toFixed(0)} ms`,
    );
    // How long the page stays busy drawing it, as a person would notice.
    const t0 = performance.now();
    await driver.executeScript('return 1;');
    console.log(`page answers a script ${(performance.now() - t0).toFixed(0)} ms after the output ended`);
    return { rate, longest, slowestScript, appCpu: perMb[0], webCpu: perMb[1], pageCpu: perMb[2], over: over };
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
  if (ok && !useSeq) report('reference: script(1) reading the same pty output', bytes * 1.0125, performance.now() - start);
}

try {
  await reference();
  const rows = [];
  const otherRows = [];
  for (let run = 1; run <= runs; run += 1) {
    if (runs > 1) console.log(`-- run ${run} of ${runs}`);
    const host = await headless();
    if (process.argv.includes('--headless-only')) continue;
    const shown = await window();
    rows.push({ ratio: shown.rate / host, ...shown, host });
    if (compared) {
      const other = await window(`compared build (${compared})`);
      otherRows.push({ ratio: other.rate / host, ...other, host });
    }
  }
  const summary = (label, list) => {
    const pick = (key) => median(list.map((r) => r[key]));
    console.log(
      `${label}, medians of ${list.length} runs: headless ${pick('host').toFixed(1)} MB/s, window ${pick('rate').toFixed(1)} MB/s, ratio window/headless ${pick('ratio').toFixed(2)} (each run: ${list.map((r) => r.ratio.toFixed(2)).join(', ')}); longest frame gap ${pick('longest').toFixed(0)} ms (each run: ${list.map((r) => r.longest.toFixed(0)).join(', ')}); slowest script answer ${pick('slowestScript').toFixed(0)} ms; frame gaps over 100 ms ${pick('over')}; CPU per MB: app ${pick('appCpu').toFixed(1)} ms, web ${pick('webCpu').toFixed(1)} ms, the page's thread ${pick('pageCpu').toFixed(1)} ms`,
    );
  };
  if (rows.length > 1 || compared) summary('this build', rows);
  if (compared) summary('compared build', otherRows);
} finally {
  rmSync(base, { recursive: true, force: true });
}
