import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchMatch, WorkspaceSearchResult } from '../types';
import {
  DelayedSearch,
  groupMatches,
  highlightParts,
  matchColumns,
  matchPlacement,
  openingColumn,
  type SearchState,
} from './logic';

const match = (path: string, line_number: number, line = 'text', column_start = 0, column_end = 4): SearchMatch => ({
  kind: 'text',
  path,
  line_number,
  line,
  column_start,
  column_end,
});

describe('grouping', () => {
  it('groups by file in the order of first matches, keeping the answer order', () => {
    const groups = groupMatches([
      match('/w/b.md', 4),
      match('/w/a.md', 1),
      match('/w/b.md', 2),
      match('/w/b.md', 9),
    ]);
    expect(groups.map((g) => [g.name, g.matches.map((m) => m.line_number)])).toEqual([
      ['b.md', [4, 2, 9]],
      ['a.md', [1]],
    ]);
  });
});

describe('highlighting', () => {
  it.each([
    ['inside', 'hello world', 6, 11, ['hello ', 'world', '']],
    ['beyond the end', 'short', 20, 25, ['short', '', '']],
    ['end before start', 'abcdef', 4, 2, ['abcd', '', 'ef']],
    ['negative start', 'abc', -3, 1, ['', 'a', 'bc']],
  ] as const)('clamps a match %s', (_, line, start, end, parts) => {
    expect(highlightParts(line, start, end)).toEqual(parts);
  });

  // Columns as the backend gives them: bytes of the line as it is on disk,
  // from the first byte of the match to the end of its last character.
  it.each([
    ['ASCII', 'Find the needle', 'needle', 9, 15],
    ['accented letters before', 'Größe über alles', 'über', 8, 13],
    ['an emoji before', '😀 done', 'done', 5, 9],
    ['a capital whose lower case is longer', 'İstanbul x', 'x', 10, 11],
    ['the Kelvin sign before', '\u212A x', 'x', 4, 5],
    ['the ohm sign before', '\u2126 ohm', 'ohm', 4, 7],
    ['the angstrom sign before', '\u212B x', 'x', 4, 5],
    ['a capital sharp s before', '\u1E9E x', 'x', 4, 5],
    ['a capital whose lower case is longer in bytes', '\u023Ax', 'x', 2, 3],
    ['a match on the Kelvin sign itself', 'a\u212Ab', 'k', 1, 4],
    ['a symbol name', 'naïveSort', 'sort', 6, 10],
  ])('lands on the matched text with %s', (_, line, query, start, end) => {
    const columns = matchColumns({ line, column_start: start, column_end: end });
    expect(line.slice(columns.start, columns.end).toLowerCase()).toBe(query);
  });
});

// A line too long to send whole comes as a window around the hit, cut with
// "…", while the columns count bytes of the whole line.
describe('placing a match in a cut line', () => {
  const cut = '\u2026';
  it.each([
    // line, column_start, column_end, query -> highlighted text, opening column
    ['a line', 'find the needle', 9, 15, 'NEEDLE', 'needle', 9],
    ['a line that starts with the mark', `${cut} then the needle`, 13, 19, 'needle', 'needle', 11],
    [
      'an ASCII window',
      `${cut}${'x'.repeat(200)}NeedleFinder${'y'.repeat(787)}${cut}`,
      5000,
      5012,
      'needlefinder',
      'NeedleFinder',
      5000,
    ],
    [
      'a window with wide characters before the hit',
      `${cut}${'é'.repeat(100)}Hit${'z'.repeat(700)}${cut}`,
      3000,
      3003,
      'hit',
      'Hit',
      2900,
    ],
    ['a window ending at the line end', `${cut}${'😀'.repeat(50)} İx`, 4000, 4001, 'x', 'x', 4000 - 203 + 102],
  ])('%s', (_, line, start, end, query, shown, column) => {
    const placed = matchPlacement({ line, column_start: start, column_end: end }, query);
    expect(line.slice(placed.start, placed.end)).toBe(shown);
    expect(placed.column).toBe(column);
  });

  it('shows a window whose hit it cannot find unhighlighted and opens at the column', () => {
    const line = `${cut}${'a'.repeat(900)}${cut}`;
    expect(matchPlacement({ line, column_start: 5000, column_end: 5003 }, 'zzz')).toEqual({
      start: 1,
      end: 1,
      column: 5000,
    });
  });
});

// What was cut off before a window may hold characters of any width: the
// column at which the match opens is counted in the file's line.
describe('opening a match in a line cut at its start', () => {
  const cut = '\u2026';
  // 600 two-byte letters, then the hit: the backend sends the window from
  // byte 1000 (200 bytes before the hit) with the hit at byte 1200.
  const line = `${'ж'.repeat(600)}needle`;
  const match = { path: '/w/long.md', line_number: 2, line: `${cut}${'ж'.repeat(100)}needle`, column_start: 1200, column_end: 1206 };
  const file = `# Long\r\n${line}\r\nmore\r\n`;

  it.each([
    ['the line as the file holds it', async () => file, 600],
    ['a file that cannot be read', async () => Promise.reject({ kind: 'PathNotFound', message: '/w/long.md' }), 1100],
    ['a line changed since the search', async () => `# Long\n${'ж'.repeat(599)}x needle\n`, 1100],
    ['a file with fewer lines now', async () => '# Long', 1100],
  ])('%s', async (_, readFile, column) => {
    expect(await openingColumn(match, 'NEEDLE', readFile)).toBe(column);
  });

  it('reads nothing for a line sent whole', async () => {
    const readFile = vi.fn(async () => file);
    expect(await openingColumn({ ...match, line: 'жж needle', column_start: 5, column_end: 11 }, 'needle', readFile)).toBe(3);
    expect(readFile).not.toHaveBeenCalled();
  });
});

describe('delayed search', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const answer = (query: string, matches: SearchMatch[], truncated = false): WorkspaceSearchResult => ({
    query,
    matches,
    truncated,
  });

  function setup() {
    const pending: { query: string; resolve: (r: WorkspaceSearchResult) => void; reject: (e: unknown) => void }[] = [];
    const send = vi.fn(
      (query: string) =>
        new Promise<WorkspaceSearchResult>((resolve, reject) => pending.push({ query, resolve, reject })),
    );
    let state: SearchState | null = null;
    const search = new DelayedSearch(send, (next) => (state = next));
    return { search, send, pending, state: () => state! };
  }

  it('sends one search, as typed, 350 ms after the last key', async () => {
    const { search, send } = setup();
    for (const text of [' n', ' ne', ' nee', ' need', ' needl']) {
      search.setQuery(text);
      vi.advanceTimersByTime(100);
    }
    expect(send).not.toHaveBeenCalled();
    vi.advanceTimersByTime(249);
    expect(send).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(send.mock.calls).toEqual([[' needl']]);
  });

  it('sends nothing for a blank query and clears the results', async () => {
    const { search, send, pending, state } = setup();
    search.setQuery('x');
    vi.advanceTimersByTime(350);
    pending[0].resolve(answer('x', [match('/w/a.md', 1)], true));
    await vi.runAllTimersAsync();
    expect(state()).toMatchObject({ truncated: true, running: false });

    search.setQuery('   ');
    vi.advanceTimersByTime(350);
    expect(send).toHaveBeenCalledTimes(1);
    expect(state()).toMatchObject({ query: '   ', matches: [], truncated: false, running: false });
  });

  it('applies only the answer to the latest query, whatever the order of answers', async () => {
    const { search, pending, state } = setup();
    search.setQuery('ne');
    vi.advanceTimersByTime(350);
    search.setQuery('needle');
    vi.advanceTimersByTime(350);
    expect(state().running).toBe(true);

    pending[1].resolve(answer('needle', [match('/w/new.md', 1)]));
    await vi.runAllTimersAsync();
    pending[0].resolve(answer('ne', [match('/w/old.md', 1), match('/w/old.md', 2)]));
    await vi.runAllTimersAsync();
    expect(state().matches.map((m) => m.path)).toEqual(['/w/new.md']);
    expect(state().running).toBe(false);

    // an older answer still running does not end the running mark of the newer one
    search.setQuery('a');
    vi.advanceTimersByTime(350);
    search.setQuery('ab');
    vi.advanceTimersByTime(350);
    pending[2].reject(new Error('late failure'));
    await vi.runAllTimersAsync();
    expect(state().running).toBe(true);
  });

  it('keeps the previous results when a search fails, and drops everything once disposed', async () => {
    const { search, pending, state } = setup();
    search.setQuery('one');
    vi.advanceTimersByTime(350);
    pending[0].resolve(answer('one', [match('/w/a.md', 3)]));
    await vi.runAllTimersAsync();

    search.setQuery('two');
    vi.advanceTimersByTime(350);
    pending[1].reject({ kind: 'WorkspaceNotOpen' });
    await vi.runAllTimersAsync();
    expect(state()).toMatchObject({ query: 'two', running: false });
    expect(state().matches.map((m) => m.line_number)).toEqual([3]);

    search.setQuery('three');
    search.dispose();
    vi.advanceTimersByTime(1000);
    expect(pending).toHaveLength(2);
  });
});
