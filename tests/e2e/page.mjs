// Small helpers for driving the page as a person would, shared by the end-to-end tests.

import { setTimeout as sleep } from 'node:timers/promises';

import { WebDriver } from './webdriver.mjs';

/** WebDriver key codes. */
export const KEY = { enter: '\uE007', shift: '\uE008', control: '\uE009', end: '\uE010', right: '\uE014' };

/** Repeats the probe until it answers something truthy, and answers that. */
export async function waitFor(what, probe, timeoutMs = 10_000) {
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

const PALETTE_INPUT = '[role="dialog"][aria-label="Command Palette"] input';

/** Runs a palette entry: types the query, waits until the chosen entry begins with the label, presses Enter. */
export async function runFromPalette(driver, query, label) {
  await pressCtrl(driver, 'p');
  const input = await element(driver, PALETTE_INPUT);
  await driver.sendKeys(input, query);
  await waitFor(`"${label}" chosen`, () =>
    driver.executeScript(
      `return document.querySelector('[aria-label="Command Palette"] [aria-selected="true"]')?.innerText.startsWith(arguments[0]);`,
      [label],
    ),
  );
  await driver.sendKeys(input, KEY.enter);
  await waitFor('the palette to close', async () => (await driver.findElements(PALETTE_INPUT)).length === 0);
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
