import { describe, expect, it } from 'vitest';
import { findFileLinks } from './links';

describe('findFileLinks', () => {
  it.each([
    // line, cwd, expected [start, length, target, line, column]
    ['error in src/main.ts:12:5 here', '/w', [[9, 16, '/w/src/main.ts', 12, 5]]],
    ['  (src/a.ts:3), "lib/b.rs";', '/w', [[3, 10, '/w/src/a.ts', 3, undefined], [17, 8, '/w/lib/b.rs', undefined, undefined]]],
    ['./x.ts ../y.ts:4', '/w/sub', [[0, 6, '/w/sub/x.ts', undefined, undefined], [7, 9, '/w/y.ts', 4, undefined]]],
    ['/w/abs/file.ts:1:2', '/elsewhere', [[0, 18, '/w/abs/file.ts', 1, 2]]],
    ['see https://example.com/a/b:1', '/w', []],
    ['../../etc/passwd:1', '/w/sub', []],
    ['/W/Case.ts', '/w', [[0, 10, '/W/Case.ts', undefined, undefined]]],
    ['plain words only: 12', '/w', []],
    ['/wider/x.ts', '/w', []],
  ] as const)('%s in %s', (line, cwd, expected) => {
    const links = findFileLinks(line, cwd, '/w').map((l) => [l.start, l.length, l.target, l.line, l.column]);
    expect(links).toEqual(expected);
  });

  it('writes targets with backslashes under a Windows root', () => {
    expect(findFileLinks('src\\main.ts:2', 'C:\\w', 'C:\\w')).toEqual([
      { start: 0, length: 13, target: 'C:\\w\\src\\main.ts', line: 2, column: undefined },
    ]);
  });
});
