// The page keeps a person's work and their place: restored tabs show their text when they
// take over, unsaved edits are asked about before a tab or the window closes, file operations
// that fail say why, a created file takes the focus, and the active tab stays in view.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/unsaved-and-focus.test.mjs

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import {
  attr,
  clickDialogButton,
  clickWithButton,
  element,
  KEY,
  openFromTree,
  openRecent,
  pageState,
  pressCtrl,
  pressKey,
  runFromPalette,
  waitFor,
} from './page.mjs';
import { WebDriver } from './webdriver.mjs';

const UNSAVED = '[role="dialog"][aria-label="Unsaved Changes"]';
const TAB_COUNT = 15;

function makeFixture() {
  const fixture = makeWorkspace(
    'unsaved',
    'garden',
    {
      'notes/first.md': '# First note\n',
      'notes/second.md': '# Second note\n',
      'notes/third.md': '# Third note\n',
    },
    { dirs: ['many', '.drafts', '.mivo'] },
  );
  const { workspace } = fixture;
  const notes = {
    first: join(workspace, 'notes', 'first.md'),
    second: join(workspace, 'notes', 'second.md'),
    third: join(workspace, 'notes', 'third.md'),
  };
  const many = [];
  for (let i = 1; i <= TAB_COUNT; i++) {
    const path = join(workspace, 'many', `a-rather-long-file-name-${String(i).padStart(2, '0')}.md`);
    writeFileSync(path, `# Page ${i}\n`);
    many.push(path);
  }
  // The last session left two tabs open, the first one shown: the second has never been read.
  writeFileSync(
    join(workspace, '.mivo', 'session.json'),
    JSON.stringify({ version: 1, open_tabs: [notes.first, notes.second], active_tab: notes.first }),
  );
  return { ...fixture, notes, many };
}

async function typeIntoEditor(driver, text) {
  const content = await element(driver, '.cm-content');
  await driver.click(content);
  await driver.sendKeys(content, text);
}

/** Opens the editor's find panel, takes a picture of it and closes it again. */
async function showFindPanel(app, shot) {
  const { driver } = app;
  await driver.click(await element(driver, '.cm-content'));
  await pressCtrl(driver, 'f');
  await element(driver, '.cm-panel.cm-search input[type="checkbox"]');
  await app.screenshot(shot);
  await pressKey(driver, KEY.escape);
  await waitFor('the find panel closed', async () => (await driver.findElements('.cm-panel.cm-search')).length === 0);
}

describe('unsaved work, feedback and focus', { skip: skipReason, timeout: 300_000 }, () => {
  const fixture = makeFixture();
  const { workspace, notes } = fixture;
  const running = appAround(fixture);

  test('closing the active restored tab shows the text of the tab that takes over', async () => {
    const { driver } = running.app;
    await openRecent(driver, workspace);
    await waitFor('the restored first note', async () => (await pageState(driver)).editorText?.includes('First note'));
    await driver.click(await element(driver, '.cm-content'));
    await pressCtrl(driver, 'w');
    const state = await waitFor('the second note shown', async () => {
      const s = await pageState(driver);
      return s.editorText?.includes('Second note') ? s : null;
    });
    assert.deepEqual(state.tabs, [notes.second]);
    assert.equal(state.active, notes.second);
  });

  test('Ctrl+W on a dirty tab asks: Cancel keeps the text, Save writes it', async () => {
    const { driver } = running.app;
    await typeIntoEditor(driver, 'kept by Cancel ');
    await waitFor('the dirty dot', async () => (await pageState(driver)).dirty === 1);

    await pressCtrl(driver, 'w');
    let state = await waitFor('the question', async () => {
      const s = await pageState(driver);
      return s.dialog === 'Unsaved Changes' ? s : null;
    });
    assert.match(state.dialogText, /second\.md/);
    await running.app.screenshot('unsaved-tab-dialog-dark');
    await clickDialogButton(driver, 'Cancel');
    state = await waitFor('the dialog gone', async () => {
      const s = await pageState(driver);
      return s.dialog === null ? s : null;
    });
    assert.deepEqual(state.tabs, [notes.second]);
    assert.match(state.editorText, /kept by Cancel/);
    assert.equal(state.dirty, 1);
    assert.equal(readFileSync(notes.second, 'utf8'), '# Second note\n');

    await pressCtrl(driver, 'w');
    await element(driver, UNSAVED);
    await clickDialogButton(driver, 'Save');
    await waitFor('the saved text on disk', () => readFileSync(notes.second, 'utf8').includes('kept by Cancel'));
    await waitFor('the tab closed', async () => (await pageState(driver)).tabs.length === 0);
  });

  test("Don't Save drops the edits and closes the tab", async () => {
    const { driver } = running.app;
    await openFromTree(driver, workspace, notes.third);
    await waitFor('the third note', async () => (await pageState(driver)).editorText?.includes('Third note'));
    await typeIntoEditor(driver, 'thrown away ');
    await waitFor('the dirty dot', async () => (await pageState(driver)).dirty === 1);
    // A middle click on the tab asks too.
    await clickWithButton(driver, await element(driver, `[data-tab-path=${attr(notes.third)}]`), 1);
    await element(driver, UNSAVED);
    await clickDialogButton(driver, "Don't Save");
    await waitFor('the tab closed', async () => (await pageState(driver)).tabs.length === 0);
    assert.equal(readFileSync(notes.third, 'utf8'), '# Third note\n');
  });

  test('a rename onto an existing name says so and keeps the typed name', async () => {
    const { driver } = running.app;
    await clickWithButton(driver, await element(driver, `[data-path=${attr(notes.third)}]`), 2);
    const rename = await waitFor('the Rename item', () =>
      driver.executeScript(
        `return [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === 'Rename') ?? null;`,
      ),
    );
    await driver.click(rename[WebDriver.ELEMENT]);
    const input = await element(driver, '#file-rename-input');
    await driver.sendKeys(input, 'first' + KEY.enter);
    const alert = await element(driver, '[role="dialog"][aria-label="Rename"] [role="alert"]');
    assert.equal(await driver.elementText(alert), 'first.md already exists in notes.');
    assert.equal(await driver.executeScript('return document.getElementById("file-rename-input").value;'), 'first.md');
    assert.ok(existsSync(notes.third));
    await running.app.screenshot('rename-clash-dark');

    // Mended in place: the rename goes through and the tree row has the focus.
    await pressCtrl(driver, 'a');
    await driver.sendKeys(input, 'renamed.md' + KEY.enter);
    const renamed = join(workspace, 'notes', 'renamed.md');
    await waitFor('the renamed file', () => existsSync(renamed) && !existsSync(notes.third));
    await waitFor('the focus on the renamed row', async () => (await pageState(driver)).focusedRow === renamed);
  });

  test('a created file has the focus and is selected in the expanded tree', async () => {
    const { driver } = running.app;
    await driver.click(await element(driver, 'button[title="New File"]'));
    const input = await element(driver, '[role="tree"] input[placeholder="untitled.md"]');
    await driver.sendKeys(input, 'ideas/deep/plan.md' + KEY.enter);
    const created = join(workspace, 'ideas', 'deep', 'plan.md');
    await waitFor('the created file', () => existsSync(created));
    await waitFor('the focus in its editor', async () => {
      const s = await pageState(driver);
      return s.active === created && s.focusInEditor;
    });
    const tree = await waitFor('the file selected in the expanded tree', () =>
      driver.executeScript(
        `const row = (p) => document.querySelector('[role="tree"] [data-path="' + CSS.escape(p) + '"]');
         const file = row(arguments[0]);
         if (!file) return null;
         return { selected: file.getAttribute('aria-selected'),
                  folders: [arguments[1], arguments[2]].map((p) => row(p)?.getAttribute('aria-expanded')) };`,
        [created, join(workspace, 'ideas'), join(workspace, 'ideas', 'deep')],
      ),
    );
    assert.deepEqual(tree, { selected: 'true', folders: ['true', 'true'] });
    // Typing goes straight into the new file.
    await driver.sendKeys(await element(driver, '.cm-content'), 'first line');
    await waitFor('the typed text', async () => (await pageState(driver)).editorText?.includes('first line'));
    await running.app.screenshot('created-file-dark');
  });

  test('with fifteen tabs the active one is on screen, also after the palette switches', async () => {
    const { driver } = running.app;
    await pressCtrl(driver, 's');
    for (const path of fixture.many) await openFromTree(driver, workspace, path);
    const inView = (path) =>
      driver.executeScript(
        `const list = document.querySelector('[role="tablist"]').getBoundingClientRect();
         const tab = document.querySelector('[data-tab-path="' + CSS.escape(arguments[0]) + '"]').getBoundingClientRect();
         return tab.left >= list.left - 1 && tab.right <= list.right + 1;`,
        [path],
      );
    assert.ok(await inView(fixture.many[TAB_COUNT - 1]), 'the last opened tab is in view');
    assert.equal(await inView(fixture.many[0]), false, 'the strip overflows');

    await runFromPalette(driver, 'a-rather-long-file-name-01', 'a-rather-long-file-name-01');
    await waitFor('the first tab active', async () => (await pageState(driver)).active === fixture.many[0]);
    await waitFor('the first tab in view', () => inView(fixture.many[0]));
    await running.app.screenshot('many-tabs-dark');
    await showFindPanel(running.app, 'find-panel-dark');
  });

  test('Escape leaves the settings view; the light theme looks right', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'Open Settings', 'Open Settings');
    await waitFor('the settings view', async () => (await pageState(driver)).settings);
    await pressKey(driver, KEY.escape);
    await waitFor('the editor again', async () => {
      const s = await pageState(driver);
      return !s.settings && s.editorText?.includes('Page 1');
    });

    await runFromPalette(driver, 'Switch To Light Theme', 'Switch To Light Theme');
    await waitFor('the light theme', () => driver.executeScript('return document.documentElement.dataset.theme === "light";'));
    await runFromPalette(driver, 'Open Settings', 'Open Settings');
    // Showing hidden files keeps the folders that are open.
    await driver.click(await element(driver, 'section[aria-label="Settings"] input[type="checkbox"]'));
    await element(driver, `[role="tree"] [data-path=${attr(join(workspace, '.drafts'))}]`);
    const expanded = await driver.executeScript(
      `return [...document.querySelectorAll('[role="tree"] [aria-expanded="true"]')].map((r) => r.dataset.path);`,
    );
    assert.deepEqual(expanded.sort(), [
      join(workspace, 'ideas'),
      join(workspace, 'ideas', 'deep'),
      join(workspace, 'many'),
      join(workspace, 'notes'),
    ]);
    await running.app.screenshot('settings-light');
    await pressKey(driver, KEY.escape);
    await waitFor('the editor again', async () => !(await pageState(driver)).settings);
    await typeIntoEditor(driver, 'unsaved ');
    await showFindPanel(running.app, 'find-panel-light');
    await pressCtrl(driver, 'w');
    await element(driver, UNSAVED);
    await running.app.screenshot('unsaved-tab-dialog-light');
    await clickDialogButton(driver, 'Cancel');
    await waitFor('the dialog gone', async () => (await pageState(driver)).dialog === null);
  });

  test('closing the window with a dirty tab asks, and Save All writes it before the app ends', async () => {
    const { driver } = running.app;
    const page = fixture.many[0];
    assert.equal((await pageState(driver)).active, page);
    assert.equal((await pageState(driver)).dirty, 1);
    const sessionFile = join(workspace, '.mivo', 'session.json');
    writeFileSync(sessionFile, JSON.stringify({ version: 1, open_tabs: [], active_tab: null }));

    running.app.closeWindow();
    const state = await waitFor('the question', async () => {
      const s = await pageState(driver);
      return s.dialog === 'Unsaved Changes' ? s : null;
    });
    assert.match(state.dialogText, /a-rather-long-file-name-01\.md/);
    await running.app.screenshot('unsaved-window-dialog-light');
    // The window waits for the answer, well past the shell's grace period.
    await sleep(4_000);
    assert.equal((await pageState(driver)).dialog, 'Unsaved Changes');

    await clickDialogButton(driver, 'Save All');
    await waitFor('the window gone', () => !running.app.windowExists());
    const saved = readFileSync(page, 'utf8');
    assert.match(saved, /unsaved/);
    assert.match(saved, /# Page 1/);
    // The window goes first; the app writes the session its page sent on the way out.
    const session = await waitFor('the session written on close', () => {
      const s = JSON.parse(readFileSync(sessionFile, 'utf8'));
      return s.open_tabs.length > 0 ? s : null;
    });
    assert.equal(session.active_tab, page);
    for (const path of [join(workspace, 'ideas', 'deep', 'plan.md'), ...fixture.many]) {
      assert.ok(session.open_tabs.includes(path), `${path} in the written session`);
    }
  });
});
