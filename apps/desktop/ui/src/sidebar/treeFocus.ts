// Where the file tree's focus goes after its rows change.

import { isSameOrInside } from '../paths';

/** The row to focus once `removed` (and everything below it) is gone: the next
 * row in display order that survives, else the nearest one above, else none. */
export function rowAfterRemoval(rows: readonly string[], removed: string): string | null {
  const index = rows.indexOf(removed);
  if (index < 0) return null;
  const after = rows.slice(index + 1).find((path) => !isSameOrInside(path, removed));
  if (after !== undefined) return after;
  return index > 0 ? rows[index - 1] : null;
}

/** The paths of the tree's rows now shown, in display order. */
export function visibleTreeRows(): string[] {
  return Array.from(document.querySelectorAll<HTMLElement>('[role="tree"] [data-tree-row]')).map(
    (row) => row.dataset.path ?? '',
  );
}
