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
// Then, for long notes without diagrams of three shapes (many short paragraphs, long sections
// under headings, one huge paragraph) at 100 KB, 1 MB and 3 MB, in the full preview (Source ->
// Split -> Preview): the time until the note's first line is shown and until its last line is
// (both measured in the page: the first frame after the line was placed), and the longest
// main-thread stall meanwhile.
// A benchmark, not a test: it prints figures and checks nothing.
//   MIVO_E2E_BINARY=build/apps/desktop/mivo-e2e node tests/e2e/bench/preview-bench.mjs
// MIVO_BENCH_RUNS (default 3) sets the runs per note; MIVO_BENCH_CAP_MS (default 600000) how
// long one preview may take before the run gives up and says how far it got.
// MIVO_BENCH_PARTS (default "diagrams,long") picks the parts; MIVO_BENCH_LONG_RUNS (default 1)
// the runs per long note; MIVO_BENCH_LONG_CAP_MS (default 300000) how long a long note's preview
// may take before its run gives up.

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
const PARTS = (process.env.MIVO_BENCH_PARTS || 'diagrams,long').split(',');
const LONG_RUNS = Number(process.env.MIVO_BENCH_LONG_RUNS || 1);
const LONG_CAP_MS = Number(process.env.MIVO_BENCH_LONG_CAP_MS || 300_000);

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

// Long notes, each starting with FIRST_LINE and ending with LAST_LINE.
const FIRST_LINE = 'The first line of the note.';
const LAST_LINE = 'The last line of the note.';
const LONG_SHAPES = {
  // A journal: one short paragraph after another, no heading.
  paragraphs: (targetBytes) => {
    const lines = [FIRST_LINE];
    for (let n = 0, size = 0; size < targetBytes; n += 1) {
      const line = `Entry ${n}: a walk by the river, some *notes* on the \`build\` and tea with [a friend](friend.md).`;
      lines.push(line);
      size += line.length + 2;
    }
    lines.push(LAST_LINE);
    return `${lines.join('\n\n')}\n`;
  },
  // Long sections: a heading over several paragraphs, a list and a table.
  sections: (targetBytes) => {
    const parts = [FIRST_LINE, ''];
    for (let n = 0, size = 0; size < targetBytes; n += 1) {
      const section = [
        `## Section ${n}`,
        '',
        ...Array.from({ length: 6 }, (_, p) => [`Paragraph ${p} of section ${n} with **bold**, _emphasis_ and \`code\`. `.repeat(8), '']).flat(),
        ...Array.from({ length: 10 }, (_, i) => `- item ${i} of section ${n}`),
        '',
        '| Column A | Column B | Column C |',
        '|---|---|---|',
        ...Array.from({ length: 8 }, (_, r) => `| a${r} | b${r} | c${r} |`),
        '',
      ].join('\n');
      parts.push(section);
      size += section.length + 1;
    }
    parts.push(LAST_LINE, '');
    return parts.join('\n');
  },
  // One paragraph of many lines, no blank line in it.
  huge: (targetBytes) => {
    const lines = [FIRST_LINE];
    for (let n = 0, size = 0; size < targetBytes; n += 1) {
      const line = `sentence ${n} of the one paragraph goes on with *a word* and \`a name\` to the end;`;
      lines.push(line);
      size += line.length + 1;
    }
    lines.push(LAST_LINE);
    return `${lines.join('\n')}\n`;
  },
};
const LONG_SIZES = [
  ['100 KB', 100 * 1024],
  ['1 MB', 1024 * 1024],
  ['3 MB', 3 * 1024 * 1024],
];

// In the page: the times (after the last click) at which the preview first holds the note's
// first and its last line, each taken at the next frame, and the largest gap between frames.
const INSTALL_LONG = `
  const b = (window.__long = { clickAt: 0, first: 0, last: 0, maxGap: 0, lastFrame: 0 });
  const frame = (t) => { if (b.lastFrame) b.maxGap = Math.max(b.maxGap, t - b.lastFrame); b.lastFrame = t; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  document.addEventListener('mousedown', () => { b.clickAt = performance.now(); b.first = 0; b.last = 0; b.maxGap = 0; b.lastFrame = 0; }, true);
  const seen = (key) => requestAnimationFrame((t) => { if (!b[key]) b[key] = performance.now(); });
  new MutationObserver(() => {
    const p = document.querySelector('[data-testid="markdown-preview"] > div');
    if (!p || !b.clickAt || document.querySelector('.cm-content')) return;
    if (!b.first && !b.firstSeen && (p.firstElementChild?.textContent ?? '').includes(${JSON.stringify(FIRST_LINE)})) { b.firstSeen = 1; seen('first'); }
    if (!b.last && !b.lastSeen && (p.lastElementChild?.textContent ?? '').includes(${JSON.stringify(LAST_LINE)})) { b.lastSeen = 1; seen('last'); }
  }).observe(document.body, { childList: true, subtree: true });`;
const LONG_STATE = `const b = window.__long; return { first: b.first && b.first - b.clickAt, last: b.last && b.last - b.clickAt, maxGap: b.maxGap };`;

async function longRun(fixture, path) {
  const app = await launchApp({ env: fixture.env });
  const { driver } = app;
  const run = (body, args) => driver.executeScript(body, args);
  try {
    await waitForPage(driver);
    await driver.click(await element(driver, `[data-testid="recent-workspace-item"][title=${attr(fixture.workspace)}]`));
    await driver.click(await element(driver, `[role="tree"] [data-path=${attr(path)}]`));
    await element(driver, '.cm-content', 60_000);
    await sleep(1000);
    await run(INSTALL_LONG);
    // Source -> Split -> Preview; the times count from the second click.
    await driver.click(await element(driver, '[data-testid="preview-mode-button"]'));
    await driver.click(await element(driver, '[data-testid="preview-mode-button"]'));
    const deadline = Date.now() + LONG_CAP_MS;
    let state = null;
    while (Date.now() < deadline) {
      try {
        state = await run(LONG_STATE);
        if (state.last) return state;
      } catch {
        // the page was too busy to answer in time
      }
      await sleep(200);
    }
    return { ...state, gaveUp: true };
  } catch (error) {
    return { error: error.message };
  } finally {
    await app.stop();
  }
}

async function longNotes() {
  const base = mkdtempSync(join(tmpdir(), 'mivo-preview-long-'));
  const workspace = join(base, 'long');
  const config = join(base, 'config');
  for (const dir of [workspace, join(config, 'mivo'), join(base, 'home')]) mkdirSync(dir, { recursive: true });
  writeFileSync(join(config, 'mivo', 'settings.json'), JSON.stringify({ version: 1, theme: 'dark' }));
  writeFileSync(
    join(config, 'mivo', 'recent_workspaces.json'),
    JSON.stringify({ version: 1, items: [{ path: workspace, last_opened: '2025-01-01T00:00:00Z' }] }),
  );
  const fixture = { workspace, env: { XDG_CONFIG_HOME: config, HOME: join(base, 'home') } };
  const rows = [];
  try {
    for (const [shape, make] of Object.entries(LONG_SHAPES)) {
      for (const [label, bytes] of LONG_SIZES) {
        const text = make(bytes);
        const path = join(workspace, `${shape}-${label.replace(' ', '')}.md`);
        writeFileSync(path, text);
        const results = [];
        for (let i = 0; i < LONG_RUNS; i += 1) {
          const r = await longRun(fixture, path);
          results.push(r);
          if (r.error || r.gaveUp) break;
        }
        const done = results.filter((r) => !r.error && !r.gaveUp);
        const failed = results.find((r) => r.error || r.gaveUp);
        const row = failed
          ? `${failed.error ? `error: ${failed.error}` : `last line not shown after ${LONG_CAP_MS / 1000} s`}; first line ${ms(failed.first || null)}`
          : `first line ${ms(median(done.map((r) => r.first)))}, last line ${ms(median(done.map((r) => r.last)))}, longest stall ${ms(median(done.map((r) => r.maxGap)))}`;
        const line = `${shape.padEnd(10)} ${label.padStart(6)} (${(text.length / 1024).toFixed(0)} KB): ${row}`;
        console.log(line);
        rows.push(line);
      }
    }
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
  console.log(`long notes, full preview (incl. 300 ms wait), median of ${LONG_RUNS}:`);
  for (const row of rows) console.log(`  ${row}`);
}

if (PARTS.includes('diagrams')) {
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
}
if (PARTS.includes('long')) await longNotes();
