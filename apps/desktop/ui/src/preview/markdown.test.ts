// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { linkAction, renderMarkdown, renderSection, resolveWorkspaceReference, splitMarkdown } from './markdown';

function rendered(markdown: string): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = renderMarkdown(markdown).html;
  return root;
}

describe('renderMarkdown cleaning', () => {
  // [what the note holds, selector that must find nothing, or a check on the result]
  const cases: Array<[string, string, (root: HTMLElement) => void]> = [
    ['a raw script element', '<script>window.bad = 1</script>\n\ntext', (r) => expect(r.querySelector('script')).toBeNull()],
    ['style, iframe, object, embed, link, meta and base', '<style>p{}</style><iframe src="x"></iframe><object></object><embed><link rel="stylesheet" href="x"><meta http-equiv="refresh"><base href="http://x/">', (r) =>
      expect(r.querySelector('style, iframe, object, embed, link, meta, base')).toBeNull()],
    ['an onclick attribute', '<div onclick="alert(1)">hi</div>', (r) => {
      expect(r.querySelector('div')?.textContent).toBe('hi');
      expect(r.querySelector('[onclick]')).toBeNull();
    }],
    ['an attribute that merely begins with "on"', '<span onion="1" title="t">x</span>', (r) => {
      expect(r.querySelector('span')?.hasAttribute('onion')).toBe(false);
      expect(r.querySelector('span')?.getAttribute('title')).toBe('t');
    }],
    ['a javascript link', '[go](javascript:alert(1))', (r) => expect(r.querySelector('a')?.hasAttribute('href')).toBe(false)],
    ['a javascript link with upper case and spaces', '<a href="  JavaScript:alert(1)">go</a>', (r) =>
      expect(r.querySelector('a')?.hasAttribute('href')).toBe(false)],
    ['a javascript link hidden by a tab entity', '<a href="java&#9;script:alert(1)">go</a>', (r) =>
      expect(r.querySelector('a')?.hasAttribute('href')).toBe(false)],
    ['a data link stays', '[d](data:text/plain;base64,aGk=)', (r) =>
      expect(r.querySelector('a')?.getAttribute('href')).toBe('data:text/plain;base64,aGk=')],
    ['a form with formaction', '<form action="x"><button formaction="javascript:1">b</button></form>', (r) => {
      expect(r.querySelector('form')).toBeNull();
      expect(r.querySelector('[formaction]')).toBeNull();
    }],
    ['svg animation of href', '<svg><a><animate attributeName="href" values="javascript:alert(1)"/><text>x</text></a></svg>', (r) =>
      expect(r.querySelector('animate')).toBeNull()],
    ['an img with onerror', '<img src="x.png" onerror="alert(1)">', (r) => expect(r.querySelector('[onerror]')).toBeNull()],
  ];
  it.each(cases)('removes %s', (_name, markdown, check) => check(rendered(markdown)));

  it('keeps GitHub-flavoured content: tables, task lists, code', () => {
    const root = rendered('# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n```ts\nconst a = 1;\n```\n');
    expect(root.querySelector('h1')?.textContent).toBe('Title');
    expect(root.querySelectorAll('td')).toHaveLength(2);
    expect(Array.from(root.querySelectorAll<HTMLInputElement>('input[type=checkbox]')).map((i) => i.checked)).toEqual([true, false]);
    expect(root.querySelector('pre > code.language-ts')?.textContent).toBe('const a = 1;\n');
  });

  it('moves relative image paths aside so nothing loads until the workspace read', () => {
    const root = rendered('![a](img/a.png) ![b](https://example.com/b.png) ![c](data:image/png;base64,AA==)');
    const [a, b, c] = Array.from(root.querySelectorAll('img'));
    expect(a.hasAttribute('src')).toBe(false);
    expect(a.getAttribute('data-workspace-src')).toBe('img/a.png');
    expect(b.getAttribute('src')).toBe('https://example.com/b.png');
    expect(c.getAttribute('src')).toBe('data:image/png;base64,AA==');
  });
});

describe('renderMarkdown embeds', () => {
  it('numbers every code block, so a mermaid block after another language is number 2', () => {
    const result = renderMarkdown('```js\nx\n```\n\n```mermaid\ngraph TD\nA-->B\n```\n\n```Mermaid\npie\n```\n');
    expect(result.embeds).toEqual([
      { id: 'markdown-diagram-2', code: 'graph TD\nA-->B\n' },
      { id: 'markdown-diagram-3', code: 'pie\n' },
    ]);
    const root = document.createElement('div');
    root.innerHTML = result.html;
    expect(Array.from(root.querySelectorAll('[data-diagram-embed]')).map((e) => e.getAttribute('data-diagram-embed'))).toEqual([
      'markdown-diagram-2',
      'markdown-diagram-3',
    ]);
    expect(root.querySelectorAll('pre')).toHaveLength(1);
  });

  it('draws a mermaid block that is never closed', () => {
    expect(renderMarkdown('text\n\n```mermaid\ngraph LR\nA-->B').embeds).toEqual([
      { id: 'markdown-diagram-1', code: 'graph LR\nA-->B\n' },
    ]);
  });
});

describe('workspace references', () => {
  const note = '/w/notes/today.md';
  it.each([
    ['other.md', '/w/notes/other.md'],
    ['./sub/x.md#part', '/w/notes/sub/x.md'],
    ['../docs/a%20b.md?x=1', '/w/docs/a b.md'],
    ['../../etc/passwd', null],
    ['../..', null],
    ['/etc/passwd', null],
    ['#heading', null],
    ['https://example.com', null],
  ])('%s resolves to %s', (reference, expected) => {
    expect(resolveWorkspaceReference(reference, note, '/w')).toBe(expected);
  });

  it.each([
    ['https://example.com/a', { kind: 'external', url: 'https://example.com/a' }],
    ['MAILTO:me@example.com', { kind: 'external', url: 'MAILTO:me@example.com' }],
    ['other.md#top', { kind: 'open-file', path: '/w/notes/other.md' }],
    ['ftp://example.com', { kind: 'none' }],
    ['data:text/plain,hi', { kind: 'none' }],
    ['#top', { kind: 'none' }],
    [null, { kind: 'none' }],
  ])('a click on %s', (href, action) => {
    expect(linkAction(href, note, '/w')).toEqual(action);
  });
});

describe('sections', () => {
  // Each note must render the same cut into sections as in one piece.
  const notes: Array<[string, string, number]> = [
    ['plain headings', '# A\n\ntext\n\n## B\n\n- x\n- y\n\n## C\n\n| a | b |\n|---|---|\n| 1 | 2 |\n', 3],
    ['a heading inside a fence', '# A\n\n```md\n\n# not a heading\n```\n\n# B\n', 2],
    ['a tilde fence that is never closed', '# A\n\n~~~\n\n# inside\n', 1],
    ['a heading right after a paragraph or raw html', '# A\npara\n# B\n\n<div>\n# inside html\n</div>\n', 1],
    ['an html comment over a heading', '# A\n\n<!-- start\n\n# hidden\n\n-->\n\n# B\n', 2],
    ['a pre block over a heading', '# A\n\n<pre>\n\n# kept\n\n</pre>\n\n# B\n', 2],
    ['a reference defined in a later section', '# A\n\nsee [the site][site]\n\n# B\n\n[site]: https://example.com "Site"\n[other]: other.md\n', 2],
    ['a list and a quote before a heading', '# A\n\n- item\n\n  more\n\n> quote\n\n# B\n\n1. one\n2. two\n', 2],
  ];
  it.each(notes)('%s', (_name, note, count) => {
    const { sections, definitions } = splitMarkdown(note);
    expect(sections.join('')).toBe(note);
    expect(sections).toHaveLength(count);
    const whole = renderSection(note).html;
    const parts = sections.map((s) => renderSection(s, definitions).html).join('');
    const tidy = (html: string) => html.replace(/>\s+</g, '><').trim();
    expect(tidy(parts)).toBe(tidy(whole));
  });

  it('numbers embeds over the whole note and gives equal keys for equal sections', () => {
    const note = '# A\n\n```js\nx\n```\n\n# B\n\n```mermaid\ngraph TD\nA-->B\n```\n';
    expect(renderMarkdown(note).embeds).toEqual([{ id: 'markdown-diagram-2', code: 'graph TD\nA-->B\n' }]);
    const [first, second] = splitMarkdown(note).sections;
    expect(renderSection(second).diagrams).toEqual([{ number: 1, code: 'graph TD\nA-->B\n' }]);
    expect(renderSection(first).key).toBe(renderSection(first).key);
  });

  it('a note cannot make its own diagram placeholders', () => {
    const result = renderMarkdown('<div data-diagram-embed="markdown-diagram-1">fake</div>\n');
    expect(result.embeds).toEqual([]);
    expect(result.html).not.toContain('data-diagram-embed');
  });
});
