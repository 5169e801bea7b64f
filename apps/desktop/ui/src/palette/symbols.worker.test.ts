import { beforeAll, describe, expect, it } from 'vitest';
import type { DocumentSymbol } from '../types';
import type { SymbolsRequest } from './workspaceSymbols';

// The worker's scope: what it posts is collected here.
const posted: unknown[] = [];
const scope = { onmessage: null as ((event: { data: SymbolsRequest }) => void) | null, postMessage: (m: unknown) => posted.push(m) };
const send = (data: SymbolsRequest) => {
  posted.length = 0;
  scope.onmessage?.({ data });
  return posted[0];
};

beforeAll(async () => {
  (globalThis as unknown as { self: typeof scope }).self = scope;
  await import('./symbols.worker');
});

const symbol = (name: string, line: number): DocumentSymbol => ({
  name,
  kind: 'function',
  path: '/w/é.rs',
  range: { start: { line, column: 0 }, end: { line, column: 1 } },
  children: [{ name: `${name} "inner" }]`, kind: 'method', path: '/w/é.rs', range: { start: { line, column: 2 }, end: { line, column: 3 } }, children: [] }],
});
const answer = JSON.stringify(Array.from({ length: 50 }, (_, i) => symbol(`sym${i}`, i + 1)));

// The envelope text handed over in pieces of `size` characters for load `load`.
const pieces = (load: number, envelope: string, size: number) => {
  for (let at = 0; at < envelope.length; at += size) send({ type: 'piece', load, root: '/w', text: envelope.slice(at, at + size) });
};

describe('the symbols worker', () => {
  it('reads a kept answer from its pieces, cut anywhere, and ranks it', () => {
    for (const size of [1, 4, 97, answer.length + 6]) {
      pieces(size, `{"ok":${answer}}`, size);
      expect(send({ type: 'load', id: 1, load: size, root: '/w' })).toEqual({ id: 1, count: 50 });
    }
    const hits = send({ type: 'rank', id: 2, query: 'sym42' }) as { hits: { value: { name: string; line: number } }[] };
    expect(hits.hits[0].value).toMatchObject({ name: 'sym42', line: 43 });
  });

  it('answers the failure of a failed answer, and of one cut short', () => {
    pieces(7, JSON.stringify({ err: { kind: 'WorkspaceNotOpen' } }), 3);
    expect(send({ type: 'load', id: 3, load: 7, root: '/w' })).toEqual({ id: 3, error: '[object Object]' });
    pieces(8, `{"ok":${answer}}`.slice(0, -40), 50);
    expect(send({ type: 'load', id: 4, load: 8, root: '/w' })).toMatchObject({ id: 4, error: expect.stringContaining('SyntaxError') });
  });

  it('reads each load from its own pieces, while another comes', () => {
    const a = `{"ok":${answer}}`;
    for (let at = 0; at < a.length; at += 100) {
      send({ type: 'piece', load: 9, root: '/w', text: a.slice(at, at + 100) });
      if (at === 300) pieces(10, '{"ok":[]}', 3);
    }
    expect(send({ type: 'load', id: 5, load: 10, root: '/w' })).toEqual({ id: 5, count: 0 });
    expect(send({ type: 'load', id: 6, load: 9, root: '/w' })).toEqual({ id: 6, count: 50 });
    expect(send({ type: 'load', id: 7, load: 9, root: '/w' })).toMatchObject({ id: 7, error: expect.any(String) });
  });
});
