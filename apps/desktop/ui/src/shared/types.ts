// Records of the page's views, shared between the workbench controller and the features it composes.

import type { DiskStamp } from '../store/diskText';
import type { TextPosition } from '../types';

/** One open file of the editor; content is null until the file has been read. */
export interface Tab {
  path: string;
  isDirty: boolean;
  content: string | null;
  /** Set when reading the file failed: the viewer shows this message in
   * place of the editor, and the tab is never saved (its empty content must
   * not overwrite the file). Cleared by a successful read. */
  loadError?: string;
  /** The text as last read from or written to disk: the tab is dirty while
   * its content differs from it. */
  saved?: string;
  /** The file's time and size when that text was read or written; absent
   * when unknown (then a save compares the file's text). */
  stamp?: DiskStamp;
}

/** Where a tab's editor stood when it stopped being shown: its carets and selections as
 * offsets into its text (the main one by index) and, when the editor could tell, its view as
 * the editor records it (the line at its top), which nothing but an editor reads. */
export interface EditorPlace {
  ranges: { anchor: number; head: number }[];
  main: number;
  view?: unknown;
}

/** Asks the editor to move its cursor; a fresh nonce repeats the same place. */
export interface NavigationTarget {
  path: string;
  line: number;
  column: number;
  nonce: number;
}

export type CenterView = 'editor' | 'task-list' | 'task-board' | 'settings';
export type PreviewMode = 'editor' | 'split' | 'preview';
export type InspectorMode = 'tasks' | 'diagrams';
export type BottomPanelMode = 'terminal' | 'problems' | 'references';
export type ResolvedTheme = 'dark' | 'light';

export interface EditorContextMenuState {
  path: string;
  position: TextPosition;
  x: number;
  y: number;
}

export interface SidebarContextMenuState {
  path: string;
  isDir: boolean;
  x: number;
  y: number;
}

export interface RenameState {
  path: string;
  position: TextPosition;
  value: string;
}

export interface FileRenameState {
  path: string;
  currentName: string;
  /** Why the last attempt failed; the dialog stays open with the typed name. */
  error?: string;
}

export interface DeleteConfirmState {
  path: string;
  isDir: boolean;
}

export interface FileInputState {
  parentDir: string;
  kind: 'file' | 'directory';
  indentDepth: number;
  /** The name typed before a failed attempt, offered again. */
  initialName?: string;
}

/** Asks the file tree to show a row, expanding its folders, and optionally to focus it. */
export interface TreeRevealRequest {
  path: string;
  focus: boolean;
  nonce: number;
}

/** A failure of a file operation, shown above the tree. */
export interface TreeMessage {
  text: string;
  nonce: number;
}

export { type FileKind } from '../paths';

/** Text an editor holds, read only when someone needs it: a keystroke hands up its length,
 * and the text is built when it is saved, synchronised or shown elsewhere. */
export interface LazyText {
  readonly length: number;
  read(): string;
}
