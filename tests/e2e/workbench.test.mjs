// The workbench as a person uses it: open a workspace from the recent list, browse the
// tree, open and edit a file, save it, rename it with its tab open, switch the theme and
// the font size through the command palette, and find the tabs again after a restart.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/workbench.test.mjs

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace, plainPath } from './fixture.mjs';
import { skipReason, waitForPage } from './harness.mjs';
import {
  attr,
  clickButton,
  clickWithButton,
  element,
  KEY,
  openFromTree,
  openRecent,
  PALETTE_INPUT,
  pageState,
  pressCtrl,
  pressKey,
  runFromPalette,
  waitFor,
} from './page.mjs';
import { WebDriver } from './webdriver.mjs';

/**
 * A private home, configuration directory and workspace with a few files, dark to begin with.
 * The app gets the plain PATH: no language server, whose late completion list could take the
 * Enter that the editing test types.
 */
function makeFixture() {
  const fixture = makeWorkspace('workbench', 'notebook', {
    'README.md': '# Notebook\n\nA small workspace.\n',
    'src/main.ts': 'export function main(): number {\n  return 1;\n}\n',
    'src/util.ts': 'export const answer = 42;\n',
    'docs/guide.md': '# Guide\n',
  });
  return { ...fixture, env: { ...fixture.env, ...plainPath } };
}

describe('workbench', { skip: skipReason, timeout: 240_000 }, () => {
  const fixture = makeFixture();
  const { workspace } = fixture;
  const mainTs = join(workspace, 'src', 'main.ts');
  const appTs = join(workspace, 'src', 'app.ts');
  const running = appAround(fixture);

  test('the welcome page index.html draws before the scripts run is the one the page then shows', async () => {
    const { driver } = running.app;
    await element(driver, '[data-testid="recent-workspace-item"]');
    // Tags, classes, pictures and texts; the live page adds its recent list, names for tests
    // and assistive technology, and the handlers.
    const shapes = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const shape = (node) => node.nodeType === Node.TEXT_NODE ? node.textContent : [
        node.tagName.toLowerCase(),
        [...node.classList].sort().join(' '),
        node.getAttribute('src'),
        [...node.childNodes].filter((c) => c.nodeType === Node.ELEMENT_NODE || c.textContent.trim()).map(shape),
      ];
      const live = document.getElementById('root').cloneNode(true);
      live.querySelectorAll('section[aria-label="Recent"]').forEach((section) => section.remove());
      fetch('/index.html').then((r) => r.text()).then((html) => {
        const first = new DOMParser().parseFromString(html, 'text/html').getElementById('root');
        done({ first: shape(first), live: shape(live), inert: first.firstElementChild?.hasAttribute('inert') ?? false });
      }, (e) => done({ error: String(e) }));`);
    assert.deepEqual(shapes.first, shapes.live);
    assert.equal(shapes.inert, true);
  });

  test('opens a workspace from the recent list and a file from the tree', async () => {
    const { driver } = running.app;
    await element(driver, '[data-testid="recent-workspace-item"]');
    await waitFor('the dark theme', async () => (await pageState(driver)).theme === 'dark');
    await running.app.screenshot('workbench-welcome-dark');
    await openRecent(driver, workspace);
    await openFromTree(driver, workspace, mainTs);
    await element(driver, '.cm-content');
    const state = await waitFor('the file in the editor', async () => {
      const s = await pageState(driver);
      return s.editorText?.includes('return 1;') ? s : null;
    });
    assert.deepEqual(state.tabs, [mainTs]);
    assert.equal(state.active, mainTs);
    assert.equal(state.theme, 'dark');
    await running.app.screenshot('workbench-editor-dark');
  });

  test('typing marks the tab dirty and Ctrl+S writes the bytes to disk', async () => {
    const { driver } = running.app;
    const content = await element(driver, '.cm-content');
    await driver.click(content);
    await driver.sendKeys(content, '// typed by a person' + KEY.enter);
    await waitFor('the dirty dot', async () => (await pageState(driver)).dirty === 1);

    await pressCtrl(driver, 's');
    await waitFor('the saved file', () => readFileSync(mainTs, 'utf8').includes('// typed by a person\n'));
    assert.match(readFileSync(mainTs, 'utf8'), /return 1;/);
    await waitFor('a clean tab', async () => (await pageState(driver)).dirty === 0);
  });

  test('renaming a file keeps its tab open under the new name', async () => {
    const { driver } = running.app;
    await clickWithButton(driver, await element(driver, `[data-path=${attr(mainTs)}]`), 2);
    const rename = await waitFor('the Rename item', () =>
      driver.executeScript(
        `return [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === 'Rename') ?? null;`,
      ),
    );
    await running.app.screenshot('workbench-context-menu-dark');
    await driver.click(rename[WebDriver.ELEMENT]);
    const input = await element(driver, '#file-rename-input');
    await running.app.screenshot('workbench-rename-dialog-dark');
    // The name's stem starts selected, so typing keeps the extension.
    await driver.sendKeys(input, 'app' + KEY.enter);

    await waitFor('the renamed file', () => existsSync(appTs) && !existsSync(mainTs));
    const state = await waitFor('the re-pointed tab', async () => {
      const s = await pageState(driver);
      return s.active === appTs ? s : null;
    });
    assert.deepEqual(state.tabs, [appTs]);
    assert.match(state.editorText, /typed by a person/);
    await element(driver, `[role="tree"] [data-path=${attr(appTs)}]`);
  });

  test('a new file typed into the tree is created with its folders and opened', async () => {
    const { driver } = running.app;
    await driver.click(await element(driver, 'button[title="New File"]'));
    const input = await element(driver, '[role="tree"] input[placeholder="untitled.md"]');
    await driver.sendKeys(input, 'journal/2025-01-02.md' + KEY.enter);
    const created = join(workspace, 'journal', '2025-01-02.md');
    await waitFor('the created file', () => existsSync(created));
    await waitFor('its tab', async () => (await pageState(driver)).active === created);
    await element(driver, `[role="tree"] [data-path=${attr(join(workspace, 'journal'))}]`);

    // The Notes section lists the key notes, and with "All" every note in order.
    await clickButton(driver, 'Notes');
    const noteTitles = () =>
      driver.executeScript(`return [...document.querySelectorAll('aside section button[title]')].map((b) => b.title);`);
    await waitFor('the key notes', async () => (await noteTitles()).length === 1);
    await clickButton(driver, 'All');
    const notes = await waitFor('all notes', async () => {
      const titles = await noteTitles();
      return titles.length === 3 ? titles : null;
    });
    assert.deepEqual(notes, [join(workspace, 'README.md'), join(workspace, 'docs', 'guide.md'), created]);
    await running.app.screenshot('workbench-notes-dark');

    // Back to the renamed file for the steps that follow.
    await driver.click(await element(driver, `[data-tab-path=${attr(appTs)}]`));
    await waitFor('the active tab', async () => (await pageState(driver)).active === appTs);
  });

  test('the palette lists the symbols of the workspace', async () => {
    const { driver } = running.app;
    await pressCtrl(driver, 'p');
    const input = await element(driver, PALETTE_INPUT);
    await driver.sendKeys(input, 'guide');
    // The symbols are read and ranked off the page's thread; they join the list when ready, and
    // the heading beats the file of the same name.
    await waitFor('the heading chosen', async () => (await pageState(driver)).palette === 'Guide\ndocs/guide.md:1\nheading\n');
    const groups = await driver.executeScript(
      `return [...document.querySelectorAll('[aria-label="Command Palette"] [role="listbox"] > div > div:first-child:not(:only-child)')].map((g) => g.textContent);`,
    );
    assert.deepEqual(groups.slice(0, 2), ['Symbols', 'Files']);
    await driver.sendKeys(input, '\uE00C'); // Escape
    await waitFor('the palette to close', async () => (await driver.findElements(PALETTE_INPUT)).length === 0);
  });

  test('the palette switches the theme and opens the settings view', async () => {
    const { driver } = running.app;
    // Opened with an empty query, the palette lists every entry, tabs and files included.
    await pressCtrl(driver, 'p');
    await element(driver, PALETTE_INPUT);
    const listed = await waitFor('the workspace files in the palette', async () => {
      const labels = await driver.executeScript(
        `return [...document.querySelectorAll('[aria-label="Command Palette"] [role="option"]')].map((o) => o.innerText);`,
      );
      return labels.some((l) => l.startsWith('util.ts')) ? labels : null;
    });
    assert.ok(listed.some((l) => l.startsWith('Switch To Light Theme')));
    await running.app.screenshot('workbench-palette-dark');
    await pressKey(driver, KEY.escape);
    await waitFor('Escape to close the palette', async () => (await driver.findElements(PALETTE_INPUT)).length === 0);

    await runFromPalette(driver, 'light', 'Switch To Light Theme');
    await waitFor('the light theme', async () => (await pageState(driver)).theme === 'light');

    await runFromPalette(driver, 'settings', 'Open Settings', {
      whenChosen: () => running.app.screenshot('workbench-palette-light'),
    });
    const slider = await element(driver, 'input[type="range"][aria-label="Editor Font Size"]');
    await running.app.screenshot('workbench-settings-light');
    await driver.sendKeys(slider, KEY.right);
    const settingsFile = join(workspace, '.mivo', 'workspace.json');
    await waitFor('the font size on disk', () => JSON.parse(readFileSync(settingsFile, 'utf8')).settings?.font_size === 14);
    await waitFor('the font size applied', async () => (await pageState(driver)).fontSize === '14px');

    // Both outlive a reload of the page.
    await driver.executeScript('location.reload();');
    await waitForPage(driver);
    await waitFor('the stored light theme', async () => (await pageState(driver)).theme === 'light');
    await running.app.screenshot('workbench-welcome-light');
  });

  test('after a restart the workspace shows its tabs again', async () => {
    // The reload above wrote the session of the open workspace.
    const session = JSON.parse(readFileSync(join(workspace, '.mivo', 'session.json'), 'utf8'));
    const journal = join(workspace, 'journal', '2025-01-02.md');
    assert.deepEqual(session.open_tabs, [appTs, journal]);
    assert.equal(session.active_tab, appTs);

    await running.restart();
    const { driver } = running.app;
    await openRecent(driver, workspace);
    const state = await waitFor('the restored tab', async () => {
      const s = await pageState(driver);
      return s.active === appTs && s.editorText?.includes('typed by a person') ? s : null;
    });
    assert.deepEqual(state.tabs, [appTs, journal]);
    assert.equal(state.theme, 'light');
    await waitFor('the stored font size', async () => (await pageState(driver)).fontSize === '14px');
    await running.app.screenshot('workbench-editor-light');
  });

  test('closing the window writes the session before the app ends', async () => {
    const { driver } = running.app;
    // Empty the stored session, so only a write on close can fill it again.
    const sessionFile = join(workspace, '.mivo', 'session.json');
    writeFileSync(sessionFile, JSON.stringify({ version: 1, open_tabs: [], active_tab: null }));
    const utilTs = join(workspace, 'src', 'util.ts');
    await openFromTree(driver, workspace, utilTs);

    // As a window manager's close button does.
    running.app.closeWindow();
    const session = await waitFor('the session written on close', () => {
      const s = JSON.parse(readFileSync(sessionFile, 'utf8'));
      return s.open_tabs.length > 0 ? s : null;
    });
    assert.deepEqual(session.open_tabs, [appTs, join(workspace, 'journal', '2025-01-02.md'), utilTs]);
    assert.equal(session.active_tab, utilTs);
  });
});
