// The palette's entries, built by the workbench from its state.

import { baseName, relativeToWorkspace } from '../paths';
import type { DocumentSymbol, RecentItem, Theme } from '../types';
import type { ResolvedTheme } from '../workbench/types';
import type { PaletteItem } from './types';

export interface PaletteSources {
  workspacePath: string | null;
  resolvedTheme: ResolvedTheme;
  tabPaths: readonly string[];
  recentFiles: readonly RecentItem[];
  workspaceFiles: readonly string[];
  workspaceSymbols: readonly DocumentSymbol[];
}

export interface PaletteActions {
  applyAppTheme(theme: Theme): void;
  openSettings(): void;
  createFile(folder: string): void;
  createDirectory(folder: string): void;
  showTab(path: string): void;
  openFileAt(path: string, line: number, column: number): void;
  openLocation(path: string, line: number, column: number): void;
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
  // "Open Terminal" (command:terminal) joins here, first, once the terminal
  // panel exists.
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
    // "New Task", the two inspector toggles and the two "New ... Diagram"
    // entries join here when the task views and diagram authoring exist.
  }
  // "Open Task List" and "Open Task Board" join here with the task views, and
  // "Toggle Preview Mode" with the markdown and diagram preview.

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
  for (const symbol of sources.workspaceSymbols) {
    const { line, column } = symbol.range.start;
    items.push({
      id: `symbol:${symbol.path}:${line}:${column}:${symbol.name}`,
      label: symbol.name,
      detail: `${relative(symbol.path)}:${line}`,
      hint: symbol.kind,
      keywords: ['symbol', symbol.name, symbol.path, symbol.kind],
      group: 'Symbols',
      onSelect: () => actions.openLocation(symbol.path, line, column),
    });
  }
  return items;
}
