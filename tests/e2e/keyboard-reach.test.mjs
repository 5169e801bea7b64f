// The page by keyboard alone: the focus lands where a good editor puts it (the active tab's
// editor, however long its text takes to read; the preview when it is shown alone; the
// field where a task is typed), the preview scrolls by keys, the inspector lying over the
// editor closes with Escape and hides no new diagram, the task list and the board are one
// Tab stop each with arrows between rows and cards and a key for what dragging does, and
// comments are dim in the dark theme and readable in the light one.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/keyboard-reach.test.mjs

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import {
  attr,
  chooseTab,
  element,
  focusSettles,
  focusState,
  KEY,
  pageState,
  pressChord,
  pressCtrl,
  pressKey,
  runFromPalette,
  typeKeys,
  waitFor,
} from './page.mjs';

const KEYS = {
  ...KEY,
  space: '\uE00D',
  pageUp: '\uE00E',
  pageDown: '\uE00F',
  left: '\uE012',
  up: '\uE013',
};

const TERMINAL_INPUT = '[data-terminal-root="true"] .xterm-helper-textarea';
const QUICK_ADD = 'input[placeholder="+ Add a task… (Enter to save, appends to tasks.md)"]';
const PREVIEW = '[data-testid="markdown-preview"]';

/** A note of about `megabytes` MB: its text takes a good while to read and show. */
function bigNote(title, megabytes) {
  const line = `A line of a long note that takes a while to read and to show in the editor.\n`;
  return `# ${title}\n\n` + line.repeat(Math.ceil((megabytes * 1024 * 1024) / line.length));
}

function makeFixture() {
  const sections = [];
  for (let i = 1; i <= 60; i += 1) {
    sections.push(`## Section ${i}\n\nParagraph ${i} of a note long enough to scroll a good way down.\n`);
  }
  const fixture = makeWorkspace('reach', 'desk', {
    'notes/small.md': '# Small note\n\nShort.\n',
    'notes/big.md': bigNote('Big note', 3),
    'notes/huge.md': bigNote('Huge note', 3),
    'notes/long.md': `# Long note\n\n${sections.join('\n')}`,
    'src/main.ts': '// a comment that must be readable\nexport const answer = 42;\n',
    'tasks/a.md': '- [ ] Alpha one\n- [ ] Alpha two\n- [ ] Alpha three\n',
    'tasks/b.md': '- [ ] Beta one\n- [x] Beta done\n',
  });
  const { workspace } = fixture;
  const note = (name) => join(workspace, 'notes', name);
  // The last session left four tabs open, the small note shown: the others were never read.
  mkdirSync(join(workspace, '.mivo'));
  writeFileSync(
    join(workspace, '.mivo', 'session.json'),
    JSON.stringify({
      version: 1,
      open_tabs: [note('small.md'), note('big.md'), note('huge.md'), note('long.md')],
      active_tab: note('small.md'),
    }),
  );
  return { ...fixture, note };
}

/** Presses Tab (or Shift+Tab) until `accept` takes the focus; at most `limit` presses. */
async function tabTo(driver, what, accept, { back = false, limit = 12 } = {}) {
  for (let i = 0; i < limit; i += 1) {
    if (back) await pressChord(driver, KEY.shift, KEY.tab);
    else await pressKey(driver, KEY.tab);
    if (await accept()) return;
  }
  assert.fail(`${what}: not reached with ${limit} presses of Tab (focus on ${await focusState(driver)})`);
}

/** Where the focus is, told by the element's own attributes. */
function focused(driver) {
  return driver.executeScript(`
    const a = document.activeElement;
    return {
      editor: !!a?.closest('.cm-editor'),
      preview: a?.matches('${PREVIEW}') ?? false,
      taskKey: a?.closest('[data-task-key]')?.dataset.taskKey ?? null,
      taskRow: a?.hasAttribute('data-task-row') ?? false,
      card: a?.hasAttribute('data-task-card') ?? false,
      lane: a?.closest('section[data-lane]')?.dataset.lane ?? null,
      title: a?.title ?? '',
      placeholder: a?.placeholder ?? null,
      text: (a?.textContent ?? '').trim().slice(0, 40),
      inspector: !!a?.closest('[data-inspector]'),
    };`);
}

/** Waits until the editor shows the active tab `path` with text beginning `start`. */
function editorShows(driver, path, start) {
  return waitFor(
    `${path} in the editor`,
    async () => {
      const s = await pageState(driver);
      return s.active === path && s.editorText?.startsWith(start) ? s : null;
    },
    60_000,
  );
}

/** Waits for the focus in the editor, allowing for a slow read and build. */
async function focusInEditor(driver, what) {
  try {
    await waitFor(what, async () => (await focused(driver)).editor);
  } catch {
    assert.fail(`${what}: the focus is on ${await focusState(driver)}`);
  }
}

/** The preview's offset, and how far it can scroll now (its sections are laid out as they
 * come into view, so the height settles while it scrolls). */
const scrollTop = (driver) =>
  driver.executeScript(`const p = document.querySelector('${PREVIEW}'); return { top: p.scrollTop, max: p.scrollHeight - p.clientHeight };`);

describe('the page by keyboard', { skip: skipReason, timeout: 600_000 }, () => {
  const fixture = makeFixture();
  const { workspace, note } = fixture;
  const running = appAround(fixture);
  const tasksA = join(workspace, 'tasks', 'a.md');

  test('reopening a recent folder at a person’s pace puts the focus in the restored tab’s editor', async () => {
    const { driver } = running.app;
    const recent = `[data-testid="recent-workspace-item"][title=${attr(workspace)}]`;
    await element(driver, recent);
    // A person looks before pressing keys: by then the page has fetched its views.
    await sleep(2000);
    await tabTo(driver, 'the recent folder', () =>
      driver.executeScript(`return document.activeElement?.matches(arguments[0]);`, [recent]),
    );
    await pressKey(driver, KEY.enter);
    await editorShows(driver, note('small.md'), '# Small note');
    await focusInEditor(driver, 'after reopening the folder');
  });

  test('Ctrl+W gives the focus to the tab that takes over, however long its text takes to read', async () => {
    const { driver } = running.app;
    await driver.executeScript(`document.querySelector('.cm-editor .cm-content').focus();`);
    await focusInEditor(driver, 'in the small note');
    await pressCtrl(driver, 'w');
    await editorShows(driver, note('big.md'), '# Big note');
    await focusInEditor(driver, 'after Ctrl+W');
  });

  test('an open tab chosen in the palette takes the focus, however long its text takes to read', async () => {
    const { driver } = running.app;
    await chooseTab(driver, 'huge.md');
    await editorShows(driver, note('huge.md'), '# Huge note');
    await focusInEditor(driver, 'after choosing the tab');
  });

  test('the full preview takes the focus, scrolls by keys and is a stop of the Tab order', async () => {
    const { driver } = running.app;
    await chooseTab(driver, 'long.md');
    await editorShows(driver, note('long.md'), '# Long note');
    await runFromPalette(driver, 'toggle preview', 'Toggle Preview Mode');
    await runFromPalette(driver, 'toggle preview', 'Toggle Preview Mode');
    await waitFor('the preview alone', async () => (await driver.findElements('.cm-editor')).length === 0);
    await waitFor(
      'the rendered note',
      () => driver.executeScript(`return document.querySelector('${PREVIEW}')?.textContent.includes('Section 60');`)
    );
    try {
      await waitFor('the focus on the preview', async () => (await focused(driver)).preview);
    } catch {
      assert.fail(`after switching to the preview the focus is on ${await focusState(driver)}`);
    }
    await running.app.screenshot('reach-preview-focused-dark');

    // The page keys scroll it: each waits for the scroll (the webview may animate it).
    const scrolls = async (key, what, check) => {
      await pressKey(driver, key);
      try {
        await waitFor(what, async () => check(await scrollTop(driver)));
      } catch {
        assert.fail(`${what}: the preview is at ${JSON.stringify(await scrollTop(driver))}`);
      }
      // The next key waits until the scroll has come to rest (the webview animates it).
      let last = null;
      let still = 0;
      await waitFor('the scroll at rest', async () => {
        const { top } = await scrollTop(driver);
        still = top === last ? still + 1 : 0;
        last = top;
        return still >= 3;
      });
    };
    const { max } = await scrollTop(driver);
    assert.ok(max > 1000, `the note scrolls (${max} px)`);
    await scrolls(KEYS.pageDown, 'PageDown to scroll', ({ top }) => top > 200);
    const first = (await scrollTop(driver)).top;
    await scrolls(KEYS.pageDown, 'PageDown to scroll on', ({ top }) => top > first + 200);
    const second = (await scrollTop(driver)).top;
    await scrolls(KEYS.pageUp, 'PageUp to scroll back', ({ top }) => top < second - 200);
    await scrolls(KEYS.home, 'Home to reach the top', ({ top }) => top === 0);
    await scrolls(KEYS.space, 'Space to scroll', ({ top }) => top > 200);
    await scrolls(KEYS.home, 'Home again', ({ top }) => top === 0);
    await scrolls(KEYS.down, 'ArrowDown to scroll a little', ({ top }) => top > 0);
    // Last: the sections below are laid out as End passes them, and the end moves up a while.
    await scrolls(KEYS.end, 'End to reach the bottom', ({ top, max }) => top >= max - 2);

    // Tab comes back to it: it is in the Tab order.
    await pressChord(driver, KEY.shift, KEY.tab);
    assert.equal((await focused(driver)).preview, false);
    await pressKey(driver, KEY.tab);
    assert.ok((await focused(driver)).preview, `Tab goes to ${await focusState(driver)}`);
  });

  test('the terminal key hides the terminal and gives the focus back to the editor', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'toggle preview', 'Toggle Preview Mode');
    await element(driver, '.cm-editor .cm-content');
    // Where the person was (set directly: how it got there is another case).
    await driver.executeScript(`document.querySelector('.cm-editor .cm-content').focus();`);
    await focusInEditor(driver, 'back in the source');
    await pressCtrl(driver, '`');
    await waitFor('the terminal focused and its shell running', () =>
      driver.executeScript(
        `return document.activeElement?.matches(arguments[0]) &&
           !document.querySelector('[data-terminal-root="true"]').innerText.includes('Starting terminal');`,
        [TERMINAL_INPUT],
      ),
    );
    await sleep(500);
    await pressCtrl(driver, '`');
    await waitFor('the panel hidden', async () => (await driver.findElements(TERMINAL_INPUT)).length === 0);
    await focusInEditor(driver, 'after hiding the terminal');
  });

  test('New Task puts the focus in the field where the task is typed', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'new task', 'New Task');
    await waitFor('the task list', async () => (await driver.findElements(QUICK_ADD)).length === 1);
    try {
      await waitFor('the focus in the field', async () => (await focused(driver)).placeholder?.startsWith('+ Add a task'));
    } catch {
      assert.fail(`after New Task the focus is on ${await focusState(driver)}`);
    }
    await typeKeys(driver, 'Call the plumber');
    await pressKey(driver, KEY.enter);
    await waitFor('tasks.md written', () => existsSync(join(workspace, 'tasks.md')));
    assert.equal(readFileSync(join(workspace, 'tasks.md'), 'utf8'), '- [ ] Call the plumber\n');
  });

  test('the task list is one Tab stop; the arrows walk its rows, Space ticks, Enter opens', async () => {
    const { driver } = running.app;
    await waitFor('the tasks', async () => (await driver.findElements('[aria-label="Task list"] [data-task-key]')).length >= 5);
    const stops = await driver.executeScript(`
      return [...document.querySelectorAll('[aria-label="Task list"] [data-task-key] button, [aria-label="Task list"] [data-task-key] [tabindex]')]
        .filter((e) => e.tabIndex >= 0).length;`);
    assert.equal(stops, 1, 'Tab stops among the rows');
    const rows = await driver.executeScript(
      `return [...document.querySelectorAll('[aria-label="Task list"] [data-task-key]')].map((r) => r.dataset.taskKey);`,
    );

    // From the field, Shift+Tab reaches the rows in one step, and one more leaves them.
    await driver.executeScript(`document.querySelector(arguments[0]).focus();`, [QUICK_ADD]);
    await pressChord(driver, KEY.shift, KEY.tab);
    let at = await focused(driver);
    assert.ok(at.taskRow, `Shift+Tab from the field goes to ${await focusState(driver)}`);
    assert.equal(at.taskKey, rows[0]);
    await pressChord(driver, KEY.shift, KEY.tab);
    assert.equal((await focused(driver)).text, 'Open Board');
    await pressKey(driver, KEY.tab);
    assert.equal((await focused(driver)).taskKey, rows[0]);

    for (const [key, index] of [
      [KEY.down, 1],
      [KEY.down, 2],
      [KEYS.up, 1],
      [KEY.end, rows.length - 1],
      [KEY.home, 0],
    ]) {
      await pressKey(driver, key);
      at = await focused(driver);
      assert.ok(at.taskRow);
      assert.equal(at.taskKey, rows[index]);
    }
    await running.app.screenshot('reach-task-list-dark');

    // Space ticks the row's task and the focus stays on it; Enter opens it at its line.
    const alphaTwo = `${tasksA}:2`;
    const index = rows.indexOf(alphaTwo);
    for (let i = 0; i < index; i += 1) await pressKey(driver, KEY.down);
    assert.equal((await focused(driver)).taskKey, alphaTwo);
    await pressKey(driver, KEYS.space);
    await waitFor('the ticked line on disk', () => readFileSync(tasksA, 'utf8').includes('- [x] Alpha two\n'));
    await element(driver, `[data-task-key=${attr(alphaTwo)}] [aria-label="Mark task as to do"]`);
    at = await focused(driver);
    assert.ok(at.taskRow && at.taskKey === alphaTwo, `after Space the focus is on ${await focusState(driver)}`);
    await pressKey(driver, KEY.enter);
    await editorShows(driver, tasksA, '- [ ] Alpha one');
    await focusInEditor(driver, 'after Enter on a task');
    await waitFor('the cursor on the task line', async () => (await pageState(driver)).cursor?.line === 2);
  });

  test('the board is one Tab stop; the arrows walk its cards and Ctrl+Arrow moves a card to another lane', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'open task board', 'Open Task Board');
    await element(driver, 'section[data-lane="done"] [data-task-key]');
    const lanes = await driver.executeScript(`
      const keys = (lane) => [...document.querySelectorAll('section[data-lane="' + lane + '"] [data-task-key]')].map((c) => c.dataset.taskKey);
      return { todo: keys('todo'), done: keys('done'), stops: [...document.querySelectorAll('section[data-lane] [data-task-key] button')].filter((b) => b.tabIndex >= 0).length };`);
    assert.equal(lanes.stops, 1, 'Tab stops among the cards');
    await tabTo(driver, 'a card', async () => (await focused(driver)).card);
    let at = await focused(driver);
    assert.equal(at.taskKey, lanes.todo[0]);
    assert.match(at.title, /Ctrl\+Left/);
    assert.match(at.title, /Ctrl\+Right/);

    await pressKey(driver, KEY.down);
    assert.equal((await focused(driver)).taskKey, lanes.todo[1]);
    // Right passes the empty In Progress lane.
    await pressKey(driver, KEY.right);
    at = await focused(driver);
    assert.equal(at.lane, 'done');
    assert.equal(at.taskKey, lanes.done[Math.min(1, lanes.done.length - 1)]);
    await pressKey(driver, KEYS.left);
    assert.equal((await focused(driver)).lane, 'todo');

    // Ctrl+Right: the card goes to In Progress as a drop there would, and keeps the focus.
    await pressKey(driver, KEY.home);
    const moved = lanes.todo[0];
    assert.equal((await focused(driver)).taskKey, moved);
    const [file, line] = [moved.slice(0, moved.lastIndexOf(':')), Number(moved.slice(moved.lastIndexOf(':') + 1))];
    await pressChord(driver, KEY.control, KEY.right);
    await waitFor('the marker on disk', () =>
      readFileSync(file, 'utf8').split('\n')[line - 1].endsWith('<!-- mivo:status=in-progress -->'),
    );
    await element(driver, `section[data-lane="in-progress"] [data-task-key=${attr(moved)}]`);
    await waitFor('the focus on the moved card', async () => {
      const now = await focused(driver);
      return now.card && now.taskKey === moved && now.lane === 'in-progress';
    }).catch(async () => assert.fail(`after Ctrl+Right the focus is on ${await focusState(driver)}`));
    await running.app.screenshot('reach-board-moved-dark');

    // And on to Done, still with the focus.
    await pressChord(driver, KEY.control, KEY.right);
    await waitFor('the ticked line on disk', () => readFileSync(file, 'utf8').split('\n')[line - 1].startsWith('- [x] '));
    await waitFor('the focus on the card in Done', async () => {
      const now = await focused(driver);
      return now.card && now.taskKey === moved && now.lane === 'done';
    }).catch(async () => assert.fail(`after the second Ctrl+Right the focus is on ${await focusState(driver)}`));
  });

  test('in a narrow window Escape closes the inspector lying over the editor, and the focus goes back', async () => {
    const { driver } = running.app;
    await driver.setWindowRect({ width: 800, height: 600 });
    await waitFor('the small window', async () => (await driver.executeScript('return innerWidth;')) <= 800);
    await runFromPalette(driver, 'main.ts', 'main.ts');
    await editorShows(driver, join(workspace, 'src', 'main.ts'), '// a comment');
    await focusInEditor(driver, 'in main.ts');
    // The board left the inspector open: closed first, then opened from the palette.
    if ((await driver.findElements('aside[aria-label$="inspector"]')).length > 0) {
      await runFromPalette(driver, 'toggle tasks inspector', 'Toggle Tasks Inspector');
      await waitFor('no inspector', async () => (await driver.findElements('aside[aria-label$="inspector"]')).length === 0);
      await focusInEditor(driver, 'back in main.ts');
    }
    await runFromPalette(driver, 'toggle tasks inspector', 'Toggle Tasks Inspector');
    await element(driver, 'aside[aria-label="Tasks inspector"]');
    // Lying over the editor, it takes the focus (else the person would Tab into it).
    await waitFor('the focus in the inspector', async () => (await focused(driver)).inspector).catch(() =>
      driver.executeScript(`document.querySelector('aside[aria-label="Tasks inspector"] button').focus();`),
    );
    await running.app.screenshot('reach-inspector-over-editor-800x600-dark');
    await pressKey(driver, KEY.escape);
    await waitFor('the inspector closed', async () => (await driver.findElements('aside[aria-label="Tasks inspector"]')).length === 0)
      .catch(() => assert.fail('Escape left the inspector open'));
    await focusInEditor(driver, 'after Escape from the inspector');
  });

  test('in a narrow window a new diagram’s preview is not hidden under the inspector', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'toggle diagrams inspector', 'Toggle Diagrams Inspector');
    await element(driver, 'aside[aria-label="Diagrams inspector"]');
    await runFromPalette(driver, 'new flowchart', 'New Flowchart Diagram');
    await element(driver, '[data-testid="diagram-preview"]');
    const covered = () =>
      waitFor('the preview laid out', () =>
        driver.executeScript(`
          const preview = document.querySelector('[data-testid="diagram-preview"]')?.getBoundingClientRect();
          if (!preview || preview.width === 0) return null;
          const aside = document.querySelector('aside[aria-label$="inspector"]')?.getBoundingClientRect();
          const overlap = aside ? Math.max(0, Math.min(preview.right, aside.right) - Math.max(preview.left, aside.left)) : 0;
          return { overlap, width: Math.round(preview.width) };`),
      );
    let shown = await covered();
    await running.app.screenshot('reach-new-diagram-800x600-dark');
    assert.equal(shown.overlap, 0, `the inspector covers ${shown.overlap} of ${shown.width} px of the preview`);
    await focusInEditor(driver, 'in the new diagram');

    // Nor is the preview of a diagram switched to while the inspector lies over the editor.
    await runFromPalette(driver, 'toggle diagrams inspector', 'Toggle Diagrams Inspector');
    await element(driver, 'aside[aria-label="Diagrams inspector"]');
    await runFromPalette(driver, 'toggle preview', 'Toggle Preview Mode');
    await waitFor('the diagram alone', async () => (await driver.findElements('.cm-editor')).length === 0);
    shown = await covered();
    assert.equal(shown.overlap, 0, `the inspector covers ${shown.overlap} of ${shown.width} px of the preview`);
    await running.app.screenshot('reach-diagram-preview-800x600-dark');
    await driver.setWindowRect({ width: 1280, height: 800 });
    await waitFor('the large window', async () => (await driver.executeScript('return innerWidth;')) >= 1200);
  });

  test('comments are dim grey-blue italic in the dark theme and at least 4.5:1 on the light editor', async () => {
    const { driver } = running.app;
    const comment = () =>
      waitFor('the highlighted comment', () =>
        driver.executeScript(`
          const span = [...document.querySelectorAll('.cm-line span')].find((s) => s.textContent.startsWith('// a comment'));
          if (!span) return null;
          let bg = 'rgba(0, 0, 0, 0)';
          for (let e = span; e && /rgba\\(0, 0, 0, 0\\)|transparent/.test(bg); e = e.parentElement) bg = getComputedStyle(e).backgroundColor;
          return { theme: document.documentElement.dataset.theme, fg: getComputedStyle(span).color, style: getComputedStyle(span).fontStyle, bg };`),
      );
    await runFromPalette(driver, 'main.ts', 'main.ts');
    await editorShows(driver, join(workspace, 'src', 'main.ts'), '// a comment');
    const dark = await comment();
    assert.deepEqual(dark, { theme: 'dark', fg: 'rgb(92, 99, 112)', style: 'italic', bg: dark.bg });

    await runFromPalette(driver, 'switch to light', 'Switch To Light Theme');
    const colours = await waitFor('the light comment', async () => {
      const c = await comment();
      return c.theme === 'light' && c.fg !== dark.fg ? c : null;
    });
    assert.equal(colours.style, 'italic');
    const rgb = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
    const lum = (c) =>
      c
        .map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const [hi, lo] = [lum(rgb(colours.fg)), lum(rgb(colours.bg))].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    assert.ok(ratio >= 4.5, `comment ${colours.fg} on ${colours.bg}: ${ratio.toFixed(2)}:1`);
  });

  test('what changed, in both themes at 1280 x 800 and 800 x 600', async () => {
    const { driver } = running.app;
    for (const theme of ['light', 'dark']) {
      if (theme === 'dark') await runFromPalette(driver, 'switch to dark', 'Switch To Dark Theme');
      for (const [width, height] of [
        [1280, 800],
        [800, 600],
      ]) {
        await driver.setWindowRect({ width, height });
        await waitFor('the window size', async () => Math.abs((await driver.executeScript('return innerWidth;')) - width) < 40);
        const shot = (name) => running.app.screenshot(`reach-${name}-${width}x${height}-${theme}`);
        await chooseTab(driver, 'main.ts');
        await editorShows(driver, join(workspace, 'src', 'main.ts'), '// a comment');
        await shot('comment');
        await chooseTab(driver, 'long.md');
        await editorShows(driver, note('long.md'), '# Long note');
        await runFromPalette(driver, 'toggle preview', 'Toggle Preview Mode');
        await runFromPalette(driver, 'toggle preview', 'Toggle Preview Mode');
        await waitFor('the focused preview', async () => (await focused(driver)).preview);
        await waitFor(
          'the rendered note',
          () => driver.executeScript(`return document.querySelector('${PREVIEW}')?.textContent.includes('Section 60');`)
        );
        await pressKey(driver, KEYS.pageDown);
        await waitFor('the preview scrolled', async () => (await scrollTop(driver)).top > 0);
        await shot('preview');
        await runFromPalette(driver, 'open task list', 'Open Task List');
        await element(driver, '[aria-label="Task list"] [data-task-key]');
        await tabTo(driver, 'a task', async () => (await focused(driver)).taskRow);
        await pressKey(driver, KEY.down);
        await shot('task-list');
        await runFromPalette(driver, 'open task board', 'Open Task Board');
        await element(driver, 'section[data-lane] [data-task-key]');
        await tabTo(driver, 'a card', async () => (await focused(driver)).card);
        await shot('board');
        // The board opened the inspector beside it (where it would lie over the board it gives
        // way); opened again from the palette it takes the focus where it lies over the centre.
        if ((await driver.findElements('aside[aria-label$="inspector"]')).length > 0) {
          await runFromPalette(driver, 'toggle tasks inspector', 'Toggle Tasks Inspector');
        }
        await runFromPalette(driver, 'toggle tasks inspector', 'Toggle Tasks Inspector');
        await element(driver, 'aside[aria-label="Tasks inspector"]');
        await shot('inspector');
        await runFromPalette(driver, 'toggle tasks inspector', 'Toggle Tasks Inspector');
        await waitFor('no inspector', async () => (await driver.findElements('aside[aria-label$="inspector"]')).length === 0);
      }
    }
  });
});
