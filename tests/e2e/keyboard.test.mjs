// The page driven from the keyboard, and its layout at the window's sizes: after dialogs,
// menus, palette commands and views close, the focus is back where the person was (never
// on the body); the file menu opens and works from the keyboard; the tree is one Tab stop;
// long task lists scroll; the editor keeps its room in a small window; the stored theme is
// there before the first paint; a search result opened by keyboard puts the focus in its note.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/keyboard.test.mjs

import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import {
  attr,
  element,
  focusSettles,
  focusState,
  KEY,
  openFromTree,
  openRecent,
  pageState,
  pressChord,
  pressCtrl,
  pressKey,
  runFromPalette,
  typeKeys,
  waitFor,
} from './page.mjs';

function makeFixture() {
  const files = {
    'notes/alpha.md': '# Alpha\n\n- [x] shipped <!-- done -->\n\nA needle in a rather long line of prose that goes on.\n',
    'notes/beta.md': '# Beta\n',
    'src/one/mod.rs': 'fn needle() {}\n',
    'src/two/mod.rs': 'fn needle_two() {}\n',
    'zeta.md': '# Zeta\n',
  };
  // Fifteen tasks over five files: more than the list shows at once.
  for (let f = 1; f <= 5; f += 1) {
    files[`tasks/list-${f}.md`] = [1, 2, 3].map((t) => `- [ ] Task ${f}.${t}\n`).join('');
  }
  return makeWorkspace('keyboard', 'desk', files);
}

async function focusRow(driver, path) {
  await driver.executeScript(`document.querySelector('[data-tree-row][data-path=' + JSON.stringify(arguments[0]) + ']').focus();`, [path]);
  await focusSettles(driver, `the row of ${path}`, (f) => f === `row:${path}`);
}

describe('keyboard, focus and layout', { skip: skipReason, timeout: 300_000 }, () => {
  const fixture = makeFixture();
  const { workspace } = fixture;
  const alpha = join(workspace, 'notes', 'alpha.md');
  const beta = join(workspace, 'notes', 'beta.md');
  const running = appAround(fixture);

  test('the stored theme is on the page before the settings answer', async () => {
    const { driver } = running.app;
    const root = await driver.executeScript(
      `const r = document.documentElement; return [r.dataset.storedTheme, r.dataset.theme];`,
    );
    assert.deepEqual(root, ['dark', 'dark']);
  });

  test('the focus comes back after palette commands, the search panel and the settings view', async () => {
    const { driver } = running.app;
    await openRecent(driver, workspace);
    await openFromTree(driver, workspace, alpha);
    await driver.click(await element(driver, '.cm-content'));
    await focusSettles(driver, 'the editor', (f) => f === 'editor');

    // Code is drawn as typed.
    const ligatures = await driver.executeScript(`return getComputedStyle(document.querySelector('.cm-line')).fontVariantLigatures;`);
    assert.equal(ligatures, 'none');

    await runFromPalette(driver, 'switch to light', 'Switch To Light Theme');
    assert.equal(await focusSettles(driver, 'after the theme switch'), 'editor');
    await runFromPalette(driver, 'switch to dark', 'Switch To Dark Theme');
    assert.equal(await focusSettles(driver, 'after the second theme switch'), 'editor');

    await pressChord(driver, KEY.control, KEY.shift, 'f');
    await element(driver, 'aside[aria-label="Search in Workspace"] input');
    await pressKey(driver, KEY.escape);
    assert.equal(await focusSettles(driver, 'after Escape from the search panel'), 'editor');

    await runFromPalette(driver, 'open settings', 'Open Settings');
    assert.equal(await focusSettles(driver, 'in the settings view'), 'view:Settings');
    await pressKey(driver, KEY.escape);
    assert.equal(await focusSettles(driver, 'after Escape from the settings view', (f) => f === 'editor'), 'editor');

    await runFromPalette(driver, 'beta.md', 'beta.md');
    await waitFor('beta shown', () => driver.executeScript(`return document.querySelector('.cm-content')?.innerText.includes('Beta');`));
    await focusSettles(driver, 'after opening a file from the palette');

    await runFromPalette(driver, 'new flowchart', 'New Flowchart Diagram');
    await focusSettles(driver, 'after a new diagram');
  });

  test('search results name the folder and show the match', async () => {
    const { driver } = running.app;
    await pressChord(driver, KEY.control, KEY.shift, 'f');
    await driver.sendKeys(await element(driver, 'aside[aria-label="Search in Workspace"] input'), 'needle');
    const folders = await waitFor('two mod.rs groups', async () => {
      const found = await driver.executeScript(
        `return [...document.querySelectorAll('[data-search-group]')]
           .filter((g) => g.dataset.searchGroup.endsWith('mod.rs'))
           .map((g) => g.querySelector('button').textContent);`,
      );
      return found.length === 2 ? found : null;
    });
    assert.deepEqual(folders.sort(), ['mod.rssrc/one2', 'mod.rssrc/two2']);
    // Every highlighted match lies inside its row.
    const outside = await driver.executeScript(`
      return [...document.querySelectorAll('aside[aria-label="Search in Workspace"] mark')].filter((m) => {
        const row = m.closest('button').getBoundingClientRect();
        const r = m.getBoundingClientRect();
        return r.width === 0 || r.right > row.right;
      }).length;`);
    assert.equal(outside, 0);
    await running.app.screenshot('keyboard-search-dark');
    await pressKey(driver, KEY.escape);
    await focusSettles(driver, 'after closing the search');
  });

  test('the file menu opens from the keyboard and renames a file; Tab leaves the tree in one step', async () => {
    const { driver } = running.app;
    await focusRow(driver, beta);
    // One Tab stop: Tab goes from the row to the next section.
    const stops = await driver.executeScript(`return document.querySelectorAll('[role="tree"] [tabindex="0"]').length;`);
    assert.equal(stops, 1);
    await pressKey(driver, KEY.tab);
    assert.match(await focusSettles(driver, 'after Tab'), /^button:.*Notes/);
    await pressChord(driver, KEY.shift, KEY.tab);
    assert.equal(await focusSettles(driver, 'after Shift+Tab'), `row:${beta}`);

    await pressChord(driver, KEY.shift, KEY.f10);
    assert.equal(await focusSettles(driver, 'the first item'), 'menuitem:New File Here');
    await pressKey(driver, KEY.down);
    await pressKey(driver, KEY.down);
    assert.equal(await focusState(driver), 'menuitem:Rename');
    await running.app.screenshot('keyboard-file-menu-dark');
    await pressKey(driver, KEY.enter);
    const input = await element(driver, '#file-rename-input');
    await pressCtrl(driver, 'a');
    await driver.sendKeys(input, 'gamma.md' + KEY.enter);
    const gamma = join(workspace, 'notes', 'gamma.md');
    await waitFor('the renamed file', () => existsSync(gamma) && !existsSync(beta));
    assert.equal(await focusSettles(driver, 'after the rename', (f) => f === `row:${gamma}`), `row:${gamma}`);

    // Escape closes the menu back to its row; the delete question returns there too.
    await pressChord(driver, KEY.shift, KEY.f10);
    await focusSettles(driver, 'the menu', (f) => f.startsWith('menuitem:'));
    await pressKey(driver, KEY.escape);
    assert.equal(await focusSettles(driver, 'after Escape from the menu'), `row:${gamma}`);
    await pressChord(driver, KEY.shift, KEY.f10);
    await focusSettles(driver, 'the menu', (f) => f.startsWith('menuitem:'));
    for (let i = 0; i < 3; i += 1) await pressKey(driver, KEY.down);
    assert.equal(await focusState(driver), 'menuitem:Delete');
    await pressKey(driver, KEY.enter);
    await element(driver, '[role="dialog"][aria-label="Delete"]');
    await pressKey(driver, KEY.escape);
    assert.equal(await focusSettles(driver, 'after cancelling the delete'), `row:${gamma}`);
  });

  test('the task list scrolls to its last task, and ticking one keeps the focus', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'open task list', 'Open Task List');
    await waitFor('fifteen tasks', async () =>
      (await driver.executeScript(`return document.querySelectorAll('[aria-label="Task list"] [aria-label="Mark task as done"]').length;`)) === 15,
    );
    await running.app.screenshot('keyboard-task-list-dark');
    const last = await driver.executeScript(`
      const boxes = [...document.querySelectorAll('[aria-label="Task list"] [aria-label="Mark task as done"]')];
      const box = boxes[boxes.length - 1];
      box.scrollIntoView({ block: 'nearest' });
      const r = box.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { reached: hit === box || box.contains(hit), text: box.closest('li, div').innerText };`);
    assert.ok(last.reached, JSON.stringify(last));

    // Ticked from the keyboard: the line is rewritten on disk, and the focus stays on the
    // task's checkbox. (The fixture holds a task that is ticked already: this one is told
    // apart by its key.)
    const first = join(workspace, 'tasks', 'list-1.md');
    const box = (label) => `[aria-label="Task list"] [data-task-key=${attr(`${first}:1`)}] [aria-label=${attr(label)}]`;
    const focusedOn = (label) =>
      driver.executeScript(`return document.activeElement === document.querySelector(arguments[0]);`, [box(label)]);
    await driver.executeScript(
      `const box = document.querySelector(arguments[0]);
       box.scrollIntoView({ block: 'nearest' });
       box.focus();`,
      [box('Mark task as done')],
    );
    await waitFor('the focus on the first task', () => focusedOn('Mark task as done'));
    await pressKey(driver, KEY.enter);
    await waitFor('the ticked line on disk', () => readFileSync(first, 'utf8').startsWith('- [x] Task 1.1\n'));
    await element(driver, box('Mark task as to do'));
    await focusSettles(driver, 'after ticking a task');
    assert.ok(await focusedOn('Mark task as to do'), `the focus is on ${await focusState(driver)}`);
  });

  test('at 800 x 600 the editor keeps at least 400 px with the inspector open; the board shows every lane', async () => {
    const { driver } = running.app;
    const editorWidth = () =>
      driver.executeScript(`
        return Math.round(document.querySelector('.cm-editor').getBoundingClientRect().width);`);
    await driver.click(await element(driver, `[data-path=${attr(alpha)}]`));
    await element(driver, '.cm-editor');
    if ((await driver.findElements('[aria-label$="inspector"]')).length === 0) {
      await driver.executeScript(`[...document.querySelectorAll('button[aria-pressed]')].find((b) => b.textContent === 'Tasks').click();`);
    }
    await element(driver, '[aria-label$="inspector"]');

    for (const theme of ['dark', 'light']) {
      if (theme === 'light') await runFromPalette(driver, 'switch to light', 'Switch To Light Theme');
      await driver.setWindowRect({ width: 800, height: 600 });
      await waitFor('the small window', async () => (await driver.executeScript('return innerWidth;')) <= 800);
      await running.app.screenshot(`keyboard-800x600-${theme}`);
      const width = await editorWidth();
      assert.ok(width >= 400, `the editor is ${width} px wide at 800 x 600`);
      const rows = await driver.executeScript(`
        return [...document.querySelectorAll('[data-tree-row]')].filter((r) => r.getBoundingClientRect().height > 40).length;`);
      assert.equal(rows, 0, 'a tree row wraps');
      await driver.setWindowRect({ width: 1280, height: 800 });
      await waitFor('the large window', async () => (await driver.executeScript('return innerWidth;')) >= 1200);
      await running.app.screenshot(`keyboard-1280x800-${theme}`);
    }

    // The board with the inspector open: where its lanes do not all fit, the board scrolls
    // sideways as far as the last one, which is not cut off.
    await runFromPalette(driver, 'open task board', 'Open Task Board');
    await element(driver, '[aria-label="Task board"]');
    const clipped = await waitFor('the lanes laid out', () =>
      driver.executeScript(`
        const titles = [...document.querySelectorAll('[aria-label="Task board"] h2')];
        if (titles.length < 3) return null;
        const lane = (title) => title.closest('header').parentElement;
        const scroller = lane(titles[0]).parentElement;
        const reach = scroller.getBoundingClientRect().left - scroller.scrollLeft + scroller.scrollWidth;
        return { clipped: titles.filter((t) => lane(t).getBoundingClientRect().right > reach + 1).map((t) => t.textContent) };`),
    );
    await running.app.screenshot('keyboard-board-light');
    assert.deepEqual(clipped.clipped, []);
  });
});

describe('a search result opened by keyboard', { skip: skipReason, timeout: 300_000 }, () => {
  const fixture = makeWorkspace('search-focus', 'desk', {
    'notes/first.md': '# First\n\nA word to find.\n',
    'notes/second.md': 'Another word.\n',
  });
  const first = join(fixture.workspace, 'notes', 'first.md');
  const running = appAround(fixture);

  /** Presses Tab until the focused element matches `selector`; at most `limit` presses. */
  async function tabTo(driver, selector, limit = 12) {
    for (let i = 0; i < limit; i += 1) {
      await pressKey(driver, KEY.tab);
      if (await driver.executeScript(`return document.activeElement?.matches(arguments[0]) ?? false;`, [selector])) return;
    }
    assert.fail(`${selector}: not reached with ${limit} presses of Tab (focus on ${await focusState(driver)})`);
  }

  test('from its file header, with the focus in the tree before, puts the focus in the note', async () => {
    const { driver } = running.app;
    await tabTo(driver, `[data-testid="recent-workspace-item"][title=${attr(fixture.workspace)}]`);
    await pressKey(driver, KEY.enter);
    await focusSettles(driver, 'the focus in the tree', (f) => f.startsWith('row:'));

    await pressChord(driver, KEY.control, KEY.shift, 'f');
    await waitFor('the focused search input', () =>
      driver.executeScript(`return document.activeElement?.placeholder === 'Search files…';`),
    );
    await typeKeys(driver, 'word');
    await element(driver, `[data-search-group=${attr(first)}]`);
    await tabTo(driver, `[data-search-group=${attr(first)}] > button:first-child`);
    await pressKey(driver, KEY.enter);

    await waitFor('first.md shown', async () => (await pageState(driver)).editorText?.startsWith('# First'));
    await focusSettles(driver, 'the focus in the note', (f) => f === 'editor');
    // The next key lands in the note, at the start where a file opened without a place has its
    // cursor, and not in the tree.
    await typeKeys(driver, 'Z');
    const state = await waitFor('the typed key in the note', async () => {
      const s = await pageState(driver);
      return s.dirty === 1 ? s : null;
    });
    assert.equal(state.active, first);
    assert.ok(state.editorText.startsWith('Z# First'), state.editorText);
    await running.app.screenshot('keyboard-search-header-opened-dark');
  });
});
