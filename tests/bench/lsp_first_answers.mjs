// The real TypeScript server through mivo-headless: right after a TypeScript file opens, are the
// answers that need the whole project whole? Each round opens a fresh workspace of two projects
// (the root's `src/` and `other/src/`, each with `lib.ts` exporting `makePoint` and `main.ts`
// using it). For the root's project, cold, and then for the other one while the server is ready,
// it opens one file the way the page does (synchronisation and outline) and at once asks: with
// lib.ts open, references to `makePoint` and then its rename to `mkPoint`; with main.ts open (in
// a second host), definition, hover and completion at its use. Checked: references list both
// files, the rename edits both, definition leads to lib.ts, hover gives the signature and
// completion offers the name.
// A debugging tool, not a test:
//   node tests/bench/lsp_first_answers.mjs [build dir] [rounds]
// MIVO_LSP_TRACE=/some/dir keeps each round's JSON-RPC trace there (round-N.log);
// MIVO_BENCH_VERBOSE=1 prints each wrong answer.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
const rounds = Number(process.argv[3] ?? 20);
const headless = join(build, 'apps', 'desktop', 'mivo-headless');
const serverBin = join(root, 'tools', 'lsp-server', 'node_modules', '.bin');
const traceDir = process.env.MIVO_LSP_TRACE;
const verbose = Boolean(process.env.MIVO_BENCH_VERBOSE);

if (!existsSync(headless)) throw new Error(`${headless} is missing: build first`);
if (!existsSync(join(serverBin, 'typescript-language-server'))) throw new Error('tools/lsp-server is not installed (npm ci)');
if (traceDir) mkdirSync(traceDir, { recursive: true });

const LIB = [
  'export interface Point {',
  '  x: number;',
  '  y: number;',
  '}',
  '',
  'export function makePoint(x: number, y: number): Point {',
  '  return { x, y };',
  '}',
  '',
  'export const origin = makePoint(0, 0);',
  '',
].join('\n');
const MAIN = [
  'import { makePoint } from "./lib";',
  '',
  'const p = makePoint(1, 2);',
  'console.log(p.x + p.y);',
  '',
].join('\n');
// `makePoint` in its declaration (lib.ts) and in its use (main.ts), as the page counts.
const DECLARATION = { line: 6, column: 18 };
const USE = { line: 3, column: 12 };

function project(dir) {
  mkdirSync(join(dir, 'src'), { recursive: true });
  writeFileSync(join(dir, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, target: 'ES2020', module: 'ESNext', moduleResolution: 'bundler' },
    include: ['src'],
  }));
  writeFileSync(join(dir, 'src', 'lib.ts'), LIB);
  writeFileSync(join(dir, 'src', 'main.ts'), MAIN);
  return { lib: join(dir, 'src', 'lib.ts'), main: join(dir, 'src', 'main.ts') };
}

function fixture() {
  const base = mkdtempSync(join(tmpdir(), 'mivo-lsp-first-'));
  const ws = join(base, 'shapes');
  for (const d of [join(ws, '.mivo'), join(base, 'config'), join(base, 'home')]) mkdirSync(d, { recursive: true });
  writeFileSync(join(ws, '.mivo', 'workspace.json'), JSON.stringify({
    version: 1, settings: { theme: 'dark', font_size: 13 }, lsp: { request_timeout_ms: 30000 },
  }));
  return { base, ws, first: project(ws), second: project(join(ws, 'other')) };
}

// Opens one file of a project as the page does (synchronisation and outline) and at once asks
// what can be asked from it: from lib.ts references and then the rename, from main.ts definition,
// hover and completion. The verdict of each answer.
async function check(send, files, from) {
  const path = from === 'lib' ? files.lib : files.main;
  const content = from === 'lib' ? LIB : MAIN;
  const opened = [send('sync_text_document', { path, content }), send('get_lsp_document_symbols', { path })];
  const at = (position) => ({ query: { path, position } });
  const asked = from === 'lib'
    ? {
      references: send('get_lsp_references', at(DECLARATION)),
      rename: send('rename_symbol', { query: { path, position: DECLARATION, new_name: 'mkPoint' } }),
    }
    : {
      definition: send('get_lsp_definition', at(USE)),
      hover: send('get_lsp_hover', at(USE)),
      completion: send('get_lsp_completions', at(USE)),
    };
  await Promise.all(opened);
  const verdict = {};
  for (const [kind, pending] of Object.entries(asked)) {
    const answer = await pending;
    const ok = answer.ok;
    const edited = (p) => ok?.files?.some((f) => f.path === p && f.content.includes('mkPoint') && !f.content.includes('makePoint'));
    verdict[kind] = {
      references: () => ok?.some((l) => l.path === files.lib) && ok?.some((l) => l.path === files.main),
      definition: () => ok?.length > 0 && ok.every((l) => l.path === files.lib),
      hover: () => /makePoint\(x: number, y: number\): Point/.test(ok?.contents ?? ''),
      completion: () => ok?.items?.some((i) => i.label === 'makePoint'),
      rename: () => edited(files.lib) && edited(files.main) && readFileSync(files.main, 'utf8').includes('mkPoint'),
    }[kind]() === true;
    if (verbose && !verdict[kind]) console.log(`  ${kind}: ${JSON.stringify(answer).slice(0, 400)}`);
  }
  return verdict;
}

async function round(n, from) {
  const fx = fixture();
  const env = {
    ...process.env,
    PATH: `${serverBin}:${process.env.PATH}`,
    XDG_CONFIG_HOME: join(fx.base, 'config'),
    HOME: join(fx.base, 'home'),
  };
  delete env.MIVO_LSP_TRACE;
  if (traceDir) env.MIVO_LSP_TRACE = join(traceDir, `round-${n}.log`);
  const child = spawn(headless, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.id !== undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  });
  let nextId = 1;
  const send = (cmd, args) => {
    const id = nextId++;
    child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    return new Promise((res) => waiting.set(id, res));
  };
  const started = Date.now();
  try {
    const opened = await send('open_workspace', { path: fx.ws });
    if (!opened.ok) throw new Error(`open_workspace: ${JSON.stringify(opened)}`);
    const first = await check(send, fx.first, from);
    const firstMs = Date.now() - started;
    const second = await check(send, fx.second, from);
    return { first, second, firstMs, ms: Date.now() - started };
  } finally {
    child.stdin.end();
    await new Promise((r) => child.once('exit', r));
    rmSync(fx.base, { recursive: true, force: true });
  }
}

const KINDS = ['references', 'definition', 'hover', 'completion', 'rename'];
const tally = { first: Object.fromEntries(KINDS.map((k) => [k, 0])), second: Object.fromEntries(KINDS.map((k) => [k, 0])) };
let failed = 0;
for (let n = 1; n <= rounds; n += 1) {
  const wrong = [];
  const times = [];
  for (const from of ['lib', 'main']) {
    const r = await round(n, from);
    for (const which of ['first', 'second']) {
      for (const [k, ok] of Object.entries(r[which])) {
        if (ok) tally[which][k] += 1;
        else wrong.push(`${which} ${k}`);
      }
    }
    times.push(`from ${from}.ts ${r.firstMs} ms`);
  }
  if (wrong.length) failed += 1;
  console.log(`round ${n}: ${wrong.length ? `FAIL (${wrong.join(', ')})` : 'pass'}; cold project answered ${times.join(', ')}`);
}
for (const which of ['first', 'second']) {
  console.log(`${which === 'first' ? 'cold project ' : 'second project'}: ${KINDS.map((k) => `${k} ${tally[which][k]}/${rounds}`).join(', ')}`);
}
console.log(`${rounds - failed}/${rounds} rounds passed`);
process.exit(failed ? 1 : 0);
