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

/** How often a row that is not there yet is looked for. */
const REVEAL_POLL_MS = 50;

/** Shows a tree row once it is there (its folders may still be listing their children):
 * scrolls it into view and, when `focus` is set, focuses it. Looks for it until `waitMs` have
 * passed, then `done` is called either way. A key or a pointer press meanwhile means the person
 * has moved on (into a new-file field, say): the row is still shown when it comes, but the
 * focus stays where they put it. Answers the function that cancels the wait. */
export function revealWhenShown(
  doc: Document,
  find: () => HTMLElement | undefined,
  focus: boolean,
  waitMs: number,
  done: () => void,
): () => void {
  const deadline = Date.now() + waitMs;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let focusWanted = focus;
  const moveOn = () => {
    focusWanted = false;
  };
  const events = ['keydown', 'pointerdown', 'mousedown'] as const;
  for (const name of events) doc.addEventListener(name, moveOn, true);
  const stop = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    for (const name of events) doc.removeEventListener(name, moveOn, true);
  };
  const attempt = () => {
    timer = null;
    const row = find();
    if (row) {
      stop();
      row.scrollIntoView?.({ block: 'nearest' });
      if (focusWanted) row.focus();
      done();
      return;
    }
    if (Date.now() < deadline) {
      timer = setTimeout(attempt, REVEAL_POLL_MS);
    } else {
      stop();
      done();
    }
  };
  attempt();
  return stop;
}
