// The real TypeScript server through mivo-headless, with the first document's synchronisation,
// its outline (which starts the server in the background) and a hover all sent at once, the way
// the page does when a TypeScript file is opened. Each round uses a fresh host and server and
// passes when the file's diagnostic and a hover text arrive. A debugging tool, not a test:
//   node tests/bench/lsp_start_race.mjs [build dir] [rounds]
// MIVO_LSP_TRACE=/some/dir keeps each round's JSON-RPC trace there (round-N.log).

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
const rounds = Number(process.argv[3] ?? 10);
const headless = join(build, 'apps', 'desktop', 'mivo-headless');
const serverBin = join(root, 'tools', 'lsp-server', 'node_modules', '.bin');
const traceDir = process.env.MIVO_LSP_TRACE;
const LIMIT = 60_000;

if (!existsSync(headless)) throw new Error(`${headless} is missing: build first`);
if (!existsSync(join(serverBin, 'typescript-language-server'))) throw new Error('tools/lsp-server is not installed (npm ci)');
if (traceDir) mkdirSync(traceDir, { recursive: true });

function fixture() {
  const base = mkdtempSync(join(tmpdir(), 'mivo-lsp-race-'));
  const ws = join(base, 'shapes');
  for (const d of [join(ws, 'src'), join(ws, '.mivo'), join(base, 'config'), join(base, 'home')]) mkdirSync(d, { recursive: true });
  writeFileSync(join(ws, 'tsconfig.json'), JSON.stringify({ compilerOptions: { strict: true, target: 'ES2020', module: 'ESNext', moduleResolution: 'bundler' } }));
  writeFileSync(join(ws, 'src', 'util.ts'), 'export function greet(name: string): string {\n  return "hi " + name;\n}\n');
  const main = 'import { greet } from "./util";\n\nconst count: number = "three";\nconsole.log(greet("x"), count);\n';
  writeFileSync(join(ws, 'src', 'main.ts'), main);
  writeFileSync(join(ws, '.mivo', 'workspace.json'), JSON.stringify({ version: 1, lsp: { request_timeout_ms: 30000 } }));
  return { base, ws, mainTs: join(ws, 'src', 'main.ts'), main };
}

async function round(n) {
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
  const seen = { diagnostic: false, ready: false };
  createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.event === 'mivo://lsp-snapshot') {
      const p = msg.payload;
      if (p.statuses?.some((s) => s.state === 'ready')) seen.ready = true;
      if (p.diagnostics?.some((d) => d.path === fx.mainTs && /not assignable/.test(d.message))) seen.diagnostic = true;
    } else if (msg.id !== undefined && waiting.has(msg.id)) {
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
  const result = { n, diagnostic: false, hover: null, ms: 0 };
  try {
    const opened = await send('open_workspace', { path: fx.ws });
    if (!opened.ok) throw new Error(`open_workspace: ${JSON.stringify(opened)}`);
    const query = { path: fx.mainTs, position: { line: 4, column: 13 } };
    // The outline first (it starts the server), then the rest a few milliseconds later, so that
    // the rounds try the whole start: launch, handshake and replay.
    const symbols = send('get_lsp_document_symbols', { path: fx.mainTs });
    const lag = (n - 1) % 6;
    if (lag > 0) await new Promise((r) => setTimeout(r, lag));
    const sync = send('sync_text_document', { path: fx.mainTs, content: fx.main });
    const hover = send('get_lsp_hover', { query });
    await Promise.all([symbols, sync]);
    const firstHover = await hover;
    if (firstHover.ok?.contents?.includes('greet')) result.hover = firstHover.ok.contents;
    while (Date.now() - started < LIMIT && (!seen.diagnostic || !result.hover)) {
      if (!result.hover) {
        const h = await send('get_lsp_hover', { query });
        if (h.ok?.contents?.includes('greet')) result.hover = h.ok.contents;
      }
      await new Promise((r) => setTimeout(r, 250));
    }
    result.diagnostic = seen.diagnostic;
  } finally {
    result.ms = Date.now() - started;
    child.stdin.end();
    await new Promise((r) => child.once('exit', r));
    rmSync(fx.base, { recursive: true, force: true });
  }
  return result;
}

let failed = 0;
for (let n = 1; n <= rounds; n += 1) {
  const r = await round(n);
  const ok = r.diagnostic && r.hover;
  if (!ok) failed += 1;
  console.log(`round ${n}: ${ok ? 'pass' : 'FAIL'} in ${r.ms} ms (diagnostic ${r.diagnostic ? 'yes' : 'no'}, hover ${r.hover ? 'yes' : 'no'})`);
}
console.log(`${rounds - failed}/${rounds} rounds passed`);
process.exit(failed ? 1 : 0);
