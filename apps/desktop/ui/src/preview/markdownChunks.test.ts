import { describe, expect, it } from 'vitest';
import commonmark from 'commonmark-spec';
import { Marked } from 'marked';
import { markdownTokens } from './markdownChunks';

// marked as it comes, reading the whole note at once: what the reader must give.
const plain = new Marked({ gfm: true, breaks: false, async: false });
const asWhole = (note: string) => {
  const tokens = plain.lexer(note);
  return JSON.stringify({ tokens, links: { ...tokens.links } });
};
const inPieces = (note: string) => {
  const tokens = markdownTokens(note);
  return JSON.stringify({ tokens, links: { ...tokens.links } });
};

describe('markdownTokens', () => {
  const examples = commonmark.tests.map((t) => t.markdown.replace(/\u2192/g, '\t'));
  const headings = ['# Heading\n', '\n## Heading *two*\n\n', 'Heading\n---\n', '### <b>open\n', '#\n', '  ###### six #\n'];

  it('reads every CommonMark example, between headings and before the next, as marked reads the whole note', () => {
    const differ: number[] = [];
    for (let i = 0; i < examples.length; i += 1) {
      const note = `${headings[i % headings.length]}${examples[i]}${headings[(i + 1) % headings.length]}${examples[(i + 1) % examples.length]}`;
      if (inPieces(note) !== asWhole(note)) differ.push(i + 1);
    }
    expect(differ).toEqual([]);
  }, 60_000);

  it('reads all examples in one note as one piece would', () => {
    const note = examples.map((example, i) => `${example}${headings[i % headings.length]}`).join('');
    expect(inPieces(note)).toBe(asWhole(note));
  }, 60_000);

  // Where a piece runs over into the next ones, or what a piece needs from others.
  it.each([
    ['a fence never closed', '# A\n\n```\ncode\n# B\ntext\n## C\n'],
    ['a fence closed two headings on', '# A\n~~~\n# B\n# C\n~~~\n# D\nx\n'],
    ['an html block up to a blank line', '# A\n<div>\n# B\n# C\n\n# D\n'],
    ['a comment over headings', '# A\n<!--\n# B\n-->\n# C\n'],
    ['a definition after its use, and a second one of the same label', '# A\n[x] [y]\n# B\n[x]: /one\n# C\n[X]: /two\n[y]: /y "t"\n'],
    ['a link opened in html and never closed', '# A\n<a href="/x">open\n# B\nwww.example.com\n'],
    ['setext headings and their look-alikes', '# A\ntext\n===\n# B\ntext\n\n---\n# C\n- item\n---\ntext\n    ---\n'],
    ['a list and a quote running up to a heading', '# A\n- one\n  two\n# B\n> quote\nlazy\n# C\n'],
    ['carriage returns', '# A\r\ntext\r\n# B\rmore\r\n'],
    ['headings only', '#\n#\n# x\n##'],
  ])('%s', (_name, note) => {
    expect(inPieces(note)).toBe(asWhole(note));
  });
});
