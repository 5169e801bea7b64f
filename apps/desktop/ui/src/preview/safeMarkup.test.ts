// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import commonmark from 'commonmark-spec';
import { renderSection } from './markdown';
import { markdownChunks } from './markdownChunks';
import { safeSection } from './safeMarkup';

/** The html as the page's parser reads it back. */
function parsed(html: string): string {
  const root = document.createElement('div');
  root.innerHTML = html;
  return root.innerHTML;
}

/** Every chunk of the note the checker accepts must show as the page's own cleaning shows it. */
function compare(note: string): { accepted: number; chunks: number; differ: string[] } {
  const chunks = markdownChunks(note);
  const differ: string[] = [];
  let accepted = 0;
  for (const chunk of chunks) {
    const safe = safeSection(chunk);
    if (!safe) continue;
    accepted += 1;
    const cleaned = renderSection(chunk, false);
    const same =
      cleaned.closed &&
      parsed(safe.html) === cleaned.html &&
      safe.codeBlocks === cleaned.codeBlocks &&
      JSON.stringify(safe.diagrams) === JSON.stringify(cleaned.diagrams);
    if (!same) differ.push(chunk);
  }
  return { accepted, chunks: chunks.length, differ };
}

describe('safeSection', () => {
  const examples = commonmark.tests.map((t) => t.markdown.replace(/\u2192/g, '\t'));

  it('accepts only what the cleaning in the page leaves as it shows it, over every CommonMark example', () => {
    const note = examples.map((example, i) => `# Example ${i + 1}\n\n${example}\n`).join('');
    const { accepted, chunks, differ } = compare(note);
    expect(differ).toEqual([]);
    // Most examples are plain markdown: those are taken as they are.
    expect(accepted).toBeGreaterThan(chunks / 2);
  }, 60_000);

  // Notes that try to get markup past the checker; each must be refused or shown as cleaned.
  it.each([
    ['an alt text that closes its attribute', '![a" onerror="alert(1)](x.png)'],
    ['markup in an alt text', '![<img src=x onerror=alert(1)>](x.png)'],
    ['a javascript link', '[go](javascript:alert(1))'],
    ['a javascript link behind entities', '[go](&#106;avascript:alert(1))'],
    ['a data link', '[d](data:text/html,<script>alert(1)</script>)'],
    ['raw elements with handlers', '<em onclick="alert(1)">x</em> <a href="x" onmouseover="y">l</a>'],
    ['a raw script and style', '<script>alert(1)</script>\n\n<style>*{}</style>'],
    ['a comment end in a title', '[a](b "--> <b>")'],
    ['a title with a self-closing mark', '[a](b "x/>y")'],
    ['a raw link inside a link', '[a <a href="x">b</a>](y)'],
    ['a raw paragraph left open', '<p>open\n\n# next'],
    ['a raw fake placeholder', '<div data-diagram-embed="x">fake</div>'],
    ['a raw checkbox of another kind', '- <input type="text" value="x"> item'],
    ['a query string and a relative image', '[q](https://example.com/?a=1&b=2) ![i](img/a%20b.png "t") ![j](./x.png)'],
    ['tasks, tables and diagrams', '- [x] done\n- [ ] open\n\n| a | b |\n|:-|-:|\n| 1 | 2 |\n\n```mermaid\ngraph TD\nA-->B & C\n```\n\n```Mermaid-js\npie\n```\n'],
    ['loose task items', '- [x] done\n\n- [ ] open\n'],
    ['an ordered list from 3 and a quote', '3. a\n4. b\n\n> q *x* **y** ~~z~~ `c`\n'],
  ])('%s', (_name, markdown) => {
    const { differ } = compare(`# Head\n\n${markdown}\n\n## Next\n\ntext\n`);
    expect(differ).toEqual([]);
  });

  it('takes plain markdown with tasks, tables, links and diagrams as it is', () => {
    const chunk = markdownChunks(
      '## A\n\nSome **bold** [link](other.md) and ![img](pics/a.png).\n\n- [x] done\n\n| a |\n|---|\n| 1 |\n\n```mermaid\ngraph TD\nA-->B\n```\n\n```js\nx & y\n```\n',
    )[0];
    const safe = safeSection(chunk);
    expect(safe).not.toBeNull();
    expect(safe!.codeBlocks).toBe(2);
    expect(safe!.diagrams).toEqual([{ number: 1, code: 'graph TD\nA-->B\n' }]);
    expect(safe!.html).toContain('<li class="task-list-item">');
    expect(safe!.html).toContain('<img alt="img" data-workspace-src="pics/a.png">');
    expect(parsed(safe!.html)).toBe(renderSection(chunk, false).html);
  });
});
