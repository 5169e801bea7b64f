// Markdown to html, with nothing of the page: this runs in the preview's
// worker as well as in the page.

import { Lexer, Marked, type Token, type Tokens, type TokensList } from 'marked';

/**
 * Can a setext heading start here? Its text runs up to a line of "=" or "-"
 * and never over a line that ends the text (a blank line, a list item, an
 * indented line, a fence, a quote or a heading: each one of the alternatives
 * the heading's own rule stops at). marked's rule for it backtracks over
 * every character of every paragraph, which the webview's regular
 * expressions do hundreds of times slower than Node; this looks line by line
 * and leaves the rule to run only where an underline stands in reach.
 */
const UNDERLINE = /\n {0,3}(?:=+|-+) *(?:\n|$)/y;
const TEXT_ENDS = /\n(?:\s*?\n|(?:[*+-]|\d{1,9}[.)]) | {4}| {0,3}\t| {0,3}(?:`{3,}|~{3,})| {0,3}>| {0,3}#{1,6})/y;
export function mayBeSetextHeading(src: string): boolean {
  for (let i = src.indexOf('\n'); i !== -1; i = src.indexOf('\n', i + 1)) {
    UNDERLINE.lastIndex = i;
    if (UNDERLINE.test(src)) return true;
    TEXT_ENDS.lastIndex = i;
    if (TEXT_ENDS.test(src)) return false;
  }
  return false;
}

// Set once: GitHub-flavoured markdown, no breaks for single newlines.
const marked = new Marked({ gfm: true, breaks: false, async: false });
marked.use({
  tokenizer: {
    // false: marked's own rule decides; undefined: no setext heading here.
    lheading: (src: string) => (mayBeSetextHeading(src) ? false : undefined),
  },
});

/** The html of the whole note. */
export function markdownHtml(content: string): string {
  return marked.parse(content) as string;
}

/** The inline text a reader has met and not yet read (marked keeps the list to itself). */
interface InlineText {
  src: string;
  tokens: Token[];
}
const inlineQueue = (lexer: Lexer): InlineText[] => (lexer as unknown as { inlineQueue: InlineText[] }).inlineQueue;

/** Lines that may start an ATX heading: where a note may be read in pieces. */
const HEADING_LINE = /^ {0,3}#{1,6}(?=\s|$)/gm;

/**
 * The note's tokens, as marked reads the whole note at once, read piece by
 * piece: marked cuts the rest of the text off after every token, which costs
 * the rest's length each time in the webview (a long note took minutes).
 *
 * A piece runs from one heading line to the next. It is read together with
 * that next line: only when the line comes out as a heading token of its own,
 * right at the piece's end, did nothing of the piece run over into it (an open
 * fence, an html block, a list); the reader then goes on from there exactly as
 * from the start of a text. Otherwise the piece takes in the pieces after it
 * (twice as many each time) until it ends in such a heading or at the note's
 * end. Link definitions are shared in order (the first one of a label wins),
 * and the inline text of every piece is read once all definitions are known,
 * by one reader in order, as marked does.
 */
export function markdownTokens(content: string): TokensList {
  const text = content.replace(/\r\n?/g, '\n');
  const cuts = [0];
  for (const match of text.matchAll(HEADING_LINE)) if (match.index > 0) cuts.push(match.index);
  cuts.push(text.length);

  const links: TokensList['links'] = Object.create(null);
  const tokens: Token[] = [];
  const inline: InlineText[] = [];
  for (let start = 0; start < cuts.length - 1; ) {
    for (let end = start + 1, step = 1; ; end = Math.min(cuts.length - 1, end + step), step *= 2) {
      const last = end === cuts.length - 1;
      const pieceEnd = cuts[end];
      const lineEnd = last ? pieceEnd : text.indexOf('\n', pieceEnd) + 1 || text.length;
      const lexer = new Lexer(marked.defaults);
      // Definitions of earlier pieces are seen; this piece's own stay apart until it is taken.
      lexer.tokens.links = Object.create(links);
      const read = lexer.blockTokens(text.slice(cuts[start], lineEnd), []);
      let queue = inlineQueue(lexer);
      if (!last) {
        const next = read.at(-1);
        const length = read.reduce((sum, token) => sum + token.raw.length, 0) - (next?.raw.length ?? 0);
        if (next?.type !== 'heading' || length !== pieceEnd - cuts[start]) continue;
        read.pop();
        queue = queue.filter((entry) => entry.tokens !== (next as Tokens.Heading).tokens);
      }
      Object.assign(links, lexer.tokens.links);
      tokens.push(...read);
      inline.push(...queue);
      start = end;
      break;
    }
  }

  const lexer = new Lexer(marked.defaults);
  lexer.tokens.links = links;
  for (const entry of inline) lexer.inlineTokens(entry.src, entry.tokens);
  return Object.assign(tokens, { links });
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
    return Array.from(markdownChunkSequence(content));
  } catch {
    return [];
  }
}

/** The same chunks one at a time, so a reader can hand the first ones on
 * while the rest are made. */
export function* markdownChunkSequence(content: string): Generator<string> {
  const tokens = markdownTokens(content);
  let start = 0;
  for (let i = 1; i <= tokens.length; i += 1) {
    if (i < tokens.length && tokens[i].type !== 'heading') continue;
    yield marked.parser(tokens.slice(start, i)) as string;
    start = i;
  }
}
