// Terminals in the real window: Ctrl+` opens a shell in the workspace, typed commands show
// their output, an exit shows its code with a Restart button, and a printed path:line:col
// opens the file at that place.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/terminal.test.mjs

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { appAround, makeWorkspace } from './fixture.mjs';
import { skipReason } from './harness.mjs';
import { attr, clickAt, editorWordPoint, element, KEY, openRecent, PALETTE_INPUT, pressCtrl, waitFor } from './page.mjs';
import { WebDriver } from './webdriver.mjs';

const TERMINAL_INPUT = '[data-terminal-root="true"] .xterm-helper-textarea';
// The system's bash start-up files may set their own prompt; it still ends in the folder.
const PROMPT = /project[#$]$/m;

function makeFixture() {
  const fixture = makeWorkspace('terminal', 'project', {
    'src/main.ts': 'export function main(): number {\n  const answer = 42;\n  return answer;\n}\n',
    'src/bad.ts': 'export const count: number = "many";\n',
    'tsconfig.json': JSON.stringify({ compilerOptions: { strict: true }, include: ['src'] }),
  });
  return { ...fixture, env: { ...fixture.env, SHELL: '/bin/bash', PS1: '\\W\\$ ' } };
}

/** What the panel shows: the terminal's screen text, its banner and the tab strip. */
function panelState(driver) {
  return driver.executeScript(`
    const root = document.querySelector('[data-terminal-root="true"]');
    const tabs = [...document.querySelectorAll('[role="tablist"][aria-label="Terminal sessions"] [role="tab"]')];
    const editorTabs = [...document.querySelectorAll('[data-tab-path]')];
    return {
      screen: root?.querySelector('.xterm-rows')?.innerText.replace(/\u00a0/g, ' ').split('\\n').map((l) => l.trimEnd()).join('\\n') ?? null,
      banner: root?.querySelector('[role="status"]')?.innerText ?? null,
      tabs: tabs.map((t) => t.innerText.replace(/\\s+/g, ' ').trim()),
      focused: !!root && root.contains(document.activeElement),
      activeEditorTab: editorTabs.find((t) => t.getAttribute('aria-selected') === 'true')?.dataset.tabPath ?? null,
      cursorLine: (() => {
        const cursor = document.querySelector('.cm-cursor-primary, .cm-cursor')?.getBoundingClientRect();
        if (!cursor) return null;
        const middle = cursor.top + cursor.height / 2;
        return [...document.querySelectorAll('.cm-line')].find((l) => {
          const box = l.getBoundingClientRect();
          return middle >= box.top && middle <= box.bottom;
        })?.innerText ?? null;
      })(),
      status: document.querySelector('[aria-label="Status bar"]')?.innerText ?? null,
      modes: [...document.querySelectorAll('[aria-label="Bottom panel"] button[aria-pressed]')].map((b) => ({
        text: b.innerText.replace(/\\s+/g, ' ').trim(),
        pressed: b.getAttribute('aria-pressed') === 'true',
      })),
      problems: [...document.querySelectorAll('[aria-label="Problems"] button')].map((b) => b.innerText.replace(/\\s+/g, ' ').trim()),
      references: [...document.querySelectorAll('[aria-label="References"] button')].map((b) => b.innerText.replace(/\\s+/g, ' ').trim()),
    };`);
}

async function typeInTerminal(driver, text) {
  const input = await element(driver, TERMINAL_INPUT);
  await driver.sendKeys(input, text);
}

async function screenText(driver, what, predicate, timeoutMs) {
  return waitFor(what, async () => {
    const state = await panelState(driver);
    return state.screen !== null && predicate(state) ? state : null;
  }, timeoutMs);
}

describe('terminal panel', { skip: skipReason }, () => {
  const fixture = makeFixture();
  const running = appAround(fixture);
  let app;

  before(async () => {
    app = running.app;
    await openRecent(app.driver, fixture.workspace);
  });

  test('Ctrl+` opens a shell in the workspace that runs what is typed', async () => {
    const { driver } = app;
    await pressCtrl(driver, '`');
    await element(driver, TERMINAL_INPUT);
    const ready = await screenText(driver, 'the prompt', (s) => PROMPT.test(s.screen));
    assert.deepEqual(ready.tabs, ['project']);
    assert.ok(ready.focused, 'the terminal takes the focus');
    assert.match(ready.status, /Terminal 1/);
    assert.match(ready.status, /1 running/);

    await typeInTerminal(driver, 'echo "hello from $((6 * 7))"; printf "\\033[32mgreen\\033[0m\\n"\n');
    await screenText(driver, 'the echo', (s) => s.screen.includes('hello from 42') && s.screen.includes('green'));
    await app.screenshot('terminal-dark');

    // The shortcut hides the panel from inside the terminal and brings it back.
    await pressCtrl(driver, '`');
    await waitFor('the panel to hide', async () => (await driver.findElements(TERMINAL_INPUT)).length === 0);
    await pressCtrl(driver, '`');
    await screenText(driver, 'the replayed output', (s) => s.screen.includes('hello from 42'));
  });

  test('exit 3 shows "Exited: 3" and Restart starts a new shell', async () => {
    const { driver } = app;
    await typeInTerminal(driver, 'exit 3\n');
    const exited = await screenText(driver, 'the exit banner', (s) => s.banner?.includes('Exited: 3'));
    assert.deepEqual(exited.tabs, ['project Exited 3']);
    await app.screenshot('terminal-exited-dark');

    const restart = await waitFor('the Restart button', () =>
      driver.executeScript(
        `return [...document.querySelectorAll('[data-terminal-root="true"] button')].find((b) => b.textContent === 'Restart') ?? null;`,
      ),
    );
    await driver.click(restart[WebDriver.ELEMENT]);
    const restarted = await screenText(driver, 'a running shell', (s) => s.banner === null && PROMPT.test(s.screen));
    assert.deepEqual(restarted.tabs, ['project']);
    await typeInTerminal(driver, 'echo again-$((1 + 1))\n');
    await screenText(driver, 'output of the new shell', (s) => s.screen.includes('again-2'));
  });

  test('a printed path:line:col opens the file at that place', async () => {
    const { driver } = app;
    await typeInTerminal(driver, 'clear; echo "error at src/main.ts:2:9 here"\n');
    // The printed line, not the echo of the command that prints it.
    await screenText(driver, 'the link text', (s) => /^error at src\/main\.ts:2:9 here$/m.test(s.screen));
    // Where the token stands on the screen, measured from its text in the terminal's rows.
    const point = await driver.executeScript(`
      const rows = document.querySelector('[data-terminal-root="true"] .xterm-rows');
      const walker = document.createTreeWalker(rows, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.textContent.indexOf('src/main.ts:2:9');
        if (at < 0 || !node.parentElement.closest('div').innerText.startsWith('error at')) continue;
        const range = document.createRange();
        range.setStart(node, at + 2);
        range.setEnd(node, at + 3);
        const rect = range.getBoundingClientRect();
        return { x: Math.round(rect.left + rect.width / 2), y: Math.round(rect.top + rect.height / 2) };
      }
      return null;`);
    assert.ok(point, 'the token is on the screen');
    // Hover until the terminal shows the link (the provider answers asynchronously), then click.
    const pointer = (actions) =>
      driver.performActions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }]);
    let nudge = 0;
    await waitFor('the link under the pointer', async () => {
      nudge = nudge === 0 ? 1 : 0;
      await pointer([{ type: 'pointerMove', origin: 'viewport', x: point.x + nudge, y: point.y, duration: 50 }]);
      await sleep(200);
      return driver.executeScript(
        `return !!document.querySelector('[data-terminal-root="true"] .xterm.xterm-cursor-pointer, [data-terminal-root="true"] .xterm .xterm-cursor-pointer');`,
      );
    });
    await pointer([
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    ]);
    await driver.releaseActions();
    const opened = await waitFor('main.ts at line 2', async () => {
      const s = await panelState(driver);
      return s.activeEditorTab === join(fixture.workspace, 'src', 'main.ts') && s.cursorLine?.includes('answer = 42')
        ? s
        : null;
    });
    assert.ok(opened);
  });

  test('looks right in the light theme', async () => {
    const { driver } = app;
    await pressCtrl(driver, 'p');
    const input = await element(driver, PALETTE_INPUT);
    await driver.sendKeys(input, 'light theme');
    await driver.sendKeys(input, KEY.enter);
    await waitFor('the light theme', async () =>
      (await driver.executeScript('return document.documentElement.dataset.theme;')) === 'light',
    );
    const bg = await waitFor('the terminal in light colours', async () => {
      const colour = await driver.executeScript(
        `return getComputedStyle(document.querySelector('[data-terminal-root="true"] .xterm-viewport') ?? document.body).backgroundColor;`,
      );
      return colour && colour !== 'rgba(0, 0, 0, 0)' && !colour.startsWith('rgb(2') && !colour.startsWith('rgb(1') ? colour : null;
    });
    assert.ok(bg);
    await app.screenshot('terminal-light');
  });

  test('the problems view lists a diagnostic and opens it', async () => {
    const { driver } = app;
    const bad = join(fixture.workspace, 'src', 'bad.ts');
    const main = join(fixture.workspace, 'src', 'main.ts');
    // Opening the file starts the TypeScript server, whose diagnostics reach the snapshot.
    await driver.click(await element(driver, `[role="tree"] [data-path=${attr(join(fixture.workspace, 'src'))}]`));
    await driver.click(await element(driver, `[role="tree"] [data-path=${attr(bad)}]`));
    const problemsButton = await waitFor(
      'the Problems mode',
      () =>
        driver.executeScript(
          `return [...document.querySelectorAll('[aria-label="Bottom panel"] button[aria-pressed]')].find((b) => b.innerText.startsWith('Problems')) ?? null;`,
        ),
      60_000,
    );
    await driver.click(await element(driver, `[data-tab-path=${attr(main)}]`));
    await driver.click(problemsButton[WebDriver.ELEMENT]);
    const listed = await waitFor('the diagnostic row', async () => {
      const s = await panelState(driver);
      return s.problems.length > 0 ? s : null;
    });
    assert.match(listed.problems[0], /^Error Type 'string' is not assignable to type 'number'\. bad\.ts:1$/);
    assert.ok(listed.modes.some((m) => m.text.replace(/\s/g, '') === 'Problems1' && m.pressed), JSON.stringify(listed.modes));
    await app.screenshot('problems-light');
    await driver.click(await element(driver, '[aria-label="Problems"] button'));
    await waitFor('bad.ts at the diagnostic', async () => {
      const s = await panelState(driver);
      return s.activeEditorTab === bad && s.cursorLine?.includes('count: number') ? s : null;
    });
  });

  test('Shift-F12 fills the references view', async () => {
    const { driver } = app;
    const main = join(fixture.workspace, 'src', 'main.ts');
    await driver.click(await element(driver, `[data-tab-path=${attr(main)}]`));
    // Put the cursor into the declaration of `answer` with a click on it.
    const point = await waitFor('the declaration on screen', () =>
      editorWordPoint(driver, 'answer', { line: 'const answer', offset: 2 }),
    );
    await clickAt(driver, point);
    const F12 = '\uE03C';
    const SHIFT = '\uE008';
    // The server may still be loading the project: ask again until it answers with both places.
    const filled = await waitFor(
      'the use of answer among the references',
      async () => {
        await driver.performActions([
          {
            type: 'key',
            id: 'keyboard',
            actions: [
              { type: 'keyDown', value: SHIFT },
              { type: 'keyDown', value: F12 },
              { type: 'keyUp', value: F12 },
              { type: 'keyUp', value: SHIFT },
            ],
          },
        ]);
        await driver.releaseActions();
        await sleep(500);
        const s = await panelState(driver);
        return s.references.some((row) => /main\.ts:3$/.test(row)) ? s : null;
      },
      60_000,
    );
    const count = filled.references.length;
    assert.ok(filled.modes.some((m) => m.text.replace(/\s/g, '') === `References${count}` && m.pressed), JSON.stringify(filled.modes));
    assert.ok(filled.references.every((row) => /main\.ts:[23]$/.test(row)), filled.references.join(' | '));
    await app.screenshot('references-light');
  });
});
