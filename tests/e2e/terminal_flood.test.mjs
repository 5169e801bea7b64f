// Terminals under pressure in the real window: a view shown again replays its output without
// answering the old terminal queries into the shell, a hyperlink that the output marks opens
// outside the app, and during an endless flood of output Ctrl+C still stops it at once while
// what the page holds of the output stays within its bounds and the web process levels off.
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

// What bounds the output on its way: the backend stops reading a shell while 4 Mi characters
// of its output are not acknowledged (a read of 4096 bytes may go past that), each
// tab's replay ring keeps at most 2000 chunks and 1,500,000 characters (a single larger chunk
// alone), and the terminal keeps 5000 lines of scrollback beside its screen.
const UNACKNOWLEDGED_LIMIT = 4 * 1024 * 1024 + 2 * 4096;
const RING_CHUNKS = 2000;
const RING_CHARS = 1_500_000;
const SCROLLBACK = 5000;
// The page acknowledges output once its terminal has parsed it, so what the view holds unparsed
// is always counted as unacknowledged; the counting begins at rest, with at most a prompt's
// acknowledgement still to go out.
const ACKNOWLEDGED_AHEAD_SLACK = 64 * 1024;

// The web process levels off: its peak over the last third of the flood's output is above its
// peak over the first two thirds by at most half its rise there, so per character it grows no
// faster than it rose before. The collector lets the page's heap rise steeply once a certain
// amount of output has gone through, then climbs slowly in a saw-tooth whose height and pace
// depend on the machine's speed and load. So the thirds are thirds of the output, not of the
// time, the flood goes on until its first two thirds hold the steep rise on a slow machine too,
// and the margin is relative, never a figure of one machine. What fails here is growth that
// speeds up; output held at a steady pace looks like the collector's climb for this long, and
// is what the bounds above tell.
const FLOOD_MS = 24_000;
const FLOOD_CHARS = 100_000_000; // and for at most FLOOD_MAX_MS
const FLOOD_MAX_MS = 60_000;
const LATER_GROWTH_SHARE = 0.5;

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

  test('Ctrl+C stops an endless flood at once while what holds its output stays bounded', async () => {
    const { driver } = app;
    // Counts, as the page gets and answers them, the characters of terminal output delivered and
    // acknowledged. Both hooks are looked up afresh for every message; the handler's script
    // object is kept, so its replaced method stays.
    await driver.executeScript(`
      const wire = { received: {}, acknowledged: {} };
      window.__wire = wire;
      const deliver = window.__mivoEvent;
      window.__mivoEvent = (message) => {
        if (message && message.event === 'mivo://terminal-output') {
          const id = message.payload.terminal_id;
          wire.received[id] = (wire.received[id] || 0) + message.payload.data.length;
        }
        return deliver(message);
      };
      const handler = window.webkit.messageHandlers.mivo;
      window.__handler = handler;
      const post = handler.postMessage.bind(handler);
      handler.postMessage = (message) => {
        if (message.cmd === 'write_terminal' && typeof message.args.consumed === 'number') {
          const id = message.args.terminal_id;
          wire.acknowledged[id] = (wire.acknowledged[id] || 0) + message.args.consumed;
        }
        return post(message);
      };`);
    const held = () =>
      driver.executeScript('return { wire: window.__wire, terminals: window.__mivoTerminalOutput() };');
    const initial = await held();
    assert.equal(initial.terminals.length, 1, `one terminal: ${JSON.stringify(initial.terminals)}`);
    assert.ok(initial.terminals[0].bufferLines > 0, `the shown view is readable: ${JSON.stringify(initial.terminals)}`);

    const before = residentMb(webPid);
    await typeInTerminal(driver, 'base64 /dev/urandom\n');
    await waitFor('the flood', () => processes().some((p) => p.ppid === shellPid && p.name === 'base64'));
    const start = performance.now();
    const memory = []; // [characters delivered so far, MB]
    // The most seen of each: characters delivered and not acknowledged, the ring's chunks and
    // characters (of a ring of more than one chunk), characters the view has not had parsed
    // yet and how many of them were acknowledged all the same, and the terminal's lines beyond
    // its screen. Each sample reads the page in one task.
    const most = {
      unacknowledged: 0,
      ringChunks: 0,
      ringChars: 0,
      heldChars: 0,
      heldAcknowledged: 0,
      scrollback: 0,
    };
    let received = 0;
    const flooding = () => {
      const ms = performance.now() - start;
      return ms < FLOOD_MS || (received < FLOOD_CHARS && ms < FLOOD_MAX_MS);
    };
    while (flooding()) {
      const { wire, terminals } = await held();
      received = Object.values(wire.received).reduce((sum, n) => sum + n, 0);
      memory.push([received, residentMb(webPid)]);
      for (const terminal of terminals) {
        const unacknowledged = (wire.received[terminal.id] || 0) - (wire.acknowledged[terminal.id] || 0);
        const seen = {
          unacknowledged,
          ringChunks: terminal.ringChunks,
          ringChars: terminal.ringChunks > 1 ? terminal.ringChars : 0,
          heldChars: terminal.heldChars ?? 0,
          heldAcknowledged: (terminal.heldChars ?? 0) - unacknowledged,
          scrollback: (terminal.bufferLines ?? 0) - (terminal.rows ?? 0),
        };
        for (const key of Object.keys(most)) most[key] = Math.max(most[key], seen[key]);
      }
      await sleep(200);
    }
    const seconds = (performance.now() - start) / 1000;
    const peak = (keep) => Math.max(...memory.filter(([chars]) => keep(chars)).map(([, mb]) => mb));
    const early = peak((chars) => chars < (received * 2) / 3);
    const late = peak((chars) => chars >= (received * 2) / 3);
    console.log(
      `flood: ${(received / 1e6).toFixed(0)} M characters in ${seconds.toFixed(0)} s; at most ` +
        `${most.unacknowledged} characters unacknowledged, a ring of ${most.ringChunks} chunks and ` +
        `${most.ringChars} characters, ${most.heldChars} held by the view, ${most.scrollback} lines of scrollback`,
    );
    console.log(
      `flood: web process ${before.toFixed(0)} MB before, peak ${early.toFixed(0)} MB over the first two thirds ` +
        `of the output, ${late.toFixed(0)} MB over the last third, ${((late - early) / (early - before)).toFixed(2)} ` +
        `of the rise before (${memory.length} samples)`,
    );

    const interrupted = performance.now();
    await pressCtrl(driver, 'c');
    const ended = await waitFor(
      'the flood to end',
      () => (processes().some((p) => p.ppid === shellPid && p.name === 'base64') ? null : performance.now()),
      60_000,
    );
    const latency = ended - interrupted;
    await typeInTerminal(driver, 'echo flood-$((40 + 2))\n');
    await screenShows(driver, 'the prompt after the flood', (s) => /^flood-42$/m.test(s));
    const settled = performance.now() - interrupted;
    console.log(
      `flood: Ctrl+C ended it after ${latency.toFixed(0)} ms; the next command's output showed after ${settled.toFixed(0)} ms`,
    );
    await app.screenshot('terminal-after-flood');

    // The bounds were under pressure: the flood brought far more than all of them together.
    assert.ok(received > 2 * (UNACKNOWLEDGED_LIMIT + RING_CHARS), `the flood brought only ${received} characters`);
    assert.ok(most.unacknowledged <= UNACKNOWLEDGED_LIMIT, `${most.unacknowledged} characters were not acknowledged`);
    assert.ok(
      most.ringChunks <= RING_CHUNKS && most.ringChars <= RING_CHARS,
      `a ring of ${most.ringChunks} chunks, ${most.ringChars} characters`,
    );
    assert.ok(most.heldChars <= UNACKNOWLEDGED_LIMIT, `the view held ${most.heldChars} characters`);
    assert.ok(
      most.heldAcknowledged <= ACKNOWLEDGED_AHEAD_SLACK,
      `${most.heldAcknowledged} characters were acknowledged before the terminal parsed them`,
    );
    assert.ok(most.scrollback <= SCROLLBACK, `the terminal kept ${most.scrollback} lines of scrollback`);
    if (received >= FLOOD_CHARS) {
      assert.ok(
        late - early <= LATER_GROWTH_SHARE * (early - before),
        `the web process went on growing: ${before.toFixed(0)} MB before, ${early.toFixed(0)} MB, then ${late.toFixed(0)} MB`,
      );
    } else {
      console.log(`flood: too little output in ${FLOOD_MAX_MS / 1000} s to tell whether the web process levels off`);
    }
    // Held back behind the flood, Ctrl+C would never arrive; a busy machine may take seconds.
    assert.ok(latency < 10_000, `Ctrl+C took ${latency.toFixed(0)} ms`);
  });
});
