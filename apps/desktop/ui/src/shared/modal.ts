// A modal dialog holds the keyboard while it is open, as a desktop dialog does:
// - Tab and Shift+Tab go round its own controls, wrapping at either end;
// - its keys go no further than the dialog: nothing behind it (the page's shortcuts, a panel
//   listening on the window) reacts to them;
// - a key or a focus that strays outside (a click on the backdrop, a view behind that takes
//   the focus for itself) is brought back into the dialog;
// - when it closes, the focus goes back to where it was when it opened (the focus-return
//   rule of focusReturn.ts).
// Every modal of the page (the dialogs and the command palette) uses this one hook.

import { useCallback, useEffect, useRef, type KeyboardEvent } from 'react';
import { openModal, tabbables, useFocusReturn } from './focusReturn';

/** The element last focused in each open modal: the focus goes back there when it strays. */
const lastInside = new WeakMap<HTMLElement, HTMLElement>();

/** Puts the focus into the modal: where it was last in it, else its first control, else the
 * dialog itself. */
function focusInto(modal: HTMLElement): void {
  const last = lastInside.get(modal);
  const target = last && last.isConnected && modal.contains(last) && tabbables(modal).includes(last) ? last : null;
  (target ?? tabbables(modal)[0] ?? modal).focus();
}

let installed = false;

function install(doc: Document): void {
  const win = doc.defaultView;
  if (installed || !win) return;
  installed = true;
  // Before anything else on the page hears them.
  win.addEventListener(
    'keydown',
    (event) => {
      const modal = openModal(doc);
      if (!modal || (event.target instanceof Node && modal.contains(event.target))) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      focusInto(modal);
    },
    true,
  );
  win.addEventListener(
    'focusin',
    (event) => {
      const modal = openModal(doc);
      if (!modal || !(event.target instanceof HTMLElement)) return;
      if (modal.contains(event.target)) {
        lastInside.set(modal, event.target);
        return;
      }
      // Nothing behind hears of it: the focus goes straight back.
      event.stopImmediatePropagation();
      focusInto(modal);
    },
    true,
  );
  // A focus lost inside (its button disabled or removed, a click on the backdrop) comes back
  // once the page has settled, unless the dialog closed meanwhile.
  win.addEventListener(
    'focusout',
    (event) => {
      const modal = openModal(doc);
      if (!modal || event.relatedTarget !== null || !(event.target instanceof Node) || !modal.contains(event.target)) return;
      requestAnimationFrame(() => {
        const active = doc.activeElement;
        const now = openModal(doc);
        if (now && (active === null || active === doc.body || active === doc.documentElement)) focusInto(now);
      });
    },
    true,
  );
}

export interface ModalOptions {
  /** What Escape does (nothing when left out). */
  onEscape?: () => void;
  /** The dialog's other keys (Tab and Escape are taken before). */
  onKey?: (event: KeyboardEvent<HTMLElement>) => void;
}

/** Props for the element with the dialog's role: its role, its Tab and key handling, and a
 * place for the focus when none of its controls can take it. */
export function useModal(options: ModalOptions = {}) {
  useFocusReturn(true);
  useEffect(() => install(document), []);
  const latest = useRef(options);
  latest.current = options;
  const onKeyDown = useCallback((event: KeyboardEvent<HTMLElement>) => {
    const modal = event.currentTarget;
    if (event.key === 'Tab' && !event.ctrlKey && !event.metaKey && !event.altKey) {
      event.preventDefault();
      const stops = tabbables(modal);
      if (stops.length === 0) {
        modal.focus();
      } else {
        const at = stops.indexOf(document.activeElement as HTMLElement);
        const step = event.shiftKey ? -1 : 1;
        const next = at < 0 ? (step > 0 ? 0 : stops.length - 1) : (at + step + stops.length) % stops.length;
        stops[next].focus();
      }
    } else if (event.key === 'Escape' && latest.current.onEscape) {
      event.preventDefault();
      latest.current.onEscape();
    } else {
      latest.current.onKey?.(event);
    }
    // What the dialog does not take, nothing behind it takes either.
    event.stopPropagation();
  }, []);
  return { role: 'dialog', 'aria-modal': true, tabIndex: -1, onKeyDown } as const;
}
