// A preview is read by keyboard too: its scrolling element is a stop of the Tab
// order, so that the page keys (PageUp, PageDown, the arrows, Home, End and
// Space) scroll it, and the centre pane's focus goes there while it is shown
// without an editor.

import { baseName } from '../paths';
import { MAIN_ATTRIBUTE } from '../shared/focusReturn';

/** The attributes of a preview's scrolling element. */
export function previewRegion(path: string) {
  return {
    tabIndex: 0,
    role: 'document',
    'aria-label': `Preview of ${baseName(path) || path}`,
    [MAIN_ATTRIBUTE]: '',
  } as const;
}
