import { describe, expect, it } from 'vitest';
import type { PreviewMode } from '../shared/types';
import {
  breadcrumbSegments,
  canSave,
  nextPreviewMode,
  PREVIEW_MODE_LABEL,
  surfaceFor,
  svgExportName,
  type EditorTab,
} from './surface';

const tab = (path: string, content: string | null, loadError?: string): EditorTab => ({
  path,
  isDirty: false,
  content,
  ...(loadError !== undefined ? { loadError } : {}),
});

describe('what the surface shows', () => {
  it.each<[string, EditorTab | null, PreviewMode, string]>([
    ['/w/logo.svg', tab('/w/logo.svg', ''), 'editor', 'image'],
    ['/w/PHOTO.JPG', tab('/w/PHOTO.JPG', ''), 'editor', 'image'],
    ['/w/doc.pdf', tab('/w/doc.pdf', ''), 'editor', 'pdf'],
    ['/w/a.zip', tab('/w/a.zip', ''), 'editor', 'info'],
    ['/w/Makefile', tab('/w/Makefile', 'all:'), 'editor', 'editor'],
    ['/w/a.ts', tab('/w/a.ts', null), 'editor', 'loading'],
    ['/w/a.ts', tab('/w/a.ts', 'x'), 'preview', 'editor'],
    ['/w/A.MD', tab('/w/A.MD', '# a'), 'preview', 'preview'],
    ['/w/a.md', tab('/w/a.md', '# a'), 'split', 'split'],
    ['/w/a.mmd', tab('/w/a.mmd', 'graph TD'), 'split', 'split'],
    ['/w/a.md', tab('/w/a.md', null), 'preview', 'loading'],
  ])('%s (%s, mode %s) -> %s', (path, t, mode, kind) => {
    expect(surfaceFor(path, t, mode, true).kind).toBe(kind);
  });

  it('shows the welcome screen with no active path', () => {
    expect(surfaceFor(null, null, 'editor', true)).toEqual({ kind: 'welcome' });
  });

  it('edits previewable files as source while no preview exists', () => {
    expect(surfaceFor('/w/a.md', tab('/w/a.md', '# a'), 'preview', false).kind).toBe('editor');
  });
});

describe('a tab whose read failed', () => {
  const failed = tab('/w/gone.ts', '', 'No such file');

  it('shows the failure instead of an editor, in every mode', () => {
    for (const mode of ['editor', 'split', 'preview'] as const) {
      expect(surfaceFor('/w/gone.ts', failed, mode, true)).toEqual({ kind: 'load-error', message: 'No such file' });
    }
  });

  it('never saves its stand-in text', () => {
    expect(canSave(failed)).toBe(false);
    expect(canSave(tab('/w/gone.ts', '', ''))).toBe(false);
    expect(canSave(tab('/w/a.ts', null))).toBe(false);
    expect(canSave(tab('/w/a.ts', ''))).toBe(true);
  });
});

describe('preview modes', () => {
  it('cycle Source, Split, Preview and back', () => {
    const seen: string[] = [];
    let mode: PreviewMode = 'editor';
    for (let i = 0; i < 4; i += 1) {
      seen.push(PREVIEW_MODE_LABEL[mode]);
      mode = nextPreviewMode(mode);
    }
    expect(seen).toEqual(['Source', 'Split', 'Preview', 'Source']);
  });
});

describe('breadcrumb and export names', () => {
  it.each<[string, string | null, string[]]>([
    ['/home/u/w/src/a.ts', '/home/u/w', ['src', 'a.ts']],
    ['/home/u/w/src/a.ts', null, ['home', 'u', 'w', 'src', 'a.ts']],
    ['/elsewhere/a.ts', '/home/u/w', ['elsewhere', 'a.ts']],
    ['C:\\w\\src\\a.ts', 'C:\\w', ['src', 'a.ts']],
    ['/w//a.ts', '/w', ['a.ts']],
  ])('%s under %s', (path, root, segments) => {
    expect(breadcrumbSegments(path, root)).toEqual(segments);
  });

  it.each([
    ['/w/flow.mmd', 'flow.svg'],
    ['/w/a.b.mermaid', 'a.b.svg'],
    ['/w/.mmd', 'diagram.svg'],
  ])('%s exports as %s', (path, name) => {
    expect(svgExportName(path)).toBe(name);
  });
});
