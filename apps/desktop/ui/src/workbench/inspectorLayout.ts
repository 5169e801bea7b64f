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
