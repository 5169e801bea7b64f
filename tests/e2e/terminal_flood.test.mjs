// Terminals under pressure in the real window: a view shown again replays its output without
// answering the old terminal queries into the shell, a hyperlink that the output marks opens
// outside the app, and during an endless flood of output Ctrl+C still stops it at once while
// the web process's memory stays bounded.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/terminal_flood.test.mjs

import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { appAround, makeWorkspace } from './fixture.mjs';
import { binary, skipReason } from './harness.mjs';
import { element, openRecent, pressCtrl, waitFor } from './page.mjs';
import { appProcess, processes, residentMb, webProcess } from './processes.mjs';

const TERMINAL_INPUT = '[data-terminal-root="true"] .xterm-helper-textarea';
const PROMPT = /project[#$]$/m;
// What the web process may hold during an endless flood.
const WEB_PROCESS_LIMIT_MB = 600;

function screen(driver) {
  return driver.executeScript(`
    const rows = document.querySelector('[data-terminal-root="true"] .xterm-rows');
    return rows ? rows.innerText.replace(/\\u00a0/g, ' ').split('\\n').map((l) => l.trimEnd()).join('\\n') : null;`);
}

function screenShows(driver, what, predicate, timeoutMs) {
  return waitFor(what, async () => {
    const text = await screen(driver);
    return text !== null && predicate(text) ? text : null;
  }, timeoutMs);
}

async function typeInTerminal(driver, text) {
  await driver.sendKeys(await element(driver, TERMINAL_INPUT), text);
}

describe('terminal under pressure', { skip: skipReason }, () => {
  const fixture = makeWorkspace('terminal-flood', 'project', { 'notes.md': '# notes\n' });
  fixture.env = { ...fixture.env, SHELL: '/bin/bash', PS1: '\\W\\$ ' };
  const running = appAround(fixture);
  let app;
  let shellPid;
  let webPid;

  before(async () => {
    app = running.app;
    await openRecent(app.driver, fixture.workspace);
    await pressCtrl(app.driver, '`');
    await screenShows(app.driver, 'the prompt', (s) => PROMPT.test(s));
    const main = appProcess(binary, app.display);
    assert.ok(main, 'the app process');
    const children = processes().filter((p) => p.ppid === main.pid);
    shellPid = children.find((p) => p.name === 'bash')?.pid;
    webPid = webProcess(main)?.pid;
    assert.ok(shellPid && webPid, `the shell and the web process among ${JSON.stringify(children)}`);
  });

  test('showing the terminal again replays it without answering its queries into the shell', async () => {
    const { driver } = app;
    // Like a full-screen editor starting: it asks for the device attributes and the cursor
    // position and reads the answers. Then cat shows anything that arrives as input, byte by byte.
    // Echo stays off until both answers are read: an answer that comes between the two reads
    // would otherwise be echoed by the terminal.
    await typeInTerminal(
      driver,
      "stty -echo; printf '\\033[c\\033[6n'; read -r -d c; read -r -d R; stty echo; echo asked-$((6 * 7)); stty -icanon; cat -v\n",
    );
    await screenShows(driver, 'the answered queries', (s) => s.includes('asked-42'));
    await sleep(300);
    await pressCtrl(driver, '`');
    await waitFor('the panel to hide', async () => (await driver.findElements(TERMINAL_INPUT)).length === 0);
    await pressCtrl(driver, '`');
    await screenShows(driver, 'the replayed output', (s) => s.includes('asked-42'));
    // A query answered by the replay would reach the shell ahead of a key typed now, and cat
    // shows its input in order: once the key shows, any such answer shows before it.
    await typeInTerminal(driver, 'z');
    const shown = await screenShows(driver, 'the key typed after the replay', (s) => /asked-42[^]*z/.test(s));
    await app.screenshot('terminal-replayed');
    assert.ok(!shown.includes('^['), `the replay answered into the shell:\n${shown}`);
    await pressCtrl(driver, 'c');
    await typeInTerminal(driver, 'echo clean-$((1 + 1))\n');
    await screenShows(driver, 'the next command', (s) => /^clean-2$/m.test(s));
  });

  test('a hyperlink marked in the output opens through open_externally', async () => {
    const { driver } = app;
    // Commands the page sends are recorded; opening outside the app is only recorded. The
    // handler's script object is kept: one nobody holds is collected with its replaced method,
    // and the next look-up gives a fresh one that opens for real.
    await driver.executeScript(`
      const handler = window.webkit.messageHandlers.mivo;
      window.__handler = handler;
      const post = handler.postMessage.bind(handler);
      window.__opened = [];
      handler.postMessage = (message) => {
        if (message.cmd !== 'open_externally') return post(message);
        window.__opened.push(message.args.path);
        return Promise.resolve(JSON.stringify({ ok: null }));
      };`);
    await typeInTerminal(driver, "clear; printf '\\033]8;;https://example.com/docs\\033\\\\Docs-link\\033]8;;\\033\\\\\\n'\n");
    await screenShows(driver, 'the link', (s) => /^Docs-link$/m.test(s));
    // xterm finds a link when the pointer comes to rest over it; a click while the view is
    // still settling can miss, so the pointer comes back until the link opens.
    const opened = await waitFor('the link to open', async () => {
      const box = await driver.executeScript(`
        const row = [...document.querySelectorAll('[data-terminal-root="true"] .xterm-rows > div')]
          .find((r) => r.textContent.trim() === 'Docs-link');
        const rect = row.getBoundingClientRect();
        return { x: Math.round(rect.left + 20), y: Math.round(rect.top + rect.height / 2) };`);
      await driver.performActions([
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', origin: 'viewport', x: box.x + 30, y: box.y + 40 },
            { type: 'pointerMove', origin: 'viewport', x: box.x, y: box.y, duration: 100 },
            { type: 'pause', duration: 200 },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ]);
      await driver.releaseActions();
      await sleep(300);
      return driver.executeScript('return window.__opened.length ? window.__opened : null;');
    });
    assert.deepEqual(opened, ['https://example.com/docs']);
  });

  test('Ctrl+C stops an endless flood at once while the web process stays bounded', async () => {
    const { driver } = app;
    const before = residentMb(webPid);
    await typeInTerminal(driver, 'base64 /dev/urandom\n');
    await waitFor('the flood', () => processes().some((p) => p.ppid === shellPid && p.name === 'base64'));
    // Sampled over two halves: a bounded process levels off.
    const peaks = [];
    let peak = before;
    for (let i = 1; i <= 32; i += 1) {
      await sleep(250);
      peak = Math.max(peak, residentMb(webPid));
      if (i % 16 === 0) peaks.push(peak.toFixed(0));
    }
    console.log(`flood: web process ${before.toFixed(0)} MB before, peak ${peaks.join(' MB after 4 s, ')} MB after 8 s`);
    const start = performance.now();
    await pressCtrl(driver, 'c');
    const ended = await waitFor(
      'the flood to end',
      () => (processes().some((p) => p.ppid === shellPid && p.name === 'base64') ? null : performance.now()),
      60_000,
    );
    const latency = ended - start;
    await typeInTerminal(driver, 'echo flood-$((40 + 2))\n');
    await screenShows(driver, 'the prompt after the flood', (s) => /^flood-42$/m.test(s));
    const settled = performance.now() - start;
    console.log(
      `flood: limit ${WEB_PROCESS_LIMIT_MB} MB; Ctrl+C ended it after ${latency.toFixed(0)} ms; the next command's output showed after ${settled.toFixed(0)} ms`,
    );
    await app.screenshot('terminal-after-flood');
    assert.ok(peak < WEB_PROCESS_LIMIT_MB, `the web process grew to ${peak.toFixed(0)} MB`);
    // Held back behind the flood, Ctrl+C would never arrive; a busy machine may take seconds.
    assert.ok(latency < 10_000, `Ctrl+C took ${latency.toFixed(0)} ms`);
  });
});
