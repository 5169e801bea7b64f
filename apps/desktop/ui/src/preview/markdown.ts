// Markdown to cleaned HTML, with a placeholder in place of each Mermaid code
// block, and the workspace paths that links and images in a note point to.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import { isSameOrInside, parentPath, separatorOf } from '../paths';

export interface DiagramEmbed {
  id: string;
  code: string;
}

export interface MarkdownRenderResult {
  html: string;
  embeds: DiagramEmbed[];
}

const EMPTY_RESULT: MarkdownRenderResult = { html: '', embeds: [] };

// Set once for the page: GitHub-flavoured markdown, no breaks for single newlines.
const marked = new Marked({ gfm: true, breaks: false, async: false });

const REMOVED_ELEMENTS = 'script, style, iframe, object, embed, link, meta, base';
const URL_ATTRIBUTES = ['href', 'src', 'xlink:href'];

/** The attribute that carries a relative image path until the preview has
 * read the image from the workspace. */
export const WORKSPACE_IMAGE_ATTRIBUTE = 'data-workspace-src';

/** The attribute of a Mermaid block's placeholder; it holds the embed's id. */
export const EMBED_ATTRIBUTE = 'data-diagram-embed';

/** Does the reference name a path (no scheme, not only a fragment, not
 * absolute)? Such images and links are resolved against the note's folder. */
export function isRelativeReference(reference: string): boolean {
  const value = reference.trim();
  if (value === '' || value.startsWith('#') || value.startsWith('/') || value.startsWith('\\')) return false;
  return !/^[a-z][a-z0-9+.-]*:/i.test(value);
}

function clean(root: HTMLElement): void {
  for (const element of Array.from(root.querySelectorAll(REMOVED_ELEMENTS))) element.remove();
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
}

const FENCE_OPEN = /^[ \t]*(`{3,}|~{3,})/;
const HEADING = /^#{1,6}(?:[ \t]|$)/;
const DEFINITION = /^ {0,3}\[(?:[^\]\\]|\\.)+\]:[ \t]*\S/;
// Raw HTML blocks that run on past blank lines until their end marker.
const HTML_BLOCK = /^ {0,3}<(?:(script|pre|style|textarea)(?=[\s>]|$)|(!--)|(\?)|(!\[CDATA\[)|(![A-Za-z]))/i;

function htmlBlockEnd(match: RegExpMatchArray): RegExp {
  if (match[1]) return new RegExp(`</${match[1]}>`, 'i');
  if (match[2]) return /-->/;
  if (match[3]) return /\?>/;
  if (match[4]) return /\]\]>/;
  return />/;
}

/**
 * Cuts a note into sections that render the same on their own as inside the
 * whole note: a section starts at a heading on the first column after an empty
 * line, outside code fences and raw HTML blocks. Where that is in doubt
 * (a fence or HTML block that may still be open) the text is not cut.
 * The note's link definitions are returned apart: every section is rendered
 * with them, so a reference resolves wherever it is defined.
 */
export function splitMarkdown(content: string): { sections: string[]; definitions: string } {
  const lines = content.split('\n');
  const sections: string[] = [];
  const definitions: string[] = [];
  let start = 0;
  let fence: RegExp | null = null;
  let htmlEnd: RegExp | null = null;
  let previousBlank = true;
  let previousDefinition = false;
  let offset = 0;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i];
    let definition = false;
    if (fence) {
      if (fence.test(line)) fence = null;
    } else if (htmlEnd) {
      if (htmlEnd.test(line)) htmlEnd = null;
    } else {
      if (previousBlank && offset > start && HEADING.test(line)) {
        sections.push(content.slice(start, offset));
        start = offset;
      }
      const open = FENCE_OPEN.exec(line);
      if (open) {
        const mark = open[1];
        fence = new RegExp(`^[ \\t]*${mark[0] === '`' ? '`' : '~'}{${mark.length},}[ \\t]*$`);
      } else {
        const html = HTML_BLOCK.exec(line);
        if (html) {
          const end = htmlBlockEnd(html);
          if (!end.test(line.slice(html[0].length))) htmlEnd = end;
        } else if ((previousBlank || previousDefinition) && DEFINITION.test(line)) {
          definitions.push(line);
          definition = true;
        }
      }
    }
    previousBlank = line.trim() === '';
    previousDefinition = definition;
    offset += line.length + 1;
  }
  if (start < content.length || sections.length === 0) sections.push(content.slice(start));
  return { sections, definitions: definitions.length ? `${definitions.join('\n')}\n\n` : '' };
}

/** Renders one section; a failure gives an empty section. */
export function renderSection(source: string, definitions = ''): MarkdownSection {
  const key = definitions ? `${definitions}\u0000${source}` : source;
  try {
    const html = marked.parse(definitions + source) as string;
    const doc = (inertDocument ??= document.implementation.createHTMLDocument(''));
    const root = doc.createElement('div');
    root.innerHTML = html;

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
    return { key, html: root.innerHTML, codeBlocks: number, diagrams };
  } catch {
    return { key, html: '', codeBlocks: 0, diagrams: [] };
  }
}

/** The id of the embed numbered `number` among the note's code blocks. */
export const embedId = (number: number) => `markdown-diagram-${number}`;

/** Renders a markdown text; a failure anywhere gives an empty result. */
export function renderMarkdown(content: string): MarkdownRenderResult {
  try {
    const { sections, definitions } = splitMarkdown(content);
    const parts: string[] = [];
    const embeds: DiagramEmbed[] = [];
    let codeBlocks = 0;
    for (const source of sections) {
      const section = renderSection(source, definitions);
      let next = 0;
      parts.push(
        section.html.replace(/ data-diagram-embed=""/g, () => {
          const diagram = section.diagrams[next++];
          const id = embedId(codeBlocks + diagram.number);
          embeds.push({ id, code: diagram.code });
          return ` ${EMBED_ATTRIBUTE}="${id}"`;
        }),
      );
      codeBlocks += section.codeBlocks;
    }
    return { html: parts.join(''), embeds };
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
