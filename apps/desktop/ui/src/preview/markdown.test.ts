// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import commonmark from 'commonmark-spec';
import { linkAction, markdownSections, renderMarkdown, resolveWorkspaceReference } from './markdown';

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

  it('drops positioning from inline styles and keeps the rest', () => {
    const root = rendered(
      '<div style="position:fixed; inset:0; z-index:9999; color: red">cover</div>\n\n' +
        '<p style="POSITION : absolute !important; top: 0">a</p>\n\n' +
        '<svg><g style="position: fixed"><text>t</text></g></svg>\n\n' +
        '<span style="background-position: center">b</span>\n',
    );
    const styles = Array.from(root.querySelectorAll<HTMLElement>('[style]'));
    expect(styles.map((e) => e.style.getPropertyValue('position'))).toEqual(['', '', '', '']);
    expect(root.querySelector<HTMLElement>('div')?.style.color).toBe('red');
    expect(root.querySelector('span')?.getAttribute('style')).toBe('background-position: center');
  });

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
  // The preview shows a note section by section; the result must be the
  // note rendered in one piece, whatever stands between the headings.
  const inPieces = (note: string) => markdownSections(note).map((s) => s.html).join('');
  const inOnePiece = (note: string) => renderMarkdown(note).html.replace(/ data-diagram-embed="[^"]*"/g, ' data-diagram-embed=""');

  // Each example between headings of every kind, with the next example after it.
  const examples = commonmark.tests.map((t) => t.markdown.replace(/\u2192/g, '\t'));
  const headings = ['# Heading\n', '\n## Heading *two*\n\n', 'Heading\n---\n', '### <b>open\n'];
  const GROUP = 100;
  const groups = Array.from({ length: Math.ceil(examples.length / GROUP) }, (_, g) => [g * GROUP + 1, Math.min(examples.length, (g + 1) * GROUP)]);
  it.each(groups)('CommonMark examples %i to %i, between headings, render as in one piece', (first, last) => {
    const differ: number[] = [];
    for (let i = first - 1; i < last; i += 1) {
      const heading = headings[i % headings.length];
      const note = `${heading}${examples[i]}${headings[(i + 1) % headings.length]}${examples[(i + 1) % examples.length]}`;
      if (inPieces(note) !== inOnePiece(note)) differ.push(i + 1);
    }
    expect(differ).toEqual([]);
  }, 60_000);

  it('all examples in one note, a heading between each two, render as in one piece', () => {
    const note = examples.map((example, i) => `${example}\n# Example ${i + 1}\n\n`).join('');
    expect(inPieces(note)).toBe(inOnePiece(note));
  }, 60_000);

  // Cases that must not be cut, and what they show in one piece.
  const notes: Array<[string, string, (root: HTMLElement) => void]> = [
    ['a closing fence indented four spaces', '# A\n\n```\ncode\n    ```\n\n# B\n```\n', (r) =>
      expect(r.querySelector('pre')?.textContent).toBe('code\n    ```\n\n# B\n')],
    ['a definition whose title is on its next line', '# A\n\n[x]\n\n# B\n\n[x]: /url\n"the title"\n', (r) =>
      expect(r.querySelector('a')?.getAttribute('title')).toBe('the title')],
    ['a definition inside a quote', '# A\n\n[q]\n\n# B\n\n> [q]: /quoted\n', (r) =>
      expect(r.querySelector('a')?.getAttribute('href')).toBe('/quoted')],
    ['a line that only looks like a definition', '# A\n\n[foo]\n\n# B\n\n[foo]: <bar>(baz)\n', (r) => {
      expect(r.querySelector('a')).toBeNull();
      expect(r.querySelectorAll('p')).toHaveLength(2);
    }],
    ['a raw html element left open', '# A\n\n<div class="box">\n\n# B\n\ntext\n', (r) =>
      expect(r.querySelector('div.box h1')?.textContent).toBe('B')],
    ['a tag left unfinished', '# A\n\n<div\n\n# B\n', (r) => expect(r.querySelectorAll('h1')).toHaveLength(1)],
    ['inline formatting left open', '# A\n\ntext <b>bold\n\n# B\n\nmore\n', (r) =>
      expect(r.querySelector('h1 + h1 b, h1 ~ p b')).not.toBeNull()],
  ];
  it.each(notes)('%s', (_name, note, check) => {
    expect(inPieces(note)).toBe(inOnePiece(note));
    check(rendered(note));
  });

  it('cuts at headings where nothing runs over', () => {
    const note = '# A\n\ntext [r]\n\n## B\n\n- x\n\n## C\n\n<div>closed</div>\n\n## D\n\n[r]: /r\n';
    expect(markdownSections(note)).toHaveLength(4);
    expect(inPieces(note)).toBe(inOnePiece(note));
    expect(markdownSections(note)[0].html).toContain('href="/r"');
  });

  it('numbers embeds over the whole note and gives equal keys for equal sections', () => {
    const note = '# A\n\n```js\nx\n```\n\n# B\n\n```mermaid\ngraph TD\nA-->B\n```\n';
    expect(renderMarkdown(note).embeds).toEqual([{ id: 'markdown-diagram-2', code: 'graph TD\nA-->B\n' }]);
    const [first, second] = markdownSections(note);
    expect(second.diagrams).toEqual([{ number: 1, code: 'graph TD\nA-->B\n' }]);
    expect(first.codeBlocks).toBe(1);
    expect(markdownSections(note)[0].key).toBe(first.key);
  });

  it('a note cannot make its own diagram placeholders', () => {
    const result = renderMarkdown('<div data-diagram-embed="markdown-diagram-1">fake</div>\n');
    expect(result.embeds).toEqual([]);
    expect(result.html).not.toContain('data-diagram-embed');
  });
});
