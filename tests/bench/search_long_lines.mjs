// Workspace search over minified files (a benchmark, not a test): each file is one line of
// several megabytes holding the query a few times; prints the answer's size and the time from
// request to the whole answer through the headless host, for a first and a repeated search.
//   node tests/bench/search_long_lines.mjs <build dir> [files] [megabytes per line]

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const build = resolve(process.argv[2] ?? 'build');
const files = Number(process.argv[3] ?? 10);
const megabytes = Number(process.argv[4] ?? 4);

const base = mkdtempSync(join(tmpdir(), 'mivo-search-bench-'));
const workspace = join(base, 'ws');
mkdirSync(workspace);
const chunk = 'var a=function(b){return b+1};';
const line = chunk.repeat(Math.ceil((megabytes * 1_000_000) / chunk.length));
for (let i = 0; i < files; i += 1) {
  const at = Math.floor(line.length / 2);
  writeFileSync(join(workspace, `bundle${i}.min.js`), `${line.slice(0, at)}needleFinder()${line.slice(at)}`);
}

const host = spawn(join(build, 'apps/desktop/mivo-headless'), [], {
  env: { ...process.env, XDG_CONFIG_HOME: join(base, 'config'), HOME: base },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const waiting = new Map();
// Pieces of the line being read, joined once its end arrives (a long answer comes in many).
let pieces = [];
host.stdout.on('data', (data) => {
  let from = 0;
  let nl;
  while ((nl = data.indexOf(10, from)) >= 0) {
    pieces.push(data.subarray(from, nl));
    const text = Buffer.concat(pieces);
    pieces = [];
    from = nl + 1;
    const answer = JSON.parse(text.toString('utf8'));
    if (answer.id !== undefined) waiting.get(answer.id)?.({ answer, bytes: text.length });
  }
  if (from < data.length) pieces.push(data.subarray(from));
});
let nextId = 0;
function call(cmd, args) {
  const id = ++nextId;
  return new Promise((done) => {
    waiting.set(id, done);
    host.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
  });
}

await call('open_workspace', { path: workspace });
for (const label of ['first search', 'again']) {
  const start = performance.now();
  const { answer, bytes } = await call('search_workspace', { query: 'NEEDLEfinder' });
  const seconds = (performance.now() - start) / 1000;
  const matches = answer.ok?.matches?.length ?? 0;
  console.log(
    `${label}: ${files} files of one ${megabytes} MB line, ${matches} matches, answer ${(bytes / 1e6).toFixed(3)} MB, ${seconds.toFixed(3)} s`,
  );
}
host.stdin.end();
await new Promise((done) => host.on('exit', done));
rmSync(base, { recursive: true, force: true });
