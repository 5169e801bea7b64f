// The markdown and diagram previews of the editor area.

import { Suspense, lazy, type ReactNode } from 'react';
import { MarkdownPreview } from '../preview/MarkdownPreview';
import type { ResolvedTheme } from '../shared/types';
import { PENDING_ATTRIBUTE } from '../shared/focusReturn';
import type { PreviewKind } from './surface';
import styles from './EditorArea.module.css';

export const PREVIEWS_AVAILABLE = true;

const DiagramPreview = lazy(() => import('../preview/DiagramPreview'));

export interface PreviewRequest {
  kind: PreviewKind;
  path: string;
  content: string;
  theme: ResolvedTheme;
  /** The narrower form shown beside the editor in "split". */
  compact: boolean;
  workspacePath: string | null;
  onOpenFile?(path: string): void;
}

export function renderPreview(request: PreviewRequest): ReactNode {
  if (request.kind === 'markdown') {
    return (
      <MarkdownPreview
        content={request.content}
        theme={request.theme}
        path={request.path}
        workspacePath={request.workspacePath}
        onOpenFile={request.onOpenFile}
      />
    );
  }
  return (
    <Suspense fallback={<div className={styles.placeholder} {...{ [PENDING_ATTRIBUTE]: '' }}>Loading preview…</div>}>
      <DiagramPreview code={request.content} theme={request.theme} compact={request.compact} />
    </Suspense>
  );
}
