// A tab's caret comes back with its view: a long note left with the caret at its end and shown
// again (through the palette, a tab, the file tree, closed and opened again, the task board)
// types the next key at the end without the view moving; a place asked for (a file chosen in the palette) moves
// caret and view together; and a note restored from the session, whose caret is not known, puts
// the caret in the view it shows.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/caret-and-view.test.mjs

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import {
  attr,
  chooseInPalette,
  chooseTab,
  element,
  focusSettles,
  KEY,
  openFromTree,
  openRecent,
  pageState,
  pressChord,
  pressCtrl,
  runFromPalette,
  typeKeys,
  waitFor,
} from './page.mjs';

const LAST_LINE = 'The last line of the long note.';

/** A note a good many screens long whose last line has text (no line break after it). */
function longNote() {
  const lines = ['# Long note', ''];
  for (let i = 1; i <= 400; i += 1) lines.push(`Line ${i} of a long note that scrolls a good way down.`);
  lines.push(LAST_LINE);
  return lines.join('\n');
}

/** How far the editor is scrolled, how far it can go, and the first line drawn wholly in view. */
function editorView(driver) {
  return driver.executeScript(`
    const scroller = document.querySelector('.cm-scroller');
    if (!scroller) return null;
    const view = scroller.getBoundingClientRect();
    const first = [...document.querySelectorAll('.cm-content > .cm-line')]
      .find((line) => line.getBoundingClientRect().top >= view.top);
    return { top: scroller.scrollTop, max: scroller.scrollHeight - scroller.clientHeight, firstVisible: first?.textContent ?? null };`);
}

/** Waits until the editor's offset has stayed the same over a few looks (a restored offset is
 * set again while the editor measures the lines it scrolled to), and answers the view. */
async function viewAtRest(driver, what) {
  let last = null;
  let still = 0;
  return waitFor(what, async () => {
    const now = await editorView(driver);
    still = now && last && now.top === last.top ? still + 1 : 0;
    last = now;
    return still >= 4 ? now : null;
  });
}

/** Waits two frames, so that a scroll the last key asked for has been made. */
const painted = (driver) =>
  driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );

/** Types `text` into the focused editor and answers the view before and after; the offset must
 * not change. */
async function typeWithoutJump(driver, text, what) {
  const before = await viewAtRest(driver, `${what}: the view at rest before typing`);
  await typeKeys(driver, text);
  await waitFor(`${what}: the key typed`, async () => (await pageState(driver)).dirty === 1);
  await painted(driver);
  const after = await editorView(driver);
  assert.ok(Math.abs(after.top - before.top) < 2, `${what}: the view moved from ${before.top} to ${after.top}`);
  return { before, after };
}

/** Saves the focused editor and answers the file's text once it is written. */
async function saved(driver, path, what) {
  await pressCtrl(driver, 's');
  await waitFor(`${what}: saved`, async () => (await pageState(driver)).dirty === 0);
  return readFileSync(path, 'utf8');
}

/** Waits until the editor shows `path`, then puts the focus in it when the route left it elsewhere. */
async function inEditorOf(driver, path) {
  await waitFor(`${path} shown in the editor`, () =>
    driver.executeScript(`return document.querySelector('[data-testid="code-editor"]')?.dataset.path === arguments[0]
      && !!document.querySelector('.cm-editor .cm-content');`, [path]),
  );
  const state = await pageState(driver);
  // Without scrolling, as the page itself does: a plain focus() scrolls the text's top into view.
  if (!state.focusInEditor) await driver.executeScript(`document.querySelector('.cm-editor .cm-content').focus({ preventScroll: true });`);
  await focusSettles(driver, `the focus in ${path}`, (f) => f === 'editor');
}

describe('the caret comes back with the view', { skip: skipReason, timeout: 300_000 }, () => {
  const fixture = makeWorkspace('caret', 'notes', {
    'notes/long.md': longNote(),
    'notes/short.md': '# Short note\n\nShort.\n',
  });
  const { workspace } = fixture;
  const long = join(workspace, 'notes', 'long.md');
  const short = join(workspace, 'notes', 'short.md');
  const running = appAround(fixture);

  test('Ctrl+End, another tab and back through the palette: the next key types at the end and the view stays', async () => {
    const { driver } = running.app;
    await openRecent(driver, workspace);
    await openFromTree(driver, workspace, short);
    await openFromTree(driver, workspace, long);
    await inEditorOf(driver, long);
    await pressCtrl(driver, KEY.end);
    // The last line selected: the selection comes back too, and the key replaces it.
    await pressChord(driver, KEY.shift, KEY.home);
    await waitFor('the last line in view', () =>
      driver.executeScript(
        `const row = [...document.querySelectorAll('.cm-content > .cm-line')].pop();
         const view = document.querySelector('.cm-scroller').getBoundingClientRect();
         const box = row?.getBoundingClientRect();
         return row?.textContent === arguments[0] && box.top >= view.top && box.bottom <= view.bottom;`,
        [LAST_LINE],
      ),
    );
    const left = await viewAtRest(driver, 'the view at the end');
    assert.ok(left.top > 2000, `scrolled down to ${left.top}`);

    await chooseTab(driver, 'short.md');
    await inEditorOf(driver, short);
    await chooseTab(driver, 'long.md');
    await inEditorOf(driver, long);
    const back = await viewAtRest(driver, 'the long note shown again');
    assert.equal(back.firstVisible, left.firstVisible, 'the view shows the lines it showed');
    await running.app.screenshot('caret-back-through-palette-dark');

    await typeWithoutJump(driver, 'Z', 'through the palette');
    const text = await saved(driver, long, 'through the palette');
    assert.ok(text.startsWith('# Long note\n\nLine 1 '), `the top of the note is untouched: ${JSON.stringify(text.slice(0, 40))}`);
    assert.ok(text.endsWith('down.\nZ'), `the key replaced the last line: ${JSON.stringify(text.slice(-40))}`);
  });

  test('the caret comes back by every other route: a tab, the file tree, closed and opened again, the task board, the preview', async () => {
    const { driver } = running.app;
    const tab = (path) => `[data-tab-path=${attr(path)}]`;
    const toggle = () => runFromPalette(driver, 'toggle preview', 'Toggle Preview Mode');
    // `through` names the tab shown in between, if any. The task board leaves the tasks
    // inspector beside the editor and the preview shows it at half the width: the lines wrap
    // otherwise there, and the view still comes back to the lines it showed.
    const routes = [
      {
        name: 'a tab',
        away: async () => driver.click(await element(driver, tab(short))),
        back: async () => driver.click(await element(driver, tab(long))),
        through: short,
      },
      {
        name: 'the file tree',
        away: () => openFromTree(driver, workspace, short),
        back: () => openFromTree(driver, workspace, long),
        through: short,
      },
      {
        name: 'closed and opened again',
        away: () => pressCtrl(driver, 'w'),
        back: () => openFromTree(driver, workspace, long),
        through: short,
      },
      {
        name: 'the task board',
        away: async () => {
          await runFromPalette(driver, 'task board', 'Open Task Board');
          await waitFor('the editor gone', async () => (await driver.findElements('.cm-editor')).length === 0);
        },
        back: () => chooseTab(driver, 'long.md'),
      },
      {
        name: 'the preview',
        away: toggle,
        back: async () => {
          await toggle();
          await toggle();
        },
      },
    ];
    let typed = 'Z';
    for (const route of routes) {
      const { name } = route;
      await inEditorOf(driver, long);
      const left = await viewAtRest(driver, `${name}: the view before leaving`);
      await route.away();
      if (route.through) await inEditorOf(driver, route.through);
      await route.back();
      await inEditorOf(driver, long);
      const back = await viewAtRest(driver, `${name}: the long note shown again`);
      const key = String.fromCharCode('a'.charCodeAt(0) + typed.length - 1);
      assert.equal(back.firstVisible, left.firstVisible, `${name}: the view shows the lines it showed`);
      await typeWithoutJump(driver, key, name);
      typed += key;
      const text = await saved(driver, long, name);
      assert.ok(text.endsWith(`down.\n${typed}`), `${name}: the key typed at the end: ${JSON.stringify(text.slice(-40))}`);
    }
  });

  test('a file chosen in the palette opens at its first line: caret and view go there together', async () => {
    const { driver } = running.app;
    await inEditorOf(driver, long);
    await chooseTab(driver, 'short.md');
    await inEditorOf(driver, short);
    // The file, not its tab: the palette's files open at their first line.
    await chooseInPalette(driver, 'long.md', (t) => t.startsWith('long.md') && /\bMD\b/.test(t), 'the file long.md');
    await inEditorOf(driver, long);
    const view = await viewAtRest(driver, 'the long note at its first line');
    assert.equal(view.top, 0, 'the view is at the top');
    await typeWithoutJump(driver, '!', 'a file chosen in the palette');
    const text = await saved(driver, long, 'a file chosen in the palette');
    assert.ok(text.startsWith('!# Long note\n'), `the key typed at the first line: ${JSON.stringify(text.slice(0, 40))}`);
  });
});

describe('a note restored from the session', { skip: skipReason, timeout: 300_000 }, () => {
  const fixture = makeWorkspace('caret-session', 'notes', {
    'notes/long.md': longNote(),
    'notes/short.md': '# Short note\n\nShort.\n',
  });
  const { workspace } = fixture;
  const long = join(workspace, 'notes', 'long.md');
  const short = join(workspace, 'notes', 'short.md');
  // The session keeps each tab's offset, not its caret.
  mkdirSync(join(workspace, '.mivo'));
  writeFileSync(
    join(workspace, '.mivo', 'session.json'),
    JSON.stringify({ version: 1, open_tabs: [short, long], active_tab: long, scroll_positions: [{ path: long, top: 3000 }] }),
  );
  const running = appAround(fixture);

  // The whole case at the small size: an offset shows the same lines only at the width it was
  // taken at.
  test('shows its stored view with the caret in it: the next key types on the first line shown, and the view stays', async () => {
    const { driver } = running.app;
    await driver.setWindowRect({ width: 800, height: 600 });
    await openRecent(driver, workspace);
    await inEditorOf(driver, long);
    const view = await waitFor('the stored offset restored', async () => {
      const now = await viewAtRest(driver, 'the restored view at rest');
      return Math.abs(now.top - 3000) < 2 ? now : null;
    });
    assert.match(view.firstVisible, /^Line \d+ of a long note/);
    await running.app.screenshot('caret-session-restored-800x600-dark');

    await typeWithoutJump(driver, 'Q', 'restored from the session');
    const text = await saved(driver, long, 'restored from the session');
    assert.ok(text.startsWith('# Long note\n\nLine 1 '), `the top of the note is untouched: ${JSON.stringify(text.slice(0, 40))}`);
    assert.ok(text.includes(`\nQ${view.firstVisible}\n`), `the key typed at the start of "${view.firstVisible}"`);
  });

  test('the other theme, which builds a new editor, keeps the caret with the view', async () => {
    const { driver } = running.app;
    await inEditorOf(driver, long);
    await runFromPalette(driver, 'light theme', 'Switch To Light Theme');
    await waitFor('the light theme', async () => (await pageState(driver)).theme === 'light');
    await inEditorOf(driver, long);
    await viewAtRest(driver, 'the view in the light theme');
    await running.app.screenshot('caret-session-800x600-light');
    await typeWithoutJump(driver, 'R', 'in the light theme');
    const text = await saved(driver, long, 'in the light theme');
    const at = text.indexOf('Q');
    assert.ok(text.includes('\nQR'), `the key typed after the last one: ${JSON.stringify(text.slice(at - 10, at + 20))}`);
  });
});
