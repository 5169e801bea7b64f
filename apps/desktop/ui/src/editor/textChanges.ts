// The changes that turn the editor's document into a text that arrived from outside (a file
// re-read after another program changed it, a rename's or a task's rewrite). Replacing the
// whole document would send the cursor, the scroll position and every mark to the top; the
// lines both texts share are kept instead, and within changed lines only the words that
// differ are replaced, so whatever stands on the rest maps through the update.

import { Annotation, type EditorState, type Text, type TransactionSpec } from '@codemirror/state';
import { setDiagnosticsEffect, type Diagnostic } from '@codemirror/lint';

/** One change in the old document's offsets. */
export interface TextChange {
  from: number;
  to: number;
  insert: string;
}

/** A run that differs: [aFrom, aTo) of the old sequence stands for [bFrom, bTo) of the new. */
interface Span {
  aFrom: number;
  aTo: number;
  bFrom: number;
  bTo: number;
}

/** How many differing lines (or words within them) are looked for before the rest is taken as
 * one change: past this the texts hardly share anything in that stretch. */
const MAX_EDITS = 1000;
/** How much comparing one search may do before it gives up the same way. */
const MAX_WORK = 4_000_000;

/** Past this many characters a run of changed lines is one change, not compared word by word. */
const MAX_WORD_COMPARE = 200_000;

/** The line breaks the editor splits a text at. */
const LINE_BREAK = /\r\n?|\n/;

/** Words, runs of blanks, and any other single character (a line break among them). */
const TOKEN = /[\p{L}\p{N}_$]+|[ \t]+|[^]/gu;

/** Marks a document change that came from outside the editor. */
export const externalUpdate = Annotation.define<boolean>();

/**
 * The transaction that makes `text` the editor's document: only what differs is replaced, and
 * the lint marks are placed anew on the new text with `marks` (the file's diagnostics as they
 * stand). Mapped through a rewrite, marks may be lost, and the server may then publish the very
 * same diagnostics for the new text, which would never be drawn; diagnostics that arrived
 * before the text would be mapped to the wrong places. Null when the text is the document's
 * own (line breaks aside).
 */
export function externalTextUpdate(
  state: EditorState,
  text: string,
  marks: (doc: Text) => readonly Diagnostic[],
): TransactionSpec | null {
  const changes = state.changes(textChanges(state.doc, text));
  if (changes.empty) return null;
  return {
    changes,
    effects: setDiagnosticsEffect.of([...marks(changes.apply(state.doc))]),
    annotations: externalUpdate.of(true),
  };
}

/**
 * The changes that turn `doc` into `text`, in the old document's offsets, in order and not
 * overlapping. An equal text gives none.
 */
export function textChanges(doc: Text, text: string): TextChange[] {
  const oldLines = doc.toJSON();
  const newLines = text.split(LINE_BREAK);
  const changes: TextChange[] = [];

  // Where each old line starts; the old text is read as if every line, the last one too, ended
  // with a line break, and so is the new one, so a run of whole lines is a run of text.
  const starts = new Array<number>(oldLines.length + 1);
  starts[0] = 0;
  for (let i = 0; i < oldLines.length; i++) starts[i + 1] = starts[i] + oldLines[i].length + 1;
  const docLength = doc.length;

  for (const span of lineSpans(oldLines, newLines)) {
    const before = oldLines.slice(span.aFrom, span.aTo).map((line) => line + '\n').join('');
    const after = newLines.slice(span.bFrom, span.bTo).map((line) => line + '\n').join('');
    for (const change of wordChanges(before, after, starts[span.aFrom])) {
      changes.push(withinDocument(change, docLength));
    }
  }
  return changes;
}

/** The runs of lines that differ. */
function lineSpans(oldLines: readonly string[], newLines: readonly string[]): Span[] {
  let head = 0;
  const shortest = Math.min(oldLines.length, newLines.length);
  while (head < shortest && oldLines[head] === newLines[head]) head++;
  let tail = 0;
  while (
    tail < shortest - head &&
    oldLines[oldLines.length - 1 - tail] === newLines[newLines.length - 1 - tail]
  ) {
    tail++;
  }
  const a = oldLines.slice(head, oldLines.length - tail);
  const b = newLines.slice(head, newLines.length - tail);
  return shifted(diffOrWhole(a, b), head);
}

/** The changes between two runs of whole lines that begin at `offset` of the old text. */
function wordChanges(before: string, after: string, offset: number): TextChange[] {
  // The common ends first: at least the final line break when neither run is empty.
  let head = 0;
  const shortest = Math.min(before.length, after.length);
  while (head < shortest && before.charCodeAt(head) === after.charCodeAt(head)) head++;
  let tail = 0;
  while (
    tail < shortest - head &&
    before.charCodeAt(before.length - 1 - tail) === after.charCodeAt(after.length - 1 - tail)
  ) {
    tail++;
  }
  // Not inside a pair of surrogates: the ends are whole characters.
  if (head > 0 && isHighSurrogate(before.charCodeAt(head - 1))) head--;
  if (tail > 0 && isLowSurrogate(before.charCodeAt(before.length - tail))) tail--;
  const oldMiddle = before.slice(head, before.length - tail);
  const newMiddle = after.slice(head, after.length - tail);
  const start = offset + head;
  if (oldMiddle.length === 0 || newMiddle.length === 0 || oldMiddle.length + newMiddle.length > MAX_WORD_COMPARE) {
    return [{ from: start, to: start + oldMiddle.length, insert: newMiddle }];
  }
  const oldTokens = oldMiddle.match(TOKEN) ?? [];
  const newTokens = newMiddle.match(TOKEN) ?? [];
  const oldStarts = tokenStarts(oldTokens);
  const newStarts = tokenStarts(newTokens);
  return diffOrWhole(oldTokens, newTokens).map((span) => ({
    from: start + oldStarts[span.aFrom],
    to: start + oldStarts[span.aTo],
    insert: newMiddle.slice(newStarts[span.bFrom], newStarts[span.bTo]),
  }));
}

function tokenStarts(tokens: readonly string[]): number[] {
  const starts = new Array<number>(tokens.length + 1);
  starts[0] = 0;
  for (let i = 0; i < tokens.length; i++) starts[i + 1] = starts[i] + tokens[i].length;
  return starts;
}

/** A change counted in the text read with a final line break, in the document's own offsets:
 * the line break that is not there is never touched, the one before it is. */
function withinDocument(change: TextChange, docLength: number): TextChange {
  if (change.to <= docLength) return change;
  // Only whole lines at the very end reach past it: a run of lines removed there, or added
  // after the last one. Each run ends with a line break; the one before it does the same work.
  return {
    from: change.from - 1,
    to: change.to - 1,
    insert: change.insert.length > 0 ? '\n' + change.insert.slice(0, -1) : '',
  };
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

function shifted(spans: Span[], by: number): Span[] {
  return spans.map((s) => ({ aFrom: s.aFrom + by, aTo: s.aTo + by, bFrom: s.bFrom + by, bTo: s.bTo + by }));
}

/** The differing runs of two sequences, or one run over both when finding them costs too much. */
function diffOrWhole(a: readonly string[], b: readonly string[]): Span[] {
  if (a.length === 0 && b.length === 0) return [];
  const whole = [{ aFrom: 0, aTo: a.length, bFrom: 0, bTo: b.length }];
  if (a.length === 0 || b.length === 0) return whole;
  return diffSequences(a, b) ?? whole;
}

/**
 * The runs where `a` and `b` differ, along a shortest edit script (Myers' greedy search), or
 * null when that script is longer than `MAX_EDITS` or the search does more than `MAX_WORK`.
 */
export function diffSequences(a: readonly string[], b: readonly string[]): Span[] | null {
  const n = a.length;
  const m = b.length;
  const limit = Math.min(n + m, MAX_EDITS);
  // v[k + limit + 1]: how far along `a` the furthest path on diagonal k reaches.
  const width = 2 * limit + 3;
  const v = new Int32Array(width);
  const centre = limit + 1;
  const trace: Int32Array[] = [];
  let work = 0;
  let found = -1;
  search: for (let d = 0; d <= limit; d++) {
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[centre + k - 1] < v[centre + k + 1]) ? v[centre + k + 1] : v[centre + k - 1] + 1;
      let y = x - k;
      const snake = x;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      work += x - snake + 1;
      v[centre + k] = x;
      if (x >= n && y >= m) {
        trace.push(v.slice(centre - d, centre + d + 1));
        found = d;
        break search;
      }
    }
    trace.push(v.slice(centre - d, centre + d + 1));
    if (work > MAX_WORK) return null;
  }
  if (found < 0) return null;

  // Walk back from the end: each step is one item removed from `a` or added from `b`.
  const removed = new Uint8Array(n);
  const added = new Uint8Array(m);
  let x = n;
  let y = m;
  for (let d = found; d > 0; d--) {
    const previous = trace[d - 1];
    const at = (k: number) => previous[k + d - 1];
    const k = x - y;
    const down = k === -d || (k !== d && at(k - 1) < at(k + 1));
    const fromK = down ? k + 1 : k - 1;
    const fromX = at(fromK);
    const fromY = fromX - fromK;
    if (down) added[fromY] = 1;
    else removed[fromX] = 1;
    x = fromX;
    y = fromY;
  }

  const spans: Span[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && !removed[i] && !added[j]) {
      i++;
      j++;
      continue;
    }
    const span = { aFrom: i, aTo: i, bFrom: j, bTo: j };
    while (i < n && removed[i]) i++;
    while (j < m && added[j]) j++;
    span.aTo = i;
    span.bTo = j;
    spans.push(span);
  }
  return spans;
}
