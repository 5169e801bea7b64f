// The markdown and diagram previews of the editor area. They arrive with the
// preview work (the markdown renderer and Mermaid are not part of the page
// yet); until then no file offers a preview, so the preview button stays
// hidden and previewable files open as source. The editor area already lays
// out the "split" and "preview" modes around `renderPreview`.

import type { ReactNode } from 'react';
import type { ResolvedTheme } from '../workbench/types';
import type { PreviewKind } from './surface';

export const PREVIEWS_AVAILABLE = false;

export interface PreviewRequest {
  kind: PreviewKind;
  path: string;
  content: string;
  theme: ResolvedTheme;
  /** The narrower form shown beside the editor in "split". */
  compact: boolean;
}

export function renderPreview(_request: PreviewRequest): ReactNode {
  return null;
}
