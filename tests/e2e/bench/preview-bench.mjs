// Prints how long the markdown preview takes for a 1 MB note with 20 Mermaid blocks: the
// first preview (Mermaid loaded on first use), a re-render after an edit, and whether a burst
// of typing is rendered once (the 300 ms pause) with the older renders cancelled.
// A benchmark, not a test: it prints figures and checks nothing.
//   MIVO_E2E_BINARY=build/apps/desktop/mivo-e2e node tests/e2e/bench/preview-bench.mjs

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchApp, waitForPage } from '../harness.mjs';
import { attr, element, waitFor } from '../page.mjs';

const DIAGRAMS = 20;
const TARGET_BYTES = 1024 * 1024;

function note() {
  const parts = ['# Benchmark note', ''];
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
      n % 2 === 0 ? 'flowchart LR' : 'sequenceDiagram',
      ...(n % 2 === 0
        ? [`  A${n}[Start ${n}] --> B${n}{Check}`, `  B${n} -->|yes| C${n}([Done])`, `  B${n} -->|no| A${n}`]
        : ['  participant U', '  participant M', `  U->>M: request ${n}`, '  M-->>U: answer']),
      '```',
      '',
    ].join('\n');
  const blocks = [];
  for (let i = 0; i < DIAGRAMS; i += 1) blocks.push(diagram(i));
  let n = 0;
  let size = 0;
  const body = [];
  while (size < TARGET_BYTES) {
    const piece = filler(n);
    body.push(piece);
    size += piece.length;
    n += 1;
  }
  const step = Math.floor(body.length / DIAGRAMS);
  for (let i = 0; i < DIAGRAMS; i += 1) body.splice(i * (step + 1) + 1, 0, blocks[i]);
  return parts.concat(body).join('\n');
}

const base = mkdtempSync(join(tmpdir(), 'mivo-preview-bench-'));
const workspace = join(base, 'bench');
const config = join(base, 'config');
for (const dir of [workspace, join(config, 'mivo'), join(base, 'home')]) mkdirSync(dir, { recursive: true });
const path = join(workspace, 'big.md');
const text = note();
writeFileSync(path, text);
writeFileSync(join(config, 'mivo', 'settings.json'), JSON.stringify({ version: 1, theme: 'dark' }));
writeFileSync(
  join(config, 'mivo', 'recent_workspaces.json'),
  JSON.stringify({ version: 1, items: [{ path: workspace, last_opened: '2025-01-01T00:00:00Z' }] }),
);

const app = await launchApp({ env: { XDG_CONFIG_HOME: config, HOME: join(base, 'home') } });
try {
  const { driver } = app;
  const run = (body, args) => driver.executeScript(body, args);
  await waitForPage(driver);
  await driver.click(await element(driver, `[data-testid="recent-workspace-item"][title=${attr(workspace)}]`));
  await driver.click(await element(driver, `[role="tree"] [data-path=${attr(path)}]`));
  await element(driver, '.cm-content', 30_000);
  await sleep(500);

  // Counts each time the preview's html is replaced, and notes when all diagrams are drawn.
  const install = `
    window.__bench = { renders: 0, drawnAt: 0 };
    const watch = () => {
      const body = document.querySelector('[data-testid="markdown-preview"] > div');
      if (!body) return requestAnimationFrame(watch);
      new MutationObserver(() => { window.__bench.renders += 1; }).observe(body, { childList: true });
      const check = () => {
        const svgs = body.querySelectorAll('[data-diagram-embed] svg').length;
        if (svgs === ${DIAGRAMS} && !window.__bench.drawnAt) window.__bench.drawnAt = performance.now();
        requestAnimationFrame(check);
      };
      check();
    };
    watch();`;

  const started = await run(`${install}; window.__benchStart = performance.now(); return window.__benchStart;`);
  await driver.click(await element(driver, '[data-testid="preview-mode-button"]')); // Split
  const first = await waitFor('all diagrams drawn', () => run('return window.__bench.drawnAt || 0;'), 600_000);

  // One edit, then the time until every diagram is drawn again.
  const content = await element(driver, '.cm-content');
  await driver.click(content);
  await run('window.__bench.drawnAt = 0; window.__bench.renders = 0; window.__editAt = performance.now();');
  await driver.sendKeys(content, 'x');
  const redrawn = await waitFor('the re-render', () => run('return window.__bench.drawnAt || 0;'), 600_000);
  const editAt = await run('return window.__editAt;');

  // A burst of typing: 15 keys 80 ms apart, then the pause.
  await run('window.__bench.renders = 0; window.__bench.drawnAt = 0;');
  const lags = [];
  for (let i = 0; i < 15; i += 1) {
    const t0 = Date.now();
    await driver.sendKeys(content, 'y');
    lags.push(Date.now() - t0);
    await sleep(80);
  }
  const duringBurst = await run('return window.__bench.renders;');
  await waitFor('the render after the burst', () => run('return window.__bench.drawnAt || 0;'), 600_000);
  const afterBurst = await run('return window.__bench.renders;');

  console.log(`note: ${(text.length / 1024 / 1024).toFixed(2)} MB, ${DIAGRAMS} Mermaid blocks`);
  console.log(`first preview (incl. 300 ms wait and Mermaid load): ${Math.round(first - started)} ms`);
  console.log(`re-render after one edit (incl. 300 ms wait): ${Math.round(redrawn - editAt)} ms`);
  console.log(`html renders during a 15-key burst: ${duringBurst}; after it: ${afterBurst}`);
  console.log(`key round trip while typing: median ${lags.sort((a, b) => a - b)[7]} ms, max ${Math.max(...lags)} ms`);
} finally {
  await app.stop();
  rmSync(base, { recursive: true, force: true });
}
