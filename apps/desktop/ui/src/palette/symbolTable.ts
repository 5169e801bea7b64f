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

/** The table of the answer of `get_workspace_symbols` (each entry's children are not looked at:
 * every symbol is an entry of its own). */
export function symbolTable(symbols: readonly DocumentSymbol[], root: string | null): SymbolTable {
  const count = symbols.length;
  const names: string[] = new Array(count);
  const lowerNames: string[] = new Array(count);
  const kindOf = new Uint16Array(count);
  const fileOf = new Uint32Array(count);
  const lines = new Float64Array(count);
  const columns = new Float64Array(count);
  const kinds: string[] = [];
  const kindIds = new Map<string, number>();
  const files: string[] = [];
  const fileIds = new Map<string, number>();
  for (let i = 0; i < count; i += 1) {
    const { name, kind, path, range } = symbols[i];
    names[i] = name;
    lowerNames[i] = name.toLowerCase();
    let k = kindIds.get(kind);
    if (k === undefined) {
      k = kinds.length;
      kinds.push(kind);
      kindIds.set(kind, k);
    }
    kindOf[i] = k;
    // The answer comes sorted by path: most symbols share the file of the one before.
    let f = i > 0 && files[fileOf[i - 1]] === path ? fileOf[i - 1] : fileIds.get(path);
    if (f === undefined) {
      f = files.length;
      files.push(path);
      fileIds.set(path, f);
    }
    fileOf[i] = f;
    lines[i] = range.start.line;
    columns[i] = range.start.column;
  }
  return {
    count,
    names,
    lowerNames,
    kindOf,
    kinds,
    fileOf,
    files,
    lowerFiles: files.map((path) => path.toLowerCase()),
    lowerRelative: files.map((path) => relativeToWorkspace(path, root).toLowerCase()),
    lines,
    columns,
  };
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
