// Large answers in the real window: the shell keeps one for the page to read once, in pieces,
// instead of carrying it in the reply; a small one still comes in the reply. The palette's
// symbols take that way into their worker.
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

// Posts the command as the page's bridge does; a kept answer is then read with `reads`, in
// order: 'wrong' asks for a piece with a token one digit off, 'right' reads the whole answer with
// its own token. Each read answers the text and digest of what it read, or the shell's failure.
const POST_AND_READ = `
  const [cmd, args, reads, done] = arguments;
  const handler = window.webkit.messageHandlers.mivo;
  // A piece is its text after '+' (more follow) or '.' (the last); a failure is an envelope.
  const piece = (token) => handler.postMessage({ cmd: 'builtin:answer.read', args: { token } });
  const read = async (token) => {
    const pieces = [];
    for (;;) {
      const reply = await piece(token);
      if (reply[0] !== '+' && reply[0] !== '.') return JSON.parse(reply);
      pieces.push(reply.slice(1));
      if (reply[0] === '.') return { pieces: pieces.length, text: pieces.join('') };
    }
  };
  const hex = async (text) =>
    [...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)))]
      .map((b) => b.toString(16).padStart(2, '0')).join('');
  (async () => {
    const reply = await handler.postMessage({ cmd, args });
    if (!reply.startsWith('{"stored":')) return done({ reply });
    const { token, bytes } = JSON.parse(reply).stored;
    const wrong = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
    const results = [];
    for (const which of reads) {
      const got = await read(which === 'right' ? token : wrong);
      results.push(got.text === undefined ? got
        : { pieces: got.pieces, bytes: new TextEncoder().encode(got.text).length, digest: await hex(JSON.parse(got.text).ok) });
    }
    done({ token, bytes, results });
  })().catch((e) => done({ error: String(e) }));`;

describe('large answers', { skip: skipReason, timeout: 180_000 }, () => {
  fixture.env = { ...fixture.env, ...plainPath };
  const running = appAround(fixture);

  test('a large answer is read whole and once, in pieces, with its own token; a small one comes in the reply', async () => {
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
    assert.match(big.token, /^[0-9a-f]{32}$/);
    const [wrong, whole, again] = big.results;
    // A wrong token reads nothing and leaves the answer in place; the answer is read once.
    assert.deepEqual(wrong, { err: 'no answer is kept under this token' });
    assert.ok(whole.pieces >= 3, `read in ${whole.pieces} pieces`);
    assert.equal(whole.bytes, big.bytes);
    const digest = createHash('sha256').update(readFileSync(join(fixture.workspace, 'big.txt'))).digest('hex');
    assert.equal(whole.digest, digest);
    assert.deepEqual(again, { err: 'no answer is kept under this token' });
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
      `const [token, done] = arguments;
       window.webkit.messageHandlers.mivo.postMessage({ cmd: 'builtin:answer.read', args: { token } }).then(done);`,
      [kept.token],
    );
    assert.equal(read, '{"err":"no answer is kept under this token"}');
  });
});
