import { describe, expect, it } from 'vitest';
import type { DocumentSymbol, SymbolKind } from '../types';
import { symbolItem } from './items';
import { mergeRanked, rankPaletteItems, rankScored, scorePaletteItem } from './ranking';
import { rankSymbols, SymbolTextReader, symbolTable, symbolTableOfText, type SymbolTable } from './symbolTable';
import type { PaletteItem } from './types';

const symbol = (name: string, kind: SymbolKind, path: string, line: number, column = 0): DocumentSymbol => ({
  name,
  kind,
  path,
  range: { start: { line, column }, end: { line: line + 1, column: 0 } },
  // Children are in the answer but not looked at: each symbol is an entry of its own.
  children: [],
});

const root = '/w';
// Symbols as the command answers them: sorted by path, then position; names, kinds and paths that
// the queries below meet in every field, and in the detail's line part.
const symbols: DocumentSymbol[] = [
  symbol('Parser', 'class', '/w/src/parse.rs', 4, 2),
  symbol('parse', 'method', '/w/src/parse.rs', 12, 6),
  symbol('parse_expr', 'method', '/w/src/parse.rs', 120, 6),
  symbol('', 'heading', '/w/notes/Σ.md', 1),
  symbol('Tokens', 'struct', '/w/src/lexer/token.rs', 7),
  symbol('tokens', 'function', '/w/src/lexer/token.rs', 7),
  symbol('main', 'function', '/w', 9),
  symbol('helper', 'function', '/elsewhere/x.py', 3),
  symbol('Stack', 'struct', '/w/src/parse.rs', 400, 0),
  ...Array.from({ length: 90 }, (_, i) => symbol(`item${i % 30}`, i % 2 ? 'function' : 'section', `/w/gen/m${i % 7}.rs`, i + 1)),
];

const commands: PaletteItem[] = [
  { id: 'command:settings', label: 'Open Settings', hint: 'command', keywords: ['settings'], group: 'Commands', onSelect() {} },
  { id: 'file:/w/src/parse.rs', label: 'parse.rs', detail: 'src/parse.rs', hint: 'RS', group: 'Files', onSelect() {} },
  { id: 'file:/w/item1.md', label: 'item1.md', detail: 'item1.md', hint: 'MD', group: 'Files', onSelect() {} },
];

const actions = { openLocation() {} };
const entries = (list: DocumentSymbol[]) =>
  list.map((s) =>
    symbolItem({ name: s.name, kind: s.kind, path: s.path, line: s.range.start.line, column: s.range.start.column }, root, actions),
  );

describe('ranking the symbols where they are held', () => {
  const table = symbolTable(symbols, root);

  it.each([
    '',
    '   ',
    'parse',
    'PARSE ',
    'pr',
    'src/parse',
    'gen/m',
    'src/lexer/token.rs:7',
    'parse.rs:1',
    'rs:12',
    ':7',
    '12',
    'token',
    'method',
    'symbol',
    'func',
    '/w/src',
    'elsewhere',
    'σ',
    'item1',
    'itm',
    'zzz',
  ])('gives with the other entries what ranking all the entries gives: %j', (query) => {
    const expected = rankPaletteItems([...commands, ...entries(symbols)], query).map((entry) => entry.id);
    const hits = rankSymbols(table, query).map((hit) => ({
      ...hit,
      value: symbolItem(hit.value, root, actions),
      index: commands.length + hit.index,
    }));
    for (const hit of hits) expect(hit.score, hit.value.id).toBe(scorePaletteItem(hit.value, query));
    const merged = mergeRanked(rankScored(commands, query), hits).map((entry) => entry.value.id);
    expect(merged).toEqual(expected);
  });

  it('holds each file and kind once and leaves the children out', () => {
    expect(table.count).toBe(symbols.length);
    expect(table.files).toHaveLength(new Set(symbols.map((s) => s.path)).size);
    expect(table.kinds).toEqual(['class', 'method', 'heading', 'struct', 'function', 'section']);
    expect(rankSymbols(table, 'stack')[0].value).toEqual({
      name: 'Stack',
      kind: 'struct',
      path: '/w/src/parse.rs',
      line: 400,
      column: 0,
    });
  });
});

describe('reading the table straight from the answer text', () => {
  // Nested children as the command keeps them, with texts that look like structure and escapes.
  const tricky: DocumentSymbol[] = [
    {
      ...symbol('Outer "quoted" }]', 'class', '/w/a\\b/é.rs', 1, 4),
      parent_name: 'x',
      children: [
        { ...symbol('inner ]}{[', 'method', '/w/a\\b/é.rs', 2), children: [symbol('deep\\', 'function', '/w/a', 3)] },
      ],
    },
    symbol('inner ]}{[', 'method', '/w/a\\b/é.rs', 2),
    symbol('Σ \u2028 tab\t', 'heading', '/w/Σ.md', 10, 0),
  ];

  it('gives the table of the parsed answer, whatever the spacing', () => {
    const expected = symbolTable(tricky, root);
    expect(symbolTableOfText(JSON.stringify(tricky), root)).toEqual(expected);
    expect(symbolTableOfText(JSON.stringify(tricky, null, 2), root)).toEqual(expected);
    // Members in another order, and ones the palette does not use, are read as well.
    const reordered = tricky.map(({ range, path, kind, name, children }) => ({ extra: [{}, null, 1.5e3, true], range, path, kind, name, children }));
    expect(symbolTableOfText(JSON.stringify(reordered), root)).toEqual(expected);
    expect(symbolTableOfText(' [ ] ', root).count).toBe(0);
  });

  // The text handed to a reader in pieces of `size` characters.
  const inPieces = (text: string, size: number): SymbolTable => {
    const reader = new SymbolTextReader(root);
    for (let at = 0; at < text.length; at += size) reader.push(text.slice(at, at + size));
    return reader.finish();
  };

  it('gives the same table from pieces cut anywhere', () => {
    const expected = symbolTable(tricky, root);
    for (const text of [JSON.stringify(tricky), JSON.stringify(tricky, null, 2)])
      for (const size of [1, 2, 3, 7, 40, text.length]) expect(inPieces(text, size)).toEqual(expected);
  });

  it.each([
    ['empty text', ''],
    ['an object', '{}'],
    ['an entry without its position', '[{"name":"a","kind":"class","path":"/w/a"}]'],
    ['not an object', '[1]'],
    ['cut short', JSON.stringify(tricky).slice(0, 150)],
    ['an unterminated string', '[{"name":"a'],
    ['text after the array', `${JSON.stringify(tricky)}x`],
  ])('refuses %s, whole or in pieces', (_what, text) => {
    expect(() => symbolTableOfText(text, root)).toThrow(SyntaxError);
    for (const size of [1, 5]) expect(() => inPieces(text, size)).toThrow(SyntaxError);
  });
});
