// Where the inspector lies over the centre (a narrow window), nobody types or reads under it:
// - when the focus moves to something it covers (the editor after a file is opened from the
//   palette, a card of the board, the task field), it closes;
// - when the centre shows another file or view while the focus is elsewhere than in the
//   inspector (a file opened from the tree, back from the settings), it closes;
// - when the window narrows under the focused element, it closes.
// The person keeps it open by working in it: a choice made there that leaves the focus there
// keeps it, and one that sends the focus to the centre closes it.

import { useEffect, useLayoutEffect, useRef } from 'react';
import { coveredByInspector, INSPECTOR_ATTRIBUTE, inspectorOverlays } from '../shared/inspectorLayout';

export interface InspectorPlace {
  /** The inspector is shown. */
  open: boolean;
  /** What the centre shows: the view and the active file. */
  centre: string;
  close(): void;
}

function focusCovered(target: EventTarget | null): boolean {
  return target instanceof Element && inspectorOverlays() && coveredByInspector(target);
}

export function useInspectorMakesWay({ open, centre, close }: InspectorPlace): void {
  const closeRef = useRef(close);
  closeRef.current = close;

  useEffect(() => {
    if (!open) return;
    const onFocus = (event: FocusEvent) => {
      if (focusCovered(event.target)) closeRef.current();
    };
    const onResize = () => {
      if (focusCovered(document.activeElement)) closeRef.current();
    };
    document.addEventListener('focusin', onFocus);
    window.addEventListener('resize', onResize);
    return () => {
      document.removeEventListener('focusin', onFocus);
      window.removeEventListener('resize', onResize);
    };
  }, [open]);

  // Before the frame is drawn, so that the inspector does not flash over the new view.
  const shown = useRef(centre);
  useLayoutEffect(() => {
    const before = shown.current;
    shown.current = centre;
    if (before === centre || !open || !inspectorOverlays()) return;
    const active = document.activeElement;
    if (active instanceof Element && active.closest(`[${INSPECTOR_ATTRIBUTE}]`)) return;
    closeRef.current();
  }, [centre, open]);
}
