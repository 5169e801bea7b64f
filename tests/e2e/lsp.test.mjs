// Language assistance with the real TypeScript server on a two-file project: a diagnostic's
// underline and hover card, hover on a symbol, F12 into the other file, F2 rename rewriting
// both files on disk and the open tabs, member completion after a dot, and the status bar's
// server state.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/lsp.test.mjs
// The harness puts tools/lsp-server/node_modules/.bin first on the app's PATH.

import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import {
  attr,
  editorWordPoint,
  element,
  focusSettles,
  KEY,
  openFromTree,
  openRecent,
  pageState,
  pressCtrl,
  pressKey,
  runFromPalette,
  waitFor,
} from './page.mjs';

const serverBin = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'lsp-server', 'node_modules', '.bin',
  'typescript-language-server');
const skip = skipReason || (existsSync(serverBin) ? false : 'tools/lsp-server is not installed (npm ci)');

const SLOW = 120_000; // a cold TypeScript server on a busy machine takes its time

function makeFixture() {
  return makeWorkspace('lsp', 'shapes', {
    'tsconfig.json': JSON.stringify({
      compilerOptions: { strict: true, target: 'ES2020', module: 'ESNext', moduleResolution: 'bundler' },
    }),
    'src/util.ts': 'export function greet(name: string): string {\n  return "hi " + name;\n}\n',
    'src/main.ts': 'import { greet } from "./util";\n\nconst count: number = "three";\nconsole.log(greet("x"), count);\n',
    'src/people.ts': 'export const alice = { name: "Alice", email: "alice@example.com" };\n',
    // Generous request time-outs: the first answers of a cold server are slow.
    '.mivo/workspace.json': JSON.stringify(
      { version: 1, settings: { theme: 'dark', font_size: 13 }, lsp: { request_timeout_ms: 30000 } },
      null,
      2,
    ),
  });
}

/** The viewport centre of the n-th occurrence of `word` in the editor's text. */
async function pointer(driver, point, click) {
  const actions = [
    { type: 'pointerMove', origin: 'viewport', x: point.x + 40, y: point.y + 60 },
    { type: 'pointerMove', origin: 'viewport', x: point.x, y: point.y, duration: 100 },
  ];
  if (click) actions.push({ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 });
  await driver.performActions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }]);
  await driver.releaseActions();
}

/** Hovers the word until a hover card whose text passes `check` shows. */
async function hoverUntil(driver, word, nth, what, check) {
  return waitFor(
    what,
    async () => {
      const point = await editorWordPoint(driver, word, { nth });
      if (!point) return null;
      await pointer(driver, { x: point.x, y: point.y + 200 }, false); // away, so the card closes
      await pointer(driver, point, false);
      const hover = await waitFor('a hover card', async () => (await pageState(driver)).hover, 8000).catch(() => null);
      return hover && check(hover) ? hover : null;
    },
    SLOW,
  );
}

describe('language assistance', { skip, timeout: 600_000 }, () => {
  const fixture = makeFixture();
  const { workspace } = fixture;
  const mainTs = join(workspace, 'src', 'main.ts');
  const utilTs = join(workspace, 'src', 'util.ts');
  const running = appAround(fixture);

  test('the server starts on first use; a diagnostic shows as an underline with a hover card', async () => {
    const { driver } = running.app;
    await openRecent(driver, workspace);
    await openFromTree(driver, workspace, mainTs);
    await waitFor('the server ready in the status bar', async () => (await pageState(driver)).status.includes('LSP 1/1'), SLOW);
    await waitFor('the error underline', async () => (await pageState(driver)).errorMarks > 0, SLOW);
    const card = await hoverUntil(driver, 'count', 0, 'the diagnostic card', (h) => h.includes('not assignable'));
    assert.match(card, /Type 'string' is not assignable to type 'number'/);
    await running.app.screenshot('lsp-diagnostic-dark');
  });

  test('hovering a symbol shows its type', async () => {
    const { driver } = running.app;
    const card = await hoverUntil(driver, 'greet', 1, 'the hover card of greet', (h) => h.includes('greet(name: string)'));
    assert.match(card, /greet\(name: string\): string/);
    await running.app.screenshot('lsp-hover-dark');
  });

  test('F12 opens the definition in the other file', async () => {
    const { driver } = running.app;
    await pointer(driver, await editorWordPoint(driver, 'greet', { nth: 1 }), true);
    await pressKey(driver, KEY.f12);
    const state = await waitFor('util.ts active', async () => {
      const s = await pageState(driver);
      return s.active === utilTs && s.editorText?.includes('export function greet') ? s : null;
    }, SLOW);
    assert.deepEqual(state.tabs, [mainTs, utilTs]);
  });

  test('F2 renames across both files, on disk and in the open tabs; the focus goes back to the editor', async () => {
    const { driver } = running.app;
    await pointer(driver, await editorWordPoint(driver, 'greet', { nth: 0 }), true);
    await pressKey(driver, KEY.f2);
    const input = await element(driver, '#rename-symbol-input', SLOW);
    // The server answers a bare range: the dialog starts with the name under it, selected.
    await waitFor('the current name in the dialog', () =>
      driver.executeScript(`const i = document.querySelector('#rename-symbol-input');
        return i.value === 'greet' && i.selectionStart === 0 && i.selectionEnd === 5;`));
    await driver.sendKeys(input, 'welcome');
    await running.app.screenshot('lsp-rename-dialog-dark');
    await driver.sendKeys(input, KEY.enter);
    const dialogClosed = async () => (await driver.findElements('#rename-symbol-input')).length === 0;
    await waitFor('the rename dialog closed', dialogClosed, SLOW);
    assert.equal(await focusSettles(driver, 'after Enter in the rename dialog'), 'editor');
    await waitFor('both files rewritten', () =>
      readFileSync(utilTs, 'utf8').includes('export function welcome(') && readFileSync(mainTs, 'utf8').includes('welcome("x")'), SLOW);
    assert.equal(readFileSync(mainTs, 'utf8'), 'import { welcome } from "./util";\n\nconst count: number = "three";\nconsole.log(welcome("x"), count);\n');
    await waitFor('the util tab updated', async () => (await pageState(driver)).editorText?.includes('export function welcome('));
    await driver.click(await element(driver, `[data-tab-path=${attr(mainTs)}]`));
    await waitFor('the main tab updated', async () => {
      const s = await pageState(driver);
      return s.active === mainTs && s.editorText?.includes('welcome("x")');
    });

    // Escape closes it too, with the focus back in the editor.
    await pointer(driver, await editorWordPoint(driver, 'welcome', { nth: 0 }), true);
    await pressKey(driver, KEY.f2);
    await waitFor('the dialog again', () =>
      driver.executeScript(`return document.querySelector('#rename-symbol-input')?.value === 'welcome';`), SLOW);
    await pressKey(driver, KEY.escape);
    await waitFor('the rename dialog closed', dialogClosed);
    assert.equal(await focusSettles(driver, 'after Escape in the rename dialog'), 'editor');
  });

  test('the same assistance in the light theme', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'light', 'Switch To Light Theme');
    await waitFor('the light theme', async () => (await pageState(driver)).theme === 'light');
    await waitFor('the error underline', async () => (await pageState(driver)).errorMarks > 0, SLOW);
    await hoverUntil(driver, 'count', 0, 'the diagnostic card', (h) => h.includes('not assignable'));
    await running.app.screenshot('lsp-diagnostic-light');
    await hoverUntil(driver, 'welcome', 1, 'the hover card of welcome', (h) => h.includes('welcome(name: string)'));
    await running.app.screenshot('lsp-hover-light');
  });

  test('typing a dot after an object lists its members, matched against the word after the dot', async () => {
    const { driver } = running.app;
    const peopleTs = join(workspace, 'src', 'people.ts');
    await openFromTree(driver, workspace, peopleTs);
    await driver.click(await element(driver, '.cm-content'));
    await pressCtrl(driver, KEY.end);
    const options = () =>
      driver.executeScript(`return [...document.querySelectorAll('.cm-tooltip-autocomplete .cm-completionLabel')].map((l) => l.textContent);`);
    // "email" is no global name: the server answered for the text just typed.
    await driver.sendKeys(await element(driver, '.cm-content'), 'alice.');
    const members = await waitFor('the members of alice', async () => {
      const labels = await options();
      return labels.includes('name') && labels.includes('email') ? labels : null;
    }, SLOW);
    assert.ok(members.includes('name'));
    await running.app.screenshot('lsp-completion-members-light');
    await driver.sendKeys(await element(driver, '.cm-content'), 'na');
    await waitFor('only name left', async () => {
      const labels = await options();
      return labels.includes('name') && !labels.includes('email');
    });
    await running.app.screenshot('lsp-completion-filtered-light');
    await driver.sendKeys(await element(driver, '.cm-content'), KEY.enter);
    // The server writes the member in place of the typed dot (".name"): one dot stays.
    const text = await waitFor('name applied', async () => {
      const t = (await pageState(driver)).editorText;
      return t?.includes('alice.name') ? t : null;
    });
    assert.ok(!text.includes('..'), text);
  });
});
