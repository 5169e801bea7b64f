// Large answers in the real window: the shell keeps one for the page to read once from an
// address of the page's own origin instead of carrying it in the reply; a small one still comes
// in the reply. The palette's symbols take that way into their worker.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/large-answers.test.mjs

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace, plainPath } from './fixture.mjs';
import { skipReason, waitForPage } from './harness.mjs';
import { element, openRecent, PALETTE_INPUT, pageState, pressCtrl, waitFor } from './page.mjs';

// Three megabytes of text with what the answer's JSON must carry exactly: quotes, backslashes,
// line ends, tabs, two- to four-byte characters and a script end tag.
const piece = 'line "quoted" \\ back\\slash\t tab é 中文 𝄞 </script> {"ok":1}\n';
const bigText = piece.repeat(Math.ceil((3 << 20) / Buffer.byteLength(piece)));
// Enough headings for the symbols answer to pass a megabyte, and one to find.
const headings = Array.from({ length: 12_000 }, (_, i) => `# Heading ${String(i).padStart(5, '0')} é\n`);
headings.splice(7_000, 0, '# Zebra crossing\n');

const fixture = makeWorkspace('answers', 'answers', {
  'big.txt': bigText,
  'small.txt': 'small "one"\n',
  'notes/many.md': headings.join('\n'),
});

// Posts the command as the page's bridge does; reads a kept answer's address with `reads`, an
// array of 'right' (its own address) and 'wrong' (one digit changed), in order.
const POST_AND_READ = `
  const [cmd, args, reads, done] = arguments;
  const read = (url) => fetch(url).then((r) => (r.ok ? r.text() : 'status ' + r.status), () => 'failed');
  (async () => {
    const reply = await window.webkit.messageHandlers.mivo.postMessage({ cmd, args });
    if (!reply.startsWith('{"stored":')) return done({ reply });
    const { url, bytes } = JSON.parse(reply).stored;
    const wrong = url.slice(0, -1) + (url.endsWith('0') ? '1' : '0');
    const texts = [];
    for (const which of reads) texts.push(await read(which === 'right' ? url : wrong));
    const hex = async (text) =>
      [...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)))]
        .map((b) => b.toString(16).padStart(2, '0')).join('');
    const results = [];
    for (const text of texts) {
      const whole = text.startsWith('{"ok":');
      results.push(whole
        ? { bytes: new TextEncoder().encode(text).length, digest: await hex(JSON.parse(text).ok) }
        : text);
    }
    done({ url, bytes, results });
  })().catch((e) => done({ error: String(e) }));`;

describe('large answers', { skip: skipReason, timeout: 180_000 }, () => {
  fixture.env = { ...fixture.env, ...plainPath };
  const running = appAround(fixture);

  test('a large answer is read whole and once from its own address; a small one comes in the reply', async () => {
    const { driver } = running.app;
    await openRecent(driver, fixture.workspace);

    const small = await driver.executeAsyncScript(POST_AND_READ, ['read_file', { path: join(fixture.workspace, 'small.txt') }, []]);
    assert.equal(small.reply, '{"ok":"small \\"one\\"\\n"}');

    const big = await driver.executeAsyncScript(POST_AND_READ, [
      'read_file',
      { path: join(fixture.workspace, 'big.txt') },
      ['wrong', 'right', 'right'],
    ]);
    assert.equal(big.error, undefined);
    assert.match(big.url, /^mivo:\/\/localhost\/~answer\/[0-9a-f]{32}$/);
    const [wrong, whole, again] = big.results;
    // A wrong address reads nothing and leaves the answer in place; the answer comes once.
    assert.ok(wrong === 'failed' || wrong.startsWith('status '), `a wrong address read ${String(wrong).slice(0, 80)}`);
    assert.equal(whole.bytes, big.bytes);
    const digest = createHash('sha256').update(readFileSync(join(fixture.workspace, 'big.txt'))).digest('hex');
    assert.equal(whole.digest, digest);
    assert.ok(again === 'failed' || again.startsWith('status '), 'a second read finds nothing');
  });

  test('the palette finds a symbol of an answer read by its worker', async () => {
    const { driver } = running.app;
    const answer = await driver.executeAsyncScript(POST_AND_READ, ['get_workspace_symbols', {}, []]);
    assert.ok(answer.bytes > 1 << 20, 'the symbols answer is kept by the shell');
    await pressCtrl(driver, 'p');
    await driver.sendKeys(await element(driver, PALETTE_INPUT), 'zebra crossing');
    await waitFor('the heading chosen', async () => (await pageState(driver)).palette?.startsWith('Zebra crossing\nnotes/many.md:'), 60_000);
    await running.app.screenshot('large-answers-palette');
  });

  test('an answer nobody read is gone once the page reloads', async () => {
    const { driver } = running.app;
    const kept = await driver.executeAsyncScript(POST_AND_READ, ['read_file', { path: join(fixture.workspace, 'big.txt') }, []]);
    await driver.executeScript('location.reload();');
    await waitForPage(driver);
    const read = await driver.executeAsyncScript(
      `const [url, done] = arguments;
       fetch(url).then((r) => done(r.ok ? 'read' : 'status ' + r.status), () => done('failed'));`,
      [kept.url],
    );
    assert.notEqual(read, 'read');
  });
});
