// Typing on a big file against a small one, in the real window: the time from a keystroke to
// the first frame painted after it (the key event's time to a task queued from the next
// animation frame, which runs once that frame is drawn), as the median and the 95th percentile
// of every keystroke, for a ~740 KB file beside a ~1 KB file of the same kind, opened in the
// same app and typed into in turn (round by round), so that a loaded machine weighs on both.
// Markdown notes (with Mermaid blocks) and TypeScript sources.
// A benchmark, not a test: it prints figures and checks nothing.
//   MIVO_E2E_BINARY=build/apps/desktop/mivo-e2e node tests/e2e/bench/typing-bench.mjs
// MIVO_BENCH_ROUNDS (default 3) rounds, MIVO_BENCH_KEYS (default 20) keystrokes per file and
// round, MIVO_BENCH_GAP_MS (default 150) between keystrokes, MIVO_BENCH_KINDS (default md,ts).

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchApp, waitForPage } from '../harness.mjs';
import { attr, element, KEY } from '../page.mjs';

const ROUNDS = Number(process.env.MIVO_BENCH_ROUNDS || 3);
const KEYS = Number(process.env.MIVO_BENCH_KEYS || 20);
const GAP_MS = Number(process.env.MIVO_BENCH_GAP_MS || 150);
const KINDS = (process.env.MIVO_BENCH_KINDS || 'md,ts').split(',');
const BIG = 740 * 1024;
const SMALL = 1024;
const HOME = '\uE011';

function markdown(targetBytes) {
  const lines = ['# Typing note', ''];
  for (let n = 0, size = 0; size < targetBytes; n += 1) {
    const piece = [
      `## Section ${n}`,
      '',
      `Paragraph ${n} with **bold**, _emphasis_, \`code\` and a [link](other.md). `.repeat(4),
      '',
      '- [ ] an open task',
      '- [x] a done task',
      '',
      ...(n % 40 === 0 ? ['```mermaid', 'flowchart LR', `  A${n} --> B${n}`, '```', ''] : []),
    ].join('\n');
    lines.push(piece);
    size += piece.length + 1;
  }
  return lines.join('\n').slice(0, Math.max(targetBytes, 64));
}

function typescript(targetBytes) {
  const lines = ['// typing source', ''];
  for (let n = 0, size = 0; size < targetBytes; n += 1) {
    const piece = [
      `export function step${n}(input: number[], scale = ${n}): number {`,
      `  const total = input.reduce((sum, value) => sum + value * scale, 0);`,
      `  return total > ${n} ? total - ${n} : total + 1; // keeps it simple`,
      '}',
      '',
    ].join('\n');
    lines.push(piece);
    size += piece.length + 1;
  }
  return lines.join('\n');
}

// In the page: every keydown of "x" notes its time, and the first task after the next
// animation frame its paint.
const INSTALL = `
  if (!window.__typing) {
    const t = (window.__typing = { samples: [] });
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'x') return;
      const now = performance.now();
      const start = e.timeStamp > 0 && e.timeStamp <= now ? e.timeStamp : now;
      requestAnimationFrame(() => setTimeout(() => t.samples.push(performance.now() - start), 0));
    }, true);
  }
  window.__typing.samples = [];`;

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

function makeFixture() {
  const base = mkdtempSync(join(tmpdir(), 'mivo-typing-bench-'));
  const workspace = join(base, 'typing');
  const config = join(base, 'config');
  for (const dir of [workspace, join(config, 'mivo'), join(base, 'home')]) mkdirSync(dir, { recursive: true });
  const files = {};
  for (const kind of KINDS) {
    const make = kind === 'ts' ? typescript : markdown;
    for (const [size, bytes] of [['small', SMALL], ['big', BIG]]) {
      const path = join(workspace, `${size}.${kind}`);
      const text = make(bytes);
      writeFileSync(path, text);
      files[`${size}.${kind}`] = { path, bytes: Buffer.byteLength(text) };
    }
  }
  writeFileSync(join(config, 'mivo', 'settings.json'), JSON.stringify({ version: 1, theme: 'dark' }));
  writeFileSync(
    join(config, 'mivo', 'recent_workspaces.json'),
    JSON.stringify({ version: 1, items: [{ path: workspace, last_opened: '2025-01-01T00:00:00Z' }] }),
  );
  return { base, workspace, files, env: { XDG_CONFIG_HOME: config, HOME: join(base, 'home') } };
}

async function typeInto(driver, path, keys) {
  await driver.click(await element(driver, `[role="tree"] [data-path=${attr(path)}]`));
  await element(driver, `[data-testid="code-editor"][data-path=${attr(path)}] .cm-content`, 60_000);
  await sleep(500);
  await driver.click(await element(driver, `[data-testid="code-editor"][data-path=${attr(path)}] .cm-content`));
  await driver.performActions([
    {
      type: 'key',
      id: 'keyboard',
      actions: [
        { type: 'keyDown', value: KEY.control },
        { type: 'keyDown', value: HOME },
        { type: 'keyUp', value: HOME },
        { type: 'keyUp', value: KEY.control },
        { type: 'keyDown', value: KEY.end },
        { type: 'keyUp', value: KEY.end },
      ],
    },
  ]);
  await driver.releaseActions();
  await sleep(300);
  await driver.executeScript(INSTALL);
  for (let i = 0; i < keys; i += 1) {
    await driver.performActions([{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: 'x' }, { type: 'keyUp', value: 'x' }] }]);
    await driver.executeAsyncScript(
      `const [count, done] = arguments;
       const poll = () => (window.__typing.samples.length > count ? done() : setTimeout(poll, 5));
       poll();`,
      [i],
    );
    await sleep(GAP_MS);
  }
  await driver.releaseActions();
  return driver.executeScript('return window.__typing.samples;');
}

const ms = (v) => (Number.isNaN(v) ? 'n/a' : `${v.toFixed(1)} ms`);

const fixture = makeFixture();
const samples = Object.fromEntries(Object.keys(fixture.files).map((name) => [name, []]));
const app = await launchApp({ env: fixture.env });
try {
  const { driver } = app;
  await waitForPage(driver);
  await driver.click(await element(driver, `[data-testid="recent-workspace-item"][title=${attr(fixture.workspace)}]`));
  await element(driver, `[role="tree"] [data-path=${attr(Object.values(fixture.files)[0].path)}]`);
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const kind of KINDS) {
      for (const size of ['small', 'big']) {
        const name = `${size}.${kind}`;
        samples[name].push(...(await typeInto(driver, fixture.files[name].path, KEYS)));
      }
    }
  }
  for (const kind of KINDS) {
    const small = samples[`small.${kind}`];
    const big = samples[`big.${kind}`];
    const [sm, bm] = [percentile(small, 50), percentile(big, 50)];
    console.log(
      `${kind}: keystroke to painted frame, ${(fixture.files[`big.${kind}`].bytes / 1024).toFixed(0)} KB: median ${ms(bm)}, p95 ${ms(percentile(big, 95))}; ` +
        `${(fixture.files[`small.${kind}`].bytes / 1024).toFixed(1)} KB: median ${ms(sm)}, p95 ${ms(percentile(small, 95))}; ` +
        `ratio of medians ${(bm / sm).toFixed(2)} (${big.length} + ${small.length} keystrokes)`,
    );
  }
} finally {
  await app.stop();
  rmSync(fixture.base, { recursive: true, force: true });
}
