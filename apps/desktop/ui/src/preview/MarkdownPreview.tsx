import { useEffect, useRef, type KeyboardEvent, type MouseEvent } from 'react';
import { openExternally, readFileBase64 } from '../commands';
import type { ResolvedTheme } from '../shared/types';
import {
  EMBED_ATTRIBUTE,
  WORKSPACE_IMAGE_ATTRIBUTE,
  embedId,
  linkAction,
  nextSection,
  resolveWorkspaceReference,
  type MarkdownSection,
} from './markdown';
import { markdownChunksOffThread, prepareMarkdownWorker, stopChunks, type ChunkStream } from './markdownWorker';
import {
  cachedDiagramSvg,
  diagramCacheKey,
  diagramErrorText,
  isDiagramTextError,
  renderDiagramSvg,
} from './mermaidRenderer';
import { documentDiagramTokens, type DiagramTokens } from './diagramTheme';
import { imageDataUrl } from '../viewers/format';
import styles from './Preview.module.css';
import { previewRegion } from './previewRegion';

/** How long the text must rest before the preview renders it again. */
export const MARKDOWN_RENDER_DELAY_MS = 300;

/**
 * How long the page works on a preview before it lets input and drawing in.
 * Every turn given away costs a frame, which in a long note's window takes
 * about as long as the work itself: short turns spend most of the time on
 * frames (a 1 MB note's text took two to three times as long with 12 ms).
 */
const SLICE_MS = 40;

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

/** Diagrams that failed, by code: a diagram that does not parse fails in every theme. */
const failedDiagrams = new Map<string, string>();
const FAILED_DIAGRAMS_SIZE = 100;

/**
 * A drawn diagram lives in a shadow root of its placeholder. Its SVG brings
 * style sheets; in the page's own tree each one makes the browser restyle
 * the whole document (seconds for a long note), in a shadow root only the
 * diagram itself.
 */
const EMBED_STYLE = 'svg { display: block; max-width: 100%; height: auto; margin: 0 auto; }';

function diagramRoot(placeholder: HTMLElement): ShadowRoot {
  return placeholder.shadowRoot ?? placeholder.attachShadow({ mode: 'open' });
}

function showDiagram(placeholder: HTMLElement, svg: string): void {
  placeholder.replaceChildren();
  diagramRoot(placeholder).innerHTML = `<style>${EMBED_STYLE}</style>${svg}`;
}

/** A status box in the placeholder itself, shown through the shadow root's slot. */
function showStatus(placeholder: HTMLElement, box: HTMLElement): void {
  const root = diagramRoot(placeholder);
  if (root.childNodes.length !== 1 || root.firstChild?.nodeName !== 'SLOT') root.innerHTML = '<slot></slot>';
  placeholder.replaceChildren(box);
}

/** A task's turn ends: input, drawing and other tasks run before it goes on. */
function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

/** After the next frame is drawn: what was put on screen is seen before more work. */
function afterFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

/** A section of the note as it stands in the preview. */
interface ShownSection {
  element: HTMLElement;
  section: MarkdownSection;
  placeholders: HTMLElement[];
}

/** A Mermaid placeholder and what it shows: the key of the drawing it holds. */
interface Placeholder {
  id: string;
  code: string;
  /** The cache key of the drawing it should show. */
  wanted: string;
  /** The cache key of the drawing (or failure) it shows. */
  shown: string | null;
  /** Its place among the note's diagrams. */
  index: number;
  /** The cache key of the drawing it shows "Rendering diagram..." for. */
  pending?: string;
}

/**
 * The preview's own state, outside React: the sections on screen, the
 * diagrams they hold, and the work still to do. React only provides the
 * element; everything in it is kept here, so a render touches only the
 * sections that changed.
 */
export class PreviewBody {
  shown: ShownSection[] = [];
  cache = new Map<string, MarkdownSection>();
  placeholders = new WeakMap<HTMLElement, Placeholder>();
  visible = new Set<HTMLElement>();
  observer: IntersectionObserver | null = null;
  /** Raised for each new render or theme: older work stops at its next step. */
  generation = 0;
  /** Each round of drawing gets its own number, so Mermaid ids are never reused. */
  drawCounter = 0;
  drawing = false;
  /** Set while a render puts text on screen: diagrams wait for it, the text comes first. */
  placing: Promise<void> | null = null;
  queue: HTMLElement[] = [];
  theme: ResolvedTheme | null = null;
  tokens: { theme: ResolvedTheme; tokens: DiagramTokens } | null = null;

  constructor(
    readonly body: HTMLElement,
    readonly onNewSections: (elements: HTMLElement[]) => void,
    /** Turns a note into its html chunks (off the page's thread where it can). */
    readonly chunks: (content: string) => ChunkStream = markdownChunksOffThread,
  ) {
    if (typeof IntersectionObserver !== 'undefined') {
      this.observer = new IntersectionObserver(
        (entries) => {
          for (const entry of entries) {
            const target = entry.target as HTMLElement;
            if (entry.isIntersecting) this.visible.add(target);
            else this.visible.delete(target);
          }
        },
        { root: body.parentElement, rootMargin: '50% 0px' },
      );
    }
  }

  /** The chunks of the note being rendered, while they are made. */
  stream: ChunkStream | null = null;

  dispose(): void {
    this.generation += 1;
    if (this.stream) stopChunks(this.stream);
    this.queue = [];
    this.observer?.disconnect();
  }

  /**
   * Renders the text section by section and puts it on screen: the sections
   * that did not change stay as they are (with their diagrams), the others
   * are rendered (or taken from the cache) and put in their place, a slice at
   * a time, with the page taking input in between. The diagrams are drawn
   * once the text stands.
   */
  async render(content: string): Promise<void> {
    const generation = ++this.generation;
    if (this.stream) stopChunks(this.stream);
    const chunks = this.chunks(content);
    this.stream = chunks;
    let placed!: () => void;
    const placing = new Promise<void>((resolve) => (placed = resolve));
    this.placing = placing;
    try {
      await this.place(chunks, generation);
    } finally {
      if (this.stream === chunks) this.stream = null;
      if (this.placing === placing) this.placing = null;
      placed();
    }
  }

  private async place(stream: ChunkStream, generation: number): Promise<void> {
    const { chunks, safe } = stream;
    // The sections on screen, in order; those before `cursor` are dealt with.
    // A section whose key stands further on is kept and the ones before it go;
    // a new one goes in before the first section not dealt with. A render cut
    // short by a newer one leaves new sections before old ones, which the
    // newer one mends the same way.
    const old = this.shown;
    const positions = new Map<string, number[]>();
    old.forEach((shown, index) => {
      const list = positions.get(shown.section.key);
      if (list) list.push(index);
      else positions.set(shown.section.key, [index]);
    });
    let cursor = 0;
    const placed: ShownSection[] = [];
    const added: ShownSection[] = [];
    const fresh = new Map<string, MarkdownSection>();
    for (const shown of old) fresh.set(shown.section.key, shown.section);
    // A chunk checked as safe needs no cleaning here: it is a closed section as it stands.
    const checked = new Map<string, MarkdownSection>();
    let seen = 0;
    const check = () => {
      for (; seen < safe.length; seen += 1) {
        const section = safe[seen];
        if (section) checked.set(chunks[seen], { key: chunks[seen], ...section, closed: true });
      }
    };
    const known = (key: string) => fresh.get(key) ?? checked.get(key) ?? this.cache.get(key);
    const remember = (section: MarkdownSection) => fresh.set(section.key, section);
    const drop = (shown: ShownSection) => {
      shown.element.remove();
      for (const placeholder of shown.placeholders) {
        this.observer?.unobserve(placeholder);
        this.visible.delete(placeholder);
      }
    };
    const publish = () => {
      // What stands in the preview so far, in order; a newer render starts from it.
      this.shown = [...placed, ...old.slice(cursor)];
      this.number();
    };
    let sliceStart = performance.now();
    let reported = 0;
    const show = () => {
      publish();
      this.onNewSections(added.slice(reported).map((s) => s.element));
      reported = added.length;
    };
    const keep = () => {
      for (const [k, v] of fresh) this.cache.set(k, v); // keep the work done
    };
    // A chunk to be cleaned here that may run on into chunks still to come is
    // tried again once there are twice as many (or all of them).
    let waitFor = 0;
    for (let i = 0; ; ) {
      // A checked chunk is placed as soon as it comes; one to be cleaned here
      // as soon as the chunks it runs into have come.
      check();
      let next: ReturnType<typeof nextSection> = null;
      if (i < chunks.length && (stream.done || chunks.length >= waitFor)) {
        next = nextSection(chunks, i, known, remember, stream.done);
        if (!next) waitFor = chunks.length * 2;
      }
      if (!next) {
        if (stream.done && i >= chunks.length) break;
        show();
        await stream.more();
        if (generation !== this.generation) return keep();
        sliceStart = performance.now();
        continue;
      }
      const { section, end } = next;
      i = end;
      fresh.set(section.key, section);
      const indices = positions.get(section.key);
      while (indices?.length && indices[0] < cursor) indices.shift();
      const match = indices?.shift();
      if (match !== undefined) {
        for (; cursor < match; cursor += 1) drop(old[cursor]);
        cursor = match + 1;
        placed.push(old[match]);
        continue;
      }
      const element = document.createElement('div');
      element.className = styles.section;
      element.innerHTML = section.html;
      const placeholders = Array.from(element.querySelectorAll<HTMLElement>(`[${EMBED_ATTRIBUTE}]`));
      for (const placeholder of placeholders) {
        placeholder.className = styles.diagramEmbed;
        this.observer?.observe(placeholder);
      }
      this.body.insertBefore(element, old[cursor]?.element ?? null);
      const shown = { element, section, placeholders };
      added.push(shown);
      placed.push(shown);
      if (performance.now() - sliceStart > SLICE_MS) {
        show();
        await nextTask();
        if (generation !== this.generation) return keep();
        sliceStart = performance.now();
      }
    }
    for (; cursor < old.length; cursor += 1) drop(old[cursor]);
    this.cache = fresh;
    show();
    if (this.theme) this.draw(this.theme);
  }

  /** Raised when the view stops following the note's end (see `toEnd`). */
  private following = 0;

  /**
   * Scrolls to the note's last line and keeps the view there while text is
   * still placed and while the sections near the end take their real height
   * (a section out of view counts as an estimate until it is laid out), so
   * that one press of End shows the last line. Scrolling any other way stops it.
   */
  toEnd(scroller: HTMLElement): void {
    const round = ++this.following;
    let height = -1;
    let steady = 0;
    let settling = 0;
    const step = () => {
      if (round !== this.following || !scroller.isConnected) return;
      scroller.scrollTop = scroller.scrollHeight;
      const busy = this.placing !== null;
      steady = !busy && scroller.scrollHeight === height ? steady + 1 : 0;
      height = scroller.scrollHeight;
      settling = busy ? 0 : settling + 1;
      // Settled: the same height for a few frames, or long enough after the text stood.
      if (steady >= 3 || settling > 600) return;
      requestAnimationFrame(step);
    };
    step();
  }

  /** The view is scrolled some other way: it no longer follows the end. */
  stopFollowing(): void {
    this.following += 1;
  }

  /** Numbers the embeds over the sections on screen (over the whole note once it is all there). */
  private number(): void {
    let codeBlocks = 0;
    let index = 0;
    for (const { section, placeholders } of this.shown) {
      placeholders.forEach((placeholder, local) => {
        const diagram = section.diagrams[local];
        const id = embedId(codeBlocks + diagram.number);
        if (placeholder.getAttribute(EMBED_ATTRIBUTE) !== id) placeholder.setAttribute(EMBED_ATTRIBUTE, id);
        const state = this.placeholders.get(placeholder);
        if (state) Object.assign(state, { id, index });
        else this.placeholders.set(placeholder, { id, code: diagram.code, wanted: '', shown: null, index });
        index += 1;
      });
      codeBlocks += section.codeBlocks;
    }
  }

  /** Shows every diagram of the note in the theme: drawn ones from the cache at
   * once, the others one at a time, those in view first. */
  draw(theme: ResolvedTheme): void {
    this.theme = theme;
    if (this.tokens?.theme !== theme) this.tokens = { theme, tokens: documentDiagramTokens(theme) };
    const { tokens } = this.tokens;
    this.drawCounter += 1;
    const queue: HTMLElement[] = [];
    for (const { placeholders } of this.shown) {
      for (const placeholder of placeholders) {
        const state = this.placeholders.get(placeholder);
        if (!state) continue; // not numbered yet: a later slice draws it
        state.wanted = diagramCacheKey(state.code, theme, tokens);
        if (state.shown === state.wanted) continue;
        const svg = cachedDiagramSvg(state.wanted);
        if (svg !== undefined) {
          showDiagram(placeholder, svg);
          state.shown = state.wanted;
          state.pending = undefined;
          continue;
        }
        const failure = failedDiagrams.get(state.code.trim());
        if (failure !== undefined) {
          showStatus(placeholder, statusBox(styles.diagramError, 'Diagram syntax error', failure));
          state.shown = state.wanted;
          state.pending = undefined;
          continue;
        }
        if (state.pending !== state.wanted) {
          showStatus(placeholder, statusBox(styles.diagramPending, 'Rendering diagram...'));
          state.pending = state.wanted;
        }
        state.shown = null;
        queue.push(placeholder);
      }
    }
    this.queue = queue;
    if (!this.drawing && queue.length > 0) void this.drawQueue();
  }

  private async drawQueue(): Promise<void> {
    this.drawing = true;
    try {
      for (;;) {
        // Let the page draw what it has and take input between two diagrams.
        await afterFrame();
        await nextTask();
        while (this.placing) await this.placing;
        const placeholder = this.queue.find((p) => this.visible.has(p)) ?? this.queue[0];
        if (!placeholder || !this.theme) return;
        this.queue.splice(this.queue.indexOf(placeholder), 1);
        const state = this.placeholders.get(placeholder);
        if (!state || !placeholder.isConnected || state.shown === state.wanted) continue;
        const { wanted } = state;
        const current = () => state.wanted === wanted && placeholder.isConnected;
        const cached = cachedDiagramSvg(wanted); // the same diagram drawn meanwhile for another block
        if (cached !== undefined) {
          showDiagram(placeholder, cached);
          state.shown = wanted;
          state.pending = undefined;
          continue;
        }
        try {
          const svg = await renderDiagramSvg(
            { code: state.code, theme: this.theme, id: `${state.id}-${this.drawCounter}-${state.index}` },
            () => !current(),
          );
          if (current()) {
            showDiagram(placeholder, svg);
            state.shown = wanted;
            state.pending = undefined;
          }
        } catch (failure) {
          if (!current()) continue; // skipped, or no longer wanted
          const message = diagramErrorText(failure);
          showStatus(placeholder, statusBox(styles.diagramError, 'Diagram syntax error', message));
          state.pending = undefined;
          if (isDiagramTextError(failure)) {
            failedDiagrams.set(state.code.trim(), message);
            if (failedDiagrams.size > FAILED_DIAGRAMS_SIZE) failedDiagrams.delete(failedDiagrams.keys().next().value as string);
            state.shown = wanted;
          } else {
            // Mermaid did not load or draw: the next round tries again.
            state.shown = null;
          }
        }
      }
    } finally {
      this.drawing = false;
    }
  }
}

/** The rendered form of a markdown text, with its Mermaid blocks drawn in place. */
export function MarkdownPreview({ content, theme, path, workspacePath, onOpenFile }: MarkdownPreviewProps) {
  const bodyRef = useRef<HTMLDivElement | null>(null);
  const previewRef = useRef<PreviewBody | null>(null);
  const images = useRef(new Map<string, Promise<string>>());
  const where = useRef({ path, workspacePath });
  where.current = { path, workspacePath };
  const themeRef = useRef(theme);
  themeRef.current = theme;

  // Relative images are read from the workspace and shown as data URLs.
  const loadImages = (elements: HTMLElement[]) => {
    const { path: notePath, workspacePath: root } = where.current;
    for (const element of elements) {
      for (const image of Array.from(element.querySelectorAll<HTMLImageElement>(`img[${WORKSPACE_IMAGE_ATTRIBUTE}]`))) {
        const target = resolveWorkspaceReference(image.getAttribute(WORKSPACE_IMAGE_ATTRIBUTE) ?? '', notePath, root);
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
    }
  };

  useEffect(() => {
    prepareMarkdownWorker();
    const preview = new PreviewBody(bodyRef.current!, (elements) => loadImages(elements));
    previewRef.current = preview;
    return () => {
      preview.dispose();
      previewRef.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Render once the text has rested; each change restarts the wait, and a
  // render still under way stops when a newer one starts.
  useEffect(() => {
    const timer = window.setTimeout(() => {
      const preview = previewRef.current;
      if (!preview) return;
      preview.theme ??= themeRef.current;
      void preview.render(content);
    }, MARKDOWN_RENDER_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [content]);

  // A new theme redraws the diagrams (from the cache when they were drawn in it
  // before), once the page has taken the theme's colours.
  useEffect(() => {
    const preview = previewRef.current;
    if (!preview || preview.theme === null || preview.theme === theme) return;
    preview.theme = theme;
    const timer = window.setTimeout(() => preview.draw(theme), 0);
    return () => window.clearTimeout(timer);
  }, [theme]);

  // Images of a note whose path or workspace changes are read again.
  useEffect(() => {
    const preview = previewRef.current;
    if (preview) loadImages(preview.shown.map((s) => s.element));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, workspacePath]);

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

  // End shows the note's last line, also while the text is still being placed;
  // scrolling any other way lets the view go.
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const preview = previewRef.current;
    if (!preview) return;
    if (event.key === 'End' && !event.altKey && !event.shiftKey && !event.metaKey) {
      event.preventDefault();
      preview.toEnd(event.currentTarget);
    } else {
      preview.stopFollowing();
    }
  };
  const stopFollowing = () => previewRef.current?.stopFollowing();

  return (
    <div
      className={styles.markdownScroll}
      data-testid="markdown-preview"
      {...previewRegion(path)}
      onKeyDown={onKeyDown}
      onWheel={stopFollowing}
      onPointerDown={stopFollowing}
    >
      <div ref={bodyRef} className={styles.markdown} onClick={onClick} onAuxClick={onClick} />
    </div>
  );
}
