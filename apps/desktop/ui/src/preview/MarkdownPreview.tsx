import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { openExternally, readFileBase64 } from '../commands';
import type { ResolvedTheme } from '../workbench/types';
import {
  WORKSPACE_IMAGE_ATTRIBUTE,
  linkAction,
  renderMarkdown,
  resolveWorkspaceReference,
  type MarkdownRenderResult,
} from './markdown';
import { renderDiagramInto, type RenderHandle } from './mermaidRenderer';
import { imageDataUrl } from '../viewers/format';
import styles from './Preview.module.css';

/** How long the text must rest before the preview renders it again. */
export const MARKDOWN_RENDER_DELAY_MS = 300;

export interface MarkdownPreviewProps {
  content: string;
  theme: ResolvedTheme;
  /** The note's own path: relative links and images resolve against its folder. */
  path: string;
  workspacePath: string | null;
  /** Opens a workspace file that a link of the note points to. */
  onOpenFile?(path: string): void;
}

function statusBox(className: string, title: string, text?: string): HTMLElement {
  const box = document.createElement('div');
  box.className = className;
  box.setAttribute('role', 'status');
  const heading = document.createElement('div');
  heading.className = styles.diagramErrorTitle;
  heading.textContent = title;
  box.append(text === undefined ? title : heading);
  if (text !== undefined) {
    const body = document.createElement('div');
    body.className = styles.diagramErrorText;
    body.textContent = text; // an error text is never markup
    box.append(body);
  }
  return box;
}

/** The rendered form of a markdown text, with its Mermaid blocks drawn in place. */
export function MarkdownPreview({ content, theme, path, workspacePath, onOpenFile }: MarkdownPreviewProps) {
  const [result, setResult] = useState<MarkdownRenderResult | null>(null);
  const bodyRef = useRef<HTMLDivElement | null>(null);
  const drawCounter = useRef(0);
  const images = useRef(new Map<string, Promise<string>>());

  // Render once the text has rested; each change restarts the wait, so an
  // older text never reaches the screen after a newer one.
  useEffect(() => {
    const timer = window.setTimeout(() => setResult(renderMarkdown(content)), MARKDOWN_RENDER_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [content]);

  useLayoutEffect(() => {
    if (bodyRef.current) bodyRef.current.innerHTML = result?.html ?? '';
  }, [result]);

  // Relative images are read from the workspace and shown as data URLs.
  useEffect(() => {
    const body = bodyRef.current;
    if (!body || !result) return;
    for (const image of Array.from(body.querySelectorAll<HTMLImageElement>(`img[${WORKSPACE_IMAGE_ATTRIBUTE}]`))) {
      const target = resolveWorkspaceReference(image.getAttribute(WORKSPACE_IMAGE_ATTRIBUTE) ?? '', path, workspacePath);
      if (target === null) continue;
      let load = images.current.get(target);
      if (!load) {
        load = readFileBase64(target).then((data) => imageDataUrl(target, data));
        load.catch(() => images.current.delete(target));
        images.current.set(target, load);
      }
      load.then(
        (source) => {
          if (image.isConnected) image.src = source;
        },
        () => {}, // an unreadable image shows nothing
      );
    }
  }, [result, path, workspacePath]);

  // Draw the diagrams after every new result and on every theme change;
  // renders still running for the previous round are cancelled.
  useEffect(() => {
    const body = bodyRef.current;
    if (!body || !result || result.embeds.length === 0) return;
    drawCounter.current += 1;
    const round = drawCounter.current;
    const handles: RenderHandle[] = [];
    result.embeds.forEach((embed, index) => {
      const placeholder = body.querySelector<HTMLElement>(`[data-diagram-embed="${embed.id}"]`);
      if (!placeholder) return;
      placeholder.className = styles.diagramEmbed;
      handles.push(
        renderDiagramInto({
          container: placeholder,
          code: embed.code,
          theme,
          id: `${embed.id}-${round}-${index}`,
          onStart: () => placeholder.replaceChildren(statusBox(styles.diagramPending, 'Rendering diagram...')),
          onError: (message) =>
            placeholder.replaceChildren(statusBox(styles.diagramError, 'Diagram syntax error', message)),
        }),
      );
    });
    return () => handles.forEach((handle) => handle.cancel());
  }, [result, theme]);

  // Links never navigate the page: a workspace file opens in a tab, web and
  // mail links go to the system, anything else does nothing.
  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    const anchor = (event.target as Element | null)?.closest?.('a');
    if (!anchor || !event.currentTarget.contains(anchor)) return;
    event.preventDefault();
    if (event.type !== 'click') return;
    const action = linkAction(anchor.getAttribute('href'), path, workspacePath);
    if (action.kind === 'open-file') onOpenFile?.(action.path);
    else if (action.kind === 'external') {
      openExternally(action.url).catch((failure) => console.error('Failed to open externally:', failure));
    }
  };

  return (
    <div className={styles.markdownScroll} data-testid="markdown-preview">
      <div ref={bodyRef} className={styles.markdown} onClick={onClick} onAuxClick={onClick} />
    </div>
  );
}
