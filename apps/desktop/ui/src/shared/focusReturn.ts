// Where the keyboard focus goes when whatever held it goes away.
//
// Dialogs, menus, the palette and the search panel are "layers" (marked with
// data-focus-layer): the focus visits them and comes back. The guard keeps the
// last element that had the focus outside every layer; whenever the focus is
// left on the body because its element was removed, or a layer closed, it goes
// back there, or, when that element is gone too, to the centre view's home
// (data-focus-home), the shown editor, or the file tree's current row.

import { useEffect } from 'react';

export const LAYER_ATTRIBUTE = 'data-focus-layer';
export const HOME_ATTRIBUTE = 'data-focus-home';

/** The places tried in turn when the remembered element is gone. */
const FALLBACKS = [`[${HOME_ATTRIBUTE}]`, '.cm-editor .cm-content', '[role="tree"] [data-tree-row][tabindex="0"]'];

function inLayer(element: Element): boolean {
  return element.closest(`[${LAYER_ATTRIBUTE}]`) !== null;
}

/** Whether the element can take the focus now: in the document, shown, enabled. */
export function canTakeFocus(element: Element | null): element is HTMLElement {
  if (!(element instanceof HTMLElement) || !element.isConnected) return false;
  if ((element as HTMLButtonElement).disabled) return false;
  if (element.closest('[inert], [aria-hidden="true"]')) return false;
  return element.getClientRects().length > 0;
}

/** Whether nothing holds the focus. */
function focusIsLost(doc: Document): boolean {
  const active = doc.activeElement;
  return active === null || active === doc.body || active === doc.documentElement;
}

export class FocusGuard {
  private settled: HTMLElement | null = null;
  private last: HTMLElement | null = null;
  private pending = false;

  constructor(
    private readonly doc: Document,
    private readonly later: (run: () => void) => void,
  ) {}

  /** Call on every focusin. */
  noteFocus(target: EventTarget | null): void {
    if (!(target instanceof HTMLElement) || target === this.doc.body) return;
    this.last = target;
    if (!inLayer(target)) this.settled = target;
  }

  /** Checks, once the page has settled, whether the focus was dropped, and
   * puts it back. Cheap to call often. */
  settleSoon(): void {
    if (this.pending) return;
    this.pending = true;
    this.later(() => {
      this.pending = false;
      this.settle();
    });
  }

  /** Puts the focus back when it was dropped: the element that lost it is gone
   * or sat in a layer. A click on empty space (focus on the body, its element
   * still there and outside every layer) is left alone. */
  settle(): HTMLElement | null {
    if (!focusIsLost(this.doc)) return null;
    const last = this.last;
    const dropped = last === null || !last.isConnected || inLayer(last) || !canTakeFocus(last);
    if (!dropped) return null;
    const target = this.target();
    if (target) {
      // An editor keeps its scroll position: the browser would scroll its
      // whole text into view, which takes it to the top.
      target.focus({ preventScroll: target.matches('.cm-content') });
      this.noteFocus(target);
    }
    return target;
  }

  /** Where the focus goes back to. */
  target(): HTMLElement | null {
    if (canTakeFocus(this.settled)) return this.settled;
    for (const selector of FALLBACKS) {
      const found = Array.from(this.doc.querySelectorAll(selector)).find(canTakeFocus);
      if (found) return found;
    }
    return null;
  }
}

let guard: FocusGuard | null = null;

/** Installs the page's one focus guard (once). */
export function installFocusGuard(doc: Document = document): FocusGuard {
  if (guard) return guard;
  const created = new FocusGuard(doc, (run) => {
    // Two frames: React has committed and the views it mounted have set up.
    requestAnimationFrame(() => requestAnimationFrame(run));
  });
  doc.addEventListener('focusin', (event) => created.noteFocus(event.target), true);
  doc.addEventListener('focusout', () => created.settleSoon(), true);
  guard = created;
  return created;
}

/** For a component that may hold the focus when it goes away (a layer, a view
 * of the centre pane, a row that can vanish): when it unmounts, the guard
 * checks whether the focus was dropped with it. */
export function useFocusReturn(): void {
  useEffect(() => () => guard?.settleSoon(), []);
}
