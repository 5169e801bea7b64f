// Notes read rendered beside their source, Mermaid diagrams drawn in the theme's colours, and
// diagrams made from a template and exported, as a person does it in the real window.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/preview.test.mjs

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { appAround, makeWorkspace, png } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import { attr, element, KEY, openFromTree, openRecent, pageState, runFromPalette as runFromPaletteIn, waitFor } from './page.mjs';

const GUIDE = `# Release guide

How a release moves through [the other note](other.md#steps) and review.

| Stage | Owner | Days |
|-------|-------|-----:|
| Draft | Ada | 3 |
| Review | Lin | 12 |

- [x] Write the notes
- [ ] Ship it

![chart](images/chart.png)

\`\`\`mermaid
flowchart LR
    Draft[Draft] --> Review{Review}
    Review -->|ok| Ship([Ship])
\`\`\`

\`\`\`mermaid
flowchart LR
    A -->
\`\`\`

<script>window.__injected = 'script';</script>
<div class="click-me" onclick="window.__injected = 'onclick'">Click me</div>
<img src="missing.png" onerror="window.__injected = 'onerror'">

<div class="cover" style="position:fixed; inset:0; z-index:9999; background:#c00; color:#fff">A note that tries to cover the window</div>
`;

/** A note with many diagrams between paragraphs. */
const MANY = 24;
function manyDiagrams(count) {
  const parts = ['# Many diagrams', ''];
  for (let i = 0; i < count; i += 1) {
    parts.push(`## Part ${i}`, '', `Text of part ${i}. `.repeat(20), '', '```mermaid');
    if (i % 2 === 0) parts.push('flowchart LR', `  A${i}[Start ${i}] --> B${i}{Check ${i}}`, `  B${i} -->|yes| C${i}([Done])`, `  B${i} -->|no| A${i}`);
    else parts.push('sequenceDiagram', '  participant U', '  participant M', `  U->>M: request ${i}`, '  M-->>U: answer');
    parts.push('```', '');
  }
  return parts.join('\n');
}

/** A journal of about 1 MB: one short paragraph after another, no heading. */
const JOURNAL_LAST = 'The last line of the journal.';
function journal() {
  const lines = ['The first line of the journal.'];
  for (let n = 0; lines.length < 11_000; n += 1) lines.push(`Entry ${n}: a walk by the river, some *notes* on the \`build\` and tea with a friend.`);
  lines.push(JOURNAL_LAST);
  return `${lines.join('\n\n')}\n`;
}

function makeFixture() {
  const fixture = makeWorkspace('preview', 'handbook', {
    'guide.md': GUIDE,
    'other.md': '# Other note\n\n## Steps\n\nNothing else here.\n',
    'images/chart.png': png(48, 24),
    'docs/flowchart.mmd': 'flowchart TD\n  A --> B\n',
    'many.md': manyDiagrams(MANY),
    'journal.md': journal(),
  });
  const { base, workspace } = fixture;
  const files = {
    guide: join(workspace, 'guide.md'),
    other: join(workspace, 'other.md'),
    flowchart: join(workspace, 'docs', 'flowchart.mmd'),
    created: join(workspace, 'docs', 'flowchart-2.mmd'),
    exported: join(base, 'exports', 'flowchart-2.svg'),
    many: join(workspace, 'many.md'),
    journal: join(workspace, 'journal.md'),
  };
  mkdirSync(join(base, 'exports'));
  return { ...fixture, files, env: { ...fixture.env, MIVO_E2E_SAVE_PATH: files.exported } };
}

describe('markdown preview and diagrams', { skip: skipReason, timeout: 600_000 }, () => {
  const fixture = makeFixture();
  const { workspace, files } = fixture;
  let app;

  const script = (body, args) => app.driver.executeScript(body, args);
  const activeTab = async () => (await pageState(app.driver)).active;

  const runFromPalette = (query, label) => runFromPaletteIn(app.driver, query, label);

  /** The split preview's state as the page shows it. */
  const previewState = () =>
    script(`
      const p = document.querySelector('[data-testid="markdown-preview"]');
      if (!p) return null;
      const embeds = [...p.querySelectorAll('[data-diagram-embed]')];
      return {
        heading: p.querySelector('h1')?.textContent ?? null,
        cells: p.querySelectorAll('td').length,
        checks: [...p.querySelectorAll('input[type=checkbox]')].map((c) => c.checked),
        image: p.querySelector('img[alt="chart"]')?.src.slice(0, 22) ?? null,
        imageWidth: p.querySelector('img[alt="chart"]')?.naturalWidth ?? 0,
        svgs: embeds.map((e) => !!e.shadowRoot?.querySelector('svg')),
        errors: embeds.map((e) => e.querySelector('[role="status"]')?.innerText ?? null),
        style: embeds[0]?.shadowRoot?.querySelector('svg style')?.textContent ?? '',
        editor: !!document.querySelector('.cm-content'),
        injected: window.__injected ?? null,
        scripts: p.querySelectorAll('script, [onclick], [onerror]').length,
      };`);

  const running = appAround(fixture);
  before(async () => {
    app = running.app;
    await openRecent(app.driver, workspace);
    await openFromTree(app.driver, workspace, files.guide);
  });

  test('split mode shows the note rendered, the diagram drawn and the broken one as an error', async () => {
    const button = await element(app.driver, '[data-testid="preview-mode-button"]');
    assert.equal(await app.driver.elementText(button), 'Source');
    await app.driver.click(button);
    await waitFor('the Split label', async () => (await app.driver.elementText(button)) === 'Split');
    const state = await waitFor(
      'the rendered note',
      async () => {
        const s = await previewState();
        return s && s.svgs[0] && s.errors[1]?.startsWith('Diagram syntax error') && s.imageWidth === 48 ? s : null;
      },
      30_000,
    );
    assert.equal(state.heading, 'Release guide');
    assert.equal(state.cells, 6);
    assert.deepEqual(state.checks, [true, false]);
    assert.equal(state.image, 'data:image/png;base64,');
    assert.deepEqual(state.svgs, [true, false]);
    assert.equal(state.errors[0], null);
    assert.match(state.errors[1], /^Diagram syntax error\n/);
    assert.ok(state.editor, 'the source stays beside the preview');
    assert.match(state.style, /fill: #e8e8e8/); // the dark theme's foreground
    await app.screenshot('preview-split-dark');
  });

  test('a right-aligned column is right-aligned, and a fixed element of the note stays in its place', async () => {
    const layout = await script(`
      const p = document.querySelector('[data-testid="markdown-preview"]');
      // The align attribute maps to the engine's own right (-webkit-right).
      const align = (cell) => getComputedStyle(cell).textAlign.replace(/^-webkit-/, '');
      const cover = p.querySelector('.cover');
      const heading = p.querySelector('h1').getBoundingClientRect();
      const editor = document.querySelector('.cm-content').getBoundingClientRect();
      const at = (x, y) => document.elementFromPoint(x, y);
      return {
        head: [...p.querySelectorAll('th')].map(align),
        row: [...p.querySelectorAll('tr:last-child td')].map(align),
        numberRight: (() => { const c = p.querySelector('tr:last-child td:last-child'); const r = document.createRange(); r.selectNodeContents(c); return c.getBoundingClientRect().right - r.getBoundingClientRect().right; })(),
        position: getComputedStyle(cover).position,
        headingCovered: !!at(heading.left + 5, heading.top + heading.height / 2)?.closest('.cover'),
        editorCovered: !!at(editor.left + 20, editor.top + 10)?.closest('.cover'),
      };`);
    assert.deepEqual(layout.head, ['left', 'left', 'right']);
    assert.deepEqual(layout.row, ['left', 'left', 'right']);
    assert.ok(layout.numberRight < 30, `the number stands at the cell's right edge (${layout.numberRight}px from it)`);
    assert.equal(layout.position, 'static');
    assert.equal(layout.headingCovered, false);
    assert.equal(layout.editorCovered, false);
    await app.screenshot('preview-table-and-cover-dark');
  });

  test('a script, an onclick and an onerror written in the note never run', async () => {
    await app.driver.click(await element(app.driver, '[data-testid="markdown-preview"] .click-me'));
    await sleep(300);
    const state = await previewState();
    assert.equal(state.injected, null);
    assert.equal(state.scripts, 0);
  });

  test('switching the theme redraws the diagram in the other colours', async () => {
    await runFromPalette('light theme', 'Switch To Light Theme');
    const state = await waitFor(
      'the light diagram',
      async () => {
        const s = await previewState();
        return s && s.svgs[0] && /fill: #1a1a1a/.test(s.style) ? s : null;
      }
    );
    assert.equal(state.errors[1]?.startsWith('Diagram syntax error'), true);
    await app.screenshot('preview-split-light');
    await app.driver.click(await element(app.driver, '[data-testid="preview-mode-button"]'));
    await waitFor('Preview mode without an editor', async () => {
      const s = await previewState();
      return s && !s.editor && s.svgs[0];
    });
    await app.screenshot('preview-full-light');
    await runFromPalette('dark theme', 'Switch To Dark Theme');
    await waitFor('the dark diagram', async () => /fill: #e8e8e8/.test((await previewState())?.style ?? ''));
    await app.screenshot('preview-full-dark');
  });

  test('a relative link opens the other note and leaves the page where it is', async () => {
    const url = await script('return location.href;');
    await app.driver.click(await element(app.driver, '[data-testid="markdown-preview"] a[href^="other.md"]'));
    await waitFor('other.md active', async () => (await activeTab()) === files.other);
    assert.equal(await script('return location.href;'), url);
    const tabs = await script(`return [...document.querySelectorAll('[data-tab-path]')].map((t) => t.dataset.tabPath);`);
    assert.deepEqual(tabs, [files.guide, files.other]);
  });

  test('a new diagram from a template opens in Split mode and shows in the Diagrams panel', async () => {
    await runFromPalette('new flowchart', 'New Flowchart Diagram');
    await waitFor('the new diagram active', async () => (await activeTab()) === files.created);
    assert.match(readFileSync(files.created, 'utf8'), /^%% title: Flowchart\nflowchart TD\n/);
    assert.equal(await app.driver.elementText(await element(app.driver, '[data-testid="preview-mode-button"]')), 'Split');
    await waitFor('the drawn diagram', () =>
      script(`return !!document.querySelector('[data-testid="diagram-preview"] svg') && !!document.querySelector('.cm-content');`),
    );
    await element(app.driver, '[aria-label="Diagrams inspector"]');
    await app.driver.click(await element(app.driver, '[aria-controls="diagrams-workspace-section"]'));
    let text = '';
    const listed = await waitFor(
      'the workspace diagrams',
      async () => {
        text = await script(`return document.querySelector('[aria-label="Diagrams inspector"]').innerText;`);
        return text.includes('guide.md') && text.includes('flowchart-2.mmd') ? text : null;
      }
    ).catch((error) => {
      throw new Error(`${error.message}\npanel: ${text}`);
    });
    assert.match(listed, /guide\.md · 2 embedded diagrams/);
    assert.match(listed, /docs\/flowchart\.mmd · Diagram file/);
    assert.match(listed, /In Current File\s*1/i);
    await app.screenshot('preview-new-diagram-dark');
  });

  test('Export SVG writes the diagram as an SVG file', async () => {
    await app.driver.click(await element(app.driver, '[data-testid="export-svg-button"]'));
    await waitFor('the exported file', () => existsSync(files.exported) && readFileSync(files.exported, 'utf8').includes('</svg>'));
    const svg = readFileSync(files.exported, 'utf8');
    assert.match(svg, /^<svg[\s>]/);
    assert.match(svg, /<style>/);
    assert.match(svg, /Capture/); // a label of the template
  });

  test('a typed key arrives while a note with many diagrams is still being drawn', async () => {
    await app.driver.click(await element(app.driver, `[role="tree"] [data-path=${attr(files.many)}]`));
    await waitFor('many.md active', async () => (await activeTab()) === files.many);
    const button = await element(app.driver, '[data-testid="preview-mode-button"]');
    if ((await app.driver.elementText(button)) === 'Source') await app.driver.click(button);
    const drawn = () =>
      script(`return [...document.querySelectorAll('[data-testid="markdown-preview"] [data-diagram-embed]')].filter((e) => e.shadowRoot?.querySelector('svg')).length;`);
    // Once the first diagram is on screen, the others are still to come.
    await waitFor('the first diagram', async () => (await drawn()) > 0, 60_000);
    await app.driver.click(await element(app.driver, '.cm-line'));
    const sent = Date.now();
    await app.driver.performActions([
      { type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: KEY.end }, { type: 'keyUp', value: KEY.end }, { type: 'keyDown', value: 'Q' }, { type: 'keyUp', value: 'Q' }] },
    ]);
    await app.driver.releaseActions();
    await waitFor('the key in the editor', () => script(`return document.querySelector('.cm-content').textContent.includes('diagramsQ');`));
    const took = Date.now() - sent;
    const drawnWhenTyped = await drawn();
    assert.ok(drawnWhenTyped < MANY, `the key arrived only after every diagram was drawn (${took} ms)`);
    await waitFor(
      'every diagram and the edit',
      () => script(`return document.querySelector('[data-testid="markdown-preview"] h1')?.textContent === 'Many diagramsQ';`).then(async (ok) => ok && (await drawn()) === MANY),
      120_000,
    );
    await app.screenshot('preview-many-dark');
  });

  test('a long note shows its first screen while the rest comes, and one End shows its last line', async () => {
    await app.driver.click(await element(app.driver, `[role="tree"] [data-path=${attr(files.journal)}]`));
    await waitFor('journal.md active', async () => (await activeTab()) === files.journal);
    const button = await element(app.driver, '[data-testid="preview-mode-button"]');
    while ((await app.driver.elementText(button)) !== 'Preview') await app.driver.click(button);
    const shown = () =>
      script(`
        const p = document.querySelector('[data-testid="markdown-preview"]');
        if (!p || document.querySelector('.cm-content')) return null;
        const view = p.getBoundingClientRect();
        const paragraphs = p.querySelectorAll('p');
        const last = paragraphs[paragraphs.length - 1];
        const box = last?.getBoundingClientRect();
        return {
          first: paragraphs[0]?.textContent ?? null,
          first_in_view: !!paragraphs[0] && paragraphs[0].getBoundingClientRect().top >= view.top,
          last: last?.textContent ?? null,
          last_in_view: !!box && box.top >= view.top && box.bottom <= view.bottom + 1,
          focused: document.activeElement === p,
        };`);
    await waitFor('the first screen', async () => (await shown())?.first_in_view === true);
    const first = await shown();
    assert.equal(first.first, 'The first line of the journal.');
    await app.screenshot('preview-long-first-dark');

    // One press of End, wherever the placing of the text has got to.
    await app.driver.click(await element(app.driver, '[data-testid="markdown-preview"] p'));
    await waitFor('the preview focused', async () => (await shown())?.focused === true);
    await app.driver.performActions([{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: KEY.end }, { type: 'keyUp', value: KEY.end }] }]);
    await app.driver.releaseActions();
    await waitFor('the last line in view', async () => {
      const state = await shown();
      return state?.last === JOURNAL_LAST && state.last_in_view;
    }, 180_000);
    // It stays there once the text stands and every section near the end has its height.
    await sleep(1000);
    const end = await shown();
    assert.equal(end.last, JOURNAL_LAST);
    assert.ok(end.last_in_view, 'the last line is in view');
    assert.ok(end.focused, 'the preview keeps the focus');
    await app.screenshot('preview-long-end-dark');
  });
});

