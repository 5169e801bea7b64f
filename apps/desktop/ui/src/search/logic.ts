// The search panel's rules: grouping the answer by file, turning the
// backend's byte columns into the page's text units, highlighting, and the
// delayed search that applies only the answer to the latest query.

import { baseName } from '../paths';
import type { SearchMatch, WorkspaceSearchResult } from '../types';

export const SEARCH_DELAY_MS = 350;

export interface MatchGroup {
  path: string;
  name: string;
  matches: SearchMatch[];
}

/** One group per file, in the order of each file's first match; the matches
 * of a group keep the answer's order. */
export function groupMatches(matches: readonly SearchMatch[]): MatchGroup[] {
  const groups = new Map<string, MatchGroup>();
  for (const match of matches) {
    let group = groups.get(match.path);
    if (!group) {
      group = { path: match.path, name: baseName(match.path), matches: [] };
      groups.set(match.path, group);
    }
    group.matches.push(match);
  }
  return [...groups.values()];
}

const encoder = new TextEncoder();

function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/** The backend counts a match's columns in UTF-8 bytes of the line as it is
 * on disk; the page counts UTF-16 units of the same line. Walks the line one
 * code point at a time and answers the position of the first code point that
 * starts at or after the byte column (the line's length when the column lies
 * beyond it). Lower-casing plays no part: it changes the length of some
 * characters (İ, the Kelvin sign, Ⱥ) but not where they stand in the line. */
export function utf16Column(line: string, byteColumn: number): number {
  if (byteColumn <= 0) return 0;
  let bytes = 0;
  let units = 0;
  for (const ch of line) {
    if (bytes >= byteColumn) return units;
    bytes += utf8Length(ch);
    units += ch.length;
  }
  return line.length;
}

/** A match's columns in the page's units: [start, end) of the matched text. */
export function matchColumns(match: Pick<SearchMatch, 'line' | 'column_start' | 'column_end'>): {
  start: number;
  end: number;
} {
  return { start: utf16Column(match.line, match.column_start), end: utf16Column(match.line, match.column_end) };
}

/** Marks where the backend cut a line too long to send whole. */
const CUT = '\u2026';

/** The first occurrence of `query` in `text` at or after `from`, letters
 * compared without case; the span is in units of `text` as given, also where
 * lower-casing changes a character's length. */
function findFolded(text: string, query: string, from: number): { start: number; end: number } | null {
  const lowered: string[] = [];
  const origin: number[] = [];
  let at = from;
  for (const ch of text.slice(from)) {
    const low = ch.toLowerCase();
    lowered.push(low);
    for (let k = 0; k < low.length; k += 1) origin.push(at);
    at += ch.length;
  }
  const q = query.toLowerCase();
  const found = q === '' ? -1 : lowered.join('').indexOf(q);
  if (found < 0) return null;
  const last = origin[found + q.length - 1];
  return { start: origin[found], end: last + ((text.codePointAt(last) ?? 0) > 0xffff ? 2 : 1) };
}

/**
 * Where a match row highlights its line and the column at which it opens the
 * file, in the page's units. A line longer than the backend sends whole comes
 * as a window around the hit, "…" marking each cut, while the columns still
 * count bytes of the whole line; a window cut at its start is never longer in
 * bytes than the hit's column, which tells it from a line. There the hit is
 * found again in the window by the query. The column is then an estimate: the
 * bytes cut off before the window counted as one unit each (as they are for
 * ASCII text), plus the units of the window before the hit; `openingColumn`
 * counts them in the file's line instead.
 */
export function matchPlacement(
  match: Pick<SearchMatch, 'line' | 'column_start' | 'column_end'>,
  query: string,
): { start: number; end: number; column: number } {
  const { line } = match;
  if (!isCutAtStart(match)) {
    const { start, end } = matchColumns(match);
    return { start, end, column: Math.min(start, line.length) };
  }
  const hit = findFolded(line, query, CUT.length);
  if (!hit) return { start: CUT.length, end: CUT.length, column: match.column_start };
  const windowBefore = line.slice(CUT.length, hit.start);
  const cutOff = Math.max(match.column_start - utf8Length(windowBefore), 0);
  return { ...hit, column: cutOff + windowBefore.length };
}

/** Whether the match's line is a window cut at its start: the units of the
 * text cut off before it are not in the answer. */
export function isCutAtStart(match: Pick<SearchMatch, 'line' | 'column_start'>): boolean {
  return match.line.startsWith(CUT) && match.column_start >= utf8Length(match.line);
}

/** Line `lineNumber` (from 1) of a text, split as the backend splits lines. */
function lineOf(text: string, lineNumber: number): string | null {
  let start = 0;
  for (let n = 1; n < lineNumber; n += 1) {
    const next = text.indexOf('\n', start);
    if (next < 0) return null;
    start = next + 1;
  }
  const end = text.indexOf('\n', start);
  const line = text.slice(start, end < 0 ? text.length : end);
  return line.endsWith('\r') ? line.slice(0, -1) : line;
}

/**
 * The column, in the page's units, at which a match opens its file. Where the
 * line came as a window cut at its start, what was cut off may hold
 * characters of any width, so the column is counted in the line as the file
 * holds it (`readFile`), as long as that line still holds the window's text
 * before the hit at that place; otherwise (the file unreadable or changed
 * since) it is the column `matchPlacement` estimates.
 */
export async function openingColumn(
  match: Pick<SearchMatch, 'path' | 'line_number' | 'line' | 'column_start' | 'column_end'>,
  query: string,
  readFile: (path: string) => Promise<string>,
): Promise<number> {
  const placed = matchPlacement(match, query);
  if (!isCutAtStart(match)) return placed.column;
  let line: string | null;
  try {
    line = lineOf(await readFile(match.path), match.line_number);
  } catch {
    return placed.column;
  }
  if (line === null) return placed.column;
  const column = utf16Column(line, match.column_start);
  const windowBefore = match.line.slice(CUT.length, placed.start);
  const holdsWindow =
    column >= windowBefore.length &&
    line.slice(column - windowBefore.length, column) === windowBefore &&
    utf8Length(line.slice(0, column)) === match.column_start;
  return holdsWindow ? column : placed.column;
}

/** The line cut into the text before, inside and after the highlight; the
 * start is clamped to the line and the end to the range from the start to
 * the line's end. */
export function highlightParts(line: string, start: number, end: number): [string, string, string] {
  const from = Math.min(Math.max(start, 0), line.length);
  const to = Math.min(Math.max(end, from), line.length);
  return [line.slice(0, from), line.slice(from, to), line.slice(to)];
}

export interface SearchState {
  query: string;
  /** The query the shown matches answer. */
  answered: string;
  matches: SearchMatch[];
  truncated: boolean;
  running: boolean;
}

export const INITIAL_SEARCH: SearchState = { query: '', answered: '', matches: [], truncated: false, running: false };

/**
 * The panel's search: every change of the query restarts a 350 ms timer; when
 * it fires a blank query clears the results and anything else is sent as
 * typed. Answers can arrive out of order, so only the answer to the latest
 * query sent is applied; a failure keeps the previous results.
 */
export class DelayedSearch {
  private state: SearchState = INITIAL_SEARCH;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private latest = 0;
  private disposed = false;

  constructor(
    private readonly search: (query: string) => Promise<WorkspaceSearchResult>,
    private readonly onChange: (state: SearchState) => void,
    private readonly delayMs = SEARCH_DELAY_MS,
  ) {}

  getState(): SearchState {
    return this.state;
  }

  setQuery(query: string): void {
    this.update({ query });
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.run(query);
    }, this.delayMs);
  }

  /** Drops the pending timer and any answer still to come. */
  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private run(query: string): void {
    const request = ++this.latest;
    if (query.trim() === '') {
      this.update({ matches: [], truncated: false, running: false });
      return;
    }
    this.update({ running: true });
    this.search(query).then(
      (result) => {
        if (request !== this.latest) return;
        this.update({
          answered: query,
          matches: result.matches ?? [],
          truncated: result.truncated === true,
          running: false,
        });
      },
      () => {
        if (request === this.latest) this.update({ running: false });
      },
    );
  }

  private update(partial: Partial<SearchState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...partial };
    this.onChange(this.state);
  }
}
