// File links in terminal output: tokens such as src/main.ts:12:5 that name a
// file inside the workspace.

export interface FileLink {
  /** Index of the token's first character in the line. */
  start: number;
  /** The token's length. */
  length: number;
  /** The resolved path, with backslashes when the workspace root has one. */
  target: string;
  line?: number;
  column?: number;
}

const OPENERS = new Set(['(', '[', '{', '"', "'", '`']);
const CLOSERS = new Set([')', ']', '}', '"', "'", ',', ';']);
const DRIVE = /^[A-Za-z]:/;
const DRIVE_ABSOLUTE = /^[A-Za-z]:[\\/]/;
const DIGITS = /^\d+$/;

function splitPath(path: string): string[] {
  return path.replace(/\\/g, '/').split('/');
}

/** Resolves `path` against `cwd`: absolute paths as they are (with "/"
 * separators), relative ones with "." and ".." applied. */
export function resolveAgainst(path: string, cwd: string): string {
  if (path.startsWith('/') || DRIVE_ABSOLUTE.test(path)) return path.replace(/\\/g, '/');
  const normalisedCwd = cwd.replace(/\\/g, '/');
  const drive = DRIVE.test(normalisedCwd) ? normalisedCwd.slice(0, 2) : null;
  const parts: string[] = [];
  for (const part of [...splitPath(drive ? normalisedCwd.slice(2) : normalisedCwd), ...splitPath(path)]) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return (drive ? `${drive}/` : '/') + parts.join('/');
}

function insideRoot(path: string, root: string): boolean {
  const p = path.replace(/\\/g, '/').toLowerCase();
  let r = root.replace(/\\/g, '/').toLowerCase();
  if (r.length > 1 && r.endsWith('/')) r = r.slice(0, -1);
  return p === r || p.startsWith(`${r}/`);
}

/** The file links of one line of terminal text. */
export function findFileLinks(lineText: string, cwd: string, root: string): FileLink[] {
  const links: FileLink[] = [];
  const text = lineText.replace(/\s+$/, '');
  const runs = /\S+/g;
  for (let match = runs.exec(text); match; match = runs.exec(text)) {
    const run = match[0];
    let from = 0;
    let to = run.length;
    while (from < to && OPENERS.has(run[from])) from += 1;
    while (to > from && CLOSERS.has(run[to - 1])) to -= 1;
    const token = run.slice(from, to);
    if (!(token.includes('/') || token.includes('\\') || DRIVE.test(token))) continue;
    if (token.includes('://')) continue;

    const parts = token.split(':');
    let line: number | undefined;
    let column: number | undefined;
    if (parts.length >= 2 && DIGITS.test(parts[parts.length - 1])) {
      if (parts.length >= 3 && DIGITS.test(parts[parts.length - 2])) {
        column = Number(parts.pop());
        line = Number(parts.pop());
      } else {
        line = Number(parts.pop());
      }
    }
    const path = parts.join(':');
    if (path === '') continue;

    const resolved = resolveAgainst(path, cwd);
    if (!insideRoot(resolved, root)) continue;
    const target = root.includes('\\') ? resolved.replace(/\//g, '\\') : resolved;
    links.push({ start: match.index + from, length: token.length, target, line, column });
  }
  return links;
}
