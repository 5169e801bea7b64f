import { describe, expect, it } from 'vitest';
import type { DocumentSymbol, FileEntry, LspSnapshot } from '../types';
import { moveWorkspaceEntry } from './fileOps';
import { symbolKey } from '../shared/symbols';
import { dragPanelHeight, enclosingSymbols, lspStatusMessage, moveRecentToFront } from './logic';

const sym = (name: string, from: [number, number], to: [number, number], children: DocumentSymbol[] = []) =>
  ({
    name,
    kind: 'function',
    path: '/w/a.ts',
    range: { start: { line: from[0], column: from[1] }, end: { line: to[0], column: to[1] } },
    children,
  }) as DocumentSymbol;

describe('enclosingSymbols', () => {
  const inner = sym('inner', [3, 4], [5, 1]);
  const outer = sym('outer', [1, 0], [10, 0], [sym('before', [2, 0], [2, 9]), inner]);
  const symbols = [outer, sym('later', [12, 0], [14, 0])];

  it.each([
    [{ line: 4, column: 0 }, ['outer', 'inner']],
    [{ line: 3, column: 4 }, ['outer', 'inner']],
    [{ line: 3, column: 3 }, ['outer']],
    [{ line: 5, column: 1 }, ['outer', 'inner']],
    [{ line: 5, column: 2 }, ['outer']],
    [{ line: 11, column: 0 }, []],
  ])('at %o: %o', (position, names) => {
    expect(enclosingSymbols(symbols, position).map((s) => s.name)).toEqual(names);
  });

  it('is empty without a cursor, and keys the innermost symbol', () => {
    expect(enclosingSymbols(symbols, null)).toEqual([]);
    expect(symbolKey(inner)).toBe('/w/a.ts:3:4:inner');
  });
});

describe('controller rules', () => {
  it('reports the first unavailable or crashed server', () => {
    const snapshot: LspSnapshot = {
      statuses: [
        { server_id: 'a', display_name: 'A', state: 'ready' },
        { server_id: 'b', display_name: 'B', state: 'crashed', message: 'B crashed' },
        { server_id: 'c', display_name: 'C', state: 'unavailable', message: 'C missing' },
      ],
    };
    expect(lspStatusMessage(snapshot)).toBe('B crashed');
    expect(lspStatusMessage({})).toBeNull();
  });

  it('moves a reopened workspace to the front of the recent list', () => {
    const recent = [
      { path: '/a', last_opened: '2024-01-01T00:00:00Z' },
      { path: '/b', last_opened: '2024-01-02T00:00:00Z' },
      { path: '/c', last_opened: '2024-01-03T00:00:00Z' },
    ];
    const now = new Date('2025-05-06T07:08:09Z');
    expect(moveRecentToFront(recent, '/b', now).map((r) => r.path)).toEqual(['/b', '/a', '/c']);
    expect(moveRecentToFront(recent, '/b', now)[0].last_opened).toBe('2025-05-06T07:08:09.000Z');
  });

  it('keeps the bottom panel between 160 px and the main area less 120 px', () => {
    // main area from y=0 to y=800
    expect(dragPanelHeight(0, 0, 800)).toBe(680);
    expect(dragPanelHeight(790, 0, 800)).toBe(160);
    expect(dragPanelHeight(500, 0, 800)).toBe(300);
    expect(dragPanelHeight(0, 0, 200)).toBe(160);
  });
});

describe('moveWorkspaceEntry', () => {
  function deps(listing: FileEntry[]) {
    const log: string[] = [];
    return {
      log,
      deps: {
        listDirectory: async (path: string, hidden: boolean) => {
          log.push(`list ${path} ${hidden}`);
          return listing;
        },
        renameFile: async (from: string, to: string) => void log.push(`rename ${from} ${to}`),
        afterMove: async (from: string, to: string) => void log.push(`after ${from} ${to}`),
      },
    };
  }
  const entry = (path: string): FileEntry => ({ name: path.split('/').pop()!, path, is_dir: false });

  it('does nothing for the same path and refuses a folder into itself', async () => {
    const { deps: d, log } = deps([]);
    expect(await moveWorkspaceEntry('/w/a', '/w/a', d)).toBe(false);
    await expect(moveWorkspaceEntry('/w/a', '/w/a/b/a', d)).rejects.toThrow('Cannot move a folder into itself.');
    expect(log).toEqual([]);
  });

  it('refuses a clash ignoring case, but allows a change of case of the entry itself', async () => {
    const { deps: d } = deps([entry('/w/docs/Notes.md')]);
    await expect(moveWorkspaceEntry('/w/notes.md', '/w/docs/notes.md', d)).rejects.toThrow(
      'notes.md already exists in docs.',
    );
    const same = deps([entry('/w/docs/Notes.md')]);
    expect(await moveWorkspaceEntry('/w/docs/Notes.md', '/w/docs/notes.md', same.deps)).toBe(true);
    expect(same.log).toEqual([
      'list /w/docs true',
      'rename /w/docs/Notes.md /w/docs/notes.md',
      'after /w/docs/Notes.md /w/docs/notes.md',
    ]);
  });
});
