// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';

vi.mock('./mermaidRenderer', () => ({
  cachedDiagramSvg: () => undefined,
  diagramCacheKey: (code: string, theme: string) => `${theme}:${code}`,
  diagramErrorText: () => 'failed',
  loadMermaid: () => Promise.resolve(),
  renderDiagramSvg: () => new Promise(() => {}), // never done: the diagrams stay pending
}));

const { PreviewBody } = await import('./MarkdownPreview');

const note = (parts: string[]) => parts.map((text, i) => `## Part ${i}\n\n${text}\n`).join('\n');

function setUp() {
  const scroll = document.createElement('div');
  const body = document.createElement('div');
  scroll.append(body);
  document.body.append(scroll);
  return { body, preview: new PreviewBody(body, () => {}) };
}

describe('PreviewBody', () => {
  it('an edit replaces only the section it falls in, and numbers diagrams over the note', async () => {
    const { body, preview } = setUp();
    const parts = ['one', '```js\nx\n```', '```mermaid\ngraph TD\nA-->B\n```', 'four'];
    await preview.render(note(parts));
    const before = Array.from(body.children);
    expect(before).toHaveLength(4);
    parts[1] = 'two, edited';
    await preview.render(note(parts));
    const after = Array.from(body.children);
    expect(after.map((e, i) => e === before[i])).toEqual([true, false, true, true]);
    expect(body.textContent).toContain('two, edited');
    // The js block is gone, so the diagram is now the note's first code block.
    expect(body.querySelector('[data-diagram-embed]')?.getAttribute('data-diagram-embed')).toBe('markdown-diagram-1');
  });

  it('a render cut short by a newer one leaves a note the newer one completes', async () => {
    const { body, preview } = setUp();
    const many = Array.from({ length: 400 }, (_, i) => `text ${i} `.repeat(50));
    const first = preview.render(note(many));
    many[0] = 'changed';
    const second = preview.render(note(many));
    await Promise.all([first, second]);
    expect(body.children).toHaveLength(400);
    expect(Array.from(body.querySelectorAll('h2')).map((h) => h.textContent)).toEqual(many.map((_, i) => `Part ${i}`));
    expect(body.children[0].textContent).toContain('changed');
  });
});
