// The one Mermaid renderer of the page: drawing into an element, exporting an
// SVG file, the parse check and the error text. Mermaid itself is fetched on
// first use, in a chunk of its own, and the one load serves the whole page.

import type { Mermaid, MermaidConfig } from 'mermaid';
import type { ResolvedTheme } from '../shared/types';
import {
  diagramStyleSheet,
  documentDiagramTokens,
  mermaidThemeVariables,
  withDiagramStyle,
  type DiagramTokens,
} from './diagramTheme';

export const EMPTY_DIAGRAM = 'Diagram is empty.';
export const UNKNOWN_DIAGRAM_FAILURE = 'Unable to render diagram.';

let mermaidLoad: Promise<Mermaid> | null = null;

export function loadMermaid(): Promise<Mermaid> {
  mermaidLoad ??= import('mermaid').then(
    (module) => module.default,
    (failure) => {
      mermaidLoad = null; // a failed fetch may be tried again
      throw failure;
    },
  );
  return mermaidLoad;
}

const BASE_CONFIG: MermaidConfig = {
  startOnLoad: false,
  securityLevel: 'strict',
  deterministicIds: true,
  suppressErrorRendering: true,
  // Keys a diagram's own directives and front matter may not set: Mermaid's
  // own list, and the label mode and the extra style sheet (html labels and
  // free CSS are markup the diagram's text would put into the page).
  secure: ['secure', 'securityLevel', 'startOnLoad', 'maxTextSize', 'suppressErrorRendering', 'maxEdges', 'htmlLabels', 'themeCSS'],
};

/** The configuration a render sets. */
export function renderConfig(theme: ResolvedTheme, tokens: DiagramTokens): MermaidConfig {
  return {
    ...BASE_CONFIG,
    theme: 'base',
    themeVariables: mermaidThemeVariables(theme, tokens),
    // Mermaid 11 reads the label mode from the top level; the flowchart key alone is ignored.
    htmlLabels: false,
    flowchart: { useMaxWidth: true, htmlLabels: false, curve: 'basis' },
    sequence: { useMaxWidth: true, wrap: true },
  };
}

/** Mermaid keeps one global configuration, so its work runs one step at a
 * time: each render sets the configuration it needs right before it draws. */
let queue: Promise<unknown> = Promise.resolve();
function serialised<T>(step: () => Promise<T>): Promise<T> {
  const run = queue.then(step, step);
  queue = run.catch(() => undefined);
  return run;
}

class Cancelled extends Error {}

/** A failure of the diagram's own text, as the diagram frame reports it. */
class DiagramTextError extends Error {}

/** The text shown for a failed render or parse. */
export function diagramErrorText(failure: unknown): string {
  if (failure instanceof Error) {
    const text = String(failure.message ?? '')
      .replace(/^parse error on line\s*\d+\s*:\s*/i, '')
      .trim();
    if (text !== '') return text;
  }
  return UNKNOWN_DIAGRAM_FAILURE;
}

/**
 * Is the failure the diagram's own (its text does not parse), rather than
 * Mermaid or one of its modules failing to load or to draw? Only such a
 * failure is the same every time the text is drawn.
 */
export function isDiagramTextError(failure: unknown): boolean {
  if (failure instanceof DiagramTextError) return true;
  if (!(failure instanceof Error)) return false;
  if (failure.message === EMPTY_DIAGRAM) return true;
  // The generated parsers attach what they read; the newer ones their lexer
  // and parser errors; a text of no known kind has an error of its own.
  const details = failure as Error & { hash?: unknown; result?: { lexerErrors?: unknown; parserErrors?: unknown } };
  if (typeof details.hash === 'object' && details.hash !== null) return true;
  if (Array.isArray(details.result?.lexerErrors) && Array.isArray(details.result?.parserErrors)) return true;
  return failure.name === 'UnknownDiagramError';
}

export interface RenderRequest {
  code: string;
  theme: ResolvedTheme;
  id: string;
}

/** Mermaid's configuration is global: it is set again only when a render or
 * check needs a different one than the last (setting it costs a theme
 * computation each time). */
let configured: string | null = null;
function configure(mermaid: Mermaid, key: string, config: () => MermaidConfig): void {
  if (configured === key) return;
  mermaid.initialize(config());
  configured = key;
}

/** Drawn diagrams by theme colours and code, so a diagram that is drawn
 * again (an edit elsewhere in a note, a preview opened again) costs nothing. */
const SVG_CACHE_SIZE = 200;
const svgCache = new Map<string, string>();

export function diagramCacheKey(code: string, theme: ResolvedTheme, tokens: DiagramTokens = documentDiagramTokens(theme)): string {
  return `${theme}\u0000${JSON.stringify(tokens)}\u0000${code.trim()}`;
}

export function cachedDiagramSvg(key: string): string | undefined {
  const svg = svgCache.get(key);
  if (svg !== undefined) {
    svgCache.delete(key); // most recently used last
    svgCache.set(key, svg);
  }
  return svg;
}

function rememberDiagramSvg(key: string, svg: string): void {
  svgCache.set(key, svg);
  while (svgCache.size > SVG_CACHE_SIZE) svgCache.delete(svgCache.keys().next().value as string);
}

/** A failed render as the diagram frame hands it over: plain data, since
 * errors of another window are not this window's Error. */
export interface FrameFailure {
  message: string;
  /** Is it the text's own failure (see `isDiagramTextError`)? */
  textError: boolean;
}

/** What the diagram frame's page offers this page. */
export interface FrameRenderer {
  render(key: string, config: MermaidConfig, id: string, text: string): Promise<{ svg: string } | { error: FrameFailure }>;
}

/** Hidden and off to the side; its size only bounds what Mermaid measures there. */
const OFFSCREEN =
  'position: fixed; left: -20000px; top: 0; width: 1600px; height: 1200px; border: 0; contain: strict; overflow: hidden; visibility: hidden; pointer-events: none;';

/**
 * Mermaid draws in a frame of its own (see diagramFrame.ts), loaded once on
 * first use. Where it cannot load (the page's tests load no frames), Mermaid
 * draws here instead, in a box of its own.
 */
let frameLoad: Promise<FrameRenderer | null> | null = null;
const FRAME_LOAD_MS = 30_000;
function diagramFrame(): Promise<FrameRenderer | null> {
  if (!import.meta.env.PROD) return Promise.resolve(null);
  frameLoad ??= new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.setAttribute('aria-hidden', 'true');
    frame.tabIndex = -1;
    frame.style.cssText = OFFSCREEN;
    const done = (renderer: FrameRenderer | null) => {
      window.clearTimeout(timer);
      if (!renderer) {
        frame.remove();
        frameLoad = null; // tried again by the next render
      }
      resolve(renderer);
    };
    const timer = window.setTimeout(() => done(null), FRAME_LOAD_MS);
    frame.addEventListener('load', () => {
      const renderer = (frame.contentWindow as (Window & { mivoDiagrams?: FrameRenderer }) | null)?.mivoDiagrams;
      done(renderer ?? null);
    });
    frame.addEventListener('error', () => done(null));
    frame.src = '/diagram-frame.html';
    document.body.append(frame);
  });
  return frameLoad;
}

let scratch: HTMLElement | null = null;
function scratchBox(): HTMLElement {
  if (scratch?.isConnected) return scratch;
  scratch = document.createElement('div');
  scratch.setAttribute('aria-hidden', 'true');
  scratch.style.cssText = OFFSCREEN;
  document.body.append(scratch);
  return scratch;
}

/** Draws in this page when there is no frame. */
async function renderHere(id: string, text: string, key: string, config: () => MermaidConfig): Promise<string> {
  const mermaid = await loadMermaid();
  configure(mermaid, key, config);
  try {
    return (await mermaid.render(id, text, scratchBox())).svg;
  } finally {
    // A failed render can leave its scratch element behind.
    document.getElementById(`d${id}`)?.remove();
  }
}

/** Renders the code to SVG text with the theme's style sheet in it.
 * `isCancelled` lets a render that is no longer wanted skip its turn. */
export async function renderDiagramSvg(
  { code, theme, id }: RenderRequest,
  isCancelled: () => boolean = () => false,
): Promise<string> {
  const text = code.trim();
  if (text === '') throw new Error(EMPTY_DIAGRAM);
  const frame = await diagramFrame();
  return serialised(async () => {
    if (isCancelled()) throw new Cancelled();
    const tokens = documentDiagramTokens(theme);
    const key = diagramCacheKey(text, theme, tokens);
    const configKey = `render\u0000${theme}\u0000${JSON.stringify(tokens)}`;
    let svg: string;
    if (frame) {
      const drawn = await frame.render(configKey, renderConfig(theme, tokens), id, text);
      if ('error' in drawn) {
        const { message, textError } = drawn.error;
        throw textError ? new DiagramTextError(message) : new Error(message);
      }
      svg = drawn.svg;
    } else {
      svg = await renderHere(id, text, configKey, () => renderConfig(theme, tokens));
    }
    const styled = withDiagramStyle(svg, diagramStyleSheet(tokens));
    rememberDiagramSvg(key, styled);
    return styled;
  });
}

/** The parse check: resolves when the code parses, fails with its error otherwise. */
export async function parseDiagram(code: string): Promise<void> {
  const text = code.trim();
  if (text === '') throw new Error(EMPTY_DIAGRAM);
  const mermaid = await loadMermaid();
  await serialised(async () => {
    configure(mermaid, 'parse', () => ({ ...BASE_CONFIG }));
    await mermaid.parse(text);
  });
}

export interface RenderIntoOptions extends RenderRequest {
  container: HTMLElement;
  onStart?(): void;
  onSuccess?(svg: string): void;
  onError?(message: string, failure: unknown): void;
}

export interface RenderHandle {
  cancel(): void;
  promise: Promise<void>;
}

/** Draws a diagram into an element. Once cancelled, the render neither calls
 * its callbacks nor touches the element. */
export function renderDiagramInto(options: RenderIntoOptions): RenderHandle {
  const { container } = options;
  let cancelled = false;
  options.onStart?.();
  const promise = renderDiagramSvg(options, () => cancelled).then(
    (svg) => {
      if (cancelled) return;
      container.innerHTML = svg;
      options.onSuccess?.(svg);
    },
    (failure) => {
      if (cancelled) return;
      container.replaceChildren();
      options.onError?.(diagramErrorText(failure), failure);
    },
  );
  return {
    cancel() {
      if (cancelled) return;
      cancelled = true;
      container.replaceChildren();
    },
    promise,
  };
}

export interface ExportRequest {
  code: string;
  theme: ResolvedTheme;
  fileName: string;
}

/** Renders the code and hands the SVG to the webview as a download. */
export async function exportDiagramSvg({ code, theme, fileName }: ExportRequest): Promise<void> {
  const svg = await renderDiagramSvg({ code, theme, id: `diagram-export-${Date.now()}` });
  const blob = new Blob([svg], { type: 'image/svg+xml;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    // The download has its own reference to the data by now.
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }
}
