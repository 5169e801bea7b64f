// Pure rules of the workbench controller.

import type { DocumentSymbol, LspSnapshot, RecentItem, TextPosition, TextRange } from '../types';

export function rangeContains(range: TextRange, position: TextPosition): boolean {
  const { start, end } = range;
  if (position.line < start.line || position.line > end.line) return false;
  if (position.line === start.line && position.column < start.column) return false;
  if (position.line === end.line && position.column > end.column) return false;
  return true;
}

/** The chain of symbols around the position, outermost first. */
export function enclosingSymbols(symbols: DocumentSymbol[], position: TextPosition | null): DocumentSymbol[] {
  if (!position) return [];
  const hit = symbols.find((symbol) => rangeContains(symbol.range, position));
  if (!hit) return [];
  return [hit, ...enclosingSymbols(hit.children ?? [], position)];
}

/** The message of the first server that is unavailable or crashed. */
export function lspStatusMessage(snapshot: LspSnapshot): string | null {
  const down = (snapshot.statuses ?? []).find((s) => s.state === 'unavailable' || s.state === 'crashed');
  return down ? (down.message ?? '') : null;
}

/** The recent list with the path moved to the front, opened now. */
export function moveRecentToFront(recent: RecentItem[], path: string, now: Date): RecentItem[] {
  return [{ path, last_opened: now.toISOString() }, ...recent.filter((item) => item.path !== path)];
}

export const MIN_PANEL_HEIGHT = 160;
/** Height the main area keeps above the bottom panel while dragging. */
export const MAIN_AREA_RESERVE = 120;

/** The bottom panel's height for a pointer at `pointerY` over a main area
 * spanning `top`..`bottom`. */
export function dragPanelHeight(pointerY: number, top: number, bottom: number): number {
  const max = Math.max(MIN_PANEL_HEIGHT, bottom - top - MAIN_AREA_RESERVE);
  return Math.min(max, Math.max(MIN_PANEL_HEIGHT, bottom - pointerY));
}
