// Whether the inspector lies over the editor instead of beside it. The page's
// style sheet decides (by the window's width and the search panel); the row of
// the workspace carries its choice in a custom property, read here.

export const WORKSPACE_ROW_ATTRIBUTE = 'data-workspace-row';
export const INSPECTOR_ATTRIBUTE = 'data-inspector';
/** The inspector's panel, where the focus goes when it opens over the editor. */
export const INSPECTOR_PANEL = `[${INSPECTOR_ATTRIBUTE}] aside`;

/** True when an open inspector lies, or would lie, over the editor. */
export function inspectorOverlays(doc: Document = document): boolean {
  const row = doc.querySelector(`[${WORKSPACE_ROW_ATTRIBUTE}]`);
  if (!row || !doc.defaultView) return false;
  return doc.defaultView.getComputedStyle(row).getPropertyValue('--inspector-position').trim() === 'absolute';
}

/** Whether the open inspector lies over some of the element as drawn now: part of the element's
 * box on screen is under the inspector, and the inspector is what shows there. */
export function coveredByInspector(element: Element, doc: Document = document): boolean {
  const slot = doc.querySelector(`[${INSPECTOR_ATTRIBUTE}]`);
  const view = doc.defaultView;
  if (!slot || !view || slot.contains(element)) return false;
  const a = element.getBoundingClientRect();
  const b = slot.getBoundingClientRect();
  const left = Math.max(a.left, b.left, 0);
  const right = Math.min(a.right, b.right, view.innerWidth);
  const top = Math.max(a.top, b.top, 0);
  const bottom = Math.min(a.bottom, b.bottom, view.innerHeight);
  if (right - left < 1 || bottom - top < 1) return false;
  // A dialog or a menu drawn above both is not covered.
  const hit = doc.elementFromPoint((left + right) / 2, (top + bottom) / 2);
  return hit !== null && slot.contains(hit);
}
