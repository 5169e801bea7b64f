// What a match row shows of its line: enough before the match to place it,
// the match itself, and the rest, so that the highlight is never cut off at
// the panel's edge.

import { parentPath, relativeToWorkspace } from '../paths';

/** Characters kept before the match when the line is longer. */
export const LEAD = 12;

/** The line's parts around the match, the leading indentation dropped and a
 * long start shortened to "…" and the last `lead` characters before it. */
export function excerptParts(before: string, hit: string, after: string, lead = LEAD): [string, string, string] {
  const trimmed = before.trimStart();
  const shown = trimmed.length > lead ? `…${trimmed.slice(trimmed.length - lead)}` : trimmed;
  return [shown, hit, after];
}

/** The folder of a result's file relative to the workspace, or "" for a file
 * in the root (the header names the file; this tells apart files of one name). */
export function resultFolder(path: string, workspacePath: string | null): string {
  const folder = parentPath(path);
  if (folder === path || folder === workspacePath) return '';
  return relativeToWorkspace(folder, workspacePath);
}
