// Shell behaviour that needs the demo program's toy commands: answers from other threads,
// events in order, unanswered calls. Runs only when MIVO_E2E_BINARY is mivo-shell-demo.

import assert from 'node:assert/strict';
import { basename } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binary, launchApp, skipReason, waitForPage } from './harness.mjs';

const skip = skipReason || (basename(binary) !== 'mivo-shell-demo' && 'needs the mivo-shell-demo binary');

describe('shell demo: threads and events', { skip, timeout: 120_000 }, () => {
  let app;

  before(async () => {
    app = await launchApp();
    await waitForPage(app.driver);
    await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const check = () => (document.body.dataset.ready === 'true' ? done() : setTimeout(check, 50));
      check();`);
  });

  after(async () => {
    if (app) await app.stop();
  });

  // Subscribes in the page, runs `cmd`, and collects the events of `event` until `count` arrived.
  const collect = (cmd, args, event, count) =>
    app.driver.executeAsyncScript(
      `const [cmd, args, event, count, done] = arguments;
       const seen = [];
       window.mivoListen(event, (e) => seen.push(e.payload)).then(async (stop) => {
         const answer = await window.mivoCall(cmd, args).then((ok) => ({ ok }), (err) => ({ err }));
         const wait = () => {
           if (seen.length >= count) { stop().then(() => done({ answer, seen })); return; }
           setTimeout(wait, 20);
         };
         wait();
       });`,
      [cmd, args, event, count],
    );

  test('an answer from another thread arrives, with its event', async () => {
    const { answer, seen } = await collect('slow_echo', { text: 'later' }, 'mivo://terminal-output', 1);
    assert.deepEqual(answer, { ok: { text: 'later' } });
    assert.deepEqual(seen, [{ terminal_id: 1, data: 'later' }]);
  });

  test('events arrive in the order they were emitted', async () => {
    const { seen } = await collect('emit_many', { count: 200 }, 'mivo://terminal-output', 200);
    assert.deepEqual(
      seen.map((p) => p.data),
      Array.from({ length: 200 }, (_, i) => String(i)),
    );
  });

  test('after unlisten no more events reach the page', async () => {
    const delivered = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const event = 'mivo://e2e-unlisten';
      const count = () => window.__events.filter((e) => e.event === event).length;
      window.mivoListen(event, () => {}).then(async (stop) => {
        await stop();
        await window.mivoCall('emit_many', { count: 5, event });
        setTimeout(() => done(count()), 300);
      });`);
    assert.equal(delivered, 0);
  });

  test('a dropped reply still settles the call with a plain-text error', async () => {
    const reply = await app.call('drop_reply', {});
    assert.deepEqual(reply, { err: 'command drop_reply ended without an answer' });
  });
});
