// The Notes section: which markdown files are key notes, and their order.

import { baseName, isMarkdownFile, relativeToWorkspace } from '../paths';

export interface NoteEntry {
  path: string;
  title: string;
  meta: string;
  pinned: boolean;
  depth: number;
  directoryPriority: number;
  journalDate: number | null;
  relativeLower: string;
}

const FOLDER_PRIORITY: Record<string, number> = {
  docs: 0,
  reference: 0,
  wiki: 0,
  journal: 1,
  daily: 1,
  log: 1,
  notes: 2,
  knowledge: 2,
  ideas: 2,
};

export function folderPriority(folders: string[]): number {
  let best = 3;
  for (const name of folders) {
    const value = FOLDER_PRIORITY[name.toLowerCase()];
    if (value !== undefined && value < best) best = value;
  }
  return best;
}

const DATED = /(^|[^\d])(20\d{2})[-_/.](\d{1,2})[-_/.](\d{1,2})([^\d]|$)/;
const COMPACT = /(^|[^\d])(20\d{2})(\d{2})(\d{2})([^\d]|$)/;

/** year × 10000 + month × 100 + day of the first date in the text, or null. */
export function parseJournalDate(text: string): number | null {
  const match = DATED.exec(text) ?? COMPACT.exec(text);
  if (!match) return null;
  const year = Number(match[2]);
  const month = Number(match[3]);
  const day = Number(match[4]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return null;
  return year * 10000 + month * 100 + day;
}

export function toNoteEntry(path: string, root: string | null): NoteEntry {
  const relative = relativeToWorkspace(path, root);
  const relativeLower = relative.toLowerCase();
  const segments = relativeLower.split(/[/\\]/).filter((s) => s !== '');
  const name = segments[segments.length - 1] ?? '';
  const folders = segments.slice(0, -1);
  const directoryPriority = folderPriority(folders);
  const pinned =
    name === 'readme.md' ||
    (directoryPriority <= 2 && ['index.md', 'overview.md', 'home.md', 'start.md'].includes(name)) ||
    (segments.length <= 2 && (name === 'overview.md' || name === 'index.md'));
  const journalDate = folders.some((f) => FOLDER_PRIORITY[f] === 1) ? parseJournalDate(relativeLower) : null;
  return {
    path,
    title: baseName(path) || path,
    meta: relative,
    pinned,
    depth: segments.length,
    directoryPriority,
    journalDate,
    relativeLower,
  };
}

export function compareNotes(a: NoteEntry, b: NoteEntry): number {
  if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
  if (a.directoryPriority !== b.directoryPriority) return a.directoryPriority - b.directoryPriority;
  if (a.journalDate !== b.journalDate) {
    if (a.journalDate === null) return 1;
    if (b.journalDate === null) return -1;
    return b.journalDate - a.journalDate;
  }
  if (a.depth !== b.depth) return a.depth - b.depth;
  return a.relativeLower.localeCompare(b.relativeLower);
}

/** The markdown notes of the workspace (tasks.md left out), in order. */
export function noteFiles(files: string[], root: string | null): NoteEntry[] {
  return files
    .filter((path) => isMarkdownFile(path) && baseName(path).toLowerCase() !== 'tasks.md')
    .map((path) => toNoteEntry(path, root))
    .sort(compareNotes);
}
