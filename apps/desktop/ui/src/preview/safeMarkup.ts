// Html of a note that can be shown as it stands, checked without a DOM (in the
// preview's worker): a strict reading of the markup markdown itself produces.
// Whatever it does not know (raw html of the note, entities in attributes,
// addresses of unusual schemes, markup out of its place) makes it give up, and
// the section is cleaned in the page as before. What it accepts, the page's
// cleaning would leave as it is apart from the same changes made here, so the
// preview shows the same either way.

import { markdownChunks, type ChunkSizes } from './markdownChunks';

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

/** A section's html that needs no cleaning in the page, and what it holds. */
export interface SafeSection {
  html: string;
  /** How many code blocks (pre > code) it holds. */
  codeBlocks: number;
  /** Its Mermaid blocks, by their number among its code blocks (from 1), as placeholders in the html. */
  diagrams: Array<{ number: number; code: string }>;
}

type Content = 'flow' | 'inline' | 'text' | 'pre' | 'list' | 'table' | 'rows' | 'cells' | 'void';

/** What each known element holds, and the attributes it may carry. */
const ELEMENTS: Record<string, { kind: 'block' | 'inline' | 'item' | 'part'; content: Content; attributes: readonly string[] }> = {
  p: { kind: 'block', content: 'inline', attributes: [] },
  h1: { kind: 'block', content: 'inline', attributes: [] },
  h2: { kind: 'block', content: 'inline', attributes: [] },
  h3: { kind: 'block', content: 'inline', attributes: [] },
  h4: { kind: 'block', content: 'inline', attributes: [] },
  h5: { kind: 'block', content: 'inline', attributes: [] },
  h6: { kind: 'block', content: 'inline', attributes: [] },
  blockquote: { kind: 'block', content: 'flow', attributes: [] },
  pre: { kind: 'block', content: 'pre', attributes: [] },
  ul: { kind: 'block', content: 'list', attributes: [] },
  ol: { kind: 'block', content: 'list', attributes: ['start'] },
  hr: { kind: 'block', content: 'void', attributes: [] },
  table: { kind: 'block', content: 'table', attributes: [] },
  li: { kind: 'item', content: 'flow', attributes: [] },
  thead: { kind: 'part', content: 'rows', attributes: [] },
  tbody: { kind: 'part', content: 'rows', attributes: [] },
  tr: { kind: 'part', content: 'cells', attributes: [] },
  th: { kind: 'part', content: 'inline', attributes: ['align'] },
  td: { kind: 'part', content: 'inline', attributes: ['align'] },
  a: { kind: 'inline', content: 'inline', attributes: ['href', 'title'] },
  em: { kind: 'inline', content: 'inline', attributes: [] },
  strong: { kind: 'inline', content: 'inline', attributes: [] },
  del: { kind: 'inline', content: 'inline', attributes: [] },
  code: { kind: 'inline', content: 'text', attributes: ['class'] },
  img: { kind: 'inline', content: 'void', attributes: ['src', 'alt', 'title'] },
  br: { kind: 'inline', content: 'void', attributes: [] },
  input: { kind: 'inline', content: 'void', attributes: ['checked', 'disabled', 'type'] },
};

/** Which element may stand directly in which. */
function fits(parent: Content, child: string): boolean {
  const { kind } = ELEMENTS[child];
  switch (parent) {
    case 'flow':
      return kind === 'block' || kind === 'inline';
    case 'inline':
      return kind === 'inline';
    case 'list':
      return child === 'li';
    case 'table':
      return child === 'thead' || child === 'tbody';
    case 'rows':
      return child === 'tr';
    case 'cells':
      return child === 'th' || child === 'td';
    default:
      return false;
  }
}

/** Attributes whose value is never an address (the cleaning checks only the others as one). */
const PLAIN_ATTRIBUTES = new Set(['alt', 'class', 'title']);

/** The addresses the page's cleaning keeps (the same test it applies, on values without spaces). */
const ALLOWED_ADDRESS = /^(?:(?:(?:f|ht)tps?|mailto|tel|callto|sms|cid|xmpp|matrix):|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i;
/** Values the cleaning drops (markup that could end a comment or a raw text element). */
const DROPPED_VALUE = [/((--!?|])>)|<\/(style|title|textarea)/i, /\/>/i];

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" };

/** The text a value or code stands for: only the few references markdown writes, else null. */
function decode(raw: string): string | null {
  let bad = false;
  const text = raw.replace(/&(#?[0-9a-z]*;?)?/gi, (_reference, name: string | undefined) => {
    if (name === undefined || name === '') return '&'; // an ampersand no reference can start with
    const entity = name.endsWith(';') ? ENTITIES[name.slice(0, -1)] : undefined;
    if (entity === undefined) bad = true;
    return entity ?? '';
  });
  return bad ? null : text;
}

const TAG = /<(\/?)([a-z][a-z0-9]*)((?: [a-z]+="[^"<>]*")*)>/y;
const ATTRIBUTE = / ([a-z]+)="([^"]*)"/g;
const WHITESPACE = /^[ \t\n\f\r]*$/;

interface Open {
  name: string;
  content: Content;
  /** Where its start tag stands in the output (a list item is marked as a task there). */
  at: number;
}

/**
 * The html as the page may show it, or null when it cannot tell: every tag is
 * a known one with known attributes in its place, closed in order, and every
 * value passes. Mermaid blocks become placeholders, list items with a
 * checkbox are marked as tasks and relative images wait for the workspace, as
 * the page's own cleaning does.
 */
export function safeSection(html: string): SafeSection | null {
  const out: string[] = [];
  const stack: Open[] = [{ name: '', content: 'flow', at: -1 }];
  const diagrams: SafeSection['diagrams'] = [];
  let codeBlocks = 0;
  let links = 0;
  let position = 0;
  while (position < html.length) {
    const next = html.indexOf('<', position);
    const end = next === -1 ? html.length : next;
    if (end > position) {
      const text = html.slice(position, end);
      const { content } = stack[stack.length - 1];
      if (content !== 'flow' && content !== 'inline' && content !== 'text' && !WHITESPACE.test(text)) return null;
      out.push(text);
      position = end;
      continue;
    }
    TAG.lastIndex = position;
    const match = TAG.exec(html);
    if (!match) return null;
    position = TAG.lastIndex;
    const [tag, closing, name, attributeText] = match;
    const element = ELEMENTS[name];
    if (!element) return null;

    if (closing) {
      const open = stack.pop()!;
      if (attributeText !== '' || open.name !== name || element.content === 'void') return null;
      if (name === 'a') links -= 1;
      out.push(tag);
      continue;
    }

    const parent = stack[stack.length - 1];
    if (parent.content === 'pre') {
      // A code block: the code element alone, with nothing before it.
      if (name !== 'code' || out[out.length - 1] !== '<pre>') return null;
    } else if (!fits(parent.content, name)) {
      return null;
    }
    if (name === 'a' && links > 0) return null;

    const values = new Map<string, string>();
    const raws: Array<[string, string]> = [];
    for (const [, attribute, raw] of attributeText.matchAll(ATTRIBUTE)) {
      const value = decode(raw);
      if (value === null || values.has(attribute) || !element.attributes.includes(attribute)) return null;
      if (value !== value.trim() || DROPPED_VALUE.some((pattern) => pattern.test(value))) return null;
      values.set(attribute, value);
      raws.push([attribute, raw]);
    }
    let written = tag;
    if (name === 'input') {
      // Only the checkbox of a task item.
      if (values.get('type') !== 'checkbox' || values.get('disabled') !== '' || ![undefined, ''].includes(values.get('checked'))) return null;
      if (parent.name === 'li' && !out[parent.at].includes('class=')) out[parent.at] = '<li class="task-list-item">';
    } else if (name === 'img' && values.has('src') && isRelativeReference(values.get('src')!)) {
      // Read from the workspace by the preview; until then it loads nothing.
      const source = raws.find(([attribute]) => attribute === 'src')![1];
      const rest = raws.filter(([attribute]) => attribute !== 'src').map(([attribute, raw]) => ` ${attribute}="${raw}"`);
      written = `<img${rest.join('')} ${WORKSPACE_IMAGE_ATTRIBUTE}="${source}">`;
      values.delete('src');
    }
    for (const [attribute, value] of values) {
      if (PLAIN_ATTRIBUTES.has(attribute) || value === '') continue;
      if (/[^\x21-\x7e]/.test(value) || !ALLOWED_ADDRESS.test(value)) return null;
    }

    if (name === 'code' && parent.content === 'pre') {
      // The block's text runs up to its end tag; a Mermaid block becomes a placeholder.
      const close = html.indexOf('</code></pre>', position);
      if (close === -1) return null;
      const text = html.slice(position, close);
      if (text.includes('<')) return null;
      codeBlocks += 1;
      if ((values.get('class') ?? '').toLowerCase().includes('language-mermaid')) {
        const code = decode(text);
        if (code === null) return null;
        diagrams.push({ number: codeBlocks, code });
        out[out.length - 1] = `<div ${EMBED_ATTRIBUTE}="">`;
        out.push('</div>');
      } else {
        out.push(written, text, '</code></pre>');
      }
      stack.pop();
      position = close + '</code></pre>'.length;
      continue;
    }

    out.push(written);
    if (element.content !== 'void') {
      if (name === 'a') links += 1;
      stack.push({ name, content: element.content, at: out.length - 1 });
    }
  }
  if (stack.length !== 1) return null;
  return { html: out.join(''), codeBlocks, diagrams };
}

/** A note's html chunks (see `markdownChunks`), each with its checked form where it has one. */
export interface NoteChunks {
  chunks: string[];
  safe: Array<SafeSection | null>;
}

export function noteChunks(content: string, sizes?: ChunkSizes): NoteChunks {
  const chunks = markdownChunks(content, sizes);
  return { chunks, safe: chunks.map(safeSection) };
}
