import type { Text } from '@codemirror/state';
import type { Diagnostic } from '@codemirror/lint';
import type { LspDiagnostic, TextPosition } from '../types';

/** An editor offset as a position: lines from 1, columns from 0 in UTF-16 units. */
export function offsetToPosition(doc: Text, offset: number): TextPosition {
  const line = doc.lineAt(Math.max(0, Math.min(offset, doc.length)));
  return { line: line.number, column: offset - line.from };
}

/** A position as an editor offset, clamped to the document: the line to
 * 1 .. line count, the column to 0 .. line length. A line beyond the last one
 * lies past the end of the text, so it lands at the very end. */
export function positionToOffset(doc: Text, position: TextPosition): number {
  if (Math.trunc(position.line) > doc.lines) return doc.length;
  const lineNumber = Math.max(1, Math.min(Math.trunc(position.line) || 1, doc.lines));
  const line = doc.line(lineNumber);
  const column = Math.max(0, Math.min(Math.trunc(position.column) || 0, line.length));
  return line.from + column;
}

/** A check result from the diagram assistance: one line of the text. */
export interface LineProblem {
  line: number;
  message: string;
}

/** The lint entries of one file: its language-server diagnostics, then the
 * diagram check's problems on whole lines. */
export function lintEntries(
  doc: Text,
  path: string,
  diagnostics: readonly LspDiagnostic[],
  problems: readonly LineProblem[] = [],
): Diagnostic[] {
  const entries: Diagnostic[] = [];
  for (const diagnostic of diagnostics) {
    if (diagnostic.path !== path) continue;
    let from = positionToOffset(doc, diagnostic.range.start);
    let to = positionToOffset(doc, diagnostic.range.end);
    if (to < from) [from, to] = [to, from];
    entries.push({
      from,
      to,
      severity: diagnostic.severity,
      message: diagnostic.message,
      source: diagnostic.source,
      markClass: `cm-lsp-diagnostic-${diagnostic.severity}`,
    });
  }
  for (const problem of problems) {
    const line = doc.line(Math.max(1, Math.min(Math.trunc(problem.line) || 1, doc.lines)));
    entries.push({ from: line.from, to: line.to, severity: 'error', message: problem.message, source: 'mermaid' });
  }
  return entries;
}

/** Does the range of a diagnostic contain the position (both ends included)? */
export function rangeContains(diagnostic: LspDiagnostic, position: TextPosition): boolean {
  const { start, end } = diagnostic.range;
  if (position.line < start.line || position.line > end.line) return false;
  if (position.line === start.line && position.column < start.column) return false;
  if (position.line === end.line && position.column > end.column) return false;
  return true;
}
