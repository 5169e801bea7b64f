// A tab and its file on disk: a tab edited back to its saved text is clean, a save never
// writes over a file another program changed without asking, a clean tab shows such a change
// when it is shown again, and closing the window while the page is too busy to answer never
// drops unsaved work without a question.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/disk-changes.test.mjs

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import {
  attr,
  clickDialogButton,
  element,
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

const CONFLICT = '[role="dialog"][aria-label="File Changed on Disk"]';
const NOT_RESPONDING = 'Mivo Not Responding';

/** Types at the end of the first line. */
async function typeAtEnd(driver, text) {
  const content = await element(driver, '.cm-content');
  await driver.click(content);
  await pressChord(driver, KEY.control, KEY.home);
  await pressKey(driver, KEY.end);
  await driver.sendKeys(content, text);
}

async function askedAboutConflict(driver) {
  await pressCtrl(driver, 's');
  await element(driver, CONFLICT);
}

describe('tabs and their files on disk', { skip: skipReason, timeout: 300_000 }, () => {
  const fixture = makeWorkspace('disk', 'desk', { 'notes/alpha.md': '# Alpha\n', 'notes/beta.md': '# Beta\n' });
  const { workspace } = fixture;
  const alpha = join(workspace, 'notes', 'alpha.md');
  const beta = join(workspace, 'notes', 'beta.md');
  const running = appAround(fixture);

  test('a tab edited back to its saved text is clean again', async () => {
    const { driver } = running.app;
    await openRecent(driver, workspace);
    await openFromTree(driver, workspace, beta);
    await waitFor('beta.md shown', async () => (await pageState(driver)).editorText?.includes('Beta'));
    await openFromTree(driver, workspace, alpha);
    await waitFor('alpha.md shown', async () => (await pageState(driver)).editorText?.includes('Alpha'));

    await typeAtEnd(driver, '!');
    await waitFor('the dirty dot', async () => (await pageState(driver)).dirty === 1);
    await driver.sendKeys(await element(driver, '.cm-content'), KEY.backspace);
    await waitFor('no dirty dot', async () => (await pageState(driver)).dirty === 0);
  });

  test('a save over a file changed on disk asks; Cancel, Reload and Overwrite do what they say', async () => {
    const { driver } = running.app;
    await typeAtEnd(driver, ' mine');
    await waitFor('the dirty dot', async () => (await pageState(driver)).dirty === 1);
    writeFileSync(alpha, '# Alpha, from elsewhere\n');

    // Cancel by keyboard: the buttons are reached with Tab, Escape cancels, and the editor
    // has the focus again with the text as it was.
    await askedAboutConflict(driver);
    let state = await pageState(driver);
    assert.match(state.dialogText, /alpha\.md was changed by another program/);
    assert.equal(state.focused, 'Cancel');
    await pressKey(driver, KEY.tab);
    assert.equal((await pageState(driver)).focused, 'Reload');
    await pressKey(driver, KEY.tab);
    assert.equal((await pageState(driver)).focused, 'Overwrite');
    await running.app.screenshot('disk-conflict-dark-1280x800');
    await driver.setWindowRect({ width: 800, height: 600 });
    await running.app.screenshot('disk-conflict-dark-800x600');
    await pressKey(driver, KEY.escape);
    state = await waitFor('the question gone', async () => {
      const s = await pageState(driver);
      return s.dialog === null ? s : null;
    });
    assert.ok(state.focusInEditor, 'the focus is back in the editor');
    assert.match(state.editorText, /# Alpha mine/);
    assert.equal(state.dirty, 1);
    assert.equal(readFileSync(alpha, 'utf8'), '# Alpha, from elsewhere\n');

    // Reload: the tab takes the file and is clean.
    await askedAboutConflict(driver);
    await clickDialogButton(driver, 'Reload');
    state = await waitFor('the file in the tab', async () => {
      const s = await pageState(driver);
      return s.dialog === null && s.editorText?.includes('from elsewhere') ? s : null;
    });
    assert.equal(state.dirty, 0);
    assert.doesNotMatch(state.editorText, /mine/);

    // Overwrite: the file takes the tab's text.
    await typeAtEnd(driver, ' mine again');
    writeFileSync(alpha, '# Alpha, third hand\n');
    await runFromPalette(driver, 'light theme', 'Switch To Light Theme');
    await waitFor('the light theme', async () => (await pageState(driver)).theme === 'light');
    await askedAboutConflict(driver);
    await running.app.screenshot('disk-conflict-light-800x600');
    await driver.setWindowRect({ width: 1280, height: 800 });
    await running.app.screenshot('disk-conflict-light-1280x800');
    await clickDialogButton(driver, 'Overwrite');
    await waitFor('the tab written', () => readFileSync(alpha, 'utf8') === '# Alpha, from elsewhere mine again\n');
    await waitFor('the clean tab', async () => (await pageState(driver)).dirty === 0);

    // Now the file is the tab's own again: the next save goes through without a question.
    await typeAtEnd(driver, '.');
    await pressCtrl(driver, 's');
    await waitFor('the plain save', () => readFileSync(alpha, 'utf8') === '# Alpha, from elsewhere mine again.\n');
    assert.equal((await pageState(driver)).dialog, null);
  });

  test('a clean tab shows its file changed on disk when it is shown again', async () => {
    const { driver } = running.app;
    writeFileSync(beta, '# Beta, rewritten elsewhere\n');
    await driver.click(await element(driver, `[data-tab-path=${attr(beta)}]`));
    const state = await waitFor('the new text', async () => {
      const s = await pageState(driver);
      return s.editorText?.includes('rewritten elsewhere') ? s : null;
    });
    assert.equal(state.dirty, 0);
  });

  test('closing the window while the page is too busy to answer asks natively and keeps the work', async () => {
    const { driver } = running.app;
    await typeAtEnd(driver, ' unsaved');
    await waitFor('the dirty dot', async () => (await pageState(driver)).dirty === 1);
    // Let the shell hear of the unsaved work, then keep the page's one thread busy well past
    // the shell's grace period.
    await sleep(300);
    await driver.executeScript(
      'setTimeout(() => { const end = Date.now() + 9000; while (Date.now() < end) {} }, 50); return true;',
    );
    await sleep(200);
    const exists = running.app.windowExists;
    running.app.closeWindow();
    // Past the grace period the window is still there, and the shell asks whether to wait.
    await waitFor('the native question', () => exists(NOT_RESPONDING));
    assert.ok(exists('Mivo'));
    await sleep(1_000); // while the question is shown, nothing closes
    assert.ok(exists('Mivo'));
    // Closing the question counts as waiting.
    running.app.closeWindow(NOT_RESPONDING);
    await waitFor('the native question gone', () => !exists(NOT_RESPONDING));
    assert.ok(exists('Mivo'));

    // The page answers at last and asks its own question.
    const state = await waitFor(
      'the page question',
      async () => {
        const s = await pageState(driver);
        return s.dialog === 'Unsaved Changes' ? s : null;
      }
    );
    assert.match(state.dialogText, /beta\.md/);
    await clickDialogButton(driver, 'Cancel');
    await waitFor('the question gone', async () => (await pageState(driver)).dialog === null);
    assert.ok(exists('Mivo'));
    assert.ok(!exists(NOT_RESPONDING));
    assert.match((await pageState(driver)).editorText, /unsaved/);
  });
});
