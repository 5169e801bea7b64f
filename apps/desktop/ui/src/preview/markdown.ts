// Markdown to cleaned HTML, with a placeholder in place of each Mermaid code
// block, and the workspace paths that links and images in a note point to.

import DOMPurify from 'dompurify';
import { isSameOrInside, parentPath, separatorOf } from '../paths';
import { markdownChunks, markdownHtml } from './markdownChunks';
import { EMBED_ATTRIBUTE, isRelativeReference, WORKSPACE_IMAGE_ATTRIBUTE } from './safeMarkup';

export { EMBED_ATTRIBUTE, isRelativeReference, WORKSPACE_IMAGE_ATTRIBUTE };

export interface DiagramEmbed {
  id: string;
  code: string;
}

export interface MarkdownRenderResult {
  html: string;
  embeds: DiagramEmbed[];
}

const EMPTY_RESULT: MarkdownRenderResult = { html: '', embeds: [] };

const REMOVED_ELEMENTS = 'script, style, iframe, object, embed, link, meta, base';
const URL_ATTRIBUTES = ['href', 'src', 'xlink:href'];

/**
 * A note's inline styles keep everything but positioning: a fixed or
 * absolute element leaves the preview's box and can cover the window.
 * Without a position, offsets and stacking order keep the element in its
 * place in the note, and the preview's scroller clips what strays. The
 * page's own style parser reads the declarations, so what it drops here is
 * what the preview would have applied.
 */
function dropPositioning(element: Element): void {
  const style = (element as Partial<ElementCSSInlineStyle>).style;
  if (!style) element.removeAttribute('style');
  else if (style.getPropertyValue('position') !== '') style.removeProperty('position');
}

function clean(root: HTMLElement): void {
  for (const element of Array.from(root.querySelectorAll(REMOVED_ELEMENTS))) element.remove();
  for (const element of Array.from(root.querySelectorAll('[style]'))) dropPositioning(element);
  for (const element of Array.from(root.querySelectorAll('*'))) {
    for (const attribute of Array.from(element.attributes)) {
      const name = attribute.name.toLowerCase();
      if (name.startsWith('on')) {
        element.removeAttribute(attribute.name);
      } else if (URL_ATTRIBUTES.includes(name) && attribute.value.trim().toLowerCase().startsWith('javascript:')) {
        element.removeAttribute(attribute.name);
      } else if (name === EMBED_ATTRIBUTE) {
        // Only the preview's own placeholders carry it: a note cannot pose as a diagram.
        element.removeAttribute(attribute.name);
      }
    }
  }
}

/** DOMPurify over the element itself: no second serialising and parsing of a large note. */
let purifier: ReturnType<typeof DOMPurify> | null = null;
function purifyInPlace(root: HTMLElement): void {
  // An instance of our own, set up once: a note is cleaned section by section,
  // and Mermaid sets up the shared instance its own way on every call.
  if (!purifier) {
    purifier = DOMPurify(window);
    purifier.setConfig({
      IN_PLACE: true,
      FORBID_TAGS: ['form'],
      FORBID_ATTR: ['formaction'],
      ADD_DATA_URI_TAGS: ['a'],
      ADD_ATTR: [WORKSPACE_IMAGE_ATTRIBUTE, EMBED_ATTRIBUTE],
    });
  }
  purifier.sanitize(root);
}

/** An inert document: nothing parsed into it loads or runs. One serves every section. */
let inertDocument: Document | null = null;

/**
 * One rendered section of a note. A note is rendered section by section, so
 * an edit renders only the section it falls in and the preview keeps the rest
 * (and the diagrams drawn in it) as they are.
 */
export interface MarkdownSection {
  /** What the section was rendered from; equal keys give equal sections. */
  key: string;
  /** The cleaned html; each Mermaid block is a placeholder whose embed attribute is still empty. */
  html: string;
  /** How many code blocks (pre > code) the section holds: embeds are numbered over the whole note. */
  codeBlocks: number;
  /** The Mermaid blocks in order, with their number among the section's code blocks (from 1). */
  diagrams: Array<{ number: number; code: string }>;
  /**
   * Does the section's html leave the browser's parser as it found it (no
   * element, formatting or form left open, no tag left unfinished)? Only then
   * may the next section be parsed on its own; otherwise the two are one section.
   */
  closed: boolean;
}

/**
 * What follows a section in the note: every section after the first starts
 * with a heading. The browser parses a heading after an open element, an
 * unfinished tag or a formatting element still in effect differently than
 * on its own; the text checks formatting carried over, the form that the
 * form element pointer ignores a new form.
 */
const PROBE_ID = 'mivo-section-probe';
const PROBE = `<h1 id="${PROBE_ID}">x</h1><form></form>`;

function probeClosed(root: HTMLElement): boolean {
  const form = root.lastChild;
  const probe = form?.previousSibling;
  if (!(form instanceof Element) || form.localName !== 'form' || form.firstChild) return false;
  if (!(probe instanceof Element) || probe.localName !== 'h1' || probe.id !== PROBE_ID || probe.attributes.length !== 1) return false;
  const text = probe.firstChild;
  if (!text || text.nodeType !== Node.TEXT_NODE || text.nextSibling || text.nodeValue !== 'x') return false;
  probe.remove();
  form.remove();
  return true;
}

/**
 * Renders one section's html. Unless it ends the note, it is parsed as the
 * browser parses it followed by the next section; when the parser's state
 * carries over into that, the section is not closed and its html is empty:
 * it must be joined with the next. A failure gives an empty section.
 */
export function renderSection(source: string, last = true): MarkdownSection {
  const key = sectionKey(source, last);
  try {
    const doc = (inertDocument ??= document.implementation.createHTMLDocument(''));
    const root = doc.createElement('div');
    root.innerHTML = source + PROBE;
    const closed = probeClosed(root);
    if (!closed) {
      if (!last) return { key, html: '', codeBlocks: 0, diagrams: [], closed };
      root.innerHTML = source;
    }

    clean(root);

    const diagrams: MarkdownSection['diagrams'] = [];
    let number = 0;
    for (const code of Array.from(root.querySelectorAll('pre > code'))) {
      number += 1;
      const pre = code.parentElement!;
      if (!(code.getAttribute('class') ?? '').toLowerCase().includes('language-mermaid')) continue;
      diagrams.push({ number, code: code.textContent ?? '' });
      const placeholder = doc.createElement('div');
      placeholder.setAttribute(EMBED_ATTRIBUTE, '');
      pre.replaceWith(placeholder);
    }

    // Task items are marked once here, so the style sheet needs no costly :has() rule.
    for (const box of Array.from(root.querySelectorAll('li > input[type="checkbox"]'))) {
      box.parentElement?.classList.add('task-list-item');
    }

    // Relative images are read from the workspace by the preview; until then
    // they load nothing.
    for (const image of Array.from(root.querySelectorAll('img[src]'))) {
      const src = image.getAttribute('src') ?? '';
      if (!isRelativeReference(src)) continue;
      image.removeAttribute('src');
      image.setAttribute(WORKSPACE_IMAGE_ATTRIBUTE, src);
    }

    purifyInPlace(root);
    return { key, html: root.innerHTML, codeBlocks: number, diagrams, closed };
  } catch {
    return { key, html: '', codeBlocks: 0, diagrams: [], closed: true };
  }
}

/** A closed section renders the same wherever it stands; one that is not
 * is only shown at the note's end. */
function sectionKey(source: string, last: boolean): string {
  return last ? `${source}\u0000end` : source;
}

/**
 * The section that starts at chunk `start`: the chunk itself when it is
 * closed, else joined with the chunks after it (twice as many each time)
 * until it is closed or ends the note. `known` gives sections rendered
 * before, by key; `rendered` hears every section rendered here.
 */
export function nextSection(
  chunks: readonly string[],
  start: number,
  known?: (key: string) => MarkdownSection | undefined,
  rendered?: (section: MarkdownSection) => void,
): { section: MarkdownSection; end: number };
/** The same over the chunks of a note still being made (`complete` false):
 * null when the section may run on into chunks still to come. */
export function nextSection(
  chunks: readonly string[],
  start: number,
  known: ((key: string) => MarkdownSection | undefined) | undefined,
  rendered: ((section: MarkdownSection) => void) | undefined,
  complete: boolean,
): { section: MarkdownSection; end: number } | null;
export function nextSection(
  chunks: readonly string[],
  start: number,
  known: (key: string) => MarkdownSection | undefined = () => undefined,
  rendered: (section: MarkdownSection) => void = () => {},
  complete = true,
): { section: MarkdownSection; end: number } | null {
  let end = start + 1;
  for (let step = 1; ; step *= 2) {
    const last = complete && end >= chunks.length;
    const source = end === start + 1 ? chunks[start] : chunks.slice(start, end).join('');
    // A closed section is the same at the note's end and before another.
    let section = known(source);
    if (!section || (last && !section.closed)) section = known(sectionKey(source, true));
    if (!section) {
      section = renderSection(source, last);
      rendered(section);
    }
    if (section.closed || last) return { section, end };
    if (end >= chunks.length) return null;
    end = Math.min(chunks.length, end + step);
  }
}

/** All sections of a note, in order. */
export function markdownSections(content: string): MarkdownSection[] {
  const chunks = markdownChunks(content);
  const sections: MarkdownSection[] = [];
  for (let i = 0; i < chunks.length; ) {
    const { section, end } = nextSection(chunks, i);
    sections.push(section);
    i = end;
  }
  return sections;
}

/** The id of the embed numbered `number` among the note's code blocks. */
export const embedId = (number: number) => `markdown-diagram-${number}`;

/** Renders a markdown text in one piece; a failure anywhere gives an empty result. */
export function renderMarkdown(content: string): MarkdownRenderResult {
  try {
    const section = renderSection(markdownHtml(content));
    let next = 0;
    const embeds: DiagramEmbed[] = [];
    // A note's own text cannot spell a tag: its "<" is escaped.
    const html = section.html.replace(/<div data-diagram-embed="">/g, () => {
      const diagram = section.diagrams[next++];
      const id = embedId(diagram.number);
      embeds.push({ id, code: diagram.code });
      return `<div ${EMBED_ATTRIBUTE}="${id}">`;
    });
    return { html, embeds };
  } catch {
    return EMPTY_RESULT;
  }
}

/**
 * The workspace path a relative reference of a note points to: resolved
 * against the note's folder, with its query and fragment dropped and its
 * percent escapes decoded. Null when the reference is not relative or leads
 * outside the workspace.
 */
export function resolveWorkspaceReference(reference: string, notePath: string, root: string | null): string | null {
  if (!root || !isRelativeReference(reference)) return null;
  let target = reference.trim().replace(/[?#].*$/, '');
  try {
    target = decodeURI(target);
  } catch {
    // keep the text as written
  }
  if (target === '') return null;
  const separator = separatorOf(root);
  const segments = parentPath(notePath).split(/[/\\]/);
  for (const segment of target.split(/[/\\]/)) {
    if (segment === '' || segment === '.') continue;
    if (segment === '..') {
      if (segments.length <= 1) return null;
      segments.pop();
    } else {
      segments.push(segment);
    }
  }
  const resolved = segments.join(separator);
  return resolved !== root && isSameOrInside(resolved, root) ? resolved : null;
}

export type LinkAction = { kind: 'open-file'; path: string } | { kind: 'external'; url: string } | { kind: 'none' };

/** What a click on a link of a note does. */
export function linkAction(href: string | null, notePath: string, root: string | null): LinkAction {
  if (href === null) return { kind: 'none' };
  const value = href.trim();
  if (/^(https?|mailto):/i.test(value)) return { kind: 'external', url: value };
  const path = resolveWorkspaceReference(value, notePath, root);
  return path === null ? { kind: 'none' } : { kind: 'open-file', path };
}
