// The editor assistance chunk: diagram snippet completions and the diagram
// syntax check for Mermaid files and Mermaid fences in markdown. The code
// editor imports this module dynamically, only for those files, so it stays
// out of the main chunk.
//
// The Mermaid library is not part of the page yet. Until it is, the sources
// offer nothing and the checks find nothing; the code editor already loads
// this chunk, calls these four functions and draws what they return, so
// filling them in needs no change elsewhere.

import type { CompletionContext, CompletionResult } from '@codemirror/autocomplete';
import type { LineProblem } from './positions';

/** Snippet completions over the whole text of a Mermaid file. */
export function mermaidCompletionSource(_context: CompletionContext): CompletionResult | null {
  return null;
}

/** Snippet completions inside the Mermaid fence that holds the cursor. */
export function markdownMermaidCompletionSource(_context: CompletionContext): CompletionResult | null {
  return null;
}

/** Syntax problems of a Mermaid file. */
export async function validateMermaidDocument(_text: string): Promise<LineProblem[]> {
  return [];
}

/** Syntax problems of the Mermaid fences of a markdown file. */
export async function validateMarkdownMermaidFences(_text: string): Promise<LineProblem[]> {
  return [];
}
