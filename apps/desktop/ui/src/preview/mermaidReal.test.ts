// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { diagramTokens } from './diagramTheme';
import { isDiagramTextError, loadMermaid, parseDiagram, renderConfig } from './mermaidRenderer';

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

describe("a diagram's own configuration", () => {
  it('cannot turn on html labels or add a style sheet', async () => {
    const mermaid = await loadMermaid();
    mermaid.initialize(renderConfig('dark', diagramTokens('dark', () => '')));
    const init = { htmlLabels: true, themeCSS: '.node rect { fill: red }', flowchart: { htmlLabels: true }, securityLevel: 'loose' };
    for (const text of [
      `%%{init: ${JSON.stringify(init)}}%%\ngraph TD\nA-->B`,
      `---\nconfig:\n  htmlLabels: true\n  themeCSS: ".node rect { fill: red }"\n  flowchart:\n    htmlLabels: true\n---\ngraph TD\nA-->B`,
    ]) {
      await mermaid.parse(text);
      const config = mermaid.mermaidAPI.getConfig();
      expect(config.htmlLabels).toBe(false);
      expect(config.flowchart?.htmlLabels).toBe(false);
      expect(config.themeCSS ?? '').toBe('');
      expect(config.securityLevel).toBe('strict');
    }
  }, 30_000);
});
