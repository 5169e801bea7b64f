// Moving and renaming workspace entries.

import { baseName, isSameOrInside, parentPath } from '../paths';
import type { FileEntry } from '../types';

export interface MoveDeps {
  listDirectory(path: string, showHiddenFiles: boolean): Promise<FileEntry[]>;
  renameFile(from: string, to: string): Promise<unknown>;
  /** Re-points tabs and reloads what the move changed. */
  afterMove(from: string, to: string): Promise<void>;
}

/** Moves `from` to `to`. Answers false when there is nothing to do; fails with
 * an Error whose message can be shown to the user. */
export async function moveWorkspaceEntry(from: string, to: string, deps: MoveDeps): Promise<boolean> {
  if (from === to) return false;
  if (isSameOrInside(to, from)) throw new Error('Cannot move a folder into itself.');
  const folder = parentPath(to);
  const entries = await deps.listDirectory(folder, true);
  const clash = entries.find(
    (entry) => entry.path.toLowerCase() === to.toLowerCase() && entry.path.toLowerCase() !== from.toLowerCase(),
  );
  if (clash) throw new Error(`${baseName(to)} already exists in ${baseName(folder)}.`);
  await deps.renameFile(from, to);
  await deps.afterMove(from, to);
  return true;
}
