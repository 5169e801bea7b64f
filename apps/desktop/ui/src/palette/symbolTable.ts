// The workspace's symbols as the palette ranks them, kept compact: a name, a kind, a file and a
// start position per symbol, in columns, with each file's path and each kind held once. A
// symbol scores as its palette entry does (label the name, detail the relative path, ":" and
// the line, hint the kind, keywords "symbol", the name, the path and the kind), without the
// entries being built: only the ones shown become entries.

import { relativeToWorkspace } from '../paths';
import type { DocumentSymbol } from '../types';
import { fieldScore, normalQuery, TopRanked, type Ranked } from './ranking';

/** One symbol as the palette shows it. */
export interface SymbolHit {
  name: string;
  kind: string;
  path: string;
  line: number;
  column: number;
}

export interface SymbolTable {
  readonly count: number;
  readonly names: string[];
  readonly lowerNames: string[];
  readonly kindOf: Uint16Array;
  readonly kinds: string[];
  readonly fileOf: Uint32Array;
  readonly files: string[];
  readonly lowerFiles: string[];
  /** Each file's path relative to the workspace, lower-cased. */
  readonly lowerRelative: string[];
  readonly lines: Float64Array;
  readonly columns: Float64Array;
}

// The same strings, cut from one new string that holds just them. A string cut from a larger one
// can share that one's memory (the engines do so for all but the shortest), so names and paths
// cut from an answer of a hundred megabytes would keep the whole answer alive for as long as the
// table lives; cut from their own pool, they keep only that. A lone string is copied.
function pooled(values: string[]): string[] {
  if (values.length < 2) return values.map((value) => [...value].join(''));
  const pool = values.join('');
  const out = new Array<string>(values.length);
  let at = 0;
  for (let i = 0; i < values.length; i += 1) {
    const length = values[i].length;
    out[i] = pool.slice(at, at + length);
    at += length;
  }
  return out;
}

// Collects the table, one symbol at a time, in the answer's order.
class TableBuilder {
  private readonly names: string[] = [];
  private readonly kindOf: number[] = [];
  private readonly kinds: string[] = [];
  private readonly kindIds = new Map<string, number>();
  private readonly fileOf: number[] = [];
  private readonly files: string[] = [];
  private readonly fileIds = new Map<string, number>();
  private readonly lines: number[] = [];
  private readonly columns: number[] = [];

  constructor(private readonly root: string | null) {}

  add(name: string, kind: string, path: string, line: number, column: number): void {
    let k = this.kindIds.get(kind);
    if (k === undefined) {
      k = this.kinds.length;
      this.kinds.push(kind);
      this.kindIds.set(kind, k);
    }
    // The answer comes sorted by path: most symbols share the file of the one before.
    const previous = this.fileOf.length > 0 ? this.fileOf[this.fileOf.length - 1] : -1;
    let f = previous >= 0 && this.files[previous] === path ? previous : this.fileIds.get(path);
    if (f === undefined) {
      f = this.files.length;
      this.files.push(path);
      this.fileIds.set(path, f);
    }
    this.names.push(name);
    this.kindOf.push(k);
    this.fileOf.push(f);
    this.lines.push(line);
    this.columns.push(column);
  }

  finish(): SymbolTable {
    const { root } = this;
    const names = pooled(this.names);
    const kinds = pooled(this.kinds);
    const files = pooled(this.files);
    return {
      count: names.length,
      names,
      lowerNames: names.map((name) => name.toLowerCase()),
      kindOf: Uint16Array.from(this.kindOf),
      kinds,
      fileOf: Uint32Array.from(this.fileOf),
      files,
      lowerFiles: files.map((path) => path.toLowerCase()),
      lowerRelative: files.map((path) => relativeToWorkspace(path, root).toLowerCase()),
      lines: Float64Array.from(this.lines),
      columns: Float64Array.from(this.columns),
    };
  }
}

/** The table of the answer of `get_workspace_symbols` (each entry's children are not looked at:
 * every symbol is an entry of its own). */
export function symbolTable(symbols: readonly DocumentSymbol[], root: string | null): SymbolTable {
  const table = new TableBuilder(root);
  for (const { name, kind, path, range } of symbols) table.add(name, kind, path, range.start.line, range.start.column);
  return table.finish();
}

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const COLON = 0x3a;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;

class Malformed extends SyntaxError {
  constructor(readonly at: number) {
    super(`the symbols answer is not as expected at ${at}`);
  }
}

function malformed(at: number): never {
  throw new Malformed(at);
}

// Where a reading of the answer's text stands: before its array, before an entry, after an entry
// (a comma or the end of the array next), or past the array.
type Stage = 'open' | 'first' | 'entry' | 'next' | 'closed';

/** The table read straight from the answer's JSON text, as `symbolTable` of the parsed answer
 * gives it, without building the answer's objects: the copies of every subtree in the entries'
 * `children` are passed over, never read. Throws on text that is not an array of symbols. */
export function symbolTableOfText(text: string, root: string | null): SymbolTable {
  const reader = new SymbolTextReader(root);
  reader.push(text);
  return reader.finish();
}

/** Reads the answer's JSON text as it comes, in pieces cut anywhere: each whole entry is read as
 * soon as it is there, and only the text of an entry not yet whole is kept meanwhile. */
export class SymbolTextReader {
  private rest = '';
  private stage: Stage = 'open';
  private readonly table: TableBuilder;

  constructor(root: string | null) {
    this.table = new TableBuilder(root);
  }

  push(piece: string): void {
    this.read(this.rest + piece, false);
  }

  /** The table, once the whole text has come; throws when it is not an array of symbols. */
  finish(): SymbolTable {
    this.read(this.rest, true);
    if (this.stage !== 'closed') malformed(this.rest.length);
    return this.table.finish();
  }

  private read(text: string, final: boolean): void {
    const { stage, read } = readEntries(text, this.stage, this.table, final);
    this.stage = stage;
    this.rest = text.slice(read);
  }
}

// Reads what `text` holds of the answer from `stage` on, into the table. Answers the stage it
// came to and how much of the text it read: an entry cut off by the end of the text is left for
// later, unless the text is `final`.
function readEntries(text: string, from: Stage, table: TableBuilder, final: boolean): { stage: Stage; read: number } {
  const end = text.length;
  let i = 0;
  let stage = from;
  let read = 0;
  const space = () => {
    while (i < end) {
      const c = text.charCodeAt(i);
      if (c !== 0x20 && c !== 0x0a && c !== 0x0d && c !== 0x09) return;
      i += 1;
    }
  };
  const expect = (c: number) => {
    space();
    if (text.charCodeAt(i) !== c) malformed(i);
    i += 1;
  };
  // A string at i (its opening quote): its value, escapes undone. `slash` is the first
  // backslash at or after the strings read so far (-1: none left), found once for all of them.
  let slash = text.indexOf('\\');
  const string = (): string => {
    if (text.charCodeAt(i) !== QUOTE) malformed(i);
    const start = i;
    let at = i + 1;
    for (;;) {
      const close = text.indexOf('"', at);
      if (close < 0) malformed(end);
      let slashes = 0;
      while (text.charCodeAt(close - 1 - slashes) === BACKSLASH) slashes += 1;
      at = close + 1;
      if (slashes % 2 === 0) break;
    }
    i = at;
    if (slash !== -1 && slash < start) slash = text.indexOf('\\', start);
    return slash !== -1 && slash < at ? (JSON.parse(text.slice(start, at)) as string) : text.slice(start + 1, at - 1);
  };
  const number = (): number => {
    space();
    const start = i;
    while (i < end && /[-+.eE0-9]/.test(text[i])) i += 1;
    const value = Number(text.slice(start, i));
    if (i === start || !Number.isFinite(value)) malformed(start);
    return value;
  };
  // Passes over any value, strings and nesting included.
  const skip = () => {
    space();
    const first = text.charCodeAt(i);
    if (first === QUOTE) {
      string();
      return;
    }
    if (first !== OPEN_ARRAY && first !== OPEN_OBJECT) {
      // a number, true, false or null
      const start = i;
      while (i < end && /[-+.\w]/.test(text[i])) i += 1;
      if (i === start) malformed(i);
      return;
    }
    let depth = 0;
    while (i < end) {
      const c = text.charCodeAt(i);
      if (c === QUOTE) {
        string();
        continue;
      }
      i += 1;
      if (c === OPEN_ARRAY || c === OPEN_OBJECT) depth += 1;
      else if ((c === CLOSE_ARRAY || c === CLOSE_OBJECT) && --depth === 0) return;
    }
    malformed(i);
  };
  // The members of an object at i, each handed to `member` with i at its value.
  const members = (member: (key: string) => void) => {
    expect(OPEN_OBJECT);
    space();
    if (text.charCodeAt(i) === CLOSE_OBJECT) {
      i += 1;
      return;
    }
    for (;;) {
      space();
      const key = string();
      expect(COLON);
      space();
      member(key);
      space();
      const c = text.charCodeAt(i);
      i += 1;
      if (c === CLOSE_OBJECT) return;
      if (c !== COMMA) malformed(i - 1);
    }
  };
  const entry = () => {
    let name: string | undefined;
    let kind: string | undefined;
    let path: string | undefined;
    let line: number | undefined;
    let column: number | undefined;
    members((key) => {
      if (key === 'name') name = string();
      else if (key === 'kind') kind = string();
      else if (key === 'path') path = string();
      else if (key === 'range')
        members((part) => {
          if (part !== 'start') return skip();
          members((at) => {
            if (at === 'line') line = number();
            else if (at === 'column') column = number();
            else skip();
          });
        });
      else skip();
    });
    if (name === undefined || kind === undefined || path === undefined || line === undefined || column === undefined)
      malformed(i);
    table.add(name, kind, path, line, column);
  };
  try {
    for (;;) {
      space();
      if (i >= end) break;
      if (stage === 'closed') malformed(i);
      if (stage === 'open') {
        expect(OPEN_ARRAY);
        stage = 'first';
      } else if (stage === 'first' && text.charCodeAt(i) === CLOSE_ARRAY) {
        i += 1;
        stage = 'closed';
      } else if (stage === 'first' || stage === 'entry') {
        entry();
        stage = 'next';
      } else {
        const c = text.charCodeAt(i);
        i += 1;
        if (c === CLOSE_ARRAY) stage = 'closed';
        else if (c === COMMA) stage = 'entry';
        else malformed(i - 1);
      }
      read = i;
    }
  } catch (error) {
    // Cut off by the end of the text: the rest of it comes later.
    if (final || !(error instanceof Malformed) || error.at < end) throw error;
  }
  return { stage, read: final ? end : read };
}

function hitAt(table: SymbolTable, i: number): SymbolHit {
  return {
    name: table.names[i],
    kind: table.kinds[table.kindOf[i]],
    path: table.files[table.fileOf[i]],
    line: table.lines[i],
    column: table.columns[i],
  };
}

function best(field: string, query: string, score: number): number {
  return field === '' ? score : Math.max(score, fieldScore(field, query));
}

/** The best symbols for the query, with their scores (as `scorePaletteItem` gives them to the
 * symbols' entries) and their places in the table. */
export function rankSymbols(table: SymbolTable, query: string): Ranked<SymbolHit>[] {
  const top = new TopRanked<SymbolHit>();
  if (query === '') {
    for (let i = 0; i < table.count; i += 1) {
      if (top.wants(100)) top.offer({ value: hitAt(table, i), label: table.names[i], score: 100, index: i });
    }
    return top.entries;
  }
  const q = normalQuery(query);
  const always = fieldScore('symbol', q);
  const byKind = table.kinds.map((kind) => best(kind.toLowerCase(), q, always));
  // Per file: the best of the path and the kind-free part of the detail. Without ":" or a digit
  // in the query, the detail ("relative path:line") matches as its path part does, only the
  // length of a detail that begins with the query depends on the line.
  const plain = !/[:0-9]/.test(q);
  const byFile = new Float64Array(table.files.length).fill(Number.NaN);
  const detailStarts = new Uint8Array(table.files.length);
  const fileScore = (f: number): number => {
    let score = byFile[f];
    if (!Number.isNaN(score)) return score;
    score = best(table.lowerFiles[f], q, -1);
    if (plain) {
      const relative = table.lowerRelative[f];
      if (relative.startsWith(q)) detailStarts[f] = 1;
      else score = Math.max(score, fieldScore(relative, q));
    }
    byFile[f] = score;
    return score;
  };
  for (let i = 0; i < table.count; i += 1) {
    const f = table.fileOf[i];
    let score = Math.max(byKind[table.kindOf[i]], fileScore(f));
    const line = table.lines[i];
    if (!plain) {
      score = Math.max(score, fieldScore(`${table.lowerRelative[f]}:${line}`, q));
    } else if (detailStarts[f] === 1) {
      score = Math.max(score, 120 - (table.lowerRelative[f].length + 1 + String(line).length - q.length));
    }
    score = best(table.lowerNames[i], q, score);
    if (top.wants(score)) top.offer({ value: hitAt(table, i), label: table.names[i], score, index: i });
  }
  return top.entries;
}
