// The editor assistance chunk: diagram snippet completions and the diagram
// syntax check for Mermaid files and Mermaid fences in markdown. The code
// editor imports this module dynamically, only for those files, so it stays
// out of the main chunk.

import { snippetCompletion, type Completion, type CompletionContext, type CompletionResult } from '@codemirror/autocomplete';
import { syntaxTree } from '@codemirror/language';
import type { SyntaxNode } from '@lezer/common';
import { lineAt, mermaidFences } from '../diagrams/blocks';
import { diagramErrorText, parseDiagram } from '../preview/mermaidRenderer';
import type { LineProblem } from './positions';

type SnippetSet = 'base' | 'flowchart' | 'sequence';

interface Snippet {
  set: SnippetSet;
  label: string;
  detail: string;
  type: 'keyword' | 'operator';
  lines: string[];
  info?: string;
}

const SNIPPETS: readonly Snippet[] = [
  {
    set: 'base',
    label: 'flowchart',
    detail: 'Flowchart template',
    type: 'keyword',
    lines: ['%% title: ${Diagram Title}', 'flowchart TD', '    Start([Start]) --> Next[Next step]', ''],
    info: 'Start a flowchart with a title and first connection.',
  },
  {
    set: 'base',
    label: 'sequenceDiagram',
    detail: 'Sequence template',
    type: 'keyword',
    lines: [
      '%% title: ${Sequence}',
      'sequenceDiagram',
      '    participant User',
      '    participant Mivo',
      '    User->>Mivo: Open diagram',
      '    Mivo-->>User: Render preview',
      '',
    ],
    info: 'Start a sequence diagram with two participants.',
  },
  {
    set: 'base',
    label: 'title',
    detail: 'Diagram title directive',
    type: 'keyword',
    lines: ['%% title: ${Diagram Title}'],
    info: 'Add a readable title used by Mivo in inspector lists.',
  },
  { set: 'flowchart', label: 'subgraph', detail: 'Flowchart group', type: 'keyword', lines: ['subgraph ${Group}', '    ${Member[Item]}', 'end'] },
  { set: 'flowchart', label: '-->', detail: 'Arrow connection', type: 'operator', lines: ['${From} --> ${To}'] },
  { set: 'flowchart', label: '-->|label|', detail: 'Labeled arrow', type: 'operator', lines: ['${From} -->|${Label}| ${To}'] },
  { set: 'flowchart', label: '-.->', detail: 'Dashed arrow', type: 'operator', lines: ['${From} -.-> ${To}'] },
  { set: 'flowchart', label: 'decision', detail: 'Decision node', type: 'keyword', lines: ['${Decision}{${Decision}}'] },
  { set: 'flowchart', label: 'process', detail: 'Process node', type: 'keyword', lines: ['${Process}[${Process}]'] },
  { set: 'sequence', label: 'participant', detail: 'Sequence participant', type: 'keyword', lines: ['participant ${Name}'] },
  { set: 'sequence', label: '->>', detail: 'Solid message', type: 'operator', lines: ['${Sender}->>${Receiver}: ${Message}'] },
  { set: 'sequence', label: '-->>', detail: 'Return message', type: 'operator', lines: ['${Sender}-->>${Receiver}: ${Reply}'] },
  { set: 'sequence', label: 'note', detail: 'Side note', type: 'keyword', lines: ['Note right of ${Participant}: ${Detail}'] },
  {
    set: 'sequence',
    label: 'alt',
    detail: 'Alternative branch',
    type: 'keyword',
    lines: [
      'alt ${Condition}',
      '    ${Sender}->>${Receiver}: ${Message}',
      'else ${Alternate}',
      '    ${Receiver}-->>${Sender}: ${Reply}',
      'end',
    ],
  },
];

/** The options' sets for a header line (lower-cased, trimmed). */
export function snippetSets(header: string): SnippetSet[] {
  if (header.startsWith('flowchart') || header.startsWith('graph')) return ['base', 'flowchart'];
  if (header.startsWith('sequence')) return ['base', 'sequence'];
  return ['base', 'flowchart', 'sequence'];
}

export function snippetLabels(header: string): string[] {
  const sets = snippetSets(header);
  return SNIPPETS.filter((snippet) => sets.includes(snippet.set)).map((snippet) => snippet.label);
}

/** The first line that is not blank and not a "%%" comment, trimmed and lower-cased. */
export function diagramHeader(text: string): string {
  for (const line of text.split(/\r?\n/)) {
    const trimmed = line.trim();
    if (trimmed !== '' && !trimmed.startsWith('%%')) return trimmed.toLowerCase();
  }
  return '';
}

const OPTIONS = new Map<SnippetSet, Completion[]>();
function optionsOf(set: SnippetSet): Completion[] {
  let options = OPTIONS.get(set);
  if (!options) {
    options = SNIPPETS.filter((snippet) => snippet.set === set).map((snippet) =>
      snippetCompletion(snippet.lines.join('\n'), {
        label: snippet.label,
        detail: snippet.detail,
        type: snippet.type,
        info: snippet.info,
      }),
    );
    OPTIONS.set(set, options);
  }
  return options;
}

const WORD_BEFORE = /[A-Za-z0-9_%-]*$/;
const WORD = /^[A-Za-z0-9_%-]*$/;

function complete(context: CompletionContext, header: string): CompletionResult | null {
  const line = context.state.doc.lineAt(context.pos);
  const before = line.text.slice(0, context.pos - line.from);
  const word = WORD_BEFORE.exec(before)?.[0] ?? '';
  if (!context.explicit && word === '' && line.text.trim() === '') return null;
  return {
    from: context.pos - word.length,
    options: snippetSets(header).flatMap(optionsOf),
    validFor: WORD,
  };
}

/** Snippet completions over the whole text of a Mermaid file. */
export function mermaidCompletionSource(context: CompletionContext): CompletionResult | null {
  return complete(context, diagramHeader(context.state.doc.toString()));
}

/** Whether the parsed note has the position outside every fenced code block: then no Mermaid
 * fence holds it, and the whole text need not be searched on every key. */
function outsideFencedCode(context: CompletionContext): boolean {
  const tree = syntaxTree(context.state);
  if (tree.length < context.pos) return false; // not parsed that far: the text decides
  for (let node: SyntaxNode | null = tree.resolveInner(context.pos, -1); node; node = node.parent) {
    if (node.name === 'FencedCode') return false;
  }
  return true;
}

/** Snippet completions inside the Mermaid fence that holds the cursor. */
export function markdownMermaidCompletionSource(context: CompletionContext): CompletionResult | null {
  if (outsideFencedCode(context)) return null;
  const text = context.state.doc.toString();
  const fence = mermaidFences(text).find((f) => context.pos >= f.bodyStart && context.pos <= f.bodyEnd);
  if (!fence) return null;
  return complete(context, diagramHeader(fence.body));
}

/** The line a failure names ("line 3"), or 1. */
export function failureLine(failure: unknown): number {
  const text = failure instanceof Error ? failure.message : String(failure);
  const match = /line\s*(\d+)/i.exec(text);
  return match ? Number(match[1]) : 1;
}

/** Syntax problems of a Mermaid file. */
export async function validateMermaidDocument(text: string): Promise<LineProblem[]> {
  if (text.trim() === '') return [];
  try {
    await parseDiagram(text);
    return [];
  } catch (failure) {
    return [{ line: failureLine(failure), message: diagramErrorText(failure) }];
  }
}

/** What checking one fence's diagram found: null when it parsed, else the failure's line
 * within the fence and its message. */
export type FenceCheck = { line: number; message: string } | null;

/** How many fence bodies a check remembers. */
const FENCE_CHECKS_KEPT = 512;

/** Syntax problems of the Mermaid fences of a markdown file. `checks` remembers the answer
 * for each fence body, so that a note checked again after an edit parses only the fences
 * that changed. */
export async function validateMarkdownMermaidFences(
  text: string,
  checks: Map<string, FenceCheck> = new Map(),
): Promise<LineProblem[]> {
  const problems: LineProblem[] = [];
  for (const fence of mermaidFences(text)) {
    let check = checks.get(fence.body);
    if (check === undefined) {
      try {
        await parseDiagram(fence.body);
        check = null;
      } catch (failure) {
        check = { line: failureLine(failure), message: diagramErrorText(failure) };
      }
      if (checks.size >= FENCE_CHECKS_KEPT) checks.delete(checks.keys().next().value as string);
      checks.set(fence.body, check);
    }
    if (check) problems.push({ line: lineAt(text, fence.bodyStart) + check.line - 1, message: check.message });
  }
  return problems;
}
