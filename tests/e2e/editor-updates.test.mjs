// An open editor taking text from outside, with the real TypeScript server: a clean tab re-read
// after another program changed its file underlines the file's diagnostics at their new places,
// and a rename (F2) applied to the open editor keeps the cursor on its line and the view where
// it was.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/editor-updates.test.mjs
// The harness puts tools/lsp-server/node_modules/.bin first on the app's PATH.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import { attr, clickAt, editorWordPoint, element, focusSettles, KEY, openFromTree, openRecent, pageState, pressCtrl, pressKey, waitFor } from './page.mjs';

const serverBin = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'lsp-server', 'node_modules', '.bin',
  'typescript-language-server');
const skip = skipReason || (existsSync(serverBin) ? false : 'tools/lsp-server is not installed (npm ci)');

const SLOW = 120_000; // a cold TypeScript server on a busy machine takes its time

/** A long file whose function is used far below its definition. */
function longFile() {
  const lines = ['export function shout(text: string): string {', '  return text.toUpperCase();', '}'];
  for (let i = 0; i < 400; i++) lines.push(`export const value${i} = ${i};`);
  lines.push('export const middle = shout("middle");');
  for (let i = 400; i < 800; i++) lines.push(`export const value${i} = ${i};`);
  lines.push('export const far = shout("far");');
  for (let i = 800; i < 806; i++) lines.push(`export const value${i} = ${i};`);
  return lines.join('\n') + '\n';
}

function makeFixture() {
  return makeWorkspace('edits', 'marks', {
    'tsconfig.json': JSON.stringify({ compilerOptions: { strict: true, target: 'ES2020', module: 'ESNext' } }),
    'src/broken.ts': 'const a: number = 1;\nconst count: number = "three";\nconsole.log(a, count);\n',
    'src/long.ts': longFile(),
    '.mivo/workspace.json': JSON.stringify({ version: 1, settings: { theme: 'dark', font_size: 13 }, lsp: { request_timeout_ms: 30000 } }),
  });
}

/** The error underlines drawn: their text and the number of their line (all lines drawn). */
function errorUnderlines(driver) {
  return driver.executeScript(`
    const lines = [...document.querySelectorAll('.cm-content > .cm-line')];
    return [...document.querySelectorAll('.cm-lintRange-error')].map((mark) => ({
      text: mark.textContent,
      line: lines.indexOf(mark.closest('.cm-line')) + 1,
    }));`);
}

/** The line that holds the editor's cursor, whether it is inside the editor's visible area, and
 * how far the editor is scrolled. */
function cursorPlace(driver) {
  return driver.executeScript(`
    const sel = window.getSelection();
    const node = sel && sel.focusNode;
    const line = node && (node.nodeType === 1 ? node : node.parentElement)?.closest('.cm-line');
    const scroller = document.querySelector('.cm-scroller');
    if (!line || !scroller) return null;
    const box = line.getBoundingClientRect();
    const view = scroller.getBoundingClientRect();
    return { text: line.textContent, visible: box.top >= view.top && box.bottom <= view.bottom, scrollTop: scroller.scrollTop, box: [box.top, box.bottom, view.top, view.bottom] };`);
}

/** Clicks the second character of `word` on the first drawn line whose text is `line`. */
async function clickWord(driver, word, line) {
  const point = await editorWordPoint(driver, word, { line });
  assert.ok(point, `${word} drawn on ${line}`);
  await clickAt(driver, point);
}

describe('an open editor taking text from outside', { skip, timeout: 600_000 }, () => {
  const fixture = makeFixture();
  const { workspace } = fixture;
  const brokenTs = join(workspace, 'src', 'broken.ts');
  const longTs = join(workspace, 'src', 'long.ts');
  const running = appAround(fixture);

  test('a clean tab re-read after another program changed its file underlines the new diagnostics', async () => {
    const { driver } = running.app;
    await openRecent(driver, workspace);
    await openFromTree(driver, workspace, brokenTs);
    await waitFor('the error underline', async () => {
      const marks = await errorUnderlines(driver);
      return marks.length === 1 && marks[0].text === 'count' && marks[0].line === 2;
    }, SLOW);

    // What the other program writes, and where the error's underline must then be. The second
    // rewrite leaves the diagnostic exactly as it was: the server publishes the same one again.
    const rewrites = [
      {
        text: '// moved down\nconst a: number = 1;\n\nconst total: number = "four";\nconsole.log(a, total);\n',
        shown: 'moved down',
        mark: { text: 'total', line: 4 },
      },
      {
        text: '// moved down\nconst a: number = 1;\n\nconst total: number = "four";\nconsole.log(total, a);\n',
        shown: 'console.log(total, a)',
        mark: { text: 'total', line: 4 },
      },
    ];
    for (const { text, shown, mark } of rewrites) {
      writeFileSync(brokenTs, text);
      // Shown again: the clean tab reads its file.
      await driver.click(await element(driver, `[data-tab-path=${attr(brokenTs)}]`));
      await waitFor(`the tab showing "${shown}"`, async () => (await pageState(driver)).editorText?.includes(shown));
      let found;
      const marks = await waitFor(`the underline of ${mark.text} on line ${mark.line} after "${shown}"`, async () => {
        found = await errorUnderlines(driver);
        return found.length === 1 && found[0].text === mark.text && found[0].line === mark.line ? found : null;
      }, SLOW).catch(async (error) => {
        await running.app.screenshot('editor-updates-underline-missing');
        throw new Error(`${error.message}; underlines drawn: ${JSON.stringify(found)}`);
      });
      assert.deepEqual(marks, [mark]);
      assert.equal((await pageState(driver)).dirty, 0);
    }
    await running.app.screenshot('editor-updates-underline-after-outside-change');
  });

  test('a rename keeps the cursor on its line and the view where it was', async () => {
    const { driver } = running.app;
    await openFromTree(driver, workspace, longTs);
    await waitFor('long.ts shown', async () => (await pageState(driver)).editorText?.includes('export function shout'));
    await driver.click(await element(driver, '.cm-content'));
    await pressCtrl(driver, KEY.end);
    const farLine = 'export const far = shout("far");';
    await waitFor('the far line in view', () =>
      driver.executeScript(
        `const row = [...document.querySelectorAll('.cm-content > .cm-line')].find((l) => l.textContent === arguments[0]);
         const view = document.querySelector('.cm-scroller').getBoundingClientRect();
         const box = row?.getBoundingClientRect();
         return !!box && box.top >= view.top && box.bottom <= view.bottom;`,
        [farLine],
      ));
    await clickWord(driver, 'shout', farLine);
    const before = await waitFor('the cursor on the far line', async () => {
      const place = await cursorPlace(driver);
      return place?.text === farLine && place.visible ? place : null;
    });
    assert.ok(before.scrollTop > 0, 'scrolled down');

    await pressKey(driver, KEY.f2);
    const input = await element(driver, '#rename-symbol-input', SLOW);
    await waitFor('the current name in the dialog', () =>
      driver.executeScript(`return document.querySelector('#rename-symbol-input')?.value === 'shout';`), SLOW);
    await driver.sendKeys(input, 'yell');
    await driver.sendKeys(input, KEY.enter);
    await waitFor('the rename dialog closed', async () => (await driver.findElements('#rename-symbol-input')).length === 0, SLOW);
    await waitFor('the file rewritten', () => {
      const text = readFileSync(longTs, 'utf8');
      return text.includes('export function yell(') && text.includes('yell("middle")') && text.includes('yell("far")');
    }, SLOW);
    await waitFor('the tab took the new text', async () => {
      const text = (await pageState(driver)).editorText ?? '';
      return text.includes('yell') && !text.includes('shout');
    });
    assert.equal(await focusSettles(driver, 'after the rename'), 'editor');

    const after = await cursorPlace(driver);
    assert.equal(after?.text, 'export const far = yell("far");');
    await running.app.screenshot('editor-updates-rename-keeps-place');
    assert.ok(after.visible, `the cursor line is in view: ${JSON.stringify([before, after])}`);
    assert.ok(Math.abs(after.scrollTop - before.scrollTop) < 40, `scrolled from ${before.scrollTop} to ${after.scrollTop}`);
    assert.equal((await pageState(driver)).dirty, 0);
  });
});
