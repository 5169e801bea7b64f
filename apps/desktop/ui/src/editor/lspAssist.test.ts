import { afterEach, describe, expect, it, vi } from 'vitest';
import { EditorState, Text } from '@codemirror/state';
import { CompletionContext, type CompletionResult } from '@codemirror/autocomplete';
import type { LspDiagnostic, TextPosition } from '../types';
import {
  completionOption,
  completionStart,
  completionWord,
  diagnosticHoverCard,
  lspCompletionSource,
  renameStartValue,
  shouldRequestCompletion,
} from './lspAssist';
import { lintEntries, offsetToPosition, positionToOffset } from './positions';

const diag = (
  startLine: number,
  startCol: number,
  endLine: number,
  endCol: number,
  message: string,
  extra: Partial<LspDiagnostic> = {},
): LspDiagnostic => ({
  path: '/w/a.ts',
  range: { start: { line: startLine, column: startCol }, end: { line: endLine, column: endCol } },
  severity: 'error',
  message,
  ...extra,
});

afterEach(() => vi.restoreAllMocks());

describe('completion requests', () => {
  it.each([
    ['', false, false],
    ['a', false, false],
    ['.', false, true],
    ['ab', false, true],
    ['foo.', false, true],
    ['', true, true],
    ['a', true, true],
  ])('run %j explicit=%s -> %s', (run, explicit, expected) => {
    expect(shouldRequestCompletion(run, explicit)).toBe(expected);
  });

  async function complete(doc: string, pos: number, explicit: boolean, answer: () => Promise<unknown>) {
    const request = vi.fn((_position: TextPosition) => answer() as never);
    const source = lspCompletionSource(() => request);
    const state = EditorState.create({ doc });
    const result = (await source(new CompletionContext(state, pos, explicit))) as CompletionResult | null;
    return { request, result };
  }

  it.each([
    ['alice.', ''],
    ['alice.na', 'na'],
    ['a.b.cd', 'cd'],
    ['name', 'name'],
    ['std::ve', 'std::ve'],
  ])('run %j completes the word %j', (run, word) => {
    expect(completionWord(run)).toBe(word);
  });

  it('asks at the cursor and replaces the word after the last dot', async () => {
    const items = [{ label: 'length', insert_text: 'length()', detail: 'prop', kind: 'property' }];
    const { request, result } = await complete('x\nfoo.le', 8, false, async () => ({ items, is_incomplete: false }));
    expect(request).toHaveBeenCalledWith({ line: 2, column: 6 });
    expect(result?.from).toBe(6); // the members are matched against "le", not "foo.le"
    expect(result?.options[0]).toMatchObject({ label: 'length', apply: 'length()', detail: 'prop', type: 'property' });
    const validFor = result?.validFor as RegExp;
    expect(validFor.test('len')).toBe(true);
    expect(validFor.test('length.')).toBe(false); // a further member is asked for again
  });

  it.each([
    ['a member that brings its dot replaces the typed one', 'alice.na', '.name', 5],
    ['optional access likewise', 'bob.', '?.name', 3],
    ['a plain member goes after the dot', 'alice.na', 'name', 6],
    ['no dot before the word', 'x = [', '[0]', 5],
  ])('%s', (_name, doc, text, start) => {
    const from = doc.length - completionWord(doc.split(/[^A-Za-z0-9_$.:-]/).pop() ?? '').length;
    expect(completionStart(Text.of([doc]), from, text)).toBe(start);
  });

  it('right after a dot, the members start at the cursor', async () => {
    const items = [{ label: 'email' }, { label: 'name' }];
    const { request, result } = await complete('alice.', 6, false, async () => ({ items, is_incomplete: false }));
    expect(request).toHaveBeenCalledWith({ line: 1, column: 6 });
    expect(result?.from).toBe(6);
    expect(result?.options.map((o) => o.label)).toEqual(['email', 'name']);
  });

  it('does not ask after one typed letter', async () => {
    const { request, result } = await complete('a', 1, false, async () => ({ items: [], is_incomplete: false }));
    expect(request).not.toHaveBeenCalled();
    expect(result).toBeNull();
  });

  it('Ctrl-Space asks with nothing typed and starts at the cursor', async () => {
    const { request, result } = await complete('x ', 2, true, async () => ({
      items: [{ label: 'a' }],
      is_incomplete: false,
    }));
    expect(request).toHaveBeenCalledWith({ line: 1, column: 2 });
    expect(result?.from).toBe(2);
  });

  it('shows nothing, quietly, for no items or an unavailable server', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect((await complete('ab', 2, false, async () => ({ items: [], is_incomplete: false }))).result).toBeNull();
    const unavailable = { kind: 'LspUnavailable', message: 'Language server unavailable: none' };
    expect((await complete('ab', 2, false, () => Promise.reject(unavailable))).result).toBeNull();
    expect(warn).not.toHaveBeenCalled();
    expect((await complete('ab', 2, false, () => Promise.reject('boom'))).result).toBeNull();
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it('applies the label when there is no insert text', () => {
    expect(completionOption({ label: 'foo' })).toEqual({ label: 'foo', apply: 'foo' });
  });
});

describe('rename starting value', () => {
  const doc = Text.of(['const alice = 1;', 'alice + 2;']);
  const range = (sl: number, sc: number, el: number, ec: number) => ({
    start: { line: sl, column: sc },
    end: { line: el, column: ec },
  });

  it.each([
    ['the placeholder wins', 'bob', range(1, 6, 1, 11), 'bob'],
    ['the text under a bare range', '', range(2, 0, 2, 5), 'alice'],
    ['an empty range gives nothing', '', range(1, 6, 1, 6), ''],
    ['a range over lines gives nothing', '', range(1, 6, 2, 5), ''],
    ['no range gives nothing', undefined, undefined, ''],
  ])('%s', (_name, placeholder, r, expected) => {
    expect(renameStartValue(doc, placeholder, r)).toBe(expected);
  });
});

describe('hover cards over diagnostics', () => {
  it('joins every diagnostic under the position, titled by the first', () => {
    const card = diagnosticHoverCard(
      [
        diag(1, 0, 1, 3, 'first', { source: 'ts' }),
        diag(1, 2, 2, 0, 'second', { severity: 'warning' }),
        diag(3, 0, 3, 1, 'elsewhere'),
        diag(1, 0, 1, 9, 'other file', { path: '/w/b.ts' }),
      ],
      '/w/a.ts',
      { line: 1, column: 3 }, // range ends are included
    );
    expect(card?.title).toBe('ts');
    expect(card?.body).toBe('first\n\nsecond');
  });

  it('falls back to the severity in capitals, and finds nothing outside', () => {
    const list = [diag(2, 4, 2, 6, 'm', { severity: 'warning' })];
    expect(diagnosticHoverCard(list, '/w/a.ts', { line: 2, column: 4 })?.title).toBe('WARNING');
    expect(diagnosticHoverCard(list, '/w/a.ts', { line: 2, column: 7 })).toBeNull();
    expect(diagnosticHoverCard(list, '/w/a.ts', { line: 3, column: 0 })).toBeNull();
  });
});

describe('positions and lint entries', () => {
  const doc = Text.of(['let a = 1;', '', 'héllo 😀 x']);

  it('converts offsets and clamps positions past the text', () => {
    expect(offsetToPosition(doc, 12)).toEqual({ line: 3, column: 0 });
    expect(positionToOffset(doc, { line: 3, column: 9 })).toBe(21); // the emoji counts two units
    expect(positionToOffset(doc, { line: 99, column: 99 })).toBe(doc.length);
    expect(positionToOffset(doc, { line: 0, column: -5 })).toBe(0);
    expect(positionToOffset(doc, { line: 1, column: 50 })).toBe(10);
  });

  it('maps this file’s diagnostics, then line problems, and places a range past the end at the end', () => {
    const entries = lintEntries(
      doc,
      '/w/a.ts',
      [
        diag(1, 4, 1, 5, 'unused', { severity: 'hint', source: 'ts' }),
        diag(40, 0, 41, 2, 'past the end'),
        diag(1, 0, 1, 1, 'other', { path: '/w/b.ts' }),
      ],
      [{ line: 2, message: 'Diagram is empty.' }],
    );
    expect(entries).toEqual([
      { from: 4, to: 5, severity: 'hint', message: 'unused', source: 'ts', markClass: 'cm-lsp-diagnostic-hint' },
      {
        from: doc.length,
        to: doc.length,
        severity: 'error',
        message: 'past the end',
        source: undefined,
        markClass: 'cm-lsp-diagnostic-error',
      },
      { from: 11, to: 11, severity: 'error', message: 'Diagram is empty.', source: 'mermaid' },
    ]);
  });
});
