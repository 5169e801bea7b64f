import { describe, expect, it } from 'vitest';
import { excerptParts, resultFolder } from './excerpt';

describe('excerptParts', () => {
  it.each([
    // before, hit, after -> shown
    [['let a = ', 'x', ';'], ['let a = ', 'x', ';']],
    [['        return ', 'x', ''], ['return ', 'x', '']],
    [['const veryLongName = someObject.field.', 'target', '(1)'], ['…bject.field.', 'target', '(1)']],
    [['', 'start', ' of line'], ['', 'start', ' of line']],
  ])('%j shows %j', (parts, shown) => {
    const [before, hit, after] = parts as [string, string, string];
    expect(excerptParts(before, hit, after)).toEqual(shown);
  });
});

describe('resultFolder', () => {
  it.each([
    ['/w/src/a/mod.rs', '/w', 'src/a'],
    ['/w/mod.rs', '/w', ''],
    ['/elsewhere/mod.rs', '/w', '/elsewhere'],
    ['C:\\w\\src\\mod.rs', 'C:\\w', 'src'],
  ])('%s in %s is in %j', (path, root, folder) => {
    expect(resultFolder(path, root)).toBe(folder);
  });
});
