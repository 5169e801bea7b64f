import { describe, expect, it } from 'vitest';
import {
  baseName,
  fileKind,
  isLanguageServerFile,
  isMarkdownFile,
  isPreviewableFile,
  isSameOrInside,
  isTextFile,
  joinPath,
  parentPath,
  relativeToWorkspace,
  remapPath,
} from './paths';

describe('path functions', () => {
  it.each([
    ['/w/a/b.txt', 'b.txt', '/w/a'],
    ['C:\\w\\a.md', 'a.md', 'C:\\w'],
    ['/w\\mixed/x', 'x', '/w\\mixed'],
    ['name', 'name', 'name'],
    ['/top', 'top', '/top'],
  ])('%s: base %s, parent %s', (path, base, parent) => {
    expect(baseName(path)).toBe(base);
    expect(parentPath(path)).toBe(parent);
  });

  it('joins with the separator the folder already uses', () => {
    expect(joinPath('/w/a', 'b')).toBe('/w/a/b');
    expect(joinPath('C:\\w', 'b')).toBe('C:\\w\\b');
  });

  it.each([
    ['/w/a/b.md', '/w', 'a/b.md'],
    ['/w', '/w', '/w'],
    ['/other/x', '/w', '/other/x'],
    ['/w/x', null, '/w/x'],
    ['C:\\w\\x', 'C:\\w', 'x'],
  ])('relativeToWorkspace(%s, %s) = %s', (path, root, expected) => {
    expect(relativeToWorkspace(path, root)).toBe(expected);
  });

  it('remaps only the path itself and paths below it', () => {
    expect(remapPath('/w/a', '/w/a', '/w/b')).toBe('/w/b');
    expect(remapPath('/w/a/x.ts', '/w/a', '/w/b')).toBe('/w/b/x.ts');
    expect(remapPath('/w/ab/x.ts', '/w/a', '/w/b')).toBeNull();
    expect(isSameOrInside('/w/a\\x', '/w/a')).toBe(true);
    expect(isSameOrInside('/w/ab', '/w/a')).toBe(false);
  });
});

describe('file kinds', () => {
  it.each([
    ['/w/logo.SVG', 'image'],
    ['/w/doc.pdf', 'pdf'],
    ['/w/a.zip', 'binary'],
    ['/w/font.woff2', 'binary'],
    ['/w/Makefile', 'text'],
    ['/w/notes.MD', 'text'],
    ['/w/.gitignore', 'text'],
  ])('%s is %s', (path, kind) => {
    expect(fileKind(path)).toBe(kind);
  });

  it('markdown and diagram files are previewable text', () => {
    expect(isMarkdownFile('/w/README.Md')).toBe(true);
    expect(isPreviewableFile('/w/flow.mermaid')).toBe(true);
    expect(isPreviewableFile('/w/x.ts')).toBe(false);
    expect(isTextFile('/w/photo.png')).toBe(false);
  });

  it('only script sources go to a language server', () => {
    const served = ['/w/a.ts', '/w/a.MTS', '/w/a.cts', '/w/a.tsx', '/w/a.js', '/w/a.mjs', '/w/a.cjs', '/w/a.jsx'];
    expect(served.filter(isLanguageServerFile)).toEqual(served);
    expect(['/w/a.md', '/w/a.txt', '/w/a.json', '/w/ts', '/w/a.d.ts.map'].filter(isLanguageServerFile)).toEqual([]);
  });
});
