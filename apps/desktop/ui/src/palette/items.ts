// The palette's entries, built by the workbench from its state.

import { baseName, isPreviewableFile, relativeToWorkspace } from '../paths';
import type { RecentItem, Theme } from '../types';
import type { PreviewMode, ResolvedTheme } from '../shared/types';
import type { SymbolHit } from './symbolTable';
import type { PaletteItem } from './types';

export interface PaletteSources {
  workspacePath: string | null;
  resolvedTheme: ResolvedTheme;
  tabPaths: readonly string[];
  recentFiles: readonly RecentItem[];
  workspaceFiles: readonly string[];
  /** The active file, and the preview mode shown for it. */
  activePath?: string | null;
  previewMode?: PreviewMode;
}

export interface PaletteActions {
  applyAppTheme(theme: Theme): void;
  openSettings(): void;
  createFile(folder: string): void;
  createDirectory(folder: string): void;
  showTab(path: string): void;
  openFileAt(path: string, line: number, column: number): void;
  openLocation(path: string, line: number, column: number): void;
  openTaskListView(): void;
  /** The task list with the focus in the field where a task is typed (else `openTaskListView`). */
  newTask?(): void;
  openTaskBoardView(): void;
  toggleInspectorMode(mode: 'tasks' | 'diagrams'): void;
  createDiagram?(kind: 'flowchart' | 'sequence'): void;
  /** Shows the editor and moves the preview mode on. */
  cyclePreviewMode?(): void;
  openTerminal(): void;
}

/** A file's badge: its extension in capitals, or "FILE" when the name has
 * none (a leading dot does not start an extension). */
export function fileHint(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toUpperCase() : 'FILE';
}

export function buildPaletteItems(sources: PaletteSources, actions: PaletteActions): PaletteItem[] {
  const root = sources.workspacePath;
  const relative = (path: string) => relativeToWorkspace(path, root);
  const command = (item: Omit<PaletteItem, 'group' | 'hint'>): PaletteItem => ({
    ...item,
    hint: 'command',
    group: 'Commands',
  });

  const items: PaletteItem[] = [];
  items.push({
    ...command({
      id: 'command:terminal',
      label: 'Open Terminal',
      detail: root ? 'Create a terminal in the current workspace' : 'Open a workspace to create a terminal',
      keywords: ['terminal', 'shell', 'console'],
      onSelect: () => actions.openTerminal(),
    }),
    shortcut: 'Ctrl+`',
  });
  const dark = sources.resolvedTheme === 'dark';
  items.push(
    command({
      id: 'command:theme',
      label: dark ? 'Switch To Light Theme' : 'Switch To Dark Theme',
      detail: 'Persist the theme preference in app settings',
      keywords: ['theme', 'appearance', 'dark', 'light'],
      onSelect: () => actions.applyAppTheme(dark ? 'light' : 'dark'),
    }),
    command({
      id: 'command:settings',
      label: 'Open Settings',
      detail: 'Theme, editor font size, and hidden-file visibility',
      keywords: ['settings', 'preferences', 'font', 'hidden files'],
      onSelect: actions.openSettings,
    }),
  );
  if (root !== null) {
    items.push(
      command({
        id: 'command:new-file',
        label: 'New File',
        detail: 'Create a new file in the workspace root',
        keywords: ['new', 'file', 'create'],
        onSelect: () => actions.createFile(root),
      }),
      command({
        id: 'command:new-folder',
        label: 'New Folder',
        detail: 'Create a new folder in the workspace root',
        keywords: ['new', 'folder', 'directory', 'create'],
        onSelect: () => actions.createDirectory(root),
      }),
    );
    items.push(
      command({
        id: 'command:new-task',
        label: 'New Task',
        detail: 'Add a new task to tasks.md in the workspace root',
        keywords: ['new', 'task', 'todo', 'add'],
        onSelect: () => (actions.newTask ?? actions.openTaskListView)(),
      }),
      command({
        id: 'command:tasks-inspector',
        label: 'Toggle Tasks Inspector',
        detail: 'Open the right-side inspector focused on task summary and shortcuts',
        keywords: ['tasks', 'inspector', 'summary'],
        onSelect: () => actions.toggleInspectorMode('tasks'),
      }),
      command({
        id: 'command:diagrams-inspector',
        label: 'Toggle Diagrams Inspector',
        detail: 'Open the right-side inspector focused on diagrams, templates, and workspace discovery',
        keywords: ['diagram', 'mermaid', 'flowchart', 'sequence'],
        onSelect: () => actions.toggleInspectorMode('diagrams'),
      }),
      command({
        id: 'command:new-flowchart-diagram',
        label: 'New Flowchart Diagram',
        detail: 'Create a new Mermaid flowchart in the workspace',
        keywords: ['diagram', 'flowchart', 'mermaid', 'new'],
        onSelect: () => actions.createDiagram?.('flowchart'),
      }),
      command({
        id: 'command:new-sequence-diagram',
        label: 'New Sequence Diagram',
        detail: 'Create a new Mermaid sequence diagram in the workspace',
        keywords: ['diagram', 'sequence', 'mermaid', 'new'],
        onSelect: () => actions.createDiagram?.('sequence'),
      }),
    );
  }
  items.push(
    command({
      id: 'command:tasks-list',
      label: 'Open Task List',
      detail: 'Grouped task list sourced from markdown checkboxes',
      keywords: ['tasks', 'todo', 'checklist'],
      onSelect: actions.openTaskListView,
    }),
    command({
      id: 'command:tasks-board',
      label: 'Open Task Board',
      detail: 'Kanban lanes derived from checkbox state and inline task metadata',
      keywords: ['tasks', 'board', 'kanban', 'in progress'],
      onSelect: actions.openTaskBoardView,
    }),
  );
  const active = sources.activePath ?? null;
  if (active !== null && isPreviewableFile(active)) {
    items.push(
      command({
        id: 'command:preview',
        label: 'Toggle Preview Mode',
        detail: `Current mode: ${sources.previewMode ?? 'editor'}`,
        keywords: ['preview', 'markdown', 'split', 'diagram', 'mermaid'],
        onSelect: () => actions.cyclePreviewMode?.(),
      }),
    );
  }

  for (const path of sources.tabPaths) {
    items.push({
      id: `tab:${path}`,
      label: baseName(path),
      detail: relative(path),
      hint: 'tab',
      keywords: ['tab', path],
      group: 'Tabs',
      onSelect: () => actions.showTab(path),
    });
  }
  for (const { path } of sources.recentFiles) {
    items.push({
      id: `recent:${path}`,
      label: baseName(path),
      detail: relative(path),
      hint: 'recent',
      keywords: ['recent', path],
      group: 'Recent Files',
      onSelect: () => actions.openFileAt(path, 1, 0),
    });
  }
  for (const path of sources.workspaceFiles) {
    items.push({
      id: `file:${path}`,
      label: baseName(path),
      detail: relative(path),
      hint: fileHint(path),
      keywords: ['file', path],
      group: 'Files',
      onSelect: () => actions.openFileAt(path, 1, 0),
    });
  }
  return items;
}

/** The entry of one workspace symbol. The symbols come after every entry of
 * `buildPaletteItems`; they are ranked where they are held (`WorkspaceSymbols`)
 * and only those shown become entries. */
export function symbolItem(
  symbol: SymbolHit,
  workspacePath: string | null,
  actions: Pick<PaletteActions, 'openLocation'>,
): PaletteItem {
  const { name, kind, path, line, column } = symbol;
  return {
    id: `symbol:${path}:${line}:${column}:${name}`,
    label: name,
    detail: `${relativeToWorkspace(path, workspacePath)}:${line}`,
    hint: kind,
    keywords: ['symbol', name, path, kind],
    group: 'Symbols',
    onSelect: () => actions.openLocation(path, line, column),
  };
}
