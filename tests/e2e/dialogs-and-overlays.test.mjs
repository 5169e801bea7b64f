// Modal dialogs hold the keyboard and give the focus back; the inspector never lies over
// where the focus goes in a narrow window; the board keeps its lanes side by side and at least
// 280 px wide in a wide window, scrolling sideways where the inspector leaves too little room.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/dialogs-and-overlays.test.mjs

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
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
  PALETTE_INPUT,
  pageState,
  pressChord,
  pressCtrl,
  pressKey,
  runFromPalette,
  waitFor,
} from './page.mjs';

const SEARCH_INPUT = 'input[placeholder="Search files…"]';
const QUICK_ADD = 'input[placeholder="+ Add a task… (Enter to save, appends to tasks.md)"]';
const INSPECTOR = 'aside[aria-label$="inspector"]';
const LEFT = '\uE012';

function makeFixture() {
  const todo = Array.from({ length: 22 }, (_, i) => `- [ ] Todo ${i + 1}`);
  const active = Array.from({ length: 3 }, (_, i) => `- [ ] Active ${i + 1} <!-- mivo:status=in-progress -->`);
  const done = Array.from({ length: 3 }, (_, i) => `- [x] Done ${i + 1}`);
  const fixture = makeWorkspace('modal', 'desk', {
    'notes/alpha.md': '# Alpha\n',
    'notes/beta.md': '# Beta\n',
    'notes/gamma.md': '# Gamma\n',
    'plans/board.md': [...todo, ...active, ...done].join('\n') + '\n',
  });
  const { workspace } = fixture;
  const note = (name) => join(workspace, 'notes', name);
  mkdirSync(join(workspace, '.mivo'));
  writeFileSync(
    join(workspace, '.mivo', 'session.json'),
    JSON.stringify({ version: 1, open_tabs: [note('alpha.md')], active_tab: note('alpha.md') }),
  );
  return { ...fixture, note };
}

/** The open modal dialog (its label), whether the focus is inside it, and how many stops its
 * Tab order has. */
function modalState(driver) {
  return driver.executeScript(`
    const modals = document.querySelectorAll('[aria-modal="true"]');
    const modal = modals[modals.length - 1];
    if (!modal) return null;
    const stops = [...modal.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]
      .filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0);
    return { label: modal.getAttribute('aria-label'), inside: modal.contains(document.activeElement), stops: stops.length };`);
}

/**
 * Walks the dialog's Tab order forwards and backwards, one round each: every press keeps the
 * focus inside, and a round ends where it began (the order wraps at both ends).
 */
async function holdsTab(driver, label) {
  const start = await modalState(driver);
  assert.equal(start?.label, label);
  assert.ok(start.inside, `the ${label} dialog has the focus (it is on ${await focusState(driver)})`);
  const first = await focusState(driver);
  for (const back of [false, true]) {
    for (let i = 0; i < start.stops; i += 1) {
      if (back) await pressChord(driver, KEY.shift, KEY.tab);
      else await pressKey(driver, KEY.tab);
      const now = await modalState(driver);
      assert.ok(now?.inside, `${back ? 'Shift+Tab' : 'Tab'} ${i + 1} in ${label} went to ${await focusState(driver)}`);
    }
    assert.equal(await focusState(driver), first, `a round of ${back ? 'Shift+Tab' : 'Tab'} in ${label} ends where it began`);
  }
}

/** Presses the page's shortcuts that would act behind an open dialog. */
async function shortcutsBehind(driver) {
  await pressCtrl(driver, 'w'); // close the tab
  await pressChord(driver, KEY.control, KEY.shift, 'f'); // show or hide the search panel
  await pressCtrl(driver, '`'); // the terminal panel
}

/** What lies behind a dialog, to see that a key changed none of it. */
function behind(driver) {
  return driver.executeScript(`
    return {
      tabs: [...document.querySelectorAll('[data-tab-path]')].map((t) => t.dataset.tabPath),
      search: !!document.querySelector('aside[aria-label="Search in Workspace"]'),
      terminal: !!document.querySelector('[data-terminal-root="true"]'),
      dialogs: [...document.querySelectorAll('[aria-modal="true"]')].map((d) => d.getAttribute('aria-label')),
    };`);
}

/** How much of the focused element (and of the active tab) is drawn under the inspector, in px². */
function underInspector(driver) {
  return driver.executeScript(`
    const aside = document.querySelector('${INSPECTOR}');
    const area = (el) => {
      if (!aside || !el) return 0;
      const a = el.getBoundingClientRect();
      const b = aside.getBoundingClientRect();
      const w = Math.min(a.right, b.right, innerWidth) - Math.max(a.left, b.left, 0);
      const h = Math.min(a.bottom, b.bottom, innerHeight) - Math.max(a.top, b.top, 0);
      return w > 0 && h > 0 ? Math.round(w * h) : 0;
    };
    const focus = document.activeElement;
    return {
      inspector: !!aside,
      focus: aside?.contains(focus) ? 'in the inspector' : area(focus),
      tab: area(document.querySelector('[role="tab"][aria-selected="true"]')),
    };`);
}

function editorFocused(driver) {
  return driver.executeScript(`return !!document.activeElement?.closest('.cm-editor');`);
}

async function setSize(driver, width, height) {
  await driver.setWindowRect({ width, height });
  await waitFor(`a ${width} px window`, async () => Math.abs((await driver.executeScript('return innerWidth;')) - width) < 40);
}

/** Presses Tab until `accept` takes the focus; at most `limit` presses. */
async function tabTo(driver, what, accept, limit = 12) {
  for (let i = 0; i < limit; i += 1) {
    await pressKey(driver, KEY.tab);
    if (await accept()) return;
  }
  assert.fail(`${what}: not reached with ${limit} presses of Tab (focus on ${await focusState(driver)})`);
}

const cardFocused = (driver) => driver.executeScript(`return document.activeElement?.hasAttribute('data-task-card') ?? false;`);

/** The board: its width, how far its lanes scroll sideways, and each lane's box. */
function lanes(driver) {
  return driver.executeScript(`
    const board = document.querySelector('section[aria-label="Task board"]').getBoundingClientRect();
    const scroller = document.querySelector('section[data-lane]').parentElement;
    return {
      board: Math.round(board.width),
      scrollWidth: scroller.scrollWidth,
      clientWidth: scroller.clientWidth,
      lanes: [...document.querySelectorAll('section[data-lane]')].map((l) => {
        const r = l.getBoundingClientRect();
        return { lane: l.dataset.lane, left: Math.round(r.left), width: Math.round(r.width), top: Math.round(r.top), bottom: Math.round(r.bottom) };
      }),
    };`);
}

/** The lane of the focused card, and whether the card is wholly inside the board's visible width. */
function focusedCard(driver) {
  return driver.executeScript(`
    const card = document.activeElement?.closest('[data-task-key]');
    if (!card) return null;
    const scroller = card.closest('section[data-lane]').parentElement.getBoundingClientRect();
    const r = card.getBoundingClientRect();
    return { lane: card.closest('section[data-lane]').dataset.lane, inView: r.left >= scroller.left - 1 && r.right <= scroller.right + 1 };`);
}

describe('dialogs hold the keyboard; nothing covers the focus; the board keeps its lanes', { skip: skipReason, timeout: 600_000 }, () => {
  const fixture = makeFixture();
  const { workspace, note } = fixture;
  const alpha = note('alpha.md');
  const gamma = note('gamma.md');
  const running = appAround(fixture);

  test('the unsaved-changes question and the palette keep Tab inside, answer no key behind them and give the focus back', async () => {
    const { driver } = running.app;
    await setSize(driver, 1280, 800);
    await driver.click(await element(driver, `[data-testid="recent-workspace-item"][title=${attr(workspace)}]`));
    await waitFor('alpha.md shown', async () => (await pageState(driver)).editorText?.includes('Alpha'));
    const content = await element(driver, '.cm-content');
    await driver.click(content);
    await driver.sendKeys(content, 'edited ');
    await waitFor('the dirty dot', async () => (await pageState(driver)).dirty === 1);
    // The search panel lies behind what follows: it closes on an Escape that reaches it.
    await pressChord(driver, KEY.control, KEY.shift, 'f');
    await element(driver, SEARCH_INPUT);
    await driver.executeScript(`document.querySelector('.cm-editor .cm-content').focus();`);
    await waitFor('the focus in the editor', () => editorFocused(driver));
    const before = await behind(driver);
    assert.deepEqual(before, { tabs: [alpha], search: true, terminal: false, dialogs: [] });

    // Ctrl+W on the changed tab asks.
    await pressCtrl(driver, 'w');
    await element(driver, '[role="dialog"][aria-label="Unsaved Changes"]');
    assert.equal(await focusSettles(driver, 'the question takes the focus', (f) => f !== 'body'), 'button:Save');
    await holdsTab(driver, 'Unsaved Changes');
    // From Save, Tab goes round to Cancel, not to the tree behind.
    await pressKey(driver, KEY.tab);
    assert.equal(await focusState(driver), 'button:Cancel');
    await running.app.screenshot('modal-unsaved-tab-dark-1280x800');
    await pressCtrl(driver, 'p');
    await shortcutsBehind(driver);
    assert.deepEqual(await behind(driver), { ...before, dialogs: ['Unsaved Changes'] });
    // Escape answers the question alone: the search panel behind stays.
    await pressKey(driver, KEY.escape);
    await waitFor('the question gone', async () => (await behind(driver)).dialogs.length === 0);
    assert.deepEqual(await behind(driver), before);
    await waitFor('the focus back in the editor', () => editorFocused(driver));
    assert.equal((await pageState(driver)).dirty, 1);

    // The palette: Tab stays in its field, and Ctrl+W does not close the tab behind it.
    await pressCtrl(driver, 'p');
    await element(driver, PALETTE_INPUT);
    await holdsTab(driver, 'Command Palette');
    await shortcutsBehind(driver);
    assert.deepEqual(await behind(driver), { ...before, dialogs: ['Command Palette'] });
    await pressKey(driver, KEY.escape);
    await waitFor('the palette gone', async () => (await behind(driver)).dialogs.length === 0);
    assert.deepEqual(await behind(driver), before);
    await waitFor('the focus back in the editor', () => editorFocused(driver));

    // Opened from the search field, the palette gives the focus back there, not to the editor.
    await driver.executeScript(`document.querySelector(arguments[0]).focus();`, [SEARCH_INPUT]);
    await pressCtrl(driver, 'p');
    await element(driver, PALETTE_INPUT);
    await pressKey(driver, KEY.escape);
    await waitFor('the palette gone', async () => (await behind(driver)).dialogs.length === 0);
    await focusSettles(driver, 'the focus back in the search field', (f) => f.startsWith('input:'));
    assert.ok(await driver.executeScript(`return document.activeElement?.matches(arguments[0]);`, [SEARCH_INPUT]));
    await pressKey(driver, KEY.escape);
    await waitFor('the search panel closed', async () => !(await behind(driver)).search);
  });

  test('the delete and rename questions and the changed-on-disk question hold the keyboard too', async () => {
    const { driver } = running.app;
    const row = `[role="tree"] [data-path=${attr(gamma)}]`;
    const folder = await element(driver, `[role="tree"] [data-path=${attr(join(workspace, 'notes'))}]`);
    if ((await driver.findElements(row)).length === 0) await driver.click(folder);
    await element(driver, row);
    for (const [item, downs, label] of [
      ['Rename', 2, 'Rename'],
      ['Delete', 3, 'Delete'],
    ]) {
      await driver.executeScript(`document.querySelector(arguments[0]).focus();`, [row]);
      await focusSettles(driver, 'the row', (f) => f === `row:${gamma}`);
      await pressChord(driver, KEY.shift, KEY.f10);
      await focusSettles(driver, 'the menu', (f) => f.startsWith('menuitem:'));
      for (let i = 0; i < downs; i += 1) await pressKey(driver, KEY.down);
      assert.equal(await focusState(driver), `menuitem:${item}`);
      await pressKey(driver, KEY.enter);
      await element(driver, `[role="dialog"][aria-label=${attr(label)}]`);
      await focusSettles(driver, `the ${label} question takes the focus`, (f) => !f.startsWith('menuitem:') && f !== 'body');
      await holdsTab(driver, label);
      const before = await behind(driver);
      await pressCtrl(driver, 'p');
      await shortcutsBehind(driver);
      assert.deepEqual(await behind(driver), before);
      await pressKey(driver, KEY.escape);
      await waitFor(`the ${label} question gone`, async () => (await behind(driver)).dialogs.length === 0);
      assert.equal(await focusSettles(driver, `back from ${label}`), `row:${gamma}`);
      assert.ok(existsSync(gamma));
    }

    // A save over a file changed on disk asks; its question holds the keyboard as well.
    await driver.executeScript(`document.querySelector('.cm-editor .cm-content').focus();`);
    await waitFor('the focus in the editor', () => editorFocused(driver));
    writeFileSync(alpha, '# Alpha, from elsewhere\n');
    await pressCtrl(driver, 's');
    await element(driver, '[role="dialog"][aria-label="File Changed on Disk"]');
    await focusSettles(driver, 'the question takes the focus', (f) => f === 'button:Cancel');
    await holdsTab(driver, 'File Changed on Disk');
    await pressKey(driver, KEY.escape);
    await waitFor('the question gone', async () => (await behind(driver)).dialogs.length === 0);
    await waitFor('the focus back in the editor', () => editorFocused(driver));
    assert.equal(readFileSync(alpha, 'utf8'), '# Alpha, from elsewhere\n');
  });

  test('at 1280 x 800 the lanes keep 280 px beside the inspector and the board scrolls sideways; at 800 px they stack', async () => {
    const { driver } = running.app;
    await runFromPalette(driver, 'open task board', 'Open Task Board');
    await element(driver, 'section[data-lane="in-progress"] [data-task-key]');
    await element(driver, 'aside[aria-label="Tasks inspector"]');
    const wide = await lanes(driver);
    // The inspector beside it leaves the board less room than three lanes of 280 px need.
    assert.ok(wide.board < 940, `the board is ${wide.board} px wide`);
    assert.deepEqual(
      wide.lanes.map((l) => l.lane),
      ['todo', 'in-progress', 'done'],
    );
    const [todo, progress, done] = wide.lanes;
    assert.equal(progress.top, todo.top, 'In Progress starts level with To Do');
    assert.equal(done.top, todo.top, 'Done starts level with To Do');
    assert.ok(todo.left < progress.left && progress.left < done.left, JSON.stringify(wide.lanes));
    for (const lane of wide.lanes) assert.ok(lane.width >= 280, `${lane.lane} is ${lane.width} px wide`);
    assert.ok(wide.scrollWidth > wide.clientWidth, `the board does not scroll sideways: ${JSON.stringify(wide)}`);

    // By keyboard: a card that takes the focus in a lane scrolled out of view comes into view.
    await tabTo(driver, 'a card', () => cardFocused(driver));
    assert.deepEqual(await focusedCard(driver), { lane: 'todo', inView: true });
    for (const [key, lane] of [
      [KEY.right, 'in-progress'],
      [KEY.right, 'done'],
      [LEFT, 'in-progress'],
      [LEFT, 'todo'],
    ]) {
      await pressKey(driver, key);
      try {
        await waitFor(`a card of ${lane} in view`, async () => {
          const now = await focusedCard(driver);
          return now?.lane === lane && now.inView;
        });
      } catch {
        assert.fail(`a card of ${lane} should be focused and in view: ${JSON.stringify(await focusedCard(driver))}`);
      }
      if (lane === 'done') await running.app.screenshot('modal-board-scrolled-to-done-dark-1280x800');
    }
    await running.app.screenshot('modal-board-beside-inspector-dark-1280x800');

    // In a window of at most 980 px the lanes stack, in one column.
    await setSize(driver, 800, 600);
    const narrow = await waitFor('stacked lanes', async () => {
      const now = await lanes(driver);
      return now.lanes[1].top >= now.lanes[0].bottom ? now : null;
    });
    assert.ok(narrow.lanes[2].top >= narrow.lanes[1].bottom, JSON.stringify(narrow.lanes));
    assert.equal(new Set(narrow.lanes.map((l) => l.left)).size, 1, JSON.stringify(narrow.lanes));
    for (const lane of narrow.lanes) assert.ok(lane.width >= 280, `${lane.lane} is ${lane.width} px wide`);
    assert.ok(narrow.scrollWidth <= narrow.clientWidth, `one column scrolls sideways: ${JSON.stringify(narrow)}`);
  });

  test('in an 800 x 600 window the inspector lying over the centre closes when the focus goes under it', async () => {
    const { driver } = running.app;
    await setSize(driver, 800, 600);
    const clear = async (what) => {
      let last;
      try {
        await waitFor(what, async () => {
          last = await underInspector(driver);
          return last.focus !== 0 || last.tab !== 0 ? null : last;
        });
      } catch {
        assert.fail(`${what}: ${JSON.stringify(last)} px² under the inspector (focus on ${await focusState(driver)})`);
      }
    };
    const openInspector = async (mode) => {
      if ((await driver.findElements(INSPECTOR)).length > 0) {
        await runFromPalette(driver, `toggle ${mode} inspector`, `Toggle ${mode[0].toUpperCase()}${mode.slice(1)} Inspector`);
        await waitFor('no inspector', async () => (await driver.findElements(INSPECTOR)).length === 0);
      }
      await runFromPalette(driver, `toggle ${mode} inspector`, `Toggle ${mode[0].toUpperCase()}${mode.slice(1)} Inspector`);
      await element(driver, INSPECTOR);
      // Lying over the centre, it takes the focus.
      await waitFor('the focus in the inspector', async () => (await underInspector(driver)).focus === 'in the inspector');
    };

    // New Task: the field where the task is typed is not under the inspector.
    await runFromPalette(driver, 'new task', 'New Task');
    await waitFor('the focus in the task field', () =>
      driver.executeScript(`return document.activeElement?.matches(arguments[0]);`, [QUICK_ADD]),
    );
    await clear('after New Task');

    // Open Task Board: a card that takes the focus is not under it, nor is its Open button.
    await runFromPalette(driver, 'open task board', 'Open Task Board');
    await element(driver, 'section[data-lane] [data-task-key]');
    await tabTo(driver, 'a card', () => cardFocused(driver));
    await clear('on a card of the board');
    await running.app.screenshot('modal-narrow-board-dark-800x600');
    await openInspector('tasks');
    await running.app.screenshot('modal-narrow-inspector-over-board-dark-800x600');
    // Shift+Tab leaves it for the dock and then the board, which it would cover.
    for (let i = 0; i < 6; i += 1) {
      await pressChord(driver, KEY.shift, KEY.tab);
      if (await driver.executeScript(`return !!document.activeElement?.closest('section[aria-label="Task board"]');`)) break;
    }
    assert.ok(
      await driver.executeScript(`return !!document.activeElement?.closest('section[aria-label="Task board"]');`),
      `Shift+Tab reached ${await focusState(driver)}`,
    );
    await clear('Shift+Tab out of the inspector to the board');

    // The Diagrams inspector, then a file from the palette: its editor and tab are in the open.
    await runFromPalette(driver, 'alpha.md', 'alpha.md');
    await waitFor('alpha.md shown', async () => (await pageState(driver)).active === alpha);
    await openInspector('diagrams');
    await runFromPalette(driver, 'beta.md', 'beta.md');
    await waitFor('beta.md shown', async () => (await pageState(driver)).editorText?.includes('Beta'));
    await waitFor('the focus in the editor', () => editorFocused(driver));
    await clear('after a file from the palette');
    await running.app.screenshot('modal-narrow-file-from-palette-dark-800x600');

    // A file opened from the tree, the focus staying on its row: it is not shown under the
    // inspector either.
    await openInspector('tasks');
    const row = `[role="tree"] [data-path=${attr(gamma)}]`;
    await driver.executeScript(`document.querySelector(arguments[0]).focus();`, [row]);
    assert.equal((await underInspector(driver)).inspector, true, 'a row beside the inspector leaves it open');
    await pressKey(driver, KEY.enter);
    await waitFor('gamma.md shown', async () => (await pageState(driver)).editorText?.includes('Gamma'));
    await waitFor('the inspector closed', async () => !(await underInspector(driver)).inspector);

    // Back from the settings, the editor is not under it.
    await openInspector('tasks');
    await runFromPalette(driver, 'open settings', 'Open Settings');
    await waitFor('the settings view', async () => (await pageState(driver)).settings);
    await pressKey(driver, KEY.escape);
    await waitFor('the editor again', async () => {
      const s = await pageState(driver);
      return !s.settings && s.editorText?.includes('Gamma');
    });
    await clear('back from the settings');
    assert.equal((await underInspector(driver)).inspector, false, 'the inspector is not shown over the editor again');
    await running.app.screenshot('modal-narrow-back-from-settings-dark-800x600');
  });

  test('what changed, in both themes at 1280 x 800 and 800 x 600', async () => {
    const { driver } = running.app;
    for (const theme of ['light', 'dark']) {
      await runFromPalette(driver, `switch to ${theme}`, `Switch To ${theme[0].toUpperCase()}${theme.slice(1)} Theme`);
      for (const [width, height] of [
        [1280, 800],
        [800, 600],
      ]) {
        await setSize(driver, width, height);
        const shot = (name) => running.app.screenshot(`modal-${name}-${theme}-${width}x${height}`);
        await driver.executeScript(`document.querySelector('.cm-editor .cm-content')?.focus();`);
        const content = await element(driver, '.cm-content');
        await driver.sendKeys(content, 'x');
        await waitFor('the dirty dot', async () => (await pageState(driver)).dirty >= 1);
        await pressCtrl(driver, 'w');
        await element(driver, '[role="dialog"][aria-label="Unsaved Changes"]');
        await pressKey(driver, KEY.tab);
        await shot('unsaved-tab');
        await pressKey(driver, KEY.escape);
        await waitFor('the question gone', async () => (await behind(driver)).dialogs.length === 0);
        await pressCtrl(driver, 'p');
        await element(driver, PALETTE_INPUT);
        await pressKey(driver, KEY.tab);
        await shot('palette');
        await pressKey(driver, KEY.escape);
        await waitFor('the palette gone', async () => (await behind(driver)).dialogs.length === 0);
        await runFromPalette(driver, 'open task board', 'Open Task Board');
        await element(driver, 'section[data-lane] [data-task-key]');
        await tabTo(driver, 'a card', () => cardFocused(driver));
        await shot('board');
        await runFromPalette(driver, 'gamma.md', 'gamma.md');
        await waitFor('gamma.md shown', async () => (await pageState(driver)).editorText?.includes('Gamma'));
      }
    }
  });
});
