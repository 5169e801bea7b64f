// The editor area with files of several kinds, as a person opens them from the tree: code in
// the editor with its colours, an image, a PDF, the card of an archive, and a text file that
// cannot be read, whose empty stand-in must never be saved over it.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/viewers.test.mjs

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { appAround, makeWorkspace, plainPath, png } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import { attr, element, KEY, openFromTree, openRecent, pressCtrl, waitFor } from './page.mjs';

/** A PDF with one line of text on each of its pages. */
function pdf(pages) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>'];
  const kids = pages.map((_, i) => `${4 + i * 2} 0 R`).join(' ');
  objects.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages.length} >>`);
  objects.push('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  pages.forEach((text, i) => {
    const stream = `BT /F1 28 Tf 72 700 Td (${text}) Tj ET`;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${5 + i * 2} 0 R >>`,
    );
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  });
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

function makeFixture() {
  // Dark first, whatever the display's colour scheme; the last test turns it light.
  const fixture = makeWorkspace('viewers', 'gallery');
  const { workspace } = fixture;
  const files = {
    ts: join(workspace, 'app.ts'),
    toml: join(workspace, 'Cargo.toml'),
    sh: join(workspace, 'build.sh'),
    png: join(workspace, 'photo.png'),
    pdf: join(workspace, 'manual.pdf'),
    zip: join(workspace, 'bundle.zip'),
    latin1: join(workspace, 'legacy.txt'),
    py: join(workspace, 'long.py'),
  };
  writeFileSync(files.py, Array.from({ length: 300 }, (_, i) => `value_${i} = ${i}  # line ${i + 1}`).join('\n') + '\n');
  writeFileSync(
    files.ts,
    [
      '// Greets everyone it is given.',
      'interface Person {',
      '  name: string;',
      '  age?: number;',
      '}',
      '',
      'export function greet(people: Person[]): string {',
      "  const names = people.map((p) => p.name).join(', ');",
      '  return `Hello, ${names}!`;',
      '}',
      '',
      'const count = 42 + Math.round(3.5);',
      'console.log(greet([{ name: "Ada" }]), count, true);',
      '',
    ].join('\n'),
  );
  writeFileSync(files.toml, '[package]\nname = "gallery"\nversion = "0.1.0"\n\n[dependencies]\nserde = { version = "1", features = ["derive"] } # pinned\n');
  writeFileSync(files.sh, '#!/bin/sh\nset -eu\n# build everything\nfor f in src/*.c; do\n  echo "compiling $f"\ndone\nexit 0\n');
  writeFileSync(files.png, png(320, 200));
  writeFileSync(files.pdf, pdf(['First page of the manual', 'Second page']));
  writeFileSync(files.zip, Buffer.alloc(1536, 7)); // shown as 1.5 KB
  writeFileSync(files.latin1, Buffer.from('caf\xe9 cr\xe8me\n', 'latin1')); // not UTF-8
  // These viewers are checked without a language server: the app gets the plain PATH.
  return { ...fixture, env: { ...fixture.env, ...plainPath }, files };
}

describe('file viewers', { skip: skipReason, timeout: 240_000 }, () => {
  const fixture = makeFixture();
  const { workspace, files } = fixture;
  const running = appAround(fixture);

  /** Clicks the file in the tree and waits for the surface the selector names. */
  async function open(path, surface) {
    await openFromTree(running.app.driver, workspace, path);
    return element(running.app.driver, surface);
  }

  /** The colours of the editor's highlighted tokens, by their text. */
  const tokenColours = () =>
    running.app.driver.executeScript(`
      const out = {};
      for (const span of document.querySelectorAll('.cm-content .cm-line span')) {
        const text = span.textContent.trim();
        if (text && !(text in out)) out[text] = getComputedStyle(span).color;
      }
      return out;`);

  before(async () => {
    await openRecent(running.app.driver, workspace);
    await element(running.app.driver, `[role="tree"] [data-path=${attr(files.ts)}]`);
  });

  test('code opens in the editor with its language colours', async () => {
    await open(files.ts, '.cm-content');
    const colours = await waitFor('highlighted tokens', async () => {
      const c = await tokenColours();
      // Highlighting runs in slices: wait for every token the test looks at.
      return c.interface && c.greet && c['"Ada"'] ? c : null;
    });
    assert.equal(colours.interface, 'rgb(204, 122, 255)'); // keyword
    assert.equal(colours['"Ada"'], 'rgb(195, 232, 141)'); // string
    await running.app.screenshot('viewers-typescript-dark');

    // Without a language server, typing offers no list and nothing breaks;
    // Ctrl+F opens the editor's own search panel.
    const content = await element(running.app.driver, '.cm-content');
    await running.app.driver.click(content);
    await running.app.driver.sendKeys(content, KEY.end + ' co');
    await sleep(400);
    assert.equal((await running.app.driver.findElements('.cm-tooltip-autocomplete')).length, 0);
    await pressCtrl(running.app.driver, 'f');
    await element(running.app.driver, '.cm-panel.cm-search input[name="search"]');
    await running.app.driver.sendKeys(await element(running.app.driver, '.cm-panel.cm-search input[name="search"]'), 'name');
    await running.app.screenshot('viewers-search-dark');

    await open(files.toml, '.cm-content');
    await waitFor('TOML colours', async () => Object.keys(await tokenColours()).length > 2);
    await open(files.sh, '.cm-content');
    await waitFor('shell colours', async () => Object.keys(await tokenColours()).length > 2);
    await running.app.screenshot('viewers-shell-dark');
  });

  test('a tab scrolled down, left and shown again returns to its offset', async () => {
    await open(files.py, '.cm-content');
    const scroller = '.cm-scroller';
    const topLine = `
      const s = document.querySelector('${scroller}');
      const edge = s.getBoundingClientRect().top + 10;
      return [...s.querySelectorAll('.cm-line')].find((l) => l.getBoundingClientRect().bottom > edge)?.textContent;`;
    await sleep(200); // past the restore of its stored offset (none yet)
    await running.app.driver.executeScript(`document.querySelector('${scroller}').scrollTop = 1500;`);
    // The editor settles on the lines it scrolled to.
    const left = await waitFor('the scrolled-to lines', async () => {
      const line = await running.app.driver.executeScript(topLine);
      return /^value_[1-9]/.test(line ?? '') ? line : null;
    });
    await open(files.toml, '.cm-content'); // leaving reports the offset at once
    await open(files.py, '.cm-content');
    await waitFor(`"${left}" at the top again`, async () => (await running.app.driver.executeScript(topLine)) === left);
  });

  test('an image shows as a data URL and a PDF renders its first page', async () => {
    const img = await open(files.png, '[data-testid="image-viewer"] img');
    await waitFor('the image', () =>
      running.app.driver.executeScript(
        `const i = document.querySelector('[data-testid="image-viewer"] img');
         return i && i.src.startsWith('data:image/png;base64,') && i.naturalWidth === 320;`,
      ),
    );
    assert.ok(img);
    await running.app.screenshot('viewers-image-dark');

    await open(files.pdf, '[data-testid="pdf-view"]');
    const page = await waitFor('the PDF page count', async () => {
      const text = await running.app.driver.executeScript(
        `return document.querySelector('[data-testid="pdf-page"]')?.textContent ?? '';`,
      );
      return text === '1 / 2' ? text : null;
    });
    assert.equal(page, '1 / 2');
    // The canvas has something drawn on it at 100 %.
    await waitFor('a drawn page', () =>
      running.app.driver.executeScript(`
        const c = document.querySelector('[data-testid="pdf-view"] canvas');
        if (!c || c.width !== 612) return false;
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        for (let i = 0; i < d.length; i += 4) if (d[i] < 128) return true;
        return false;`),
    );
    await running.app.screenshot('viewers-pdf-dark');
  });

  test('another binary file gets the information card', async () => {
    await open(files.zip, '[data-testid="file-info-card"]');
    const text = await waitFor('the metadata', async () => {
      const t = await running.app.driver.executeScript(
        `return document.querySelector('[data-testid="file-info-card"]').innerText;`,
      );
      return t.includes('1.5 KB') ? t : null;
    });
    assert.match(text, /Open Externally/);
    await running.app.screenshot('viewers-info-card-dark');
  });

  test('a file that cannot be read shows the failure and Ctrl+S leaves it alone', async () => {
    const before = readFileSync(files.latin1);
    const shown = await open(files.latin1, '[data-testid="file-load-error"]');
    const message = await running.app.driver.elementText(shown);
    assert.match(message, /UTF-8/);
    await running.app.screenshot('viewers-load-error-dark');
    await running.app.driver.click(await element(running.app.driver, `[role="tab"][data-tab-path=${attr(files.latin1)}]`));
    await pressCtrl(running.app.driver, 's');
    await sleep(500);
    assert.deepEqual(readFileSync(files.latin1), before);
  });

  test('in the light theme the code stays readable', async () => {
    const reply = await running.app.call('update_app_settings', { settings: { version: 1, theme: 'light' } });
    assert.ok('ok' in reply, JSON.stringify(reply));
    // Wait for the new page, not the old one that is still unloading.
    await running.app.driver.executeScript('window.__oldPage = true; location.reload();');
    await waitFor('the reloaded page', () =>
      running.app.driver.executeScript(`return !window.__oldPage && document.readyState === 'complete';`),
    );
    await element(running.app.driver, `[data-testid="recent-workspace-item"][title=${attr(workspace)}]`);
    await running.app.screenshot('viewers-welcome-light');
    await openRecent(running.app.driver, workspace);
    await open(files.ts, '.cm-content');
    const colours = await waitFor('highlighted tokens', async () => {
      const c = await tokenColours();
      return c.interface ? c : null;
    });
    assert.notEqual(colours.interface, 'rgb(204, 122, 255)');
    const background = await running.app.driver.executeScript(
      `return getComputedStyle(document.querySelector('.cm-editor')).backgroundColor;`,
    );
    assert.equal(background, 'rgb(255, 255, 255)');
    await running.app.screenshot('viewers-typescript-light');
    await open(files.pdf, '[data-testid="pdf-view"] canvas');
    await running.app.screenshot('viewers-pdf-light');
    await open(files.zip, '[data-testid="file-info-card"]');
    await running.app.screenshot('viewers-info-card-light');
  });
});
