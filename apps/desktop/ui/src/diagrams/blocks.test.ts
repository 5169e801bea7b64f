import { describe, expect, it } from 'vitest';
import type { SearchMatch } from '../types';
import {
  buildWorkspaceDiagrams,
  currentFileDiagrams,
  diagramBlocks,
  diagramFolder,
  diagramTitle,
  newDiagramPath,
  recentDiagrams,
} from './blocks';

describe('fence scan', () => {
  it('finds fences in any case, with CRLF, and reports the opening line; an unclosed fence is not one', () => {
    const text = ['# Note', '```Mermaid', 'graph TD', '  A-->B', '```', 'text', '```mermaid title', '%% title: Flow', 'x```', '```mermaid', 'never closed'].join('\n');
    expect(diagramBlocks('/w/n.md', text)).toEqual([
      { id: 'diagram-1', title: 'graph TD', code: 'graph TD\n  A-->B', line: 2 },
      { id: 'diagram-2', title: 'Flow', code: '%% title: Flow\nx', line: 7 },
    ]);
    expect(diagramBlocks('/w/n.md', '```mermaid\r\npie\r\n```')).toMatchObject([{ code: 'pie', line: 1 }]);
  });

  it('a Mermaid file is one block of the whole text', () => {
    expect(diagramBlocks('/w/a.mmd', '\n\n%% title:\nsequenceDiagram\n')).toEqual([
      { id: 'diagram-1', title: 'Diagram', code: '%% title:\nsequenceDiagram', line: 1 },
    ]);
  });
});

describe('title rule', () => {
  it.each([
    ['%% title:', 'Diagram'],
    ['%% title:   ', 'Diagram'],
    ['graph TD\n%%Title :  Long directive titles are never shortened at all, however long', 'Long directive titles are never shortened at all, however long'],
    ['%% a comment\n  flowchart    LR  ', 'flowchart LR'],
    ['x'.repeat(44), 'x'.repeat(44)],
    ['y'.repeat(60), `${'y'.repeat(41)}...`],
    ['%% only comments', 'Diagram'],
    ['', 'Diagram'],
  ])('%j gives %j', (code, title) => expect(diagramTitle(code, 'Diagram')).toBe(title));
});

describe('current-file diagrams', () => {
  it('gives metas per kind and nothing for other or unloaded files', () => {
    expect(currentFileDiagrams('/w/a.mmd', 'graph TD')).toEqual([{ id: 'diagram-1', title: 'graph TD', line: 1, meta: 'Diagram file' }]);
    expect(currentFileDiagrams('/w/n.md', 'x\n```mermaid\npie\n```')).toEqual([{ id: 'diagram-1', title: 'pie', line: 2, meta: 'Line 2' }]);
    expect(currentFileDiagrams('/w/n.md', null)).toEqual([]);
    expect(currentFileDiagrams('/w/a.ts', '```mermaid\npie\n```')).toEqual([]);
    expect(currentFileDiagrams(null, '')).toEqual([]);
  });
});

const match = (path: string, line: number): SearchMatch => ({
  kind: 'text',
  path,
  line_number: line,
  line: '```mermaid',
  column_start: 0,
  column_end: 10,
});

describe('workspace diagrams', () => {
  const files = ['/w/z.mmd', '/w/docs/flow.MMD', '/w/.hidden/secret.mmd', '/w/notes/a.md', '/w/deep/er/b.mermaid', '/w/readme.md'];
  const matches = [match('/w/notes/a.md', 4), match('/w/notes/a.md', 9), match('/w/notes/a.md', 20), match('/w/readme.md', 2), match('/w/.hidden/n.md', 1)];

  it('lists files and notes with counts, metas and first lines, ordered by folder priority, depth and path', () => {
    expect(buildWorkspaceDiagrams('/w', files, matches, false)).toEqual([
      { path: '/w/docs/flow.MMD', title: 'flow.MMD', meta: 'docs/flow.MMD · Diagram file', kind: 'file', count: 1, line: 1 },
      { path: '/w/notes/a.md', title: 'a.md', meta: 'notes/a.md · 3 embedded diagrams', kind: 'note', count: 3, line: 4 },
      { path: '/w/readme.md', title: 'readme.md', meta: 'readme.md · 1 embedded diagram', kind: 'note', count: 1, line: 2 },
      { path: '/w/z.mmd', title: 'z.mmd', meta: 'z.mmd · Diagram file', kind: 'file', count: 1, line: 1 },
      { path: '/w/deep/er/b.mermaid', title: 'b.mermaid', meta: 'deep/er/b.mermaid · Diagram file', kind: 'file', count: 1, line: 1 },
    ]);
  });

  it('shows hidden folders only when hidden files are shown', () => {
    const shown = buildWorkspaceDiagrams('/w', files, matches, true).map((d) => d.path);
    expect(shown).toContain('/w/.hidden/secret.mmd');
    expect(shown).toContain('/w/.hidden/n.md');
  });

  it('recent diagrams follow the recent files, at most six', () => {
    const list = buildWorkspaceDiagrams('/w', Array.from({ length: 8 }, (_, i) => `/w/d${i}.mmd`), [], false);
    const recent = ['/w/d7.mmd', '/w/plain.ts', '/w/d1.mmd', '/w/d2.mmd', '/w/d3.mmd', '/w/d4.mmd', '/w/d5.mmd', '/w/d6.mmd'].map((path) => ({
      path,
      last_opened: '',
    }));
    expect(recentDiagrams(recent, list).map((d) => d.path)).toEqual(['/w/d7.mmd', '/w/d1.mmd', '/w/d2.mmd', '/w/d3.mmd', '/w/d4.mmd', '/w/d5.mmd']);
  });
});

describe('new diagram files', () => {
  it('goes to a top-level docs folder of any case, else the root', () => {
    expect(diagramFolder('/w', [{ path: '/w/Docs', name: 'Docs', is_dir: true }])).toBe('/w/Docs');
    expect(diagramFolder('/w', [{ path: '/w/docs', name: 'docs', is_dir: false }])).toBe('/w');
    expect(diagramFolder('C:\\w', [])).toBe('C:\\w');
  });

  it('counts up from 2 while the name is taken', () => {
    expect(newDiagramPath('/w/docs', 'flowchart', ['/w/docs/sequence.mmd'])).toBe('/w/docs/flowchart.mmd');
    expect(newDiagramPath('/w/docs', 'flowchart', ['/w/docs/flowchart.mmd'])).toBe('/w/docs/flowchart-2.mmd');
    expect(newDiagramPath('/w/docs', 'flowchart', ['/w/docs/flowchart.mmd', '/w/docs/flowchart-2.mmd'])).toBe('/w/docs/flowchart-3.mmd');
    expect(newDiagramPath('C:\\w', 'sequence', ['C:\\w\\sequence.mmd'])).toBe('C:\\w\\sequence-2.mmd');
  });
});
