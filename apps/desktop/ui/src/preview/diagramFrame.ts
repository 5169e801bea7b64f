// The page of the diagram frame: a small document of its own, hidden beside the
// window, where Mermaid draws. Drawn in the page's own document, every diagram
// (its scratch SVG and the style sheet that comes with it) made the browser
// restyle and measure the whole page again, which in a long note's preview cost
// seconds a diagram; here it measures only itself. The page calls `render` on
// this window (same origin) and gets the SVG text, or the failure as plain data.

import '../styles/fonts.css';
import mermaid, { type MermaidConfig } from 'mermaid';
import { isDiagramTextError, type FrameFailure, type FrameRenderer } from './mermaidRenderer';

let configured: string | null = null;

const renderer: FrameRenderer = {
  async render(key: string, config: MermaidConfig, id: string, text: string) {
    try {
      if (configured !== key) {
        mermaid.initialize(config);
        configured = key;
      }
      // Labels are measured in the page's fonts: they must have loaded here.
      const font = config.themeVariables?.fontFamily;
      if (typeof font === 'string' && font !== '') await document.fonts.load(`14px ${font}`).catch(() => []);
      const { svg } = await mermaid.render(id, text);
      return { svg };
    } catch (failure) {
      const error: FrameFailure = {
        message: failure instanceof Error ? String(failure.message ?? '') : '',
        textError: isDiagramTextError(failure),
      };
      return { error };
    } finally {
      document.getElementById(`d${id}`)?.remove();
    }
  },
};

(window as unknown as { mivoDiagrams: FrameRenderer }).mivoDiagrams = renderer;
