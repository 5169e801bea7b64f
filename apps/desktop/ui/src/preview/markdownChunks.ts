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

/**
 * Rules of marked that the webview runs in its slow regular-expression engine,
 * at a cost that grows with the length of the text after the token: once per
 * token, that made a long note's reading grow with the square of its length.
 * Each is tried only where the text can start what it matches (a necessary
 * start of the rule's own expression); elsewhere it cannot match anyway.
 * false: marked's own rule decides; undefined: no such token here.
 */
const may = (start: RegExp) => (src: string) => (start.test(src) ? false : undefined);
const BLOCK_STARTS = {
  hr: /^ {0,3}[-_*]/,
  blockquote: /^ {0,3}>/,
  html: /^ {0,3}</,
  // A header line, then a delimiter row.
  table: /^ *[^\n ][^\n]*\n {0,3}(?:\| *)?:?-/,
};
/** A web address or a mail address begins here. */
const URL_START = /^(?:(?:[hH][tT][tT][pP][sS]?|[fF][tT][pP]):\/\/|www\.|[A-Za-z0-9._+-]+@)/;

/**
 * The inline rules each start with one of a few characters; most inline text
 * starts with none of them, and there the rules are not run at all (each one
 * costs a good deal in the webview, a dozen times per piece of text).
 */
const startsWith = (characters: string) => (src: string) => (characters.includes(src.charAt(0)) ? false : undefined);
const INLINE_STARTS = {
  escape: '\\',
  tag: '<',
  link: '![',
  reflink: '![',
  emStrong: '*_',
  codespan: '`',
  br: ' \\',
  del: '~',
  autolink: '<',
};

// Set once: GitHub-flavoured markdown, no breaks for single newlines.
const marked = new Marked({ gfm: true, breaks: false, async: false });
marked.use({
  tokenizer: {
    // false: marked's own rule decides; undefined: no setext heading here.
    lheading: (src: string) => (mayBeSetextHeading(src) ? false : undefined),
    hr: may(BLOCK_STARTS.hr),
    blockquote: may(BLOCK_STARTS.blockquote),
    html: may(BLOCK_STARTS.html),
    table: may(BLOCK_STARTS.table),
    url: may(URL_START),
    ...Object.fromEntries(Object.entries(INLINE_STARTS).map(([rule, characters]) => [rule, startsWith(characters)])),
  },
});

/**
 * marked's search for what hides emphasis marks (code spans, links, tags) runs
 * in the webview's slow engine, at every character of every piece of inline
 * text. Each of its matches starts with "[", "`" or "<": this search tries the
 * expression only where one of those stands, and finds the same matches.
 */
class StartsSearch {
  lastIndex = 0;
  private readonly at: RegExp;
  private readonly starts: RegExp;
  constructor(expression: RegExp, starts: RegExp) {
    this.at = new RegExp(expression.source, expression.flags.replace('g', '') + 'y');
    this.starts = new RegExp(starts.source, 'g');
  }
  exec(text: string): RegExpExecArray | null {
    for (this.starts.lastIndex = this.lastIndex; this.starts.exec(text) !== null; ) {
      this.at.lastIndex = this.starts.lastIndex - 1;
      const match = this.at.exec(text);
      if (match) {
        this.lastIndex = this.at.lastIndex;
        return match;
      }
    }
    this.lastIndex = 0;
    return null;
  }
}

type Rules = { inline: Record<string, unknown> };
const fasterRules = new WeakMap<object, Rules>();

/** A reader of our marked, with the faster search in its rules. */
function newLexer(): Lexer {
  const lexer = new Lexer(marked.defaults);
  // The reader's rules are marked's own objects, shared by every reader: ours get a copy.
  const tokenizer = (lexer as unknown as { tokenizer: { rules: Rules } }).tokenizer;
  const rules = tokenizer.rules;
  let faster = fasterRules.get(rules.inline);
  if (!faster) {
    const blockSkip = rules.inline.blockSkip as RegExp;
    faster = { ...rules, inline: { ...rules.inline, blockSkip: new StartsSearch(blockSkip, /[[`<]/) } };
    fasterRules.set(rules.inline, faster);
  }
  tokenizer.rules = faster;
  return lexer;
}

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

/**
 * Lines where a note may be read in pieces: a line that may start an ATX
 * heading, and a line after a blank line that starts without indent (where a
 * paragraph may start).
 */
const CUT_LINE = /^(?= {0,3}#{1,6}(?:\s|$))|\n[ \t]*\n(?=\S)/gm;
/** How long a piece is at least: marked's reading of a token costs more the longer the piece is. */
const PIECE_SIZE = 2048;

/** A piece of the note read into tokens: the top-level tokens, their inline text, where it ends. */
interface Piece {
  tokens: Token[];
  inline: InlineText[];
  end: number;
}

/**
 * The note's top-level tokens, as marked reads the whole note at once, read
 * piece by piece: marked runs rules over the rest of the text for every
 * token, which in the webview costs the rest's length each time for some of
 * them, and a piece can be handed on before the rest is read.
 *
 * A piece runs from one cut line to the next (at least PIECE_SIZE apart). It
 * is read together with that next line: only when the line comes out as a
 * heading or a paragraph of its own, right at the piece's end, did nothing of
 * the piece run over into it (an open fence, an html block, a list) and does
 * nothing there depend on what came before (an indented line or a definition
 * after a paragraph belongs to it); the reader then goes on from there exactly
 * as from the start of a text. Otherwise the piece takes in the pieces after
 * it (twice as many each time) until it ends in such a line or at the note's
 * end. Link definitions are shared in order (the first one of a label wins):
 * `links` gets those of each piece as it is read.
 */
function* blockPieces(text: string, links: TokensList['links'], pieceSize: number): Generator<Piece> {
  const cuts = [0];
  for (const match of text.matchAll(CUT_LINE)) {
    const at = match.index + match[0].length;
    if (at - cuts[cuts.length - 1] >= pieceSize && at < text.length) cuts.push(at);
  }
  cuts.push(text.length);

  for (let start = 0; start < cuts.length - 1; ) {
    for (let end = start + 1, step = 1; ; end = Math.min(cuts.length - 1, end + step), step *= 2) {
      const last = end === cuts.length - 1;
      const pieceEnd = cuts[end];
      const lineEnd = last ? pieceEnd : text.indexOf('\n', pieceEnd) + 1 || text.length;
      const lexer = newLexer();
      // Definitions of earlier pieces are seen; this piece's own stay apart until it is taken.
      lexer.tokens.links = Object.create(links);
      const read = lexer.blockTokens(text.slice(cuts[start], lineEnd), []);
      let queue = inlineQueue(lexer);
      if (!last) {
        const next = read.at(-1);
        const before = read.at(-2)?.type;
        const fresh = next?.type === 'heading' || (next?.type === 'paragraph' && before !== 'paragraph' && before !== 'text');
        const length = read.reduce((sum, token) => sum + token.raw.length, 0) - (next?.raw.length ?? 0);
        if (!fresh || length !== pieceEnd - cuts[start]) continue;
        read.pop();
        queue = queue.filter((entry) => entry.tokens !== (next as Tokens.Heading | Tokens.Paragraph).tokens);
      }
      Object.assign(links, lexer.tokens.links);
      yield { tokens: read, inline: queue, end: pieceEnd };
      start = end;
      break;
    }
  }
}

/**
 * The note's tokens as marked reads the whole note at once, handed on in
 * runs as they are read: a run's inline text is read (by one reader, in
 * order, as marked does) once every link definition is known, which is as
 * soon as the pieces read hold all text that could be one.
 */
function* tokenRuns(content: string, pieceSize: number): Generator<{ tokens: Token[]; links: TokensList['links'] }> {
  const text = content.replace(/\r\n?/g, '\n');
  const links: TokensList['links'] = Object.create(null);
  // Every definition holds "]:"; past the last one, every definition is known.
  const lastDefinition = text.lastIndexOf(']:');
  const reader = newLexer();
  reader.tokens.links = links;
  let tokens: Token[] = [];
  let inline: InlineText[] = [];
  const read = () => {
    // marked's rules tell the reader made last of what they meet (an html link
    // left open, for one): that must be this one, whichever piece came since.
    const tokenizer = (reader as unknown as { tokenizer: { lexer: Lexer; rules: Rules } }).tokenizer;
    tokenizer.lexer = reader;
    tokenizer.rules = fasterRules.get(tokenizer.rules.inline) ?? tokenizer.rules;
    for (const entry of inline) reader.inlineTokens(entry.src, entry.tokens);
  };
  for (const piece of blockPieces(text, links, pieceSize)) {
    tokens.push(...piece.tokens);
    inline.push(...piece.inline);
    if (piece.end <= lastDefinition) continue;
    read();
    yield { tokens, links };
    tokens = [];
    inline = [];
  }
  read();
  yield { tokens, links };
}

/** How much source a chunk holds at least, and at most, before it ends at a paragraph. */
const CHUNK_SIZE = 2048;
const CHUNK_LIMIT = 32768;

/** How a note is cut: the least length of a piece read at once, and of a chunk's source before a paragraph ends it, and the most. */
export interface ChunkSizes {
  piece: number;
  chunk: number;
  limit: number;
}
const SIZES: ChunkSizes = { piece: PIECE_SIZE, chunk: CHUNK_SIZE, limit: CHUNK_LIMIT };

/** The note's tokens, as marked reads the whole note at once (see `tokenRuns`). */
export function markdownTokens(content: string, sizes: ChunkSizes = SIZES): TokensList {
  const tokens: Token[] = [];
  let links: TokensList['links'] = Object.create(null);
  for (const run of tokenRuns(content, sizes.piece)) {
    tokens.push(...run.tokens);
    links = run.links;
  }
  return Object.assign(tokens, { links });
}

/**
 * Does a paragraph end the chunk before it? After CHUNK_SIZE, where the
 * paragraph's own text says so (about one paragraph in eight), so that an
 * edit moves no chunk's end but its own; at CHUNK_LIMIT in any case.
 */
function endsChunk(paragraph: Token, size: number, sizes: ChunkSizes): boolean {
  if (size < sizes.chunk) return false;
  if (size >= sizes.limit) return true;
  const raw = paragraph.raw;
  let hash = 0;
  for (let i = 0; i < raw.length && i < 256; i += 1) hash = (Math.imul(hash, 31) + raw.charCodeAt(i)) | 0;
  return (hash & 7) === 0;
}

/**
 * The html of a note in chunks, cut before every heading on the note's top
 * level and before some paragraphs of a long run without one: joined, they
 * are the note's html. Tokens are what they are in the whole note (link
 * definitions, fences and html blocks included); the renderer only turns each
 * chunk's share of the tokens into html (it keeps no state from one top-level
 * token to the next, except joining runs of loose text, which a heading or a
 * paragraph ends).
 */
export function markdownChunks(content: string, sizes: ChunkSizes = SIZES): string[] {
  try {
    return Array.from(markdownChunkSequence(content, sizes));
  } catch {
    return [];
  }
}

/** The same chunks one at a time, so a reader can hand the first ones on
 * while the rest are made. */
export function* markdownChunkSequence(content: string, sizes: ChunkSizes = SIZES): Generator<string> {
  let chunk: Token[] = [];
  let size = 0;
  let links: TokensList['links'] = Object.create(null);
  const render = () => marked.parser(Object.assign(chunk, { links })) as string;
  for (const run of tokenRuns(content, sizes.piece)) {
    links = run.links;
    for (const token of run.tokens) {
      const cut = token.type === 'heading' || (token.type === 'paragraph' && endsChunk(token, size, sizes));
      if (cut && chunk.length > 0) {
        yield render();
        chunk = [];
        size = 0;
      }
      chunk.push(token);
      size += token.raw.length;
    }
  }
  if (chunk.length > 0) yield render();
}
