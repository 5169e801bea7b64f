// Starts what an end-to-end run needs (a display, WebKitWebDriver, one session with the app)
// and always tears it down again, with bounded waits everywhere.
//
// Environment:
//   MIVO_E2E_BINARY     the application binary to drive (required; tests skip without it)
//   MIVO_E2E_ARTIFACTS  where screenshots go (default: <tmp>/mivo-e2e)
//   MIVO_E2E_XVFB=1     start a private Xvfb even when DISPLAY is set
//   MIVO_E2E_DRIVER     the driver binary (default: WebKitWebDriver)

import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { WebDriver } from './webdriver.mjs';

// Absolute, so that a folder found beside it (the fake language server's) can go on PATH.
export const binary = process.env.MIVO_E2E_BINARY ? resolve(process.env.MIVO_E2E_BINARY) : '';
export const artifactsDir = process.env.MIVO_E2E_ARTIFACTS || join(tmpdir(), 'mivo-e2e');
export const skipReason = binary ? false : 'MIVO_E2E_BINARY is not set';

// The repository's own language server (tools/lsp-server) comes first on the app's PATH.
const lspServerBin = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools', 'lsp-server', 'node_modules', '.bin');
const appPath = [lspServerBin, process.env.PATH || '/usr/bin:/bin'].join(':');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Each child runs in its own process group, so stopping it also stops what it started
// (the driver's browser process).
const children = new Set();

function startChild(command, args, options = {}) {
  const child = spawn(command, args, { detached: true, ...options });
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

async function stopChild(child, graceMs = 3_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  killGroup(child, 'SIGTERM');
  const stopped = await Promise.race([exited.then(() => true), sleep(graceMs).then(() => false)]);
  if (!stopped) {
    killGroup(child, 'SIGKILL');
    await Promise.race([exited, sleep(1_000)]);
  }
}

// Last resort when the test process goes away without the hooks.
process.once('exit', () => {
  for (const child of children) killGroup(child, 'SIGKILL');
});

async function startXvfb() {
  // -displayfd lets the server pick a free display and tell us its number.
  const child = startChild('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const display = await withTimeout(
    new Promise((resolve, reject) => {
      let out = '';
      child.stdio[3].on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(`:${out.trim()}`);
      });
      child.once('error', reject);
      child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${stderr}`)));
    }),
    10_000,
    'starting Xvfb',
  );
  return { child, display };
}

async function startDriver(display, env = {}) {
  const port = await freePort();
  const child = startChild(process.env.MIVO_E2E_DRIVER || 'WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
    // The driver starts the app, which inherits this environment.
    env: { ...process.env, PATH: appPath, ...env, DISPLAY: display },
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const driver = new WebDriver(`http://127.0.0.1:${port}`);
  const deadline = Date.now() + 10_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}: ${log}`);
    try {
      const status = await driver.status();
      if (status?.ready !== false) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not start: ${log}`);
    await sleep(100);
  }
  return { child, driver, log: () => log };
}

/**
 * Asks the display, as a window manager would, to close the top-level window titled `title`
 * (`close`), or whether one is there (`exists`).
 */
function windowsOn(display) {
  const tool = process.env.MIVO_E2E_CLOSE_TOOL || join(dirname(binary), 'mivo-e2e-close');
  const options = { env: { ...process.env, DISPLAY: display } };
  return {
    close: (title) => execFileSync(tool, [title], options),
    exists: (title) => {
      try {
        execFileSync(tool, ['--exists', title], options);
        return true;
      } catch (error) {
        if (error.status === 1) return false;
        throw error;
      }
    },
  };
}

/**
 * Starts the app under WebDriver. Returns { driver, display, screenshot, call, closeWindow,
 * windowExists, stop }.
 * Always call stop() (use it in an after() hook): it ends the session, the driver and Xvfb.
 * `env` adds variables to the app's environment (e.g. XDG_CONFIG_HOME for a private
 * configuration directory). `binary` runs another build than MIVO_E2E_BINARY.
 */
export async function launchApp({ env = {}, binary: program = binary } = {}) {
  const started = {};
  const stop = async () => {
    if (started.driver) {
      try {
        await started.driver.driver.deleteSession(10_000);
      } catch {
        // the driver's process group is stopped below anyway
      }
      await stopChild(started.driver.child);
    }
    if (started.xvfb) await stopChild(started.xvfb.child);
  };
  try {
    let display = process.env.DISPLAY;
    if (!display || process.env.MIVO_E2E_XVFB === '1') {
      started.xvfb = await startXvfb();
      display = started.xvfb.display;
    }
    started.driver = await startDriver(display, env);
    const { driver } = started.driver;
    await withTimeout(
      driver.newSession({
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: program, args: ['--automation'] },
        },
      }),
      45_000,
      'creating the WebDriver session',
    ).catch((e) => {
      throw new Error(`${e.message}\ndriver log:\n${started.driver.log()}`);
    });
    await driver.setTimeouts({ script: 60_000, pageLoad: 60_000 });
    const windows = windowsOn(display);
    return {
      driver,
      display,
      screenshot: (name) => screenshot(driver, name),
      call: (cmd, args) => call(driver, cmd, args),
      closeWindow: (title = 'Mivo') => windows.close(title),
      windowExists: (title = 'Mivo') => windows.exists(title),
      stop,
    };
  } catch (e) {
    await stop();
    throw e;
  }
}

export async function screenshot(driver, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const file = join(artifactsDir, `${name}.png`);
  // Let the page paint what the test has just waited for: a snapshot right after a state
  // change can show the frame before it.
  await driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));',
  );
  writeFileSync(file, Buffer.from(await driver.screenshot(), 'base64'));
  return file;
}

/**
 * Posts one message to the command bridge from the page and answers its envelope
 * ({ok} or {err}, parsed from the JSON text the shell answers), or {threw} when the page's
 * promise was rejected.
 */
export function call(driver, cmd, args) {
  const message = args === undefined ? { cmd } : { cmd, args };
  return postRaw(driver, message);
}

export function postRaw(driver, message) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const handler = window.webkit.messageHandlers.mivo;
     const envelope = (reply) => (typeof reply === 'string' ? JSON.parse(reply) : reply);
     // A large answer is kept by the shell and read in pieces, as the bridge does.
     const read = async (reply) => {
       const value = envelope(reply);
       if (!value || !value.stored) return value;
       const pieces = [];
       for (let last = false; !last; ) {
         const piece = await handler.postMessage({ cmd: 'builtin:answer.read', args: { token: value.stored.token } });
         if (piece[0] !== '+' && piece[0] !== '.') return envelope(piece);
         pieces.push(piece.slice(1));
         last = piece[0] === '.';
       }
       return JSON.parse(pieces.join(''));
     };
     handler.postMessage(arguments[0]).then(read).then(done, (e) => done({ threw: String(e) }));`,
    [message],
  );
}

// Waits until the page has finished loading.
export async function waitForPage(driver, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    // While the first page is still being set up the driver can answer with an error.
    const state = await driver.executeScript('return document.readyState;').catch((e) => `unready (${e.message})`);
    if (state === 'complete') return;
    if (Date.now() > deadline) throw new Error(`page still '${state}' after ${timeoutMs} ms`);
    await sleep(100);
  }
}
