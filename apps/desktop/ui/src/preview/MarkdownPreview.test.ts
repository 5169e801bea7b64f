// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';

const renderDiagramSvg = vi.fn((): Promise<string> => new Promise(() => {})); // by default never done: the diagrams stay pending
vi.mock('./mermaidRenderer', async (original) => ({
  ...(await original<typeof import('./mermaidRenderer')>()),
  cachedDiagramSvg: () => undefined,
  diagramCacheKey: (code: string, theme: string) => `${theme}:${code}`,
  renderDiagramSvg,
}));

const { PreviewBody } = await import('./MarkdownPreview');
const { noteChunks } = await import('./safeMarkup');
const { renderMarkdown } = await import('./markdown');

const note = (parts: string[]) => parts.map((text, i) => `## Part ${i}\n\n${text}\n`).join('\n');

function setUp(chunks?: ConstructorParameters<typeof PreviewBody>[2]) {
  const scroll = document.createElement('div');
  const body = document.createElement('div');
  scroll.append(body);
  document.body.append(scroll);
  return { body, preview: new PreviewBody(body, () => {}, chunks) };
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
  }, 30_000);

  it('a diagram whose text fails stays failed; one whose drawing could not load is tried again', async () => {
    const { body, preview } = setUp();
    const syntax = Object.assign(new Error('Parse error on line 2: bad'), { hash: {} });
    const unloaded = new TypeError('Importing a module script failed.');
    renderDiagramSvg.mockReset().mockRejectedValueOnce(syntax).mockRejectedValueOnce(unloaded);
    renderDiagramSvg.mockResolvedValue('<svg id="drawn"></svg>');
    const text = note(['```mermaid\ngraph TD\nA-->\n```', '```mermaid\ngraph LR\nB-->C\n```']);
    preview.theme = 'dark';
    await preview.render(text);
    const embeds = () => Array.from(body.querySelectorAll<HTMLElement>('[data-diagram-embed]'));
    const shows = (embed: HTMLElement) => embed.shadowRoot?.querySelector('svg') ? 'svg' : embed.textContent;
    await vi.waitFor(() => expect(embeds().map(shows)).toEqual(['Diagram syntax errorbad', 'Diagram syntax errorImporting a module script failed.']));

    // The next round draws the note again: the one that could not load is drawn now.
    preview.draw('dark');
    await vi.waitFor(() => expect(embeds().map(shows)).toEqual(['Diagram syntax errorbad', 'svg']));
    expect(renderDiagramSvg).toHaveBeenCalledTimes(3);
    renderDiagramSvg.mockReset().mockReturnValue(new Promise(() => {}));
  });

  it('shows checked sections as they arrive; one cleaned here waits for the chunks it may run into', async () => {
    const text = note(['one', '<div>\nopen', 'three', 'four']);
    const all = noteChunks(text);
    expect(all.safe.map((s) => s !== null)).toEqual([true, false, true, true]);
    let wake = () => {};
    const stream = {
      chunks: [] as string[],
      safe: [] as typeof all.safe,
      done: false,
      more: () => new Promise<void>((resolve) => (wake = resolve)),
    };
    const give = (count: number, done = false) => {
      stream.chunks.push(...all.chunks.splice(0, count));
      stream.safe.push(...all.safe.splice(0, count));
      stream.done = done;
      wake();
    };
    const { body, preview } = setUp(() => stream);
    const rendering = preview.render(text);
    give(1);
    await vi.waitFor(() => expect(body.children).toHaveLength(1));
    give(2);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(body.children).toHaveLength(1);
    give(1, true);
    await rendering;
    const whole = setUp();
    await whole.preview.render(text);
    expect(body.innerHTML).toBe(whole.body.innerHTML);
    expect(body.children).toHaveLength(2); // the open div took in what follows it
  });

  it('a long note without headings comes in chunks: the first is shown before the rest, and the whole is the note rendered at once', async () => {
    const journal = (from: number) => Array.from({ length: 40 }, (_, i) => `Entry ${from + i}: *tea* and \`code\`.`).join('\n\n');
    const mermaid = (n: number) => `\`\`\`mermaid\ngraph TD\n\nA${n}-->B${n}\n\`\`\``;
    const text = [journal(0), mermaid(1), journal(40), '```js\nx\n```', '<div>\n\nopen *html*\n\n</div>', mermaid(2), journal(80), mermaid(3)].join('\n\n');
    const all = noteChunks(text, { piece: 1, chunk: 64, limit: 256 });
    expect(all.chunks.length).toBeGreaterThan(12);
    let wake = () => {};
    const stream = { chunks: [] as string[], safe: [] as typeof all.safe, done: false, more: () => new Promise<void>((resolve) => (wake = resolve)) };
    const { body, preview } = setUp(() => stream);
    const rendering = preview.render(text);
    stream.chunks.push(all.chunks[0]);
    stream.safe.push(all.safe[0]);
    wake();
    await vi.waitFor(() => expect(body.textContent).toContain('Entry 0:'));
    expect(body.textContent).not.toContain('Entry 119:');
    // The rest one chunk at a time.
    for (let i = 1; i < all.chunks.length; i += 1) {
      stream.chunks.push(all.chunks[i]);
      stream.safe.push(all.safe[i]);
      stream.done = i === all.chunks.length - 1;
      wake();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await rendering;
    const whole = renderMarkdown(text);
    const shown = Array.from(body.querySelectorAll<HTMLElement>('[data-diagram-embed]')).map((placeholder) => ({
      id: placeholder.getAttribute('data-diagram-embed'),
      code: preview.placeholders.get(placeholder)?.code,
    }));
    expect(shown).toEqual(whole.embeds);
    expect(whole.embeds.map((e) => e.id)).toEqual(['markdown-diagram-1', 'markdown-diagram-3', 'markdown-diagram-4']);
    const inOne = document.createElement('div');
    inOne.innerHTML = whole.html;
    const blocks = (root: Element) => Array.from(root.querySelectorAll('p, pre, em, code')).map((e) => e.textContent);
    expect(blocks(body)).toEqual(blocks(inOne));
  });
});

