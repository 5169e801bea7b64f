// The workspace's data the views list (files, symbols, tasks, diagrams, recent items) and
// the loaders that fill it.

import { useCallback, useRef, useState } from 'react';
import * as commands from '../commands';
import type { WorkspaceDiagram } from '../diagrams/blocks';
import { isTextFile } from '../paths';
import { loadWorkspaceSymbols as loadSymbolsForPalette, NO_SYMBOLS, type WorkspaceSymbols } from '../palette/workspaceSymbols';
import type { DocumentSymbol, RecentItem, TaskItem } from '../types';
import type { Latest } from './latest';

export function useWorkspaceData(latest: Latest) {
  const [workspaceFiles, setWorkspaceFiles] = useState<string[]>([]);
  const [workspaceFilesLoaded, setWorkspaceFilesLoaded] = useState(false);
  const [workspaceSymbols, setWorkspaceSymbols] = useState<WorkspaceSymbols>(NO_SYMBOLS);
  const [workspaceSymbolsLoaded, setWorkspaceSymbolsLoaded] = useState(false);
  const [tasks, setTasks] = useState<TaskItem[]>([]);
  const [tasksLoaded, setTasksLoaded] = useState(false);
  const [workspaceDiagrams, setWorkspaceDiagrams] = useState<WorkspaceDiagram[]>([]);
  const [workspaceDiagramsLoaded, setWorkspaceDiagramsLoaded] = useState(false);
  const [recentFiles, setRecentFiles] = useState<RecentItem[]>([]);
  const [recentWorkspaces, setRecentWorkspaces] = useState<RecentItem[]>([]);
  const [activeSymbols, setActiveSymbols] = useState<DocumentSymbol[]>([]);

  const loadTasks = useCallback(async () => {
    if (!latest.current.workspacePath) {
      setTasks([]);
      setTasksLoaded(false);
      return;
    }
    try {
      setTasks(await commands.getTasks());
    } catch {
      setTasks([]);
    }
    setTasksLoaded(true);
  }, [latest]);

  const loadRecentFiles = useCallback(async () => {
    if (!latest.current.workspacePath) {
      setRecentFiles([]);
      return;
    }
    try {
      setRecentFiles(await commands.getRecentFiles());
    } catch {
      setRecentFiles([]);
    }
  }, [latest]);

  const loadWorkspaceFiles = useCallback(async (): Promise<string[]> => {
    if (!latest.current.workspacePath) {
      setWorkspaceFiles([]);
      setWorkspaceFilesLoaded(false);
      return [];
    }
    let files: string[] = [];
    try {
      files = await commands.getWorkspaceFiles(latest.current.showHiddenFiles);
    } catch {
      files = [];
    }
    setWorkspaceFiles(files);
    setWorkspaceFilesLoaded(true);
    return files;
  }, [latest]);

  const ensureWorkspaceFilesLoaded = useCallback(async () => {
    if (latest.current.workspaceFilesLoaded) return;
    await loadWorkspaceFiles();
  }, [latest, loadWorkspaceFiles]);

  // The symbols answer can be tens of megabytes on a large workspace: it is asked for when the
  // palette shows it, and a change (a save, a rename) only marks a loaded list stale, to be
  // asked for again when the palette next opens (at once while it is open). It is read and
  // ranked in a worker; the page holds only the symbols the palette shows.
  const workspaceSymbolsStale = useRef(false);
  const loadWorkspaceSymbols = useCallback(async () => {
    workspaceSymbolsStale.current = false;
    const root = latest.current.workspacePath;
    if (!root) {
      setWorkspaceSymbols(NO_SYMBOLS);
      setWorkspaceSymbolsLoaded(false);
      return;
    }
    try {
      setWorkspaceSymbols(await loadSymbolsForPalette(root));
    } catch {
      setWorkspaceSymbols(NO_SYMBOLS);
    }
    setWorkspaceSymbolsLoaded(true);
  }, [latest]);

  const refreshWorkspaceSymbols = useCallback(async () => {
    if (!latest.current.workspaceSymbolsLoaded) return;
    if (latest.current.paletteOpen) await loadWorkspaceSymbols();
    else workspaceSymbolsStale.current = true;
  }, [latest, loadWorkspaceSymbols]);

  // Only the newest request for the active file's outline is applied.
  const activeSymbolsRequest = useRef(0);
  const loadActiveSymbols = useCallback(async (path: string | null) => {
    const request = ++activeSymbolsRequest.current;
    if (!latest.current.workspacePath || path === null || !isTextFile(path)) {
      setActiveSymbols([]);
      return;
    }
    let symbols: DocumentSymbol[] = [];
    try {
      symbols = await commands.getLspDocumentSymbols(path);
    } catch {
      symbols = [];
    }
    if (request === activeSymbolsRequest.current && latest.current.activePath === path) setActiveSymbols(symbols);
  }, [latest]);

  /** Forgets what was loaded for the previous workspace. */
  const clearWorkspaceData = useCallback(() => {
    setTasks([]);
    setTasksLoaded(false);
    setWorkspaceFiles([]);
    setWorkspaceFilesLoaded(false);
    setWorkspaceDiagrams([]);
    setWorkspaceDiagramsLoaded(false);
    setWorkspaceSymbols(NO_SYMBOLS);
    setWorkspaceSymbolsLoaded(false);
  }, []);

  return {
    workspaceFiles,
    workspaceFilesLoaded,
    workspaceSymbols,
    workspaceSymbolsLoaded,
    workspaceSymbolsStale,
    tasks,
    tasksLoaded,
    workspaceDiagrams,
    setWorkspaceDiagrams,
    workspaceDiagramsLoaded,
    setWorkspaceDiagramsLoaded,
    recentFiles,
    recentWorkspaces,
    setRecentWorkspaces,
    activeSymbols,
    loadTasks,
    loadRecentFiles,
    loadWorkspaceFiles,
    ensureWorkspaceFilesLoaded,
    loadWorkspaceSymbols,
    refreshWorkspaceSymbols,
    loadActiveSymbols,
    clearWorkspaceData,
  };
}
