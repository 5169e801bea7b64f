// Small helpers for driving the page as a person would, shared by the end-to-end tests.

import assert from 'node:assert/strict';
import { dirname } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { WebDriver } from './webdriver.mjs';

/** WebDriver key codes. */
export const KEY = {
  backspace: '\uE003',
  tab: '\uE004',
  enter: '\uE007',
  shift: '\uE008',
  control: '\uE009',
  escape: '\uE00C',
  end: '\uE010',
  home: '\uE011',
  up: '\uE013',
  right: '\uE014',
  down: '\uE015',
  f2: '\uE032',
  f10: '\uE03A',
  f12: '\uE03C',
};

/** Repeats the probe until it answers something truthy, and answers that. The time-out only
 * guards against hanging: on a busy machine the window can take a while to get there. */
export async function waitFor(what, probe, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(100);
  }
}

/** A value quoted for a CSS attribute selector. */
export const attr = (value) => JSON.stringify(value);

/** The first element matching the selector, once it exists. */
export function element(driver, css, timeoutMs) {
  return waitFor(css, async () => (await driver.findElements(css))[0], timeoutMs);
}

/**
 * Clicks the element once it takes a click: a view that is still settling can
 * replace or cover it for a moment.
 */
export function clickWhenReady(driver, css, timeoutMs) {
  return waitFor(
    `${css} to take a click`,
    async () => {
      const [el] = await driver.findElements(css);
      if (!el) return null;
      await driver.click(el);
      return el;
    },
    timeoutMs,
  );
}

/** Holds the keys down in order and lets them go in reverse: a chord such as Ctrl+Shift+F. */
export async function pressChord(driver, ...keys) {
  const actions = [
    ...keys.map((value) => ({ type: 'keyDown', value })),
    ...[...keys].reverse().map((value) => ({ type: 'keyUp', value })),
  ];
  await driver.performActions([{ type: 'key', id: 'keyboard', actions }]);
  await driver.releaseActions();
}

/** Presses Ctrl with one key. */
export function pressCtrl(driver, key) {
  return pressChord(driver, KEY.control, key);
}

/** Presses one key. */
export function pressKey(driver, key) {
  return pressChord(driver, key);
}

export const PALETTE_INPUT = '[role="dialog"][aria-label="Command Palette"] input';

/**
 * Runs a palette entry: types the query, waits until the chosen entry begins with the label,
 * runs `whenChosen` if given (a screenshot, say), presses Enter.
 */
export async function runFromPalette(driver, query, label, { whenChosen } = {}) {
  await pressCtrl(driver, 'p');
  const input = await element(driver, PALETTE_INPUT);
  await driver.sendKeys(input, query);
  await waitFor(`"${label}" chosen`, () =>
    driver.executeScript(
      `return document.querySelector('[aria-label="Command Palette"] [aria-selected="true"]')?.innerText.startsWith(arguments[0]);`,
      [label],
    ),
  );
  if (whenChosen) await whenChosen();
  await driver.sendKeys(input, KEY.enter);
  await waitFor('the palette to close', async () => (await driver.findElements(PALETTE_INPUT)).length === 0);
}

/** Types text into whatever has the focus, key by key. */
export async function typeKeys(driver, text) {
  const actions = [];
  for (const ch of text) actions.push({ type: 'keyDown', value: ch }, { type: 'keyUp', value: ch });
  await driver.performActions([{ type: 'key', id: 'keyboard', actions }]);
  await driver.releaseActions();
}

/** Types `query` in the palette and runs the first entry whose text `accept` takes (`what` names it). */
export async function chooseInPalette(driver, query, accept, what = query) {
  await pressCtrl(driver, 'p');
  const input = await element(driver, PALETTE_INPUT);
  await typeKeys(driver, query);
  // The list grows while the workspace's files and symbols arrive: each look moves the choice
  // one step towards the entry where it stands now.
  await waitFor(`${what} chosen`, async () => {
    const { texts, chosen } = await driver.executeScript(
      `const options = [...document.querySelectorAll('[aria-label="Command Palette"] [role="option"]')];
       return { texts: options.map((o) => o.innerText), chosen: options.findIndex((o) => o.getAttribute('aria-selected') === 'true') };`,
    );
    const at = texts.findIndex(accept);
    if (at < 0 || at === chosen) return at >= 0;
    await pressKey(driver, at > chosen ? KEY.down : KEY.up);
    return false;
  });
  await driver.sendKeys(input, KEY.enter);
  await waitFor('the palette to close', async () => (await driver.findElements(PALETTE_INPUT)).length === 0);
}

/** Chooses, in the palette, the open tab of `name` (not the file of the same name). */
export function chooseTab(driver, name) {
  return chooseInPalette(driver, name, (text) => text.startsWith(name) && /\btab\b/.test(text), `the tab ${name}`);
}

/** Clicks an element with a mouse button other than the first: 1 is the middle, 2 the context button. */
export async function clickWithButton(driver, elementId, button) {
  await driver.performActions([
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: { [WebDriver.ELEMENT]: elementId }, x: 0, y: 0 },
        { type: 'pointerDown', button },
        { type: 'pointerUp', button },
      ],
    },
  ]);
  await driver.releaseActions();
}

/**
 * The viewport point of one character of `word` in the editor's drawn lines: the `nth` match
 * (from 0) on the lines whose text includes `line` (any line by default), `offset` characters
 * into the word. Null while no such match is drawn.
 */
export function editorWordPoint(driver, word, { line = '', nth = 0, offset = 1 } = {}) {
  return driver.executeScript(
    `const [word, line, nth, offset] = arguments;
     let seen = 0;
     for (const row of document.querySelectorAll('.cm-content > .cm-line')) {
       if (!row.textContent.includes(line)) continue;
       const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
       for (let node = walker.nextNode(); node; node = walker.nextNode()) {
         for (let at = node.data.indexOf(word); at >= 0; at = node.data.indexOf(word, at + 1)) {
           if (seen++ !== nth) continue;
           const range = document.createRange();
           range.setStart(node, at + offset);
           range.setEnd(node, at + offset + 1);
           const r = range.getBoundingClientRect();
           return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
         }
       }
     }
     return null;`,
    [word, line, nth, offset],
  );
}

/** Clicks the first mouse button at a point of the viewport. */
export async function clickAt(driver, point) {
  await driver.performActions([
    {
      type: 'pointer',
      id: 'mouse',
      parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: 'viewport', x: point.x, y: point.y },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      ],
    },
  ]);
  await driver.releaseActions();
}

/** Clicks the button of the open dialog with exactly this text. */
export async function clickDialogButton(driver, label) {
  const button = await waitFor(`the ${label} button`, () =>
    driver.executeScript(
      `return [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === arguments[0] && !b.disabled) ?? null;`,
      [label],
    ),
  );
  await driver.click(button[WebDriver.ELEMENT]);
}

/** Clicks the first button under `scope` whose text, less a chevron and a count, is the label. */
export async function clickButton(driver, label, scope = 'body') {
  const button = await waitFor(`the ${label} button`, () =>
    driver.executeScript(
      `return [...document.querySelector(arguments[1]).querySelectorAll('button')]
         .find((b) => b.textContent.replace(/^›/, '').replace(/\\d+$/, '').trim() === arguments[0]) ?? null;`,
      [label, scope],
    ),
  );
  await driver.click(button[WebDriver.ELEMENT]);
}

/** Opens the workspace from the welcome page's recent list and waits for its file tree. */
export async function openRecent(driver, workspace) {
  await driver.click(await element(driver, `[data-testid="recent-workspace-item"][title=${attr(workspace)}]`));
  await element(driver, '[role="tree"] [data-tree-row]');
}

/**
 * Clicks the file's row in the tree, first opening the closed folders above it (below
 * `workspace`), and waits until its tab is the active one.
 */
export async function openFromTree(driver, workspace, path) {
  const row = (p) => `[role="tree"] [data-path=${attr(p)}]`;
  const folders = [];
  for (let dir = dirname(path); dir.startsWith(`${workspace}/`); dir = dirname(dir)) folders.unshift(dir);
  for (const dir of folders) {
    const folder = await element(driver, row(dir));
    const open = await driver.executeScript(`return arguments[0].getAttribute('aria-expanded') === 'true';`, [
      { [WebDriver.ELEMENT]: folder },
    ]);
    if (!open) await driver.click(folder);
  }
  await driver.click(await element(driver, row(path)));
  await waitFor(`${path} active`, async () => (await pageState(driver)).active === path);
}

/**
 * What the page shows, in one probe: the theme, the tabs, the editor's text and cursor (line
 * and column, from 1 and 0), the open dialog, where the focus is, the status bar, the
 * editor's error marks and hover card, and the palette's chosen entry.
 */
export function pageState(driver) {
  return driver.executeScript(`
    const tabs = [...document.querySelectorAll('[data-tab-path]')];
    const dialog = document.querySelector('[role="dialog"]');
    const sel = window.getSelection();
    let cursor = null;
    const line = sel && sel.focusNode && (sel.focusNode.nodeType === 1 ? sel.focusNode : sel.focusNode.parentElement)?.closest('.cm-line');
    if (line) {
      const range = document.createRange();
      range.setStart(line, 0);
      range.setEnd(sel.focusNode, sel.focusOffset);
      const lines = [...line.parentElement.querySelectorAll(':scope > .cm-line')];
      cursor = { line: lines.indexOf(line) + 1, column: range.toString().length };
    }
    return {
      theme: document.documentElement.dataset.theme,
      fontSize: document.documentElement.style.getPropertyValue('--editor-font-size'),
      welcome: !!document.querySelector('[data-testid="welcome"]'),
      tabs: tabs.map((t) => t.dataset.tabPath),
      active: tabs.find((t) => t.getAttribute('aria-selected') === 'true')?.dataset.tabPath ?? null,
      dirty: document.querySelectorAll('[aria-label="Unsaved changes"]').length,
      editorText: document.querySelector('.cm-content')?.innerText ?? null,
      cursor,
      dialog: dialog?.getAttribute('aria-label') ?? null,
      dialogText: dialog?.innerText ?? null,
      focused: document.activeElement?.textContent ?? null,
      focusInEditor: !!document.activeElement?.closest('.cm-editor'),
      focusedRow: document.activeElement?.dataset?.path ?? null,
      settings: !!document.querySelector('section[aria-label="Settings"]'),
      status: document.querySelector('[aria-label="Status bar"]')?.innerText ?? '',
      errorMarks: document.querySelectorAll('.cm-lintRange-error').length,
      hover: document.querySelector('.cm-mivo-hover')?.innerText ?? null,
      palette: document.querySelector('[aria-label="Command Palette"] [aria-selected="true"]')?.innerText ?? null,
    };`);
}

/** Where the focus is: a short description, "body" when nothing holds it. */
export function focusState(driver) {
  return driver.executeScript(`
    const a = document.activeElement;
    if (!a || a === document.body || a === document.documentElement) return 'body';
    if (a.closest('.cm-editor')) return 'editor';
    if (a.matches('[data-tree-row]')) return 'row:' + a.dataset.path;
    if (a.getAttribute('role') === 'menuitem') return 'menuitem:' + a.textContent;
    const home = a.closest('[data-focus-home]');
    if (home) return 'view:' + home.getAttribute('aria-label');
    return a.tagName.toLowerCase() + ':' + (a.getAttribute('aria-label') || a.textContent.trim().slice(0, 30));
  `);
}

/** Waits for a focus that `accept` takes (any but the body by default), and answers it. */
export async function focusSettles(driver, what, accept = (f) => f !== 'body') {
  let last;
  try {
    return await waitFor(what, async () => {
      last = await focusState(driver);
      return accept(last) ? last : null;
    });
  } catch {
    assert.fail(`${what}: the focus is on ${last}`);
  }
}
