import { describe, expect, it } from 'vitest';
import commonmark from 'commonmark-spec';
import { Marked } from 'marked';
import { markdownChunks, markdownTokens } from './markdownChunks';

// marked as it comes, reading the whole note at once: what the reader must give.
const plain = new Marked({ gfm: true, breaks: false, async: false });
const asWhole = (note: string) => {
  const tokens = plain.lexer(note);
  return JSON.stringify({ tokens, links: { ...tokens.links } });
};
// Pieces as small as they come: read again at every heading and every blank line.
const EVERY_LINE = { piece: 1, chunk: 1, limit: 2 };
const inPieces = (note: string, sizes = EVERY_LINE) => {
  const tokens = markdownTokens(note, sizes);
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

describe('markdownChunks', () => {
  const examples = commonmark.tests.map((t) => t.markdown.replace(/\u2192/g, '\t'));

  it('reads every CommonMark example between paragraphs, cut at each blank line, as marked reads the whole note', () => {
    const differ: number[] = [];
    for (let i = 0; i < examples.length; i += 1) {
      const note = `Before ${i}.\n\n${examples[i]}\n\nBetween.\n\n${examples[(i + 1) % examples.length]}\n\nAfter.\n`;
      if (inPieces(note) !== asWhole(note)) differ.push(i + 1);
    }
    expect(differ).toEqual([]);
  }, 60_000);

  // Chunk sizes that cut before every paragraph, before every second one where its text says so, and never.
  const SIZES = [EVERY_LINE, { piece: 64, chunk: 64, limit: 256 }, { piece: 1e9, chunk: 1e9, limit: 1e9 }];
  const journal = Array.from({ length: 300 }, (_, i) => `Entry ${i}: *tea* with [a friend][f] and \`code\`.`).join('\n\n');
  const notes = [
    ['a journal with its link definition at the end', `${journal}\n\n[f]: /friend.md\n`],
    ['all CommonMark examples between paragraphs', examples.map((e, i) => `Paragraph ${i}.\n\n${e}\n\n`).join('')],
    [
      'fences, html and a list that run over blank lines',
      `${journal}\n\n\`\`\`mermaid\ngraph TD\n\nA-->B\n\nB-->C\n\`\`\`\n\n<div>\n\nhtml *block*\n\n</div>\n\n- one\n\n  two\n\n- three\n\n${journal}\n`,
    ],
  ];

  it.each(notes)('%s: the chunks joined are the whole note rendered, whatever the sizes', (_name, note) => {
    const whole = plain.parse(note) as string;
    for (const sizes of SIZES) expect(markdownChunks(note, sizes).join('')).toBe(whole);
    expect(markdownChunks(note, EVERY_LINE).length).toBeGreaterThan(100);
  }, 60_000);

  it('cuts a long run of paragraphs where their text says, so an edit moves no other cut', () => {
    const sizes = { piece: 64, chunk: 512, limit: 8192 };
    const before = markdownChunks(journal, sizes);
    const after = markdownChunks(journal.replace('Entry 3:', 'Entry 3, edited:'), sizes);
    expect(before.length).toBeGreaterThan(5);
    // Only the first chunk (or the first two, where the edit moved its end) differs.
    const same = after.filter((chunk) => before.includes(chunk)).length;
    expect(same).toBeGreaterThanOrEqual(after.length - 2);
  });
});
