// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { isDiagramTextError, parseDiagram } from './mermaidRenderer';

// Real Mermaid: every kind of parser it uses fails in a way that is known as the text's own.
describe('failures of the diagram text', () => {
  it.each([
    ['a flowchart cut short', 'graph TD\nA-->'],
    ['a sequence message without a target', 'sequenceDiagram\nA->>'],
    ['a pie slice without a number', 'pie\n"a": x'],
    ['a git commit without an id', 'gitGraph\n  commit id:'],
    ['no diagram kind', 'nonsense here'],
    ['an empty text', '  '],
  ])('%s', async (_name, code) => {
    const failure = await parseDiagram(code).then(() => null, (error: unknown) => error);
    expect(failure).not.toBeNull();
    expect(isDiagramTextError(failure)).toBe(true);
  }, 30_000);

  it('a module that does not load is not', () => {
    expect(isDiagramTextError(new TypeError('Importing a module script failed.'))).toBe(false);
    expect(isDiagramTextError('a string')).toBe(false);
  });
});
