// Where the keyboard focus goes when whatever held it goes away.
//
// Dialogs, menus, the palette and the search panel are "layers" (marked with
// data-focus-layer): the focus visits them and comes back. The guard keeps the
// last element that had the focus outside every layer; whenever the focus is
// left on the body because its element was removed, or a layer closed, it goes
// back there, or, when that element is gone too, to the centre view's home
// (data-focus-home), the shown editor, or the file tree's current row.
//
// A modal dialog (aria-modal, see modal.ts) holds the focus while it is open: the guard
// never takes the focus out of it, a request waits until it closes, and when it closes the
// focus goes back to the element that had it when the dialog opened, when that is still there.
//
// An action can also say where the focus goes next (`requestFocus`): the centre
// pane (the active tab's editor or preview, or the centre view's home) or one
// element. The place may not exist yet, a tab whose text is still being read,
// say: the request waits for it, however long, and is dropped as soon as the
// person moves the focus or clicks somewhere themselves.

import { useEffect, useState } from 'react';

export const LAYER_ATTRIBUTE = 'data-focus-layer';
export const HOME_ATTRIBUTE = 'data-focus-home';
/** The centre pane, which a request for 'centre' looks into. */
export const CENTRE_ATTRIBUTE = 'data-focus-centre';
/** The bottom panel (terminals, problems, references). */
export const BOTTOM_PANEL_ATTRIBUTE = 'data-bottom-panel';
/** The main element of a surface that is not an editor (a preview). */
export const MAIN_ATTRIBUTE = 'data-focus-main';
/** On a stand-in whose real content (and focus target) is still coming. */
export const PENDING_ATTRIBUTE = 'data-focus-pending';

/** Where a request sends the focus: the centre pane, or the first element
 * matching a selector. */
export type FocusTarget = 'centre' | { selector: string };

/** In the centre pane, the places tried in turn. */
const CENTRE_TARGETS = [
  '.cm-editor .cm-content',
  `[${MAIN_ATTRIBUTE}]`,
  `[${HOME_ATTRIBUTE}]`,
  '[role="tab"][aria-selected="true"]',
];

/** The places tried in turn when the remembered element is gone. */
const FALLBACKS = [`[${HOME_ATTRIBUTE}]`, '.cm-editor .cm-content', '[role="tree"] [data-tree-row][tabindex="0"]'];

function inLayer(element: Element): boolean {
  return element.closest(`[${LAYER_ATTRIBUTE}]`) !== null;
}

/** A dialog, the palette or a menu: it holds the focus for a moment and gives it back. */
function inPassingLayer(element: Element): boolean {
  return element.closest('[aria-modal="true"], [role="menu"]') !== null && inLayer(element);
}

/** The modal dialog on top, when one is open: the last in the document, as it is drawn last. */
export function openModal(doc: Document = document): HTMLElement | null {
  const modals = doc.querySelectorAll<HTMLElement>('[aria-modal="true"]');
  return modals.length > 0 ? modals[modals.length - 1] : null;
}

/** The elements under `root` that Tab visits, in document order. */
export function tabbables(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>('a[href], button, input, select, textarea, [tabindex]')).filter(
    (element) => element.tabIndex >= 0 && canTakeFocus(element),
  );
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

interface Request {
  target: FocusTarget;
  /** False until what the request waits for (a workspace opening) is done. */
  ready: boolean;
}

export class FocusGuard {
  private settled: HTMLElement | null = null;
  private last: HTMLElement | null = null;
  private pending = false;
  private request: Request | null = null;
  private placing = false;
  /** Where a closed modal dialog was opened from: the focus goes back there first. */
  private opener: HTMLElement | null = null;
  private observer: MutationObserver | null = null;

  constructor(
    private readonly doc: Document,
    private readonly later: (run: () => void) => void,
  ) {}

  /** Call on every focusin. */
  noteFocus(target: EventTarget | null): void {
    if (!(target instanceof HTMLElement) || target === this.doc.body) return;
    this.last = target;
    if (!inLayer(target)) this.settled = target;
    // The person (or the page for them) put the focus somewhere: that wins over a
    // request. A dialog or the palette only passes through.
    if (!this.placing && !inPassingLayer(target)) this.dropRequest();
  }

  /** Call on every pointer press: a click anywhere but in a dialog, the palette
   * or a menu drops a request. */
  notePointer(target: EventTarget | null): void {
    if (target instanceof Element && inPassingLayer(target)) return;
    this.dropRequest();
  }

  /**
   * Sends the focus to `target` once it can take it: now, or when it appears.
   * With `after`, not before that promise answers true (false or a failure
   * drops the request). A later request replaces this one.
   */
  requestFocus(target: FocusTarget, after?: Promise<unknown>): void {
    const request: Request = { target, ready: after === undefined };
    this.request = request;
    this.watch();
    if (after) {
      after.then(
        (ok) => {
          if (this.request !== request) return;
          if (ok === false) this.dropRequest();
          else {
            request.ready = true;
            this.settleSoon();
          }
        },
        () => {
          if (this.request === request) this.dropRequest();
        },
      );
    } else {
      this.settleSoon();
    }
  }

  /** Whether a request is waiting. */
  get requested(): boolean {
    return this.request !== null;
  }

  private dropRequest(): void {
    this.request = null;
    this.observer?.disconnect();
    this.observer = null;
  }

  /** While a request waits, every change of the page may have brought its place. */
  private watch(): void {
    if (this.observer || typeof MutationObserver === 'undefined') return;
    this.observer = new MutationObserver(() => this.settleSoon());
    this.observer.observe(this.doc.body, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: [PENDING_ATTRIBUTE, 'hidden', 'tabindex', 'aria-selected'],
    });
  }

  private place(target: HTMLElement): void {
    this.placing = true;
    try {
      target.focus({ preventScroll: target.matches('.cm-content') });
    } finally {
      this.placing = false;
    }
    this.noteFocus(target);
  }

  /** The request's place: an element, 'wait' while it is still coming, or
   * null when there is none. */
  private requestedPlace(target: FocusTarget): HTMLElement | 'wait' | null {
    const first = (root: ParentNode, selector: string) =>
      Array.from(root.querySelectorAll(selector)).find(canTakeFocus) ?? null;
    if (target !== 'centre') return first(this.doc, target.selector) ?? 'wait';
    const centre = this.doc.querySelector(`[${CENTRE_ATTRIBUTE}]`);
    if (!centre) return 'wait';
    if (centre.querySelector(`[${PENDING_ATTRIBUTE}]`)) return 'wait';
    for (const selector of CENTRE_TARGETS) {
      const found = first(centre, selector);
      if (found) return found;
    }
    return null;
  }

  /** Serves a waiting request. Answers true when it is settled (served or
   * given up), false while it still waits. */
  private serveRequest(): boolean {
    const request = this.request;
    if (!request) return true;
    if (!request.ready) return false;
    // A dialog, the palette or a menu holds the focus: the request waits until it closes.
    const active = this.doc.activeElement;
    if (active instanceof Element && inPassingLayer(active)) return false;
    const place = this.requestedPlace(request.target);
    if (place === 'wait') return false;
    const target = place ?? this.target(false);
    if (!target) return false;
    this.dropRequest();
    if (target !== active) this.place(target);
    return true;
  }

  /** Checks, once the page has settled, whether the focus was dropped, and
   * puts it back. Cheap to call often. With `opener` (a modal dialog closed), the
   * focus goes back to that element first. */
  settleSoon(opener?: HTMLElement | null): void {
    if (opener) this.opener = opener;
    if (this.pending) return;
    this.pending = true;
    this.later(() => {
      this.pending = false;
      this.settle();
    });
  }

  /** A layer went away: the focus goes back to `opener` at once when it was dropped with
   * the layer and nothing else claims it (a request, another dialog); otherwise the usual
   * check follows once the page has settled. */
  returnTo(opener: HTMLElement | null): void {
    if (opener && !this.request && focusIsLost(this.doc) && !openModal(this.doc) && canTakeFocus(opener)) {
      this.place(opener);
      return;
    }
    this.settleSoon(opener);
  }

  /** Puts the focus back when it was dropped: the element that lost it is gone
   * or sat in a layer. A click on empty space (focus on the body, its element
   * still there and outside every layer) is left alone. */
  settle(): HTMLElement | null {
    const opener = this.opener;
    this.opener = null;
    // An open modal dialog keeps the focus, and a request waits until it closes. A focus
    // dropped while it is open (a dialog above it closed) goes to its first control.
    const modal = openModal(this.doc);
    if (modal) {
      if (!focusIsLost(this.doc)) return null;
      const target = tabbables(modal)[0] ?? modal;
      this.place(target);
      return target;
    }
    if (this.request) {
      const before = this.doc.activeElement;
      // While a request waits, the focus is left where it is.
      if (!this.serveRequest()) return null;
      if (this.doc.activeElement !== before) return this.doc.activeElement as HTMLElement;
    }
    if (!focusIsLost(this.doc)) return null;
    const last = this.last;
    const dropped = last === null || !last.isConnected || inLayer(last) || !canTakeFocus(last);
    if (!dropped) return null;
    const target = canTakeFocus(opener) ? opener : this.target();
    if (target) this.place(target);
    return target;
  }

  /** Where the focus goes back to: the element that last had it outside the
   * layers when `remembered`, else the first fallback that is there. */
  target(remembered = true): HTMLElement | null {
    if (remembered && canTakeFocus(this.settled)) return this.settled;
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
  doc.addEventListener('pointerdown', (event) => created.notePointer(event.target), true);
  guard = created;
  return created;
}

/** Sends the focus to `target` once it is there (see `FocusGuard.requestFocus`). */
export function requestFocus(target: FocusTarget, after?: Promise<unknown>): void {
  guard?.requestFocus(target, after);
}

/** Whether the focus is nowhere, or in the bottom panel. */
export function focusInBottomPanel(doc: Document = document): boolean {
  const active = doc.activeElement;
  return focusIsLost(doc) || (active instanceof Element && active.closest(`[${BOTTOM_PANEL_ATTRIBUTE}]`) !== null);
}

/** Whether the focus is nowhere, or in the centre pane. */
export function focusInCentre(doc: Document = document): boolean {
  const active = doc.activeElement;
  return focusIsLost(doc) || (active instanceof Element && active.closest(`[${CENTRE_ATTRIBUTE}]`) !== null);
}

/** For a component that may hold the focus when it goes away (a layer, a view
 * of the centre pane, a row that can vanish): when it unmounts, the guard
 * checks whether the focus was dropped with it. With `toOpener` (a modal
 * dialog), the focus goes back to the element that had it when the component
 * appeared, when that is still there, else where the guard puts it. */
export function useFocusReturn(toOpener = false): void {
  // Taken while rendering: by the time effects run, the dialog has taken the focus.
  const [opener] = useState(() => {
    const active = toOpener && typeof document !== 'undefined' ? document.activeElement : null;
    return active instanceof HTMLElement && active !== document.body ? active : null;
  });
  useEffect(() => () => guard?.returnTo(opener), [opener]);
}
