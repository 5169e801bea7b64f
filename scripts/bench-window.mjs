// The window rows of scripts/bench-scale: the real app under WebKitWebDriver and Xvfb.
//   node scripts/bench-window.mjs TREE MIVO_E2E_BINARY COMMON_WORD RUNS
// The tree's index must already be built. Prints one JSON line of medians (MIVO_BENCH_START_ONLY=1:
// the start-up rows only):
//   start, bare_start (s): the process's start to the welcome page; the same for
//                          mivo-bare-webview (a bare GTK + WebKitGTK window, trivial page)
//   symbols, symbols_gap (s): get_workspace_symbols from the page, answer parsed; the longest
//                             gap between painted frames meanwhile
//   palette, palette_gap, palette_small (s): the palette opened with a query that symbols match
//                             best, to the first entry of its "Symbols" group painted; the longest
//                             frame gap meanwhile; the slowest small command (get_recent_files,
//                             sent one after another) answered meanwhile
//   common (s): a search with 500 matches from the page, once the open's index build is done
//   pss_total, pss_main (MiB): all processes of the app and the main one, 10 tabs open, after
//                              the palette's symbols and the searches
//   pss_tabs_total, pss_tabs_main (MiB): the same with the 10 tabs just open, before them
//   pss_web (MiB): the largest of the other processes (the web process) with pss_total

import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const [tree, binaryArg, common, runsText] = process.argv.slice(2);
// Absolute, as the processes' executables are compared with it.
const binary = resolve(binaryArg);
const runs = Number(runsText || 3);
const here = dirname(fileURLToPath(import.meta.url));

if (!process.env.MIVO_E2E_CHILD) {
  // One child per launch keeps each binary's harness (it reads the binary at import time).
  const samples = [];
  for (let i = 0; i < runs; i += 1) {
    for (const mode of ['bare', 'app']) {
      const bin = mode === 'bare' ? join(dirname(binary), 'shell', 'mivo-bare-webview') : binary;
      if (!existsSync(bin)) continue;
      const child = spawnSync(process.execPath, [fileURLToPath(import.meta.url), ...process.argv.slice(2)], {
        env: { ...process.env, MIVO_E2E_CHILD: mode, MIVO_E2E_BINARY: bin, MIVO_E2E_XVFB: '1' },
        encoding: 'utf8',
        timeout: 1_800_000,
      });
      if (child.status !== 0) {
        process.stderr.write(child.stderr);
        continue;
      }
      samples.push(JSON.parse(child.stdout.trim().split('\n').pop()));
    }
  }
  const median = (key) => {
    const values = samples.map((s) => s[key]).filter((v) => typeof v === 'number').sort((a, b) => a - b);
    return values.length ? values[Math.floor(values.length / 2)] : null;
  };
  const out = {};
  const keys = ['start', 'bare_start', 'palette', 'palette_gap', 'palette_small', 'symbols', 'symbols_gap', 'common', 'pss_total', 'pss_main', 'pss_tabs_total',
    'pss_tabs_main', 'pss_web'];
  for (const key of keys) out[key] = median(key);
  console.log(JSON.stringify(out));
  process.exit(0);
}

const { launchApp } = await import(join(here, '..', 'tests', 'e2e', 'harness.mjs'));
const { element, waitFor } = await import(join(here, '..', 'tests', 'e2e', 'page.mjs'));

// When a process started, in milliseconds since the epoch (the kernel counts in 10 ms steps).
function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - uptime * 1000 + ticks * 10;
}

// When the selector's element was first painted, in milliseconds since the epoch, by the page's
// clock: the page's first contentful paint if the element was there by then, or the frame after
// it appears. Nothing here waits on the driver's session, which can come up after the page.
const PAINTED = `
  const [css, done] = arguments;
  const navigationStart = Date.now() - performance.now();
  const firstPaint = () => {
    const entry = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    return entry ? navigationStart + entry.startTime : null;
  };
  const settle = (at) => {
    const poll = () => {
      const paint = firstPaint();
      if (paint !== null) done(Math.max(paint, at));
      else requestAnimationFrame(poll);
    };
    poll();
  };
  if (document.querySelector(css)) {
    settle(0);
  } else {
    const observer = new MutationObserver(() => {
      if (!document.querySelector(css)) return;
      observer.disconnect();
      requestAnimationFrame(() => settle(Date.now()));
    });
    observer.observe(document, { childList: true, subtree: true });
  }`;

// Seconds from the process's start until the selector's element is painted.
async function startUp(driver, bin, css) {
  const { main } = appProcesses(bin);
  if (main === null) throw new Error(`no process runs ${bin}`);
  const started = startedAt(main);
  await driver.setTimeouts({ script: 60_000 });
  const painted = await driver.executeAsyncScript(PAINTED, [css]);
  return (painted - started) / 1000;
}

function pssOf(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

// The app's process (its executable is the binary) and everything below it.
function appProcesses(bin) {
  const parents = new Map();
  let main = null;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      if (readlinkSync(`/proc/${entry}/exe`) === bin) main = Number(entry);
    } catch {
      // gone or not ours
    }
  }
  if (main === null) return { main: null, all: [] };
  const all = [main];
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (all.includes(ppid) && !all.includes(pid)) {
        all.push(pid);
        grew = true;
      }
    }
  }
  return { main, all };
}

// Times one command from the page the way the bridge answers it, with the longest frame gap.
const TIMED = `
  const [cmd, args, done] = arguments;
  let last = performance.now(), gap = 0, running = true;
  const frame = () => { const now = performance.now(); gap = Math.max(gap, now - last); last = now; if (running) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const t0 = performance.now();
  // A large answer is kept by the shell and read in pieces, two asked for ahead, as the bridge
  // does; each is its text after '+' (more follow) or '.' (the last).
  const handler = window.webkit.messageHandlers.mivo;
  const read = async (reply) => {
    const value = typeof reply === 'string' ? JSON.parse(reply) : reply;
    if (!value.stored) return value;
    const ask = () => {
      const piece = handler.postMessage({ cmd: 'builtin:answer.read', args: { token: value.stored.token } });
      piece.catch(() => {});
      return piece;
    };
    const ahead = [ask(), ask()];
    const pieces = [];
    for (let last = false; !last; ) {
      const piece = await ahead.shift();
      last = piece[0] !== '+';
      if (!last) ahead.push(ask());
      pieces.push(piece.slice(1));
    }
    return JSON.parse(pieces.join(''));
  };
  handler.postMessage({ cmd, args }).then(read).then((value) => {
    const ms = performance.now() - t0;
    setTimeout(() => { running = false; done({ ms, gap, ok: 'ok' in value }); }, 100);
  }, (e) => done({ error: String(e) }));`;

// Opens the palette (Mod+P), types a query that symbols answer best, and times it to the first
// entry of the "Symbols" group painted; small commands go one after another meanwhile.
const PALETTE = `
  const [query, done] = arguments;
  let last = performance.now(), gap = 0, running = true, small = 0;
  const frame = () => { const now = performance.now(); gap = Math.max(gap, now - last); last = now; if (running) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const handler = window.webkit.messageHandlers.mivo;
  const pinger = async () => {
    while (running) {
      const t = performance.now();
      await handler.postMessage({ cmd: 'get_recent_files', args: {} });
      small = Math.max(small, performance.now() - t);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const t0 = performance.now();
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', code: 'KeyP', ctrlKey: true, bubbles: true }));
  void pinger();
  let typed = false;
  const poll = () => {
    const input = document.querySelector('[role="dialog"][aria-label="Command Palette"] input');
    if (input && !typed) {
      typed = true;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, query);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    const groups = [...document.querySelectorAll('[aria-label="Command Palette"] [role="listbox"] div')];
    if (groups.some((g) => g.children.length === 0 && g.textContent === 'Symbols')) {
      const ms = performance.now() - t0;
      setTimeout(() => { running = false; done({ ms, gap, small }); }, 100);
      return;
    }
    if (performance.now() - t0 > 600000) { running = false; done({ error: 'no symbols' }); return; }
    requestAnimationFrame(poll);
  };
  requestAnimationFrame(poll);`;

const mode = process.env.MIVO_E2E_CHILD;
const base = mkdtempSync(join(tmpdir(), 'mivo-bench-window-'));
const config = join(base, 'config');
mkdirSync(join(config, 'mivo'), { recursive: true });
writeFileSync(join(config, 'mivo', 'recent_workspaces.json'),
  JSON.stringify({ version: 1, items: [{ path: tree, last_opened: '2025-01-01T00:00:00Z' }] }, null, 2));

// Ten files to have open as tabs, restored from the session when the workspace opens.
function tenFiles() {
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      if (files.length >= 10 || name.startsWith('.')) continue;
      const path = join(dir, name);
      const st = statSync(path, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(path);
      else if (/\.(rs|ts|py|md)$/.test(name) && st.size > 2000 && st.size < 200_000) files.push(path);
    }
  };
  walk(tree);
  return files;
}

const out = {};
const app = await launchApp({ env: { XDG_CONFIG_HOME: config, HOME: base } });
try {
  const { driver } = app;
  if (mode === 'bare') {
    out.bare_start = await startUp(driver, process.env.MIVO_E2E_BINARY, '#ready');
  } else {
    out.start = await startUp(driver, binary, '[data-testid="welcome"]');
    if (process.env.MIVO_BENCH_START_ONLY === '1') throw Object.assign(new Error(), { done: true });
    const tabs = tenFiles();
    writeFileSync(join(tree, '.mivo', 'session.json'),
      JSON.stringify({ version: 1, open_tabs: tabs, active_tab: tabs[0] }, null, 2));
    const item = await element(driver, `[data-testid="recent-workspace-item"][title=${JSON.stringify(tree)}]`, 30_000);
    const opened = Date.now();
    await driver.click(item);
    await waitFor('ten tabs', async () => (await driver.executeScript('return document.querySelectorAll("[data-tab-path]").length;')) >= tabs.length, 120_000);
    // Memory with the ten tabs open, before the palette's symbols and the searches.
    await new Promise((r) => setTimeout(r, 2000));
    const withTabs = appProcesses(binary);
    out.pss_tabs_main = withTabs.main ? pssOf(withTabs.main) : null;
    out.pss_tabs_total = withTabs.all.reduce((sum, pid) => sum + pssOf(pid), 0);
    await driver.setTimeouts({ script: 600_000 });
    driver.timeoutMs = 900_000;
    const palette = await driver.executeAsyncScript(PALETTE, [process.env.MIVO_BENCH_SYMBOL_QUERY || 'function']);
    if (palette.error) throw new Error(palette.error);
    out.palette = palette.ms / 1000;
    out.palette_gap = palette.gap / 1000;
    out.palette_small = palette.small / 1000;
    await driver.executeScript(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));`);
    // Searched once the build that the open started is done, as the headless row does.
    const manifest = join(tree, '.mivo', 'index', 'manifest.json');
    // An index that the open found up to date is not written again: then there is no build to wait for.
    const rewritten = () => (statSync(manifest, { throwIfNoEntry: false })?.mtimeMs ?? 0) > opened;
    await waitFor('the index build', rewritten, 30_000).catch(() => null);
    await new Promise((r) => setTimeout(r, 300));
    const searches = [];
    for (let i = 0; i < 5; i += 1) searches.push((await driver.executeAsyncScript(TIMED, ['search_workspace', { query: common }])).ms / 1000);
    out.common = searches.sort((a, b) => a - b)[2];
    await new Promise((r) => setTimeout(r, 1000));
    const procs = appProcesses(binary);
    out.pss_main = procs.main ? pssOf(procs.main) : null;
    out.pss_total = procs.all.reduce((sum, pid) => sum + pssOf(pid), 0);
    out.pss_web = Math.max(0, ...procs.all.filter((pid) => pid !== procs.main).map(pssOf));
    out.processes = procs.all.map((pid) => {
      try {
        return `${basename(readlinkSync(`/proc/${pid}/exe`))} ${Math.round(pssOf(pid))}`;
      } catch {
        return '?';
      }
    });
    // The bare command through the bridge, answer parsed on the page; after the memory rows,
    // which are of the palette's way.
    const symbols = await driver.executeAsyncScript(TIMED, ['get_workspace_symbols', {}]);
    out.symbols = symbols.ms / 1000;
    out.symbols_gap = symbols.gap / 1000;
  }
} catch (error) {
  if (!error.done) throw error;
} finally {
  await app.stop();
  rmSync(base, { recursive: true, force: true });
}
console.log(JSON.stringify(out));
