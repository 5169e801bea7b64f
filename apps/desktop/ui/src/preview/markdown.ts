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
      }
    }
  }
}

/** DOMPurify over the element itself: no second serialising and parsing of a large note. */
function purifyInPlace(root: HTMLElement): void {
  DOMPurify.sanitize(root, {
    IN_PLACE: true,
    FORBID_TAGS: ['form'],
    FORBID_ATTR: ['formaction'],
    ADD_DATA_URI_TAGS: ['a'],
    ADD_ATTR: [WORKSPACE_IMAGE_ATTRIBUTE, 'data-diagram-embed'],
  });
}

/** Renders a markdown text; a failure anywhere gives an empty result. */
export function renderMarkdown(content: string): MarkdownRenderResult {
  try {
    const html = marked.parse(content) as string;
    // An inert document: nothing parsed into it loads or runs.
    const doc = document.implementation.createHTMLDocument('');
    const root = doc.createElement('div');
    root.innerHTML = html;

    clean(root);

    const embeds: DiagramEmbed[] = [];
    let number = 0;
    for (const code of Array.from(root.querySelectorAll('pre > code'))) {
      number += 1;
      const pre = code.parentElement!;
      if (!(code.getAttribute('class') ?? '').toLowerCase().includes('language-mermaid')) continue;
      const id = `markdown-diagram-${number}`;
      embeds.push({ id, code: code.textContent ?? '' });
      const placeholder = doc.createElement('div');
      placeholder.setAttribute('data-diagram-embed', id);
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
    return { html: root.innerHTML, embeds };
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
