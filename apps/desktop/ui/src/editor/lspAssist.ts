// Language-server assistance inside the code editor: completion options and
// hover cards. The requests go out through callbacks the editor area binds to
// the backend; failures stay quiet (no list, no card).

import {
  insertCompletionText,
  pickedCompletion,
  type Completion,
  type CompletionContext,
  type CompletionResult,
  type CompletionSource,
} from '@codemirror/autocomplete';
import type { Text } from '@codemirror/state';
import type { EditorView, Tooltip } from '@codemirror/view';
import type { LspCompletionItem, LspCompletionList, LspDiagnostic, LspHover, TextPosition, TextRange } from '../types';
import { offsetToPosition, positionToOffset, rangeContains } from './positions';

/** Characters of the run before the cursor that decides whether to ask. */
export const COMPLETION_RUN = /[A-Za-z0-9_$.:-]*$/;
/** What may be typed after the word's start while an answer stays valid: a
 * further "." starts a new member, which the server must be asked for. */
export const COMPLETION_VALID_FOR = /^[A-Za-z0-9_$:-]*$/;

/** The word being completed: the part of the run after its last ".", so that
 * `alice.na` is matched against the members as `na`. */
export function completionWord(run: string): string {
  return run.slice(run.lastIndexOf('.') + 1);
}

/** Should a completion request go out for this run before the cursor? Typing
 * asks from two characters on, or at once after a "."; Ctrl-Space always asks. */
export function shouldRequestCompletion(run: string, explicit: boolean): boolean {
  if (explicit) return true;
  if (run.length === 0) return false;
  if (run.length === 1 && run !== '.') return false;
  return true;
}

/** Where an option's text goes in: at the word's start, or at the dot before it
 * when the text brings its own access ("?.name", ".name", "[\"a-b\"]"), as a
 * server writes a member it wants to put in place of the dot typed. */
export function completionStart(doc: Text, from: number, text: string): number {
  const ownAccess = /^[^A-Za-z0-9_$]/.test(text);
  return ownAccess && from > 0 && doc.sliceString(from - 1, from) === '.' ? from - 1 : from;
}

export function completionOption(item: LspCompletionItem): Completion {
  const text = item.insert_text ?? item.label;
  const option: Completion = {
    label: item.label,
    apply: /^[A-Za-z0-9_$]/.test(text)
      ? text
      : (view: EditorView, completion: Completion, from: number, to: number) =>
          view.dispatch({
            ...insertCompletionText(view.state, text, completionStart(view.state.doc, from, text), to),
            annotations: pickedCompletion.of(completion),
          }),
  };
  if (item.detail) option.detail = item.detail;
  if (item.kind) option.type = item.kind;
  const documentation = item.documentation;
  if (documentation) {
    option.info = () => {
      const panel = document.createElement('div');
      panel.className = 'cm-mivo-completion-info';
      panel.style.whiteSpace = 'pre-wrap';
      panel.style.maxWidth = '320px';
      panel.textContent = documentation;
      return panel;
    };
  }
  return option;
}

/** Failures of the language-server commands while no server runs are the
 * normal case; anything else goes to the console. */
export function reportAssistFailure(what: string, failure: unknown): void {
  if (failure !== null && typeof failure === 'object' && (failure as { kind?: unknown }).kind === 'LspUnavailable') {
    return;
  }
  console.warn(`Failed to ${what}:`, failure);
}

export type CompletionRequester = (position: TextPosition) => Promise<LspCompletionList | null | undefined>;

/** The language-server completion source. */
export function lspCompletionSource(request: () => CompletionRequester | undefined): CompletionSource {
  return async (context: CompletionContext): Promise<CompletionResult | null> => {
    const ask = request();
    if (!ask) return null;
    const line = context.state.doc.lineAt(context.pos);
    const before = line.text.slice(0, context.pos - line.from);
    const run = COMPLETION_RUN.exec(before)?.[0] ?? '';
    if (!shouldRequestCompletion(run, context.explicit)) return null;
    let answer: LspCompletionList | null | undefined;
    try {
      answer = await ask(offsetToPosition(context.state.doc, context.pos));
    } catch (failure) {
      reportAssistFailure('get completions', failure);
      return null;
    }
    const items = answer?.items ?? [];
    if (items.length === 0 || context.aborted) return null;
    return {
      from: context.pos - completionWord(run).length,
      options: items.map(completionOption),
      validFor: COMPLETION_VALID_FOR,
    };
  };
}

/** The rename dialog's starting value: the server's placeholder, else the text
 * the prepared range covers when it lies on one line. */
export function renameStartValue(doc: Text, placeholder: string | undefined, range: TextRange | undefined): string {
  if (placeholder) return placeholder;
  if (!range) return '';
  const from = positionToOffset(doc, range.start);
  const to = positionToOffset(doc, range.end);
  const text = doc.sliceString(Math.min(from, to), Math.max(from, to));
  return text.includes('\n') ? '' : text;
}

/** The diagnostics a hover at this position is about, and the card text. */
export function diagnosticHoverCard(
  diagnostics: readonly LspDiagnostic[],
  path: string,
  position: TextPosition,
): { first: LspDiagnostic; title: string; body: string } | null {
  const hits = diagnostics.filter((d) => d.path === path && rangeContains(d, position));
  if (hits.length === 0) return null;
  const first = hits[0];
  return {
    first,
    title: first.source || first.severity.toUpperCase(),
    body: hits.map((d) => d.message).join('\n\n'),
  };
}

function card(kind: 'diagnostic' | 'docs', title: string, body: string): HTMLElement {
  const dom = document.createElement('div');
  dom.className = `cm-mivo-hover cm-mivo-hover-${kind}`;
  const heading = document.createElement('div');
  heading.className = 'cm-mivo-hover-title';
  heading.textContent = title;
  const text = document.createElement('div');
  text.className = 'cm-mivo-hover-body';
  text.textContent = body;
  dom.append(heading, text);
  return dom;
}

export interface HoverInputs {
  path: string;
  diagnostics: readonly LspDiagnostic[];
  request?: (position: TextPosition) => Promise<LspHover | null | undefined>;
}

/** The hover source: a diagnostic card where diagnostics cover the position,
 * else the server's documentation. */
export function hoverSource(inputs: () => HoverInputs) {
  return async (view: EditorView, pos: number): Promise<Tooltip | null> => {
    const { path, diagnostics, request } = inputs();
    const doc = view.state.doc;
    const position = offsetToPosition(doc, pos);
    const found = diagnosticHoverCard(diagnostics, path, position);
    if (found) {
      const from = positionToOffset(doc, found.first.range.start);
      const to = positionToOffset(doc, found.first.range.end);
      return {
        pos: Math.min(from, to),
        end: Math.max(from, to),
        above: true,
        arrow: true,
        create: () => ({ dom: card('diagnostic', found.title, found.body) }),
      };
    }
    if (!request) return null;
    let answer: LspHover | null | undefined;
    try {
      answer = await request(position);
    } catch (failure) {
      reportAssistFailure('get hover', failure);
      return null;
    }
    if (!answer || typeof answer.contents !== 'string' || answer.contents.trim() === '') return null;
    const contents = answer.contents;
    let from = pos;
    let to = pos;
    if (answer.range) {
      from = positionToOffset(view.state.doc, answer.range.start);
      to = positionToOffset(view.state.doc, answer.range.end);
      if (to < from) [from, to] = [to, from];
    }
    return {
      pos: from,
      end: to,
      above: true,
      arrow: true,
      create: () => ({ dom: card('docs', 'Documentation', contents) }),
    };
  };
}
