// The window keeps answering while its language server misbehaves: with the scripted fake server
// first on PATH, one that never answers "initialize" and one that stops reading its input, a
// TypeScript file opens, is edited and saved while the page measures how long its frames and a
// cheap command take, beside the same work with a server that answers (what opening and editing
// a file costs the page by itself). Figures are printed; a page that hangs fails.
//   MIVO_E2E_BINARY=/path/to/mivo-e2e node --test tests/e2e/lsp-stall.test.mjs

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';

import { appAround, makeWorkspace } from './fixture.mjs';
import { binary, call, skipReason } from './harness.mjs';
import { element, openFromTree, openRecent, pressCtrl, waitFor } from './page.mjs';

const fakeDir = binary ? join(dirname(binary), 'fake-lsp-bin') : '';
const skip = skipReason || (existsSync(join(fakeDir, 'typescript-language-server')) ? false : 'the fake language server is not built');

// Larger than a pipe's buffer, so that a server that stops reading blocks a plain write.
const bigLine = `export const filler = "${'x'.repeat(200)}";\n`;
const mainTs = `export function greet(name: string) {\n  return "hi " + name;\n}\n${bigLine.repeat(500)}`;

function makeFixture(name, plan) {
  const fixture = makeWorkspace('lsp-stall', name, {
    'src/main.ts': mainTs,
    '.mivo/workspace.json': JSON.stringify({ version: 1, settings: { theme: 'dark', font_size: 13 }, lsp: { request_timeout_ms: 4000 } }),
  });
  const planPath = join(fixture.base, 'plan.json');
  writeFileSync(planPath, JSON.stringify(plan));
  fixture.logPath = join(fixture.base, 'fake.log');
  fixture.env = {
    ...fixture.env,
    PATH: `${fakeDir}:${process.env.PATH || '/usr/bin:/bin'}`,
    MIVO_FAKE_LSP_PLAN: planPath,
    MIVO_FAKE_LSP_LOG: fixture.logPath,
  };
  return fixture;
}

/** Starts recording the longest gap between animation frames. */
function watchFrames(driver) {
  return driver.executeScript(`
    window.__frames = { worst: 0, last: performance.now() };
    const tick = (now) => {
      window.__frames.worst = Math.max(window.__frames.worst, now - window.__frames.last);
      window.__frames.last = now;
      window.__frames.id = requestAnimationFrame(tick);
    };
    window.__frames.id = requestAnimationFrame(tick);`);
}

/** Round trips of a cheap command, timed in the page, while `work` runs. */
async function probeWhile(driver, work) {
  const trips = [];
  let done = false;
  const probing = (async () => {
    while (!done) {
      const t0 = Date.now();
      // Before the folder opens it answers that no manager is active: as quick an answer.
      const answer = await call(driver, 'get_lsp_snapshot');
      trips.push(Date.now() - t0);
      assert.ok(answer.ok || answer.err, JSON.stringify(answer));
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  try {
    await work();
  } finally {
    done = true;
    await probing;
  }
  return trips;
}

async function openEditSave(driver, workspace) {
  const path = join(workspace, 'src', 'main.ts');
  await openRecent(driver, workspace);
  await openFromTree(driver, workspace, path);
  const content = await element(driver, '.cm-content');
  await driver.click(content);
  for (let i = 0; i < 5; i++) await driver.sendKeys(content, `// edit ${i}\n`);
  await pressCtrl(driver, 's');
  await waitFor('the edit saved', () => readFileSync(path, 'utf8').includes('// edit 4'));
}

function report(what, trips, frames) {
  const sorted = [...trips].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(
    `${what}: ${trips.length} command round trips, median ${median} ms, worst ${sorted[sorted.length - 1]} ms; ` +
      `longest gap between frames ${Math.round(frames)} ms`,
  );
  // Timing on a shared machine is noisy: the figures above are what to read. A window that
  // waits for its server takes seconds (or forever), which this catches.
  assert.ok(sorted[sorted.length - 1] < 2000, `a command waited ${sorted[sorted.length - 1]} ms`);
  assert.ok(frames < 2000, `a frame waited ${Math.round(frames)} ms`);
}

for (const [name, plan, what] of [
  // The reference: the same page work with a server that answers at once.
  ['answers', { rules: [] }, 'a server that answers'],
  ['never-answers', { rules: [{ method: 'initialize', steps: [{ hold: true }] }] }, 'a server that never answers'],
  ['stops-reading', { rules: [{ method: 'initialized', steps: [{ stop_reading: true }] }] }, 'a server that stops reading'],
]) {
  describe(`the window with ${what}`, { skip, timeout: 180_000 }, () => {
    const fixture = makeFixture(name, plan);
    const running = appAround(fixture);

    test('opening, editing and saving a TypeScript file never waits for the server', async () => {
      const { driver } = running.app;
      await watchFrames(driver);
      const trips = await probeWhile(driver, async () => {
        await openEditSave(driver, fixture.workspace);
        // Some time for the server's start (and its failure) to play out while the page works.
        await new Promise((r) => setTimeout(r, 4000));
        await driver.sendKeys(await element(driver, '.cm-content'), '// later\n');
        await new Promise((r) => setTimeout(r, 1000));
      });
      const frames = await driver.executeScript('return window.__frames.worst;');
      report(what, trips, frames);
      assert.ok(readFileSync(fixture.logPath, 'utf8').startsWith('START'), 'the fake server was launched');
      await running.app.screenshot(`lsp-stall-${name}`);
    });
  });
}
