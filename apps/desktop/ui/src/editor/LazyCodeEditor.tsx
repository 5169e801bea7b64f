import { forwardRef, lazy, Suspense } from 'react';
import type { CodeEditorHandle, CodeEditorProps } from './CodeEditor';
import styles from './CodeEditor.module.css';
import { PENDING_ATTRIBUTE } from '../shared/focusReturn';

type EditorModule = typeof import('./CodeEditor');

// The code editor and its library are a chunk of their own: the welcome page and the file
// tree do not wait for it. It is fetched when the first editor is shown, or earlier once the
// page has painted and is idle.
let editorChunk: Promise<EditorModule> | null = null;

export function loadCodeEditor(): Promise<EditorModule> {
  editorChunk ??= import('./CodeEditor').catch((failure) => {
    editorChunk = null;
    throw failure;
  });
  return editorChunk;
}

/** Runs `run` once the page has painted and gone idle (at the latest `timeoutMs` after the
 * paint); answers a cancel function. */
export function whenIdleAfterPaint(run: () => void, timeoutMs: number): () => void {
  let idle: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  // A frame callback runs just before the next paint; what it schedules runs after it.
  const frame = requestAnimationFrame(() => {
    if (typeof window.requestIdleCallback === 'function') idle = window.requestIdleCallback(run, { timeout: timeoutMs });
    else timer = setTimeout(run, 300);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (idle !== null) window.cancelIdleCallback(idle);
    if (timer !== null) clearTimeout(timer);
  };
}

/** Fetches the editor chunk once the page has painted and gone idle. */
export function preloadCodeEditorWhenIdle(): () => void {
  return whenIdleAfterPaint(() => void loadCodeEditor().catch(() => {}), 2000);
}

const Editor = lazy(() => loadCodeEditor().then((chunk) => ({ default: chunk.CodeEditor })));

/**
 * The code editor, fetched on first use. Until it arrives its place is an empty surface of
 * the editor's colour; the handle reaches the parent once the real editor is built.
 */
export const CodeEditor = forwardRef<CodeEditorHandle, CodeEditorProps>(function LazyCodeEditor(props, ref) {
  return (
    <Suspense
      fallback={<div className={`${styles.editor} editor-surface`} data-path={props.path} {...{ [PENDING_ATTRIBUTE]: '' }} />}
    >
      <Editor ref={ref} {...props} />
    </Suspense>
  );
});
