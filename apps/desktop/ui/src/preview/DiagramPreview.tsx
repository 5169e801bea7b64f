// The preview of a Mermaid file, in a chunk of its own loaded on first use.

import { useEffect, useRef, useState } from 'react';
import type { ResolvedTheme } from '../shared/types';
import { renderDiagramInto } from './mermaidRenderer';
import styles from './Preview.module.css';

export interface DiagramPreviewProps {
  code: string;
  theme: ResolvedTheme;
  /** The narrower padding used beside the editor. */
  compact?: boolean;
}

type DiagramState = { kind: 'rendering' } | { kind: 'ready' } | { kind: 'error'; message: string };

export default function DiagramPreview({ code, theme, compact = false }: DiagramPreviewProps) {
  const canvasRef = useRef<HTMLDivElement | null>(null);
  const counter = useRef(0);
  const [state, setState] = useState<DiagramState>({ kind: 'rendering' });

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    counter.current += 1;
    setState({ kind: 'rendering' });
    const handle = renderDiagramInto({
      container: canvas,
      code,
      theme,
      id: `mivo-diagram-${counter.current}`,
      onSuccess: () => setState({ kind: 'ready' }),
      onError: (message) => setState({ kind: 'error', message }),
    });
    return () => handle.cancel();
  }, [code, theme]);

  return (
    <div className={compact ? `${styles.diagramView} ${styles.diagramViewCompact}` : styles.diagramView} data-testid="diagram-preview">
      {state.kind === 'rendering' && <div className={styles.diagramPending}>Rendering diagram...</div>}
      {state.kind === 'error' && (
        <div className={styles.diagramError} role="status">
          <div className={styles.diagramErrorTitle}>Diagram syntax error</div>
          <div className={styles.diagramErrorText}>{state.message}</div>
        </div>
      )}
      <div ref={canvasRef} className={styles.diagramCanvas} hidden={state.kind !== 'ready'} />
    </div>
  );
}
