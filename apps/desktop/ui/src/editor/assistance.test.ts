import { EditorState, type Extension } from '@codemirror/state';
import { markdown } from '@codemirror/lang-markdown';
import { CompletionContext } from '@codemirror/autocomplete';
import { afterEach, describe, expect, it, vi } from 'vitest';

const parseDiagram = vi.fn<(code: string) => Promise<void>>();
vi.mock('../preview/mermaidRenderer', async (original) => ({
  ...(await original<typeof import('../preview/mermaidRenderer')>()),
  parseDiagram: (code: string) => parseDiagram(code),
}));

const assistance = await import('./assistance');

afterEach(() => parseDiagram.mockReset());

describe('Mermaid syntax check', () => {
  it('reports nothing for an empty file and the failure line of a file', async () => {
    expect(await assistance.validateMermaidDocument('  \n')).toEqual([]);
    expect(parseDiagram).not.toHaveBeenCalled();
    parseDiagram.mockRejectedValueOnce(new Error('Parse error on line 3:\nA--\n^ Expecting'));
    expect(await assistance.validateMermaidDocument('graph TD\nA\nA--')).toEqual([{ line: 3, message: 'A--\n^ Expecting' }]);
    parseDiagram.mockRejectedValueOnce('not an error');
    expect(await assistance.validateMermaidDocument('x')).toEqual([{ line: 1, message: 'Unable to render diagram.' }]);
  });

  it('maps fence failures to the note lines, an empty fence included', async () => {
    const real = await vi.importActual<typeof import('../preview/mermaidRenderer')>('../preview/mermaidRenderer');
    parseDiagram.mockImplementation(async (code) => {
      if (code.trim() === '') return real.parseDiagram(code); // the real empty check, before Mermaid
      if (code.includes('bad')) throw new Error('Parse error on line 3: bad arrow');
    });
    const lines = Array.from({ length: 8 }, (_, i) => `line ${i + 1}`);
    const text = [...lines, '```mermaid', 'graph TD', 'A-->B', 'bad', '```', '', '```mermaid', '```', '```mermaid', 'pie', '```'].join('\n');
    expect(await assistance.validateMarkdownMermaidFences(text)).toEqual([
      { line: 12, message: 'bad arrow' },
      { line: 16, message: 'Diagram is empty.' },
    ]);

    // Checked again after an edit above the fences: nothing is parsed again, the lines move.
    const checks = new Map();
    await assistance.validateMarkdownMermaidFences(text, checks);
    parseDiagram.mockClear();
    expect(await assistance.validateMarkdownMermaidFences(`new line\n${text}`, checks)).toEqual([
      { line: 13, message: 'bad arrow' },
      { line: 17, message: 'Diagram is empty.' },
    ]);
    expect(parseDiagram).not.toHaveBeenCalled();
  });
});

function completionsAt(doc: string, explicit = false, pos = doc.length, extensions: Extension[] = []) {
  const state = EditorState.create({ doc, extensions });
  const context = new CompletionContext(state, pos, explicit);
  return { state, context };
}

describe('snippet completion', () => {
  it.each([
    ['flowchart LR\n', ['flowchart', 'sequenceDiagram', 'title', 'subgraph', '-->', '-->|label|', '-.->', 'decision', 'process']],
    ['%% c\ngraph TD\n', ['flowchart', 'sequenceDiagram', 'title', 'subgraph', '-->', '-->|label|', '-.->', 'decision', 'process']],
    ['sequenceDiagram\n', ['flowchart', 'sequenceDiagram', 'title', 'participant', '->>', '-->>', 'note', 'alt']],
  ])('a file headed %j offers its sets', (doc, labels) => {
    const { context } = completionsAt(`${doc}pa`);
    expect(assistance.mermaidCompletionSource(context)?.options.map((o) => o.label)).toEqual(labels);
  });

  it('offers both sets without a header, nothing on a blank line unless asked, and replaces the typed word', () => {
    expect(assistance.mermaidCompletionSource(completionsAt('%% only\nab').context)?.options).toHaveLength(14);
    expect(assistance.mermaidCompletionSource(completionsAt('graph TD\n   ').context)).toBeNull();
    expect(assistance.mermaidCompletionSource(completionsAt('graph TD\n   ', true).context)).not.toBeNull();
    // the word is the run of letters, digits, _, % and - before the cursor
    expect(assistance.mermaidCompletionSource(completionsAt('graph TD\nA -.-').context)?.from).toBe('graph TD\nA -.'.length);
  });

  // Without a parsed tree the text is searched; with the note's parser the fences it finds
  // decide first.
  it.each([
    ['plain text', []],
    ['a parsed note', [markdown()]],
  ])('in a note, completes only inside a Mermaid fence, by that fence header (%s)', (_, extensions) => {
    const doc = 'intro\n```mermaid\nsequenceDiagram\nAl\n```\nafter\n```js\nfoo\n```\n';
    const at = (pos: number, explicit = false) =>
      assistance.markdownMermaidCompletionSource(completionsAt(doc, explicit, pos, extensions).context);
    const inside = at(doc.indexOf('Al') + 2);
    expect(inside?.options.map((o) => o.label)).toContain('participant');
    expect(inside?.options.map((o) => o.label)).not.toContain('subgraph');
    expect(at(3, true)).toBeNull();
    expect(at(doc.indexOf('after') + 5, true)).toBeNull();
    expect(at(doc.indexOf('foo') + 3, true)).toBeNull();
  });
});
