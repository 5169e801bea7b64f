// What a tab knows about its file on disk, and the rules that compare the two:
// whether the file changed since the tab read it, and how a task line rewritten
// on disk is carried into a tab that has unsaved edits.

import type { FileMetadata } from '../types';

/** The file's modification time and size when the tab read it. */
export interface DiskStamp {
  modified: string;
  size: number;
  /** When the metadata was taken (ms since 1970, the page's clock). */
  takenAt: number;
}

export function stampOf(meta: FileMetadata, takenAt: number): DiskStamp {
  return { modified: meta.last_modified, size: meta.size_bytes, takenAt };
}

/** The modification time has whole seconds: a write in the same second as the
 * one the tab saw leaves the stamp as it was. The stamp alone is trusted only
 * when the file had been still for this long before it was looked at. */
const STILL_MS = 2000;

/**
 * Whether the file is as the tab read it, going by time and size alone.
 * "same": unchanged. "check": the content must be compared (the stamp differs,
 * is missing, or is too recent to rule out a write within the same second).
 */
export function stampVerdict(known: DiskStamp | undefined, now: FileMetadata): 'same' | 'check' {
  if (!known || known.modified === 'unknown') return 'check';
  if (known.modified !== now.last_modified || known.size !== now.size_bytes) return 'check';
  const modified = Date.parse(known.modified);
  if (Number.isNaN(modified) || known.takenAt - modified < STILL_MS) return 'check';
  return 'same';
}

/** Text equality, the length first so that a long text edited to another
 * length is told apart at once. */
export function sameText(a: string | null | undefined, b: string | null | undefined): boolean {
  if (a === null || a === undefined || b === null || b === undefined) return a === b;
  return a.length === b.length && a === b;
}

function splitLines(text: string): string[] {
  return text.split('\n');
}

/**
 * Carries a task line rewritten on disk into a tab's edited text.
 * `before` is the text the tab last read or saved, `after` the file now; they
 * must differ in the task's line alone (1-based `lineNumber`). The edited text
 * takes the new line where it still holds the old one: at the same line, or,
 * when lines were added or removed above it, at the one place the old line
 * occurs. Answers null when the rewrite cannot be placed (the line was edited,
 * or the file changed elsewhere too); the caller then must not treat the disk
 * text as the tab's own.
 */
export function carryTaskRewrite(edited: string, before: string, after: string, lineNumber: number): string | null {
  const old = splitLines(before);
  const now = splitLines(after);
  const index = lineNumber - 1;
  if (old.length !== now.length || index < 0 || index >= old.length) return null;
  for (let i = 0; i < old.length; i++) {
    if (i !== index && old[i] !== now[i]) return null;
  }
  if (old[index] === now[index]) return edited;
  const lines = splitLines(edited);
  let at = lines[index] === old[index] ? index : -1;
  if (at < 0) {
    const first = lines.indexOf(old[index]);
    if (first < 0 || lines.indexOf(old[index], first + 1) >= 0) return null;
    at = first;
  }
  lines[at] = now[index];
  return lines.join('\n');
}

/** A save stopped because the file changed on disk since the tab read it. */
export class SaveConflict extends Error {
  constructor(readonly path: string) {
    super('The file changed on disk since it was opened');
    this.name = 'SaveConflict';
  }
}
