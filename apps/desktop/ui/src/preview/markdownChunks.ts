// Markdown to html, with nothing of the page: this runs in the preview's
// worker as well as in the page.

import { Marked } from 'marked';

// Set once: GitHub-flavoured markdown, no breaks for single newlines.
const marked = new Marked({ gfm: true, breaks: false, async: false });

/** The html of the whole note. */
export function markdownHtml(content: string): string {
  return marked.parse(content) as string;
}

/**
 * The html of a note in chunks, cut before every heading on the note's top
 * level: joined, they are the note's html. The whole note is read at once,
 * so link definitions, fences and html blocks are what they are in the whole
 * note; the renderer only turns each chunk's share of the tokens into html
 * (it keeps no state from one top-level token to the next, except joining
 * runs of loose text, which a heading ends).
 */
export function markdownChunks(content: string): string[] {
  try {
    const tokens = marked.lexer(content);
    const chunks: string[] = [];
    let start = 0;
    for (let i = 1; i <= tokens.length; i += 1) {
      if (i < tokens.length && tokens[i].type !== 'heading') continue;
      chunks.push(marked.parser(tokens.slice(start, i)) as string);
      start = i;
    }
    return chunks;
  } catch {
    return [];
  }
}

