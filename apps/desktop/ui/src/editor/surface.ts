// What the editor area shows for the active tab, and the preview modes.

import { isDiagramFile, isImageFile, isMarkdownFile, isBinaryFile, isPdfFile } from '../paths';
import type { PreviewMode, Tab } from '../shared/types';

/** A tab as the editor area reads it. `loadError` is set when reading the
 * file failed: such a tab shows the failure and never saves its empty text. */
export type EditorTab = Tab;

export type PreviewKind = 'markdown' | 'diagram';

export type Surface =
  | { kind: 'welcome' }
  | { kind: 'image' }
  | { kind: 'pdf' }
  | { kind: 'info' }
  | { kind: 'loading' }
  | { kind: 'load-error'; message: string }
  | { kind: 'preview'; preview: PreviewKind }
  | { kind: 'split'; preview: PreviewKind }
  | { kind: 'editor' };

export function previewKind(path: string): PreviewKind | null {
  if (isMarkdownFile(path)) return 'markdown';
  if (isDiagramFile(path)) return 'diagram';
  return null;
}

/** The text of a failed read, or null when the tab can be edited and saved. */
export function loadFailure(tab: EditorTab | null | undefined): string | null {
  const error = tab?.loadError;
  return typeof error === 'string' ? error || 'The file could not be read.' : null;
}

/** May the editor's text be written over this tab's file? Not when reading
 * the file failed: the tab's text is a stand-in, not the file's content. */
export function canSave(tab: EditorTab | null | undefined): boolean {
  return !!tab && tab.content !== null && loadFailure(tab) === null;
}

/**
 * The surface for the active path, first match wins. `previewsAvailable`
 * says whether the page has the markdown and diagram previews; without them a
 * previewable file is edited as source whatever the mode.
 */
export function surfaceFor(
  activePath: string | null,
  tab: EditorTab | null | undefined,
  previewMode: PreviewMode,
  previewsAvailable: boolean,
): Surface {
  if (activePath === null) return { kind: 'welcome' };
  if (isImageFile(activePath)) return { kind: 'image' };
  if (isPdfFile(activePath)) return { kind: 'pdf' };
  if (isBinaryFile(activePath)) return { kind: 'info' };
  const failure = loadFailure(tab);
  if (failure !== null) return { kind: 'load-error', message: failure };
  if (!tab || tab.content === null) return { kind: 'loading' };
  const preview = previewsAvailable ? previewKind(activePath) : null;
  if (preview && previewMode === 'preview') return { kind: 'preview', preview };
  if (preview && previewMode === 'split') return { kind: 'split', preview };
  return { kind: 'editor' };
}

/** Does the surface hold a code editor? */
export function showsEditor(surface: Surface): boolean {
  return surface.kind === 'editor' || surface.kind === 'split';
}

export const PREVIEW_MODE_LABEL: Readonly<Record<PreviewMode, string>> = {
  editor: 'Source',
  split: 'Split',
  preview: 'Preview',
};

export function nextPreviewMode(mode: PreviewMode): PreviewMode {
  return mode === 'editor' ? 'split' : mode === 'split' ? 'preview' : 'editor';
}

/** The segments of the active path below the workspace root. */
export function breadcrumbSegments(path: string, root: string | null): string[] {
  let rest = path;
  if (root && path.startsWith(root)) {
    rest = path.slice(root.length);
    if (rest.startsWith('/') || rest.startsWith('\\')) rest = rest.slice(1);
  }
  return rest.split(/[/\\]/).filter((segment) => segment !== '');
}

/** The name a diagram's SVG export is saved under. */
export function svgExportName(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  const stem = dot < 0 ? name : name.slice(0, dot);
  return `${stem || 'diagram'}.svg`;
}
