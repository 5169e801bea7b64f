import { describe, expect, it } from 'vitest';
import { noteFiles, parseJournalDate, toNoteEntry } from './notes';

describe('notes', () => {
  it.each([
    ['/w/docs/readme.md', true],
    ['/w/notes/sub/index.md', true],
    ['/w/misc/sub/index.md', false],
    ['/w/misc/index.md', true],
    ['/w/OVERVIEW.md', true],
    ['/w/misc/page.md', false],
  ])('%s pinned: %s', (path, pinned) => {
    expect(toNoteEntry(path, '/w').pinned).toBe(pinned);
  });

  it.each([
    ['journal/2024-03-05.md', 20240305],
    ['journal/2024_3_5 standup.md', 20240305],
    ['journal/20240228.md', 20240228],
    ['journal/20241301.md', null],
    ['journal/12024-03-05.md', null],
    ['journal/2024-02-31.md', 20240231],
  ])('parseJournalDate(%s) = %s', (text, value) => {
    expect(parseJournalDate(text)).toBe(value);
  });

  it('orders pinned, folder priority, newest journal date, depth, then name', () => {
    const files = [
      '/w/misc/deep/z.md',
      '/w/journal/20241301.md',
      '/w/journal/2024-02-28.md',
      '/w/journal/2024-03-05.md',
      '/w/b.md',
      '/w/a.md',
      '/w/docs/guide.md',
      '/w/README.md',
      '/w/tasks.md',
      '/w/notes/TASKS.md',
      '/w/code.ts',
    ];
    expect(noteFiles(files, '/w').map((n) => n.meta)).toEqual([
      'README.md',
      'docs/guide.md',
      'journal/2024-03-05.md',
      'journal/2024-02-28.md',
      'journal/20241301.md',
      'a.md',
      'b.md',
      'misc/deep/z.md',
    ]);
  });
});
