// How long the markdown preview takes for big notes with 20 Mermaid blocks, in the real window:
//  - the first full preview (Source -> Split until every diagram is drawn; Mermaid is loaded
//    on first use, so each run starts a fresh app), and within it the time until the whole
//    text stands in the preview (every section, with the diagrams' placeholders),
//  - the re-render after a one-character edit (until the preview shows the edit and every
//    diagram is drawn again),
//  - the longest main-thread stall while each of them runs (the largest gap between two
//    animation frames),
// as medians of several runs, for a 100 KB note and a 1 MB note. References from the same run,
// so figures of a loaded machine can be compared: Mermaid drawing one diagram alone in the
// same window (a .mmd file's preview), and marked turning the same 1 MB text into HTML in this
// Node process.
// A benchmark, not a test: it prints figures and checks nothing.
//   MIVO_E2E_BINARY=build/apps/desktop/mivo-e2e node tests/e2e/bench/preview-bench.mjs
// MIVO_BENCH_RUNS (default 3) sets the runs per note; MIVO_BENCH_CAP_MS (default 600000) how
// long one preview may take before the run gives up and says how far it got.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchApp, waitForPage } from '../harness.mjs';
import { attr, element, KEY } from '../page.mjs';

const DIAGRAMS = 20;
const RUNS = Number(process.env.MIVO_BENCH_RUNS || 3);
const CAP_MS = Number(process.env.MIVO_BENCH_CAP_MS || 600_000);
const HOME = '\uE011';

function note(targetBytes) {
  const filler = (n) =>
    [
      `## Section ${n}`,
      '',
      `Paragraph ${n} with **bold**, _emphasis_, \`code\` and a [link](other.md). `.repeat(12),
      '',
      '| Column A | Column B | Column C |',
      '|---|---|---|',
      ...Array.from({ length: 8 }, (_, r) => `| a${r} | b${r} | c${r} |`),
      '',
      '- [ ] an open task',
      '- [x] a done task',
      '',
    ].join('\n');
  const diagram = (n) =>
    [
      '```mermaid',
      ...(n % 2 === 0
        ? ['flowchart LR', `  A${n}[Start ${n}] --> B${n}{Check}`, `  B${n} -->|yes| C${n}([Done])`, `  B${n} -->|no| A${n}`]
        : ['sequenceDiagram', '  participant U', '  participant M', `  U->>M: request ${n}`, '  M-->>U: answer']),
      '```',
      '',
    ].join('\n');
  const body = [];
  for (let n = 0, size = 0; size < targetBytes; n += 1) {
    const piece = filler(n);
    body.push(piece);
    size += piece.length;
  }
  const step = Math.floor(body.length / DIAGRAMS);
  for (let i = 0; i < DIAGRAMS; i += 1) body.splice(i * (step + 1) + 1, 0, diagram(i));
  return ['# Benchmark note', '', ...body].join('\n');
}

// In the page: a frame clock (the largest gap between two animation frames since `mark`), the
// time of the last click and key, and the preview's state.
const INSTALL = `
  if (!window.__bench) {
    const b = (window.__bench = { last: 0, maxGap: 0, clickAt: 0, keyAt: 0 });
    const frame = (t) => { if (b.last) b.maxGap = Math.max(b.maxGap, t - b.last); b.last = t; requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    document.addEventListener('mousedown', () => { b.clickAt = performance.now(); b.maxGap = 0; b.last = 0; }, true);
    document.addEventListener('keydown', (e) => { if (e.key === 'Z') { b.keyAt = performance.now(); b.maxGap = 0; b.last = 0; } }, true);
  }`;
const STATE = `
  const p = document.querySelector('[data-testid="markdown-preview"]');
  const embeds = p ? [...p.querySelectorAll('[data-diagram-embed]')] : [];
  return {
    now: performance.now(),
    heading: p?.querySelector('h1')?.textContent ?? '',
    lastHeading: p ? [...p.querySelectorAll('h2')].at(-1)?.textContent ?? '' : '',
    single: !!document.querySelector('[data-testid="diagram-preview"] svg'),
    activeTab: document.querySelector('[role="tab"][aria-selected="true"]')?.dataset.tabPath ?? null,
    embeds: embeds.length,
    drawn: embeds.filter((e) => (e.shadowRoot ?? e).querySelector('svg')).length,
    maxGap: window.__bench.maxGap,
    clickAt: window.__bench.clickAt,
    keyAt: window.__bench.keyAt,
  };`;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : NaN;
};

/** Waits (polling the page) until the preview satisfies `done`; a page that is busy answers late,
 * which only delays the poll: the times come from the page's own clock. */
async function until(run, done) {
  const deadline = Date.now() + CAP_MS;
  let state = null;
  while (Date.now() < deadline) {
    try {
      state = await run(STATE);
      if (done(state)) return { state, finished: true };
    } catch {
      // the page was too busy to answer in time
    }
    await sleep(100);
  }
  return { state, finished: false };
}

async function oneRun(fixture, path, label) {
  const app = await launchApp({ env: fixture.env });
  const { driver } = app;
  const run = (body, args) => driver.executeScript(body, args);
  const figures = {};
  try {
    await waitForPage(driver);
    await driver.click(await element(driver, `[data-testid="recent-workspace-item"][title=${attr(fixture.workspace)}]`));
    await driver.click(await element(driver, `[role="tree"] [data-path=${attr(path)}]`));
    await element(driver, '.cm-content', 60_000);
    await sleep(1000);
    await run(INSTALL);

    // First preview: Source -> Split.
    await driver.click(await element(driver, '[data-testid="preview-mode-button"]'));
    // The whole text is on screen once the last section's heading and every placeholder are
    // (polled, so the figure is late by up to a poll).
    const text = await until(run, (s) => s.embeds === DIAGRAMS && s.lastHeading === fixture.lastHeading[path]);
    if (text.finished) figures.text = text.state.now - text.state.clickAt;
    const first = await until(run, (s) => s.embeds === DIAGRAMS && s.drawn === DIAGRAMS);
    if (!first.finished) {
      figures.first = null;
      figures.firstNote = `gave up after ${CAP_MS / 1000} s with ${first.state?.drawn ?? '?'} of ${DIAGRAMS} drawn`;
      return figures;
    }
    figures.first = first.state.now - first.state.clickAt;
    figures.firstStall = first.state.maxGap;
    await sleep(500);

    // One character at the end of the first heading (Split made a new editor).
    await driver.click(await element(driver, '.cm-content'));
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
          { type: 'keyDown', value: 'Z' },
          { type: 'keyUp', value: 'Z' },
        ],
      },
    ]);
    await driver.releaseActions();
    const edit = await until(run, (s) => s.heading.endsWith('Z') && s.embeds === DIAGRAMS && s.drawn === DIAGRAMS);
    if (edit.finished) {
      figures.edit = edit.state.now - edit.state.keyAt;
      figures.editStall = edit.state.maxGap;
    } else {
      figures.edit = null;
    }

    // Reference: Mermaid drawing one diagram alone in the same window (a new file opens as
    // source; the preview button shows it beside).
    await driver.click(await element(driver, `[role="tree"] [data-path=${attr(fixture.one)}]`));
    await until(run, () => true);
    const tabOpen = await until(run, (s) => s.activeTab === fixture.one);
    if (tabOpen.finished) {
      await driver.click(await element(driver, '[data-testid="preview-mode-button"]'));
      const single = await until(run, (s) => s.single);
      figures.single = single.finished ? single.state.now - single.state.clickAt : null;
    }
    return figures;
  } catch (error) {
    figures.error = `${label}: ${error.message}`;
    return figures;
  } finally {
    await app.stop();
  }
}

function makeFixture() {
  const base = mkdtempSync(join(tmpdir(), 'mivo-preview-bench-'));
  const workspace = join(base, 'bench');
  const config = join(base, 'config');
  for (const dir of [workspace, join(config, 'mivo'), join(base, 'home')]) mkdirSync(dir, { recursive: true });
  const notes = { small: note(100 * 1024), large: note(1024 * 1024) };
  const paths = { small: join(workspace, 'note-100k.md'), large: join(workspace, 'note-1m.md') };
  writeFileSync(paths.small, notes.small);
  writeFileSync(paths.large, notes.large);
  const lastHeading = Object.fromEntries(
    Object.entries(paths).map(([size, path]) => [path, [...notes[size].matchAll(/^## (Section \d+)$/gm)].at(-1)[1]]),
  );
  const one = join(workspace, 'one.mmd');
  writeFileSync(one, 'flowchart LR\n  A0[Start 0] --> B0{Check}\n  B0 -->|yes| C0([Done])\n  B0 -->|no| A0\n');
  writeFileSync(join(config, 'mivo', 'settings.json'), JSON.stringify({ version: 1, theme: 'dark' }));
  writeFileSync(
    join(config, 'mivo', 'recent_workspaces.json'),
    JSON.stringify({ version: 1, items: [{ path: workspace, last_opened: '2025-01-01T00:00:00Z' }] }),
  );
  return { base, workspace, notes, paths, lastHeading, one, env: { XDG_CONFIG_HOME: config, HOME: join(base, 'home') } };
}

/** marked on the same text in this process: how fast the machine is right now. */
function markedReference(text) {
  const uiModules = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'apps', 'desktop', 'ui', 'package.json');
  const { Marked } = createRequire(uiModules)('marked');
  const marked = new Marked({ gfm: true, breaks: false, async: false });
  const times = [];
  for (let i = 0; i < 3; i += 1) {
    const t0 = performance.now();
    marked.parse(text);
    times.push(performance.now() - t0);
  }
  return median(times);
}

const ms = (value) => (value === null || value === undefined || Number.isNaN(value) ? 'n/a' : `${Math.round(value)} ms`);

const fixture = makeFixture();
try {
  for (const [size, label] of [
    ['small', '100 KB'],
    ['large', '1 MB'],
  ]) {
    const runs = [];
    const references = [];
    for (let i = 0; i < RUNS; i += 1) {
      const figures = await oneRun(fixture, fixture.paths[size], `${label} run ${i + 1}`);
      figures.marked = markedReference(fixture.notes[size]);
      runs.push(figures);
      references.push(figures.marked);
      const line = figures.first === null
        ? `first preview ${figures.firstNote}`
        : `text ${ms(figures.text)}, first ${ms(figures.first)} (stall ${ms(figures.firstStall)}), edit ${ms(figures.edit)} (stall ${ms(figures.editStall)}), one diagram alone ${ms(figures.single)}, marked in node ${ms(figures.marked)}`;
      console.log(`${label} run ${i + 1}: ${figures.error ?? line}`);
      if (figures.first === null) break;
    }
    const pick = (key) => median(runs.map((r) => r[key]).filter((v) => typeof v === 'number'));
    console.log(
      `${label} note (${(fixture.notes[size].length / 1024).toFixed(0)} KB, ${DIAGRAMS} Mermaid blocks), median of ${runs.length}:`,
    );
    console.log(`  first full preview (incl. 300 ms wait and Mermaid load): ${ms(pick('first'))}, longest stall ${ms(pick('firstStall'))}`);
    console.log(`    of which the whole text on screen (incl. 300 ms wait): ${ms(pick('text'))}`);
    console.log(`  re-render after a one-character edit (incl. 300 ms wait): ${ms(pick('edit'))}, longest stall ${ms(pick('editStall'))}`);
    console.log(`  reference: one diagram alone in the window ${ms(pick('single'))}; marked on the same text in Node ${ms(median(references))}`);
  }
} finally {
  rmSync(fixture.base, { recursive: true, force: true });
}
