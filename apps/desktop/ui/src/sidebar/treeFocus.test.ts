import { describe, expect, it } from 'vitest';
import { rowAfterRemoval } from './treeFocus';

describe('rowAfterRemoval', () => {
  const rows = ['/w/docs', '/w/docs/a.md', '/w/docs/b.md', '/w/src', '/w/src/main.ts', '/w/z.md'];
  it.each([
    ['/w/docs/a.md', '/w/docs/b.md'], // the next row
    ['/w/docs', '/w/src'], // past everything inside the removed folder
    ['/w/z.md', '/w/src/main.ts'], // the last row: the one above
    ['/w/missing.md', null],
  ])('removing %s focuses %s', (removed, expected) => {
    expect(rowAfterRemoval(rows, removed)).toBe(expected);
  });
  it('leaves nothing to focus when the only row goes', () => {
    expect(rowAfterRemoval(['/w/a.md'], '/w/a.md')).toBeNull();
  });
});
