// Tasks and workspace search as a person uses them: tick a task in the list and find the
// line rewritten on disk and in its open tab, drag a card on the board, add tasks from the
// list, and search the workspace with Ctrl+Shift+F, opening a match at its place.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/tasks.test.mjs

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import {
  attr,
  clickButton,
  clickDialogButton,
  clickWhenReady,
  clickWithButton,
  element,
  focusSettles,
  KEY,
  openFromTree,
  openRecent,
  pageState,
  pressChord,
  pressCtrl,
  pressKey,
  runFromPalette,
  waitFor,
} from './page.mjs';
import { WebDriver } from './webdriver.mjs';

const SPACE = '\uE00D';
const QUICK_ADD = 'input[placeholder="+ Add a task… (Enter to save, appends to tasks.md)"]';

function makeFixture() {
  return makeWorkspace('tasks', 'notebook', {
    'notes/plan.md':
      '# Plan\n\n- [ ] Draft outline\n- [ ] Review the needle budget <!-- mivo:status=in-progress -->\n- [x] Book room\n',
    'notes/ideas.md': '- [ ] Collect links\n- [ ] Größe über needle here\n\nA needle in prose.\nOne more needle line.\n',
    // A line too long to be sent whole, its hit after 600 two-byte letters.
    'notes/long.md': `# Long\n${'ж'.repeat(600)} haystack\n`,
    // Twins: the same task under two days.
    'week.md': '## Monday\n- [ ] water plants\n## Tuesday\n- [ ] water plants\n',
  });
}

describe('tasks and search', { skip: skipReason, timeout: 300_000 }, () => {
  const fixture = makeFixture();
  const { workspace } = fixture;
  const plan = join(workspace, 'notes', 'plan.md');
  const ideas = join(workspace, 'notes', 'ideas.md');
  const tasksFile = join(workspace, 'tasks.md');
  const week = join(workspace, 'week.md');
  const running = appAround(fixture);

  test('ticking a task rewrites its line on disk and in its open, clean tab', async () => {
    const { driver } = running.app;
    await openRecent(driver, workspace);
    await openFromTree(driver, workspace, plan);
    await waitFor('plan.md in the editor', async () => (await pageState(driver)).editorText?.includes('Draft outline'));

    // The dock's Tasks button opens the inspector with the next tasks.
    await clickButton(driver, 'Tasks', 'body');
    await element(driver, 'aside[aria-label="Tasks inspector"]');
    await waitFor('the in-progress task in the inspector', () =>
      driver.executeScript(
        `return document.querySelector('#tasks-in-progress-section')?.textContent.includes('Review the needle budget');`,
      ),
    );
    await running.app.screenshot('tasks-inspector-dark');

    await clickButton(driver, 'List', 'aside[aria-label="Tasks inspector"]');
    await element(driver, 'section[aria-label="Task list"]');
    const counts = await waitFor('the filter counts', async () => {
      const text = await driver.executeScript(
        `return [...document.querySelectorAll('[aria-label="Task filter"] button')].map((b) => b.textContent);`,
      );
      return text.join('|') === 'All 7|To Do 6|Done 1' ? text : null;
    });
    assert.ok(counts);
    await running.app.screenshot('tasks-list-dark');

    await clickWhenReady(driver, `[data-task-key=${attr(`${plan}:3`)}] button[aria-label="Mark task as done"]`);
    await waitFor('the ticked line on disk', () => readFileSync(plan, 'utf8').includes('- [x] Draft outline\n'));
    await element(driver, `[data-task-key=${attr(`${plan}:3`)}] button[aria-label="Mark task as to do"][aria-pressed="true"]`);

    // Back in the editor through the task's row, its open tab shows the rewritten line
    // and stays clean.
    await clickWhenReady(driver, `[data-task-key=${attr(`${plan}:3`)}] button:not([aria-label])`);
    const state = await waitFor('the rewritten line in the tab', async () => {
      const s = await pageState(driver);
      return s.editorText?.includes('- [x] Draft outline') ? s : null;
    });
    assert.equal(state.dirty, 0);
  });

  test('a tab with unsaved edits keeps them and takes the changed task line, and saving keeps both', async () => {
    const { driver } = running.app;
    const content = await clickWhenReady(driver, '.cm-content');
    // The heading takes the edit; the task line stays as it was read.
    await pressChord(driver, KEY.control, KEY.home);
    await driver.sendKeys(content, KEY.end + ' (typed, unsaved)');
    await waitFor('the dirty tab', async () => (await pageState(driver)).dirty === 1);

    await runFromPalette(driver, 'task list', 'Open Task List');
    await clickWhenReady(driver, `[data-task-key=${attr(`${plan}:3`)}] button[aria-label="Mark task as to do"]`);
    await waitFor('the unticked line on disk', () => readFileSync(plan, 'utf8').includes('- [ ] Draft outline\n'));
    await element(driver, `[data-task-key=${attr(`${plan}:3`)}] button[aria-label="Mark task as done"]`);

    await clickWhenReady(driver, `[data-task-key=${attr(`${plan}:3`)}] button:not([aria-label])`);
    const state = await waitFor('the editor', async () => {
      const s = await pageState(driver);
      return s.editorText !== null ? s : null;
    });
    assert.match(state.editorText, /\(typed, unsaved\)/);
    assert.match(state.editorText, /- \[ \] Draft outline/);
    assert.equal(state.dirty, 1);

    // Saving is the user's choice: the typed text reaches the disk, and the task stays unticked.
    await pressCtrl(driver, 's');
    await waitFor('the saved edits', () => readFileSync(plan, 'utf8').includes('(typed, unsaved)'));
    assert.equal(
      readFileSync(plan, 'utf8'),
      '# Plan (typed, unsaved)\n\n- [ ] Draft outline\n- [ ] Review the needle budget <!-- mivo:status=in-progress -->\n- [x] Book room\n',
    );
    await waitFor('the clean tab', async () => (await pageState(driver)).dirty === 0);
  });

  test('dragging a card to In Progress writes the status marker', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'task board', 'Open Task Board');
    const card = `[data-task-key=${attr(`${ideas}:1`)}]`;
    await element(driver, `section[data-lane="todo"] ${card}`);
    await running.app.screenshot('tasks-board-dark');

    // HTML5 drag and drop is driven with the events a real drag dispatches; the board's
    // own handlers do the rest.
    await driver.executeScript(
      `const card = document.querySelector(arguments[0]);
       const lane = document.querySelector('section[data-lane="in-progress"]');
       const data = new DataTransfer();
       const fire = (target, type) =>
         target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
       fire(card, 'dragstart');
       fire(lane, 'dragenter');
       fire(lane, 'dragover');
       fire(lane, 'drop');
       fire(card, 'dragend');`,
      [card],
    );
    await waitFor('the marker on disk', () =>
      readFileSync(ideas, 'utf8').startsWith('- [ ] Collect links <!-- mivo:status=in-progress -->\n'),
    );
    await element(driver, `section[data-lane="in-progress"] ${card}`);

    // Dropping a card on its own lane changes nothing.
    const before = readFileSync(plan, 'utf8');
    await driver.executeScript(
      `const card = document.querySelector(arguments[0]);
       const data = new DataTransfer();
       for (const [target, type] of [[card, 'dragstart'], [card.closest('section[data-lane]'), 'drop'], [card, 'dragend']])
         target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));`,
      [`[data-task-key=${attr(`${plan}:5`)}]`],
    );
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(readFileSync(plan, 'utf8'), before);
    await running.app.screenshot('tasks-board-moved-dark');
  });

  test('quick add creates tasks.md, then appends after a last line without a break', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'new task', 'New Task');
    assert.equal(existsSync(tasksFile), false);
    await driver.sendKeys(await element(driver, QUICK_ADD), '  Call the printer  ' + KEY.enter);
    await waitFor('tasks.md created', () => existsSync(tasksFile) && readFileSync(tasksFile, 'utf8') === '- [ ] Call the printer\n');
    await element(driver, `[data-task-key=${attr(`${tasksFile}:1`)}]`);
    assert.equal(await driver.executeScript(`return document.querySelector(arguments[0]).value;`, [QUICK_ADD]), '');

    writeFileSync(tasksFile, '# Inbox\n- [ ] Call the printer');
    await driver.sendKeys(await element(driver, QUICK_ADD), 'Order toner' + KEY.enter);
    await waitFor('the appended task', () =>
      readFileSync(tasksFile, 'utf8') === '# Inbox\n- [ ] Call the printer\n- [ ] Order toner\n',
    );
    await element(driver, `[data-task-key=${attr(`${tasksFile}:3`)}]`);
    await running.app.screenshot('tasks-list-added-dark');
  });

  test('Ctrl+Shift+F searches the workspace and opens a match at its place', async () => {
    const { driver } = running.app;
    await pressChord(driver, KEY.control, KEY.shift, 'f');
    const input = await element(driver, 'input[placeholder="Search files…"]');
    await waitFor('the focused search input', () =>
      driver.executeScript(`return document.activeElement?.placeholder === 'Search files…';`),
    );
    await driver.sendKeys(input, 'needle');
    const groups = await waitFor('two groups', async () => {
      const found = await driver.executeScript(
        `return [...document.querySelectorAll('[data-search-group]')].map((g) => g.querySelector('button').textContent);`,
      );
      return found.length === 2 ? found : null;
    });
    // ideas.md comes first in the index (by relative path), with its three lines; each
    // header names the file's folder too.
    assert.deepEqual(groups, ['ideas.mdnotes3', 'plan.mdnotes1']);
    const highlighted = await driver.executeScript(
      `return [...document.querySelectorAll('[data-search-group] mark')].map((m) => m.textContent);`,
    );
    assert.deepEqual(highlighted, ['needle', 'needle', 'needle', 'needle']);
    await running.app.screenshot('search-panel-dark');

    // The match after "Größe über " opens with the cursor on the word.
    const row = await element(driver, `[data-search-group=${attr(ideas)}] button[data-line="2"]`);
    await driver.click(row);
    await waitFor('the panel to close', async () => (await driver.findElements('input[placeholder="Search files…"]')).length === 0);
    const state = await waitFor('the cursor on the match', async () => {
      const s = await pageState(driver);
      return s.active === ideas && s.cursor?.line === 2 ? s : null;
    });
    assert.deepEqual(state.cursor, { line: 2, column: '- [ ] Größe über '.length });

    // A hit far into a long line of wide letters comes in a window of the line, and still
    // opens with the cursor on the word.
    const long = join(workspace, 'notes', 'long.md');
    await pressChord(driver, KEY.control, KEY.shift, 'f');
    await driver.sendKeys(await element(driver, 'input[placeholder="Search files…"]'), 'haystack');
    await driver.click(await element(driver, `[data-search-group=${attr(long)}] button[data-line="2"]`));
    const opened = await waitFor('the cursor on the hit in the long line', async () => {
      const s = await pageState(driver);
      return s.active === long && s.cursor?.line === 2 ? s : null;
    });
    assert.deepEqual(opened.cursor, { line: 2, column: 601 });
  });

  test('the views in the light theme', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'light', 'Switch To Light Theme');
    await waitFor('the light theme', () => driver.executeScript('return document.documentElement.dataset.theme === "light";'));
    await runFromPalette(driver, 'task list', 'Open Task List');
    await element(driver, 'section[aria-label="Task list"]');
    await running.app.screenshot('tasks-list-light');
    await clickButton(driver, 'Open Board');
    await element(driver, 'section[data-lane="in-progress"]');
    await running.app.screenshot('tasks-board-light');
    await clickButton(driver, 'Diagrams', 'body');
    await element(driver, 'aside[aria-label="Diagrams inspector"]');
    await running.app.screenshot('tasks-inspector-diagrams-light');
    await clickButton(driver, 'Tasks', 'body');
    await element(driver, 'aside[aria-label="Tasks inspector"]');
    await running.app.screenshot('tasks-inspector-light');
    await pressChord(driver, KEY.control, KEY.shift, 'f');
    await driver.sendKeys(await element(driver, 'input[placeholder="Search files…"]'), 'needle');
    await waitFor('the results', async () => (await driver.findElements('[data-search-group]')).length === 2);
    await running.app.screenshot('search-panel-light');
    // Escape, wherever the focus is, closes the panel.
    await driver.performActions([
      { type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE00C' }, { type: 'keyUp', value: '\uE00C' }] },
    ]);
    await driver.releaseActions();
    await waitFor('the panel to close', async () => (await driver.findElements('[data-search-group]')).length === 0);
  });

  test('the task list follows a note renamed and deleted in the tree', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'task list', 'Open Task List');
    await element(driver, `[data-task-key=${attr(`${ideas}:1`)}]`);
    const menuItem = async (path, label) => {
      await clickWithButton(driver, await element(driver, `[role="tree"] [data-path=${attr(path)}]`), 2);
      const item = await waitFor(`the ${label} item`, () =>
        driver.executeScript(
          `return [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === arguments[0]) ?? null;`,
          [label],
        ),
      );
      await driver.click(item[WebDriver.ELEMENT]);
    };
    const taskKeys = () =>
      driver.executeScript(`return [...document.querySelectorAll('[data-task-key]')].map((t) => t.dataset.taskKey);`);

    await menuItem(ideas, 'Rename');
    await driver.sendKeys(await element(driver, '#file-rename-input'), 'thoughts' + KEY.enter);
    const thoughts = join(workspace, 'notes', 'thoughts.md');
    await waitFor('the renamed note', () => existsSync(thoughts) && !existsSync(ideas));
    // The rename ends with the renamed row focused in the tree; then the list, shown again (the
    // renamed tab took the centre), was read again after the rename.
    await focusSettles(driver, 'the renamed row', (f) => f === `row:${thoughts}`);
    await runFromPalette(driver, 'task list', 'Open Task List');
    const renamed = await waitFor('its tasks under the new name', async () => {
      const keys = await taskKeys();
      return keys.includes(`${thoughts}:1`) ? keys : null;
    });
    assert.deepEqual(
      renamed.filter((key) => key.includes('/notes/ideas.md') || key.includes('/notes/thoughts.md')),
      [`${thoughts}:1`, `${thoughts}:2`],
    );

    await menuItem(thoughts, 'Delete');
    await clickDialogButton(driver, 'Delete');
    await waitFor('the deleted note', () => !existsSync(thoughts));
    await focusSettles(driver, 'the next row', (f) => f.startsWith('row:') && f !== `row:${thoughts}`);
    await runFromPalette(driver, 'task list', 'Open Task List');
    await waitFor('its tasks gone from the list', async () => {
      const keys = await taskKeys();
      return keys.length > 0 && keys.every((key) => !key.includes('/notes/thoughts.md'));
    });
    await running.app.screenshot('tasks-list-after-delete-light');
  });
  test('Space in a stale list never ticks the twin that moved onto the task\'s line', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'task list', 'Open Task List');
    const row = (line) => `[data-task-key=${attr(`${week}:${line}`)}]`;
    await element(driver, row(4));
    const focusedKey = () =>
      driver.executeScript(`return document.activeElement?.closest('[data-task-key]')?.dataset.taskKey ?? null;`);
    // Into the rows from the field below them, then down to Tuesday's.
    await driver.executeScript(`document.querySelector(arguments[0]).focus();`, [QUICK_ADD]);
    await pressChord(driver, KEY.shift, KEY.tab);
    for (let i = 0; i < 20 && (await focusedKey()) !== `${week}:4`; i += 1) await pressKey(driver, KEY.down);
    assert.equal(await focusedKey(), `${week}:4`);

    // Two lines added above both twins from outside: Monday's now stands on line 4.
    const outside = '# Garden\n\n## Monday\n- [ ] water plants\n## Tuesday\n- [ ] water plants\n';
    writeFileSync(week, outside);
    await pressKey(driver, SPACE);
    await waitFor('the refusal', () =>
      driver.executeScript(
        `return document.querySelector('section[aria-label="Task list"]').textContent.includes(arguments[0]);`,
        [`Failed to update task: Task at ${week}:4 changed on disk`],
      ),
    );
    // The list is read again; the focus stays in its rows.
    await element(driver, row(6));
    assert.equal(readFileSync(week, 'utf8'), outside);
    assert.equal(await focusedKey(), `${week}:4`);
    await running.app.screenshot('tasks-list-twin-refused-light');

    await pressKey(driver, KEY.down);
    assert.equal(await focusedKey(), `${week}:6`);
    await pressKey(driver, SPACE);
    await waitFor('Tuesday\'s twin ticked on disk', () =>
      readFileSync(week, 'utf8') === '# Garden\n\n## Monday\n- [ ] water plants\n## Tuesday\n- [x] water plants\n',
    );
    await element(driver, `${row(6)} [aria-label="Mark task as to do"]`);
  });

  test('a tick from a list read before a script rotated the note is refused, and lands once the list is read again', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'task list', 'Open Task List');
    const row = (line) => `[data-task-key=${attr(`${week}:${line}`)}]`;
    const tick = (line) => clickWhenReady(driver, `${row(line)} button[aria-label="Mark task as done"]`);
    await element(driver, `${row(6)} [aria-label="Mark task as to do"]`);

    // Monday cut and a new day appended: line 4 holds an open "water plants", the first of its
    // kind, as before; but it is Tuesday's.
    const rotated = '# Garden\n\n## Tuesday\n- [ ] water plants\n## Wednesday\n- [x] water plants\n- [ ] weed the beds\n';
    writeFileSync(week, rotated);
    await tick(4);
    await waitFor('the refusal', () =>
      driver.executeScript(
        `return document.querySelector('section[aria-label="Task list"]').textContent.includes(arguments[0]);`,
        [`Failed to update task: Task at ${week}:4 changed on disk`],
      ),
    );
    assert.equal(readFileSync(week, 'utf8'), rotated);

    // Read again, the list shows the note as it is; the row on line 4 looks as it did, and
    // ticks the task that now stands there.
    await element(driver, row(7));
    await tick(4);
    await waitFor('Tuesday\'s task ticked on disk', () =>
      readFileSync(week, 'utf8') === rotated.replace('- [ ] water plants', '- [x] water plants'),
    );
    await element(driver, `${row(4)} [aria-label="Mark task as to do"]`);
    await running.app.screenshot('tasks-list-rotated-light');
  });
});
