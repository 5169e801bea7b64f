// Throw-away workspaces for the end-to-end tests, and the app launched around a test file.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { deflateSync } from 'node:zlib';
import { dirname, join } from 'node:path';
import { after, before } from 'node:test';

import { launchApp, waitForPage } from './harness.mjs';

/**
 * A temporary folder holding a home folder and a configuration folder whose mivo folder
 * exists, as after a first start; `env` points the app at both.
 */
export function makeHome(prefix) {
  const base = mkdtempSync(join(tmpdir(), `mivo-${prefix}-`));
  const config = join(base, 'config');
  const home = join(base, 'home');
  for (const dir of [join(config, 'mivo'), home]) mkdirSync(dir, { recursive: true });
  return { base, config, home, env: { XDG_CONFIG_HOME: config, HOME: home } };
}

/**
 * A home (see makeHome) beside the workspace `name` with `files` (path relative to the
 * workspace → text or bytes) and the empty folders `dirs`, whose settings pick the dark theme
 * and whose recent list holds the workspace.
 */
export function makeWorkspace(prefix, name, files = {}, { dirs = [] } = {}) {
  const fixture = makeHome(prefix);
  const { base, config } = fixture;
  const workspace = join(base, name);
  for (const dir of [workspace, ...dirs.map((d) => join(workspace, d))]) mkdirSync(dir, { recursive: true });
  for (const [relative, content] of Object.entries(files)) {
    const path = join(workspace, relative);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, content);
  }
  writeFileSync(join(config, 'mivo', 'settings.json'), JSON.stringify({ version: 1, theme: 'dark' }, null, 2));
  writeFileSync(
    join(config, 'mivo', 'recent_workspaces.json'),
    JSON.stringify({ version: 1, items: [{ path: workspace, last_opened: '2025-01-01T00:00:00Z' }] }, null, 2),
  );
  return { ...fixture, workspace };
}

/** The app's PATH without the repository's language server: for tests that want none. */
export const plainPath = { PATH: process.env.PATH || '/usr/bin:/bin' };

/**
 * Launches the app before the tests of the enclosing describe block, with the fixture's
 * environment, and stops it and removes the fixture after them. The answer's `app` is set
 * once it runs; its `restart()` stops the app and launches it again.
 */
export function appAround(fixture) {
  const start = async () => {
    holder.app = await launchApp({ env: fixture.env });
    await waitForPage(holder.app.driver);
  };
  const holder = {
    app: null,
    restart: async () => {
      await holder.app?.stop();
      holder.app = null;
      await start();
    },
  };
  before(start);
  after(async () => {
    if (holder.app) await holder.app.stop();
    rmSync(fixture.base, { recursive: true, force: true });
  });
  return holder;
}

/** A small RGB PNG: a diagonal gradient. */
export function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    rows.push(0);
    for (let x = 0; x < width; x += 1) rows.push((x * 255) / width, (y * 255) / height, 200);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.from(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
