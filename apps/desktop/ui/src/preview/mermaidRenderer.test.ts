// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { diagramTokens, withDiagramStyle } from './diagramTheme';

const render = vi.fn();
const parse = vi.fn();
vi.mock('mermaid', () => ({ default: { initialize: vi.fn(), render, parse } }));

const { diagramErrorText, renderDiagramInto, renderDiagramSvg } = await import('./mermaidRenderer');

afterEach(() => {
  render.mockReset();
  parse.mockReset();
});

describe('diagramErrorText', () => {
  it.each([
    [new Error('Parse error on line 3:\nA-->\n---^\nExpecting NODE'), 'A-->\n---^\nExpecting NODE'],
    [new Error('PARSE ERROR ON LINE 12 :   Lexical error'), 'Lexical error'],
    [new Error('No diagram type detected'), 'No diagram type detected'],
    [new Error('Parse error on line 2:  '), 'Unable to render diagram.'],
    ['a string', 'Unable to render diagram.'],
    [{ message: 'not an error object' }, 'Unable to render diagram.'],
  ])('%s', (failure, text) => expect(diagramErrorText(failure)).toBe(text));
});

describe('diagram style', () => {
  it('goes after the first <defs>, else after the opening svg tag', () => {
    expect(withDiagramStyle('<svg id="a"><defs></defs><defs></defs></svg>', 'x')).toBe(
      '<svg id="a"><defs><style>x</style></defs><defs></defs></svg>',
    );
    expect(withDiagramStyle('<svg id="a" width="3"><g/></svg>', 'x')).toBe('<svg id="a" width="3"><style>x</style><g/></svg>');
  });

  it('takes the theme variables and falls back per theme when one is empty', () => {
    const read = (property: string) => (property === '--fg-primary' ? ' #abcdef ' : '');
    expect(diagramTokens('dark', read)).toMatchObject({ foreground: '#abcdef', background: '#141412' });
    expect(diagramTokens('light', read)).toMatchObject({ foreground: '#abcdef', background: '#f7f5f0', accent: '#1458d6' });
  });
});

describe('rendering into an element', () => {
  it('fails an empty diagram without asking Mermaid', async () => {
    await expect(renderDiagramSvg({ code: '  \n ', theme: 'dark', id: 'x' })).rejects.toThrow('Diagram is empty.');
    expect(render).not.toHaveBeenCalled();
  });

  it('shows the SVG with its style, or empties the element and reports the error text', async () => {
    render.mockResolvedValueOnce({ svg: '<svg><g></g></svg>' });
    const container = document.createElement('div');
    const onSuccess = vi.fn();
    await renderDiagramInto({ container, code: 'graph TD\nA-->B', theme: 'light', id: 'd1', onSuccess }).promise;
    expect(container.querySelector('svg style')?.textContent).toContain('font-weight: 500');
    expect(onSuccess).toHaveBeenCalledOnce();

    render.mockRejectedValueOnce(new Error('Parse error on line 1: <b>bad</b>'));
    const onError = vi.fn();
    await renderDiagramInto({ container, code: 'nonsense', theme: 'light', id: 'd2', onError }).promise;
    expect(container.childNodes).toHaveLength(0);
    expect(onError).toHaveBeenCalledWith('<b>bad</b>', expect.any(Error));
  });

  it('a cancelled render writes nothing, calls nothing, and one still queued never reaches Mermaid', async () => {
    let release!: (value: { svg: string }) => void;
    render.mockImplementationOnce(() => new Promise((resolve) => (release = resolve)));
    const first = document.createElement('div');
    const second = document.createElement('div');
    const callbacks = { onSuccess: vi.fn(), onError: vi.fn() };
    const running = renderDiagramInto({ container: first, code: 'graph TD', theme: 'dark', id: 'a', ...callbacks });
    const queued = renderDiagramInto({ container: second, code: 'graph LR', theme: 'dark', id: 'b', ...callbacks });
    await vi.waitFor(() => expect(render).toHaveBeenCalledTimes(1));
    queued.cancel();
    running.cancel();
    release({ svg: '<svg></svg>' });
    await Promise.all([running.promise, queued.promise]);
    expect(first.innerHTML).toBe('');
    expect(second.innerHTML).toBe('');
    expect(callbacks.onSuccess).not.toHaveBeenCalled();
    expect(callbacks.onError).not.toHaveBeenCalled();
    expect(render).toHaveBeenCalledTimes(1);
  });
});
