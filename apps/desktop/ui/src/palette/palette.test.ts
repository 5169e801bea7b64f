import { describe, expect, it, vi } from 'vitest';
import { buildPaletteItems, fileHint, symbolItem, type PaletteActions, type PaletteSources } from './items';
import { MAX_RESULTS, rankPaletteItems, scorePaletteItem } from './ranking';
import type { PaletteItem } from './types';

const item = (label: string, extra: Partial<PaletteItem> = {}): PaletteItem => ({
  id: `test:${label}`,
  label,
  group: 'Commands',
  onSelect: () => {},
  ...extra,
});

const terminal = item('Open Terminal', {
  detail: 'Create a terminal in the current workspace',
  hint: 'command',
  keywords: ['terminal', 'shell', 'console'],
});
const taskList = item('Open Task List', {
  detail: 'Grouped task list sourced from markdown checkboxes',
  hint: 'command',
  keywords: ['tasks', 'todo', 'checklist'],
});

describe('scorePaletteItem', () => {
  it.each([
    ['an empty query', terminal, '', 100],
    ['a keyword that begins with the query beats the label containing it', terminal, 'term', 116],
    ['case and surrounding spaces are ignored', terminal, '  TERM ', 116],
    ['a field equal to the query', terminal, 'shell', 120],
    ['a field containing the query at its first occurrence', item('abcabc'), 'bc', 89],
    ['characters in order only', taskList, 'ots', 40],
    ['each character at its first occurrence after the previous one', item('xaxbxb'), 'ab', 44],
    ['spaces alone: 120 less the shortest field', item('Open Settings', { hint: 'command' }), '   ', 113],
    ['no match at all', terminal, 'zzz', -1],
    ['a late subsequence raises nothing (48 - 62 < -1)', item(`a${'x'.repeat(60)}b`), 'ab', -1],
    ['empty fields are skipped', item('', { detail: '', keywords: ['', 'x'] }), '  ', 119],
  ])('%s', (_name, entry, query, score) => {
    expect(scorePaletteItem(entry, query)).toBe(score);
  });
});

describe('rankPaletteItems', () => {
  it('drops what does not match and orders by score, then by label', () => {
    const items = [item('beta'), item('alpha'), item('zeta bet'), item('Beta'), item('gamma')];
    expect(rankPaletteItems(items, 'bet').map((i) => i.label)).toEqual(['beta', 'Beta', 'zeta bet']);
    expect(rankPaletteItems(items, '').map((i) => i.label)).toEqual(['alpha', 'beta', 'Beta', 'gamma', 'zeta bet']);
  });

  it('shows at most the first 64 by score', () => {
    const files = Array.from({ length: 65 }, (_, i) => item(`note${String(i).padStart(2, '0')}.md`));
    const ranked = rankPaletteItems([...files, item('no')], 'note');
    expect(ranked).toHaveLength(MAX_RESULTS);
    expect(ranked[0].label).toBe('note00.md');
    expect(ranked.at(-1)?.label).toBe('note63.md');
  });

  it('keeps only the best while scoring, with the order a full stable sort gives', () => {
    // Many ties on score and on label (items that differ only in their id), in a scrambled order.
    const labels = ['alpha', 'Alpha', 'beta', 'b', 'ab', 'ba', 'alp', 'zeta', 'a b', 'Ä'];
    const items = Array.from({ length: 900 }, (_, i) =>
      item(labels[(i * 7) % labels.length] + (i % 3 === 0 ? '' : String(i % 11)), { id: `i${i}` }),
    );
    const collator = new Intl.Collator();
    for (const query of ['', 'a', 'b', 'al', '1', 'zz']) {
      const reference = items
        .map((it) => ({ it, score: scorePaletteItem(it, query) }))
        .filter((e) => e.score >= 0)
        .sort((x, y) => y.score - x.score || collator.compare(x.it.label, y.it.label))
        .slice(0, MAX_RESULTS)
        .map((e) => e.it.id);
      expect(rankPaletteItems(items, query).map((it) => it.id)).toEqual(reference);
    }
  });
});

function build(overrides: Partial<PaletteSources> = {}) {
  const actions: PaletteActions = {
    applyAppTheme: vi.fn(),
    openSettings: vi.fn(),
    createFile: vi.fn(),
    createDirectory: vi.fn(),
    showTab: vi.fn(),
    openFileAt: vi.fn(),
    openLocation: vi.fn(),
    openTaskListView: vi.fn(),
    openTaskBoardView: vi.fn(),
    toggleInspectorMode: vi.fn(),
    createDiagram: vi.fn(),
    cyclePreviewMode: vi.fn(),
    openTerminal: vi.fn(),
  };
  const sources: PaletteSources = {
    workspacePath: '/w',
    resolvedTheme: 'dark',
    tabPaths: [],
    recentFiles: [],
    workspaceFiles: [],
    ...overrides,
  };
  return { items: buildPaletteItems(sources, actions), actions };
}

describe('buildPaletteItems', () => {
  it('offers only the workspace-free commands without a workspace', () => {
    const { items } = build({ workspacePath: null });
    expect(items.map((i) => i.label)).toEqual([
      'Open Terminal',
      'Switch To Light Theme',
      'Open Settings',
      'Open Task List',
      'Open Task Board',
    ]);
    expect(items[0]).toMatchObject({ detail: 'Open a workspace to create a terminal', shortcut: 'Ctrl+`' });
    expect(items.every((i) => i.hint === 'command' && i.group === 'Commands')).toBe(true);
  });

  it('switches to the theme that is not showing', () => {
    const dark = build();
    dark.items.find((i) => i.id === 'command:theme')?.onSelect();
    expect(dark.actions.applyAppTheme).toHaveBeenCalledWith('light');

    const light = build({ resolvedTheme: 'light' });
    const entry = light.items.find((i) => i.id === 'command:theme');
    expect(entry?.label).toBe('Switch To Dark Theme');
    entry?.onSelect();
    expect(light.actions.applyAppTheme).toHaveBeenCalledWith('dark');
  });

  it('lists commands, tabs, recent files, files and symbols in that order', () => {
    const { items, actions } = build({
      tabPaths: ['/w/src/a.ts'],
      recentFiles: [{ path: '/w/notes/today.md', last_opened: '2025-01-01T00:00:00Z' }],
      workspaceFiles: ['/w/Makefile'],
    });
    items.push(symbolItem({ name: 'main', kind: 'function', path: '/w/src/a.ts', line: 3, column: 2 }, '/w', actions));
    expect(items.map((i) => i.id)).toEqual([
      'command:terminal',
      'command:theme',
      'command:settings',
      'command:new-file',
      'command:new-folder',
      'command:new-task',
      'command:tasks-inspector',
      'command:diagrams-inspector',
      'command:new-flowchart-diagram',
      'command:new-sequence-diagram',
      'command:tasks-list',
      'command:tasks-board',
      'tab:/w/src/a.ts',
      'recent:/w/notes/today.md',
      'file:/w/Makefile',
      'symbol:/w/src/a.ts:3:2:main',
    ]);
    const [tab, recent, file, sym] = items.slice(-4);
    expect(tab).toMatchObject({ label: 'a.ts', detail: 'src/a.ts', hint: 'tab', group: 'Tabs' });
    expect(recent).toMatchObject({ label: 'today.md', detail: 'notes/today.md', hint: 'recent', group: 'Recent Files' });
    expect(file).toMatchObject({ label: 'Makefile', detail: 'Makefile', hint: 'FILE', keywords: ['file', '/w/Makefile'] });
    expect(sym).toMatchObject({ label: 'main', detail: 'src/a.ts:3', hint: 'function', group: 'Symbols' });

    for (const entry of items) entry.onSelect();
    expect(actions.openTerminal).toHaveBeenCalled();
    expect(actions.createFile).toHaveBeenCalledWith('/w');
    expect(actions.createDirectory).toHaveBeenCalledWith('/w');
    expect(actions.showTab).toHaveBeenCalledWith('/w/src/a.ts');
    expect(actions.openFileAt).toHaveBeenCalledWith('/w/notes/today.md', 1, 0);
    expect(actions.openFileAt).toHaveBeenCalledWith('/w/Makefile', 1, 0);
    expect(actions.openLocation).toHaveBeenCalledWith('/w/src/a.ts', 3, 2);
    // "New Task" and "Open Task List" both lead to the list, where the task is typed
    expect(actions.openTaskListView).toHaveBeenCalledTimes(2);
    expect(actions.openTaskBoardView).toHaveBeenCalledTimes(1);
    expect(vi.mocked(actions.toggleInspectorMode).mock.calls).toEqual([['tasks'], ['diagrams']]);
  });

  it('offers the preview toggle for markdown and diagram files only, and the diagram commands with a workspace', () => {
    const ids = (overrides: Parameters<typeof build>[0]) => build(overrides).items.map((i) => i.id);
    expect(ids({ activePath: '/w/notes/a.MD', previewMode: 'split' })).toContain('command:preview');
    expect(ids({ activePath: '/w/flow.mmd' })).toContain('command:preview');
    expect(ids({ activePath: '/w/src/a.ts' })).not.toContain('command:preview');
    expect(ids({ workspacePath: null })).not.toContain('command:new-flowchart-diagram');

    const { items, actions } = build({ activePath: '/w/a.md', previewMode: 'split' });
    const preview = items.find((i) => i.id === 'command:preview');
    expect(preview?.detail).toBe('Current mode: split');
    preview?.onSelect();
    expect(actions.cyclePreviewMode).toHaveBeenCalled();
    items.find((i) => i.id === 'command:new-sequence-diagram')?.onSelect();
    expect(actions.createDiagram).toHaveBeenCalledWith('sequence');
  });

  it.each([
    ['/w/src/main.ts', 'TS'],
    ['/w/archive.tar.gz', 'GZ'],
    ['/w/.gitignore', 'FILE'],
    ['/w/Makefile', 'FILE'],
    ['C:\\w\\Notes.Md', 'MD'],
  ])('hints %s as %s', (path, hint) => {
    expect(fileHint(path)).toBe(hint);
  });
});
