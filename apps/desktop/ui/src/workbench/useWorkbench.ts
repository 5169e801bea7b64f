// The page's one controller: all state of the page and its operations.
// AppShell calls it once and hands its values down as properties.

import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { openFolderDialog } from '../bridge';
import * as commands from '../commands';
import { baseName, isPreviewableFile, isSameOrInside, isTextFile, joinPath, parentPath, remapPath } from '../paths';
import { useDiagrams } from '../diagrams/useDiagrams';
import type { WorkspaceDiagram } from '../diagrams/blocks';
import type { SymbolRanker } from '../palette/CommandPalette';
import { buildPaletteItems, symbolItem } from '../palette/items';
import type { ShortcutAction } from '../palette/shortcuts';
import { useGlobalShortcuts } from '../palette/useGlobalShortcuts';
import { nextPreviewMode } from '../editor/surface';
import { usePalette } from '../palette/usePalette';
import { loadWorkspaceSymbols as loadSymbolsForPalette, NO_SYMBOLS, type WorkspaceSymbols } from '../palette/workspaceSymbols';
import { noteFiles as buildNoteFiles } from '../sidebar/notes';
import { rowAfterRemoval, visibleTreeRows } from '../sidebar/treeFocus';
import { addTask, updateTaskState as rewriteTask, type TaskOperationsContext } from '../tasks/operations';
import { useWorkspaceStore } from '../store/useWorkspaceStore';
import { errorMessage } from '../bridge';
import { availableModes, switchedMode, toggleTerminal } from '../terminal/panel';
import { useTerminalSessions } from '../terminal/useTerminalSessions';
import type {
  AppSettings,
  DocumentSymbol,
  LspLocation,
  LspPrepareRename,
  LspSnapshot,
  RecentItem,
  TaskItem,
  TaskLane,
  TextPosition,
  Theme,
  WorkspaceSettings,
} from '../types';
import { moveWorkspaceEntry as moveEntry } from './fileOps';
import { useUnsavedPrompts } from './useUnsavedPrompts';
import {
  DEFAULT_FONT_SIZE,
  dragPanelHeight,
  enclosingSymbols,
  lspStatusMessage as statusMessageOf,
  moveRecentToFront,
  symbolKey,
} from './logic';
import type {
  BottomPanelMode,
  CenterView,
  DeleteConfirmState,
  EditorContextMenuState,
  FileInputState,
  FileRenameState,
  InspectorMode,
  NavigationTarget,
  PreviewMode,
  RenameState,
  ResolvedTheme,
  SidebarContextMenuState,
  TreeMessage,
  TreeRevealRequest,
} from './types';

const DEFAULT_APP_SETTINGS: AppSettings = { version: 1, theme: 'system' };
const EMPTY_SNAPSHOT: LspSnapshot = { statuses: [], diagnostics: [] };
const LIGHT_QUERY = '(prefers-color-scheme: light)';

/** The settings until the backend answers: with the theme the window handed
 * to the page before its first paint, so that the page does not flash. */
function initialAppSettings(): AppSettings {
  const stored = typeof document !== 'undefined' ? document.documentElement.dataset.storedTheme : undefined;
  return stored === 'dark' || stored === 'light' || stored === 'system'
    ? { ...DEFAULT_APP_SETTINGS, theme: stored }
    : DEFAULT_APP_SETTINGS;
}

function readSystemTheme(): ResolvedTheme {
  return typeof window !== 'undefined' && window.matchMedia?.(LIGHT_QUERY).matches ? 'light' : 'dark';
}

function normaliseSnapshot(snapshot: LspSnapshot | null | undefined): LspSnapshot {
  return { statuses: snapshot?.statuses ?? [], diagnostics: snapshot?.diagnostics ?? [] };
}

/** A workspace opening that waits for the user to give up unsaved edits. */
export interface PendingOpen {
  path: string;
  fromRecent: boolean;
  dirtyNames: string[];
}

async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // fall through to the selection-based copy
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    if (!document.execCommand('copy')) throw new Error('copy was refused');
  } finally {
    area.remove();
  }
}

export function useWorkbench() {
  const store = useWorkspaceStore();
  const storeInstance = store.instance;
  const palette = usePalette();

  // --- view ---------------------------------------------------------------
  const [centerView, setCenterView] = useState<CenterView>('editor');
  const [previewMode, setPreviewMode] = useState<PreviewMode>('editor');
  const [showSearchPanel, setShowSearchPanel] = useState(false);
  const [isInspectorOpen, setInspectorOpen] = useState(false);
  const [inspectorMode, setInspectorMode] = useState<InspectorMode>('tasks');
  const [bottomPanelMode, setBottomPanelMode] = useState<BottomPanelMode | null>(null);
  const [panelHeight, setPanelHeight] = useState(220);

  // --- settings -----------------------------------------------------------
  const [appSettings, setAppSettings] = useState<AppSettings>(initialAppSettings);
  const [systemTheme, setSystemTheme] = useState<ResolvedTheme>(readSystemTheme);

  // --- editor -------------------------------------------------------------
  const [cursorPosition, setCursorPosition] = useState<TextPosition | null>(null);
  const [navigationTarget, setNavigationTarget] = useState<NavigationTarget | null>(null);
  const [triggerSearch, setTriggerSearch] = useState(false);
  const [triggerReplace, setTriggerReplace] = useState(false);
  const [activeSymbols, setActiveSymbols] = useState<DocumentSymbol[]>([]);

  // --- workspace data -----------------------------------------------------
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

  // --- language servers ---------------------------------------------------
  const [lspSnapshot, setLspSnapshot] = useState<LspSnapshot>(EMPTY_SNAPSHOT);
  const [references, setReferences] = useState<LspLocation[]>([]);

  // --- overlays -----------------------------------------------------------
  const [editorContextMenu, setEditorContextMenu] = useState<EditorContextMenuState | null>(null);
  const [sidebarContextMenu, setSidebarContextMenu] = useState<SidebarContextMenuState | null>(null);
  const [renameState, setRenameState] = useState<RenameState | null>(null);
  const [fileRenameState, setFileRenameState] = useState<FileRenameState | null>(null);
  const [deleteConfirmState, setDeleteConfirmState] = useState<DeleteConfirmState | null>(null);
  const [fileInputState, setFileInputState] = useState<FileInputState | null>(null);
  const [pendingOpen, setPendingOpen] = useState<PendingOpen | null>(null);
  const [treeReveal, setTreeReveal] = useState<TreeRevealRequest | null>(null);
  const [treeMessage, setTreeMessage] = useState<TreeMessage | null>(null);
  const treeNonce = useRef(0);
  const revealInTree = useCallback((path: string, focus: boolean) => {
    treeNonce.current += 1;
    setTreeReveal({ path, focus, nonce: treeNonce.current });
  }, []);
  const showTreeMessage = useCallback((text: string) => {
    treeNonce.current += 1;
    setTreeMessage({ text, nonce: treeNonce.current });
  }, []);

  const navigationNonce = useRef(0);

  // --- derived ------------------------------------------------------------
  const workspacePath = store.workspace?.path ?? null;
  const workspaceSettings = store.workspace?.settings ?? null;
  const activePath = store.activeTab;
  const activeTabRecord = store.tabs.find((tab) => tab.path === activePath);
  const activeContent = activeTabRecord?.content ?? '';
  const activeIsText = activePath !== null && isTextFile(activePath);
  const resolvedTheme: ResolvedTheme = appSettings.theme === 'system' ? systemTheme : appSettings.theme;
  const fontSize = workspaceSettings?.font_size ?? DEFAULT_FONT_SIZE;
  const showHiddenFiles = workspaceSettings?.show_hidden_files ?? false;
  const editorAppearanceKey = `${resolvedTheme}:${fontSize}`;
  const activeDiagnostics = useMemo(
    () => (lspSnapshot.diagnostics ?? []).filter((d) => d.path === activePath),
    [lspSnapshot, activePath],
  );
  const currentSymbolPath = useMemo(
    () => enclosingSymbols(activeSymbols, cursorPosition),
    [activeSymbols, cursorPosition],
  );
  const innermost = currentSymbolPath[currentSymbolPath.length - 1];
  const currentSymbolKey = innermost ? symbolKey(innermost) : null;
  const lspStatusMessage = statusMessageOf(lspSnapshot);
  const showInspectorChrome = workspacePath !== null && centerView !== 'settings';
  const noteFiles = useMemo(() => buildNoteFiles(workspaceFiles, workspacePath), [workspaceFiles, workspacePath]);
  const terminals = useTerminalSessions(workspacePath);
  const panelCounts = {
    terminals: terminals.terminalTabs.length,
    diagnostics: (lspSnapshot.diagnostics ?? []).length,
    references: references.length,
  };
  const availableBottomModes: BottomPanelMode[] = availableModes(panelCounts);

  // Values read by callbacks that must see the latest render.
  const current = {
    workspacePath,
    showHiddenFiles,
    activePath,
    workspaceFilesLoaded,
    workspaceSymbolsLoaded,
    workspaceDiagramsLoaded,
    tasksLoaded,
    paletteOpen: palette.isOpen,
    renameState,
    fileInputState,
    fileRenameState,
    deleteConfirmState,
    recentWorkspaces,
    bottomPanelMode,
    panelCounts,
  };
  const latest = useRef(current);
  latest.current = current;

  // --- loaders ------------------------------------------------------------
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
  }, []);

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
  }, []);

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
  }, []);

  const ensureWorkspaceFilesLoaded = useCallback(async () => {
    if (latest.current.workspaceFilesLoaded) return;
    await loadWorkspaceFiles();
  }, [loadWorkspaceFiles]);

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
  }, []);

  const refreshWorkspaceSymbols = useCallback(async () => {
    if (!latest.current.workspaceSymbolsLoaded) return;
    if (latest.current.paletteOpen) await loadWorkspaceSymbols();
    else workspaceSymbolsStale.current = true;
  }, [loadWorkspaceSymbols]);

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
  }, []);

  // --- start-up -----------------------------------------------------------
  useEffect(() => {
    const query = window.matchMedia?.(LIGHT_QUERY);
    const follow = () => setSystemTheme(query?.matches ? 'light' : 'dark');
    query?.addEventListener('change', follow);

    let live = true;
    commands
      .getAppSettings()
      .then((settings) => live && setAppSettings(settings))
      .catch(() => live && setAppSettings(DEFAULT_APP_SETTINGS));
    commands
      .getRecentWorkspaces()
      .then((items) => live && setRecentWorkspaces(Array.isArray(items) ? items : []))
      .catch(() => live && setRecentWorkspaces([]));

    let unlisten: (() => Promise<void>) | null = null;
    commands
      .onLspSnapshot((event) => setLspSnapshot(normaliseSnapshot(event.payload)))
      .then((stop) => {
        if (live) unlisten = stop;
        else void stop(); // torn down before the subscription was in place
      })
      .catch(() => {});

    // The shell fires "beforeunload" when the window closes, and so does a reload.
    const persist = () => storeInstance.persistSession();
    window.addEventListener('beforeunload', persist);
    return () => {
      live = false;
      query?.removeEventListener('change', follow);
      window.removeEventListener('beforeunload', persist);
      if (unlisten) void unlisten();
    };
  }, [storeInstance]);

  // Theme and editor font size on the root element.
  useEffect(() => {
    const root = document.documentElement;
    root.dataset.theme = resolvedTheme;
    root.style.setProperty('--editor-font-size', `${fontSize}px`);
  }, [resolvedTheme, fontSize]);

  // The preview mode returns to the source view whenever the active file
  // changes, unless the file was opened asking for another mode.
  const previewModeOnOpen = useRef<{ path: string; mode: PreviewMode } | null>(null);
  useEffect(() => {
    const requested = previewModeOnOpen.current;
    previewModeOnOpen.current = null;
    setPreviewMode(requested && requested.path === activePath ? requested.mode : 'editor');
  }, [activePath]);
  const openFileInMode = useCallback(
    (path: string, mode: PreviewMode) => {
      if (storeInstance.getState().activeTab === path) {
        setPreviewMode(mode);
      } else {
        previewModeOnOpen.current = { path, mode };
      }
      storeInstance.openFile(path);
    },
    [storeInstance],
  );

  const diagrams = useDiagrams({
    storeInstance,
    workspacePath,
    showHiddenFiles,
    activePath,
    activeContent: activeTabRecord?.content,
    workspaceFiles,
    workspaceFilesLoaded,
    recentFiles,
    workspaceDiagrams,
    workspaceDiagramsLoaded,
    isInspectorOpen,
    inspectorMode,
    setWorkspaceDiagrams,
    setWorkspaceDiagramsLoaded,
    setInspectorMode,
    setInspectorOpen,
    setCenterView,
    openFileInMode,
    loadWorkspaceFiles,
    loadRecentFiles,
  });
  const { refreshWorkspaceDiagrams, createDiagramFromTemplate } = diagrams;

  useEffect(() => {
    void loadActiveSymbols(activeIsText ? activePath : null);
  }, [activePath, activeIsText, loadActiveSymbols]);

  // --- workspaces ---------------------------------------------------------
  const afterWorkspaceOpened = useCallback(async () => {
    setTasks([]);
    setTasksLoaded(false);
    setWorkspaceFiles([]);
    setWorkspaceFilesLoaded(false);
    setWorkspaceDiagrams([]);
    setWorkspaceDiagramsLoaded(false);
    setWorkspaceSymbols(NO_SYMBOLS);
    setWorkspaceSymbolsLoaded(false);
    setCenterView('editor');
    setInspectorOpen(false);
    setInspectorMode('tasks');
    void storeInstance.restoreSession();
    void loadRecentFiles();
    setEditorContextMenu(null);
    setSidebarContextMenu(null);
    if (latest.current.bottomPanelMode === 'terminal') setBottomPanelMode(null);
    try {
      setLspSnapshot(normaliseSnapshot(await commands.getLspSnapshot()));
    } catch {
      setLspSnapshot(EMPTY_SNAPSHOT);
    }
  }, [storeInstance, loadRecentFiles]);

  const openWorkspaceNow = useCallback(
    async (path: string, fromRecent: boolean) => {
      try {
        await storeInstance.openWorkspace(path);
        // the loaders read the workspace path from the latest render; point
        // them at the new one before the next render comes
        latest.current.workspacePath = storeInstance.getState().workspace?.path ?? null;
        latest.current.showHiddenFiles = storeInstance.getState().workspace?.settings?.show_hidden_files ?? false;
      } catch (error) {
        console.error(fromRecent ? 'Failed to open recent workspace:' : 'Failed to open workspace:', error);
        return;
      }
      if (fromRecent) setRecentWorkspaces((items) => moveRecentToFront(items, path, new Date()));
      await afterWorkspaceOpened();
    },
    [storeInstance, afterWorkspaceOpened],
  );

  /** Opening a workspace replaces the tabs by its session: dirty tabs would
   * lose their edits, so the user is asked first. */
  const requestOpen = useCallback(
    (path: string, fromRecent: boolean) => {
      const dirty = storeInstance.getState().tabs.filter((tab) => tab.isDirty);
      if (dirty.length > 0) {
        setPendingOpen({ path, fromRecent, dirtyNames: dirty.map((tab) => baseName(tab.path)) });
        return;
      }
      void openWorkspaceNow(path, fromRecent);
    },
    [storeInstance, openWorkspaceNow],
  );

  const confirmPendingOpen = useCallback(() => {
    if (pendingOpen) void openWorkspaceNow(pendingOpen.path, pendingOpen.fromRecent);
    setPendingOpen(null);
  }, [pendingOpen, openWorkspaceNow]);

  const cancelPendingOpen = useCallback(() => setPendingOpen(null), []);

  const handleOpenFolder = useCallback(async () => {
    let chosen: string | null;
    try {
      chosen = await openFolderDialog();
    } catch (error) {
      console.error('Failed to open workspace:', error);
      return;
    }
    if (chosen) requestOpen(chosen, false);
  }, [requestOpen]);

  const handleOpenWorkspace = useCallback((path: string) => requestOpen(path, true), [requestOpen]);

  const handleRemoveRecentWorkspace = useCallback(async (path: string) => {
    try {
      setRecentWorkspaces(await commands.removeRecentWorkspace(path));
    } catch (error) {
      console.error('Failed to remove recent workspace:', error);
    }
  }, []);

  // --- saving and navigation ----------------------------------------------
  const writeTab = useCallback(
    async (path: string, content: string, overwrite = false) => {
      if (!storeInstance.canSave(path)) return;
      await storeInstance.saveFile(path, content, overwrite);
      if (path === latest.current.activePath) void loadActiveSymbols(path);
      void loadTasks();
      void refreshWorkspaceSymbols();
      void loadRecentFiles();
      if (isPreviewableFile(path)) refreshWorkspaceDiagrams();
    },
    [storeInstance, loadActiveSymbols, loadTasks, refreshWorkspaceSymbols, loadRecentFiles, refreshWorkspaceDiagrams],
  );
  const unsaved = useUnsavedPrompts(storeInstance, writeTab);
  const handleSave = unsaved.saveChecked;

  const newNavigationTarget = useCallback((path: string, line: number, column: number) => {
    navigationNonce.current += 1;
    setNavigationTarget({ path, line, column, nonce: navigationNonce.current });
  }, []);

  const openLocation = useCallback(
    (path: string, line: number, column = 0) => {
      setCenterView('editor');
      storeInstance.openFile(path);
      newNavigationTarget(path, line, column);
    },
    [storeInstance, newNavigationTarget],
  );

  const handleSearchFileOpen = useCallback(
    (path: string, line?: number, column?: number) => {
      setCenterView('editor');
      storeInstance.openFile(path);
      if (line !== undefined) newNavigationTarget(path, line, column ?? 0);
      setShowSearchPanel(false);
      void loadRecentFiles();
    },
    [storeInstance, newNavigationTarget, loadRecentFiles],
  );

  const handleSymbolNavigate = useCallback(
    (symbol: DocumentSymbol) => {
      const { line, column } = symbol.range.start;
      if (symbol.path === latest.current.activePath) newNavigationTarget(symbol.path, line, column);
      else openLocation(symbol.path, line, column);
    },
    [newNavigationTarget, openLocation],
  );

  const handleRequestDefinition = useCallback(
    async (path: string, position: TextPosition) => {
      setEditorContextMenu(null);
      try {
        const locations = await commands.getLspDefinition({ path, position });
        const first = locations?.[0];
        if (first) openLocation(first.path, first.range.start.line, first.range.start.column);
      } catch {
        // no definition: nothing changes
      }
    },
    [openLocation],
  );

  const handleRequestReferences = useCallback(async (path: string, position: TextPosition) => {
    setEditorContextMenu(null);
    try {
      setReferences(await commands.getLspReferences({ path, position }));
      setBottomPanelMode('references');
    } catch {
      setReferences([]);
    }
  }, []);

  const handleRequestRename = useCallback(
    (path: string, position: TextPosition): Promise<LspPrepareRename | null> =>
      commands.prepareLspRename({ path, position }),
    [],
  );

  const handleRenameStart = useCallback(
    (path: string, position: TextPosition, prepared: { placeholder?: string } | null) => {
      setRenameState({ path, position, value: prepared?.placeholder ?? '' });
      setEditorContextMenu(null);
    },
    [],
  );

  const submitRename = useCallback(async () => {
    const state = latest.current.renameState;
    if (!state) return;
    const name = state.value.trim();
    if (name === '') return;
    try {
      const result = await commands.renameSymbol({ path: state.path, position: state.position, new_name: name });
      storeInstance.applyFileUpdates(result.files ?? []);
      void loadActiveSymbols(latest.current.activePath);
      void refreshWorkspaceSymbols();
      setRenameState(null);
    } catch {
      // the dialog stays open
    }
  }, [storeInstance, loadActiveSymbols, refreshWorkspaceSymbols]);

  // --- settings -----------------------------------------------------------
  const appSettingsRef = useRef(appSettings);
  appSettingsRef.current = appSettings;
  const applyAppTheme = useCallback((theme: Theme) => {
    const previous = appSettingsRef.current;
    const next = { ...previous, theme };
    appSettingsRef.current = next;
    setAppSettings(next);
    commands.updateAppSettings(next).catch(() => {
      appSettingsRef.current = previous;
      setAppSettings(previous);
    });
  }, []);

  const applyWorkspaceSettings = useCallback(
    async (partial: Partial<WorkspaceSettings>) => {
      const workspace = storeInstance.getState().workspace;
      if (!workspace) return;
      const before = workspace.settings;
      const next = await storeInstance.updateWorkspaceSettings({ ...before, ...partial });
      latest.current.showHiddenFiles = next.show_hidden_files ?? false;
      if (latest.current.workspaceFilesLoaded) void loadWorkspaceFiles();
      if ((before.show_hidden_files ?? false) !== (next.show_hidden_files ?? false)) {
        setWorkspaceDiagrams([]);
        setWorkspaceDiagramsLoaded(false);
      }
    },
    [storeInstance, loadWorkspaceFiles],
  );

  // --- file operations ------------------------------------------------------
  const reloadAfterTreeChange = useCallback(async () => {
    try {
      await storeInstance.refreshFileTree();
    } catch {
      // the tree stays as it was
    }
    if (latest.current.workspaceFilesLoaded) void loadWorkspaceFiles();
    refreshWorkspaceDiagrams();
  }, [storeInstance, loadWorkspaceFiles, refreshWorkspaceDiagrams]);

  const handleCreateFile = useCallback((folder: string) => {
    setSidebarContextMenu(null);
    setFileInputState({ parentDir: folder, kind: 'file', indentDepth: 0 });
  }, []);

  const handleCreateDirectory = useCallback((folder: string) => {
    setSidebarContextMenu(null);
    setFileInputState({ parentDir: folder, kind: 'directory', indentDepth: 0 });
  }, []);

  const submitFileInput = useCallback(
    async (name: string) => {
      const pending = latest.current.fileInputState;
      setFileInputState(null);
      const trimmed = name.trim();
      if (!pending || trimmed === '') return;
      const path = joinPath(pending.parentDir, trimmed);
      try {
        if (pending.kind === 'file') {
          await commands.createFile(path);
          setCenterView('editor');
          storeInstance.openFile(path);
          // The new file's editor takes the focus; the tree shows it selected.
          newNavigationTarget(path, 0, 0);
        } else {
          await commands.createDirectory(path);
        }
        revealInTree(path, pending.kind === 'directory');
        await reloadAfterTreeChange();
      } catch (error) {
        console.error(`Failed to create ${pending.kind}:`, error);
        showTreeMessage(`Could not create ${trimmed}: ${errorMessage(error, String(error))}`);
        // The name comes back in the field, to be mended.
        setFileInputState({ ...pending, initialName: trimmed });
      }
    },
    [storeInstance, reloadAfterTreeChange, newNavigationTarget, revealInTree, showTreeMessage],
  );

  const moveWorkspaceEntry = useCallback(
    (from: string, to: string) =>
      moveEntry(from, to, {
        listDirectory: commands.listDirectory,
        renameFile: commands.renameFile,
        afterMove: async () => {
          const before = latest.current.activePath;
          const movedActive = before === null ? null : remapPath(before, from, to);
          storeInstance.remapPaths(from, to);
          await reloadAfterTreeChange();
          void refreshWorkspaceSymbols();
          void loadRecentFiles();
          if (movedActive !== null) {
            latest.current.activePath = movedActive;
            void loadActiveSymbols(movedActive);
          }
        },
      }),
    [storeInstance, reloadAfterTreeChange, refreshWorkspaceSymbols, loadRecentFiles, loadActiveSymbols],
  );

  const handleFileRenameStart = useCallback((path: string) => {
    setSidebarContextMenu(null);
    setFileRenameState({ path, currentName: baseName(path) });
  }, []);

  const submitFileRename = useCallback(
    async (name: string) => {
      const state = latest.current.fileRenameState;
      const trimmed = name.trim();
      if (!state || trimmed === '') {
        setFileRenameState(null);
        return;
      }
      const target = joinPath(parentPath(state.path), trimmed);
      try {
        const moved = await moveWorkspaceEntry(state.path, target);
        setFileRenameState(null);
        revealInTree(moved ? target : state.path, true);
      } catch (error) {
        console.error('Failed to rename:', error);
        // The dialog stays open with the typed name and says what went wrong.
        setFileRenameState((open) =>
          open?.path === state.path ? { ...open, error: errorMessage(error, 'Could not rename that item.') } : open,
        );
      }
    },
    [moveWorkspaceEntry, revealInTree],
  );

  const handleDeleteConfirm = useCallback((path: string, isDir: boolean) => {
    setSidebarContextMenu(null);
    setDeleteConfirmState({ path, isDir });
  }, []);

  const submitDelete = useCallback(async () => {
    const state = latest.current.deleteConfirmState;
    setDeleteConfirmState(null);
    if (!state) return;
    const nextRow = rowAfterRemoval(visibleTreeRows(), state.path);
    for (const tab of storeInstance.getState().tabs) {
      if (isSameOrInside(tab.path, state.path)) storeInstance.closeTab(tab.path);
    }
    try {
      await commands.deleteFile(state.path);
      if (nextRow !== null) revealInTree(nextRow, true);
      await reloadAfterTreeChange();
    } catch (error) {
      console.error('Failed to delete:', error);
      showTreeMessage(`Could not delete ${baseName(state.path)}: ${errorMessage(error, String(error))}`);
      revealInTree(state.path, true);
    }
  }, [storeInstance, reloadAfterTreeChange, revealInTree, showTreeMessage]);

  const handleCopyPath = useCallback(async (path: string) => {
    setSidebarContextMenu(null);
    try {
      await copyText(path);
    } catch (error) {
      console.error('Failed to copy path:', error);
    }
  }, []);

  // --- terminals ------------------------------------------------------------
  const { createTerminalTab: createSession, restartTerminalTab: restartSession } = terminals;
  const createTerminalTab = useCallback(
    (cwd?: string) => {
      const root = latest.current.workspacePath;
      if (!root) return;
      setBottomPanelMode('terminal');
      createSession(cwd ?? root);
    },
    [createSession],
  );
  const openTerminalAtPath = useCallback(
    (path: string, isDirectory: boolean) => {
      setSidebarContextMenu(null);
      setEditorContextMenu(null);
      createTerminalTab(isDirectory ? path : parentPath(path));
    },
    [createTerminalTab],
  );
  const openTerminalAtActiveFile = useCallback(() => {
    setEditorContextMenu(null);
    const path = latest.current.activePath;
    createTerminalTab(path !== null ? parentPath(path) : undefined);
  }, [createTerminalTab]);
  const restartTerminalTab = useCallback(
    (id: number) => {
      setBottomPanelMode('terminal');
      restartSession(id);
    },
    [restartSession],
  );
  const toggleTerminalPanel = useCallback(() => {
    if (!latest.current.workspacePath) return;
    const outcome = toggleTerminal(latest.current.bottomPanelMode, latest.current.panelCounts);
    if ('create' in outcome) createTerminalTab();
    else setBottomPanelMode(outcome.mode);
  }, [createTerminalTab]);

  // The panel moves on when its mode runs empty, and problems show themselves
  // when the first diagnostics arrive while nothing else is open.
  const previousDiagnostics = useRef(0);
  useEffect(() => {
    const counts = { terminals: panelCounts.terminals, diagnostics: panelCounts.diagnostics, references: panelCounts.references };
    const next = switchedMode(bottomPanelMode, counts, previousDiagnostics.current);
    previousDiagnostics.current = counts.diagnostics;
    if (next !== bottomPanelMode) setBottomPanelMode(next);
  }, [bottomPanelMode, panelCounts.terminals, panelCounts.diagnostics, panelCounts.references]);

  const toggleInspectorMode = useCallback(
    (mode: InspectorMode) => {
      if (isInspectorOpen && inspectorMode === mode) {
        setInspectorOpen(false);
      } else {
        setInspectorMode(mode);
        setInspectorOpen(true);
      }
    },
    [isInspectorOpen, inspectorMode],
  );

  // --- tasks ----------------------------------------------------------------
  const taskContext = useMemo<TaskOperationsContext>(
    () => ({
      updateTask: commands.updateTask,
      readFile: commands.readFile,
      writeFile: commands.writeFile,
      workspacePath: () => latest.current.workspacePath,
      activePath: () => latest.current.activePath,
      isTabClean: (path) => storeInstance.getState().tabs.some((tab) => tab.path === path && !tab.isDirty),
      tasksLoaded: () => latest.current.tasksLoaded,
      workspaceSymbolsLoaded: () => latest.current.workspaceSymbolsLoaded,
      applyFileUpdates: (updates) => storeInstance.applyFileUpdates(updates),
      takeTaskRewrite: storeInstance.takeTaskRewrite,
      reloadTasks: loadTasks,
      reloadWorkspaceSymbols: refreshWorkspaceSymbols,
      reloadActiveSymbols: loadActiveSymbols,
      refreshFileTree: reloadAfterTreeChange,
    }),
    [storeInstance, loadTasks, refreshWorkspaceSymbols, loadActiveSymbols, reloadAfterTreeChange],
  );
  const updateTaskState = useCallback(
    (task: TaskItem, checked: boolean, lane: TaskLane) => rewriteTask(taskContext, task, checked, lane),
    [taskContext],
  );
  const handleAddTask = useCallback((text: string) => addTask(taskContext, text), [taskContext]);
  const openTaskView = useCallback((view: 'task-list' | 'task-board') => {
    setInspectorMode('tasks');
    setInspectorOpen(true);
    setCenterView(view);
  }, []);
  const openTaskListView = useCallback(() => openTaskView('task-list'), [openTaskView]);
  const openTaskBoardView = useCallback(() => openTaskView('task-board'), [openTaskView]);

  // The tasks are read once something shows them.
  const tasksWanted =
    centerView === 'task-list' || centerView === 'task-board' || (isInspectorOpen && inspectorMode === 'tasks');
  const tasksLoading = useRef(false);
  useEffect(() => {
    if (!tasksWanted || tasksLoaded || !workspacePath || tasksLoading.current) return;
    tasksLoading.current = true;
    void loadTasks().finally(() => {
      tasksLoading.current = false;
    });
  }, [tasksWanted, tasksLoaded, workspacePath, loadTasks]);

  // --- bottom panel ---------------------------------------------------------
  const mainAreaRef = useRef<HTMLDivElement | null>(null);
  const handlePanelResizeStart = useCallback((event: ReactPointerEvent) => {
    const area = mainAreaRef.current;
    if (!area) return;
    event.preventDefault();
    const rect = area.getBoundingClientRect();
    const move = (e: PointerEvent) => setPanelHeight(dragPanelHeight(e.clientY, rect.top, rect.bottom));
    const end = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
  }, []);

  // --- palette and shortcuts -----------------------------------------------
  // Opening the palette loads the files and symbols it lists, once per workspace (the symbols
  // again when a change has made them stale).
  useEffect(() => {
    if (!palette.isOpen || !latest.current.workspacePath) return;
    void ensureWorkspaceFilesLoaded();
    if (!latest.current.workspaceSymbolsLoaded || workspaceSymbolsStale.current) void loadWorkspaceSymbols();
  }, [palette.isOpen, ensureWorkspaceFilesLoaded, loadWorkspaceSymbols]);

  const showTab = useCallback(
    (path: string) => {
      setCenterView('editor');
      storeInstance.setActiveTab(path);
    },
    [storeInstance],
  );
  const openSettings = useCallback(() => setCenterView('settings'), []);
  const tabPaths = useMemo(() => store.tabs.map((tab) => tab.path), [store.tabs]);
  const paletteItems = useMemo(
    () =>
      buildPaletteItems(
        { workspacePath, resolvedTheme, tabPaths, recentFiles, workspaceFiles, activePath, previewMode },
        {
          applyAppTheme,
          openSettings,
          createFile: handleCreateFile,
          createDirectory: handleCreateDirectory,
          showTab,
          openFileAt: handleSearchFileOpen,
          openLocation,
          openTaskListView,
          openTaskBoardView,
          toggleInspectorMode,
          createDiagram: (kind) => void createDiagramFromTemplate(kind),
          cyclePreviewMode: () => {
            setCenterView('editor');
            setPreviewMode(nextPreviewMode);
          },
          openTerminal: () => {
            const path = activePath;
            createTerminalTab(path !== null ? parentPath(path) : undefined);
          },
        },
      ),
    [
      activePath,
      previewMode,
      createDiagramFromTemplate,
      workspacePath,
      resolvedTheme,
      tabPaths,
      recentFiles,
      workspaceFiles,
      applyAppTheme,
      openSettings,
      handleCreateFile,
      handleCreateDirectory,
      showTab,
      handleSearchFileOpen,
      openLocation,
      openTaskListView,
      openTaskBoardView,
      toggleInspectorMode,
      createTerminalTab,
    ],
  );

  const paletteSymbols = useCallback<SymbolRanker>(
    async (query) => {
      const hits = await workspaceSymbols.rank(query);
      return hits && hits.map((hit) => ({ ...hit, value: symbolItem(hit.value, workspacePath, { openLocation }) }));
    },
    [workspaceSymbols, workspacePath, openLocation],
  );

  const runShortcut = (action: ShortcutAction) => {
    switch (action) {
      case 'close-editor-menu':
        return setEditorContextMenu(null);
      case 'close-sidebar-menu':
        return setSidebarContextMenu(null);
      case 'close-rename-symbol':
        return setRenameState(null);
      case 'close-file-input':
        return setFileInputState(null);
      case 'close-file-rename':
        return setFileRenameState(null);
      case 'close-delete-confirm':
        return setDeleteConfirmState(null);
      case 'toggle-palette':
        return palette.toggle();
      case 'toggle-search':
        return setShowSearchPanel((shown) => !shown);
      case 'toggle-terminal':
        return toggleTerminalPanel();
      case 'find':
        return setTriggerSearch(true);
      case 'replace':
        return setTriggerReplace(true);
      case 'close-tab':
        if (activePath !== null) unsaved.requestCloseTab(activePath);
        return;
      case 'leave-settings':
        return setCenterView('editor');
      case 'save':
        if (activePath !== null) {
          handleSave(activePath, activeContent).catch((error) => console.error('Failed to save file:', error));
        }
        return;
    }
  };
  useGlobalShortcuts(
    {
      editorContextMenu: editorContextMenu !== null,
      sidebarContextMenu: sidebarContextMenu !== null,
      renameSymbol: renameState !== null,
      fileInput: fileInputState !== null,
      fileRename: fileRenameState !== null,
      deleteConfirm: deleteConfirmState !== null,
      activeIsText,
      settingsView: centerView === 'settings',
    },
    runShortcut,
  );

  return {
    store,
    palette,
    paletteItems,
    paletteSymbols,
    // view
    centerView,
    previewMode,
    showSearchPanel,
    isInspectorOpen,
    inspectorMode,
    bottomPanelMode,
    panelHeight,
    availableBottomModes,
    mainAreaRef,
    // settings
    appSettings,
    systemTheme,
    resolvedTheme,
    workspaceSettings,
    fontSize,
    showHiddenFiles,
    editorAppearanceKey,
    // editor
    cursorPosition,
    navigationTarget,
    triggerSearch,
    triggerReplace,
    activeSymbols,
    currentSymbolPath,
    currentSymbolKey,
    activeDiagnostics,
    // workspace
    workspacePath,
    activePath,
    activeContent,
    workspaceFiles,
    workspaceFilesLoaded,
    workspaceSymbolsLoaded,
    tasks,
    tasksLoaded,
    workspaceDiagrams,
    workspaceDiagramsLoaded,
    recentFiles,
    recentWorkspaces,
    noteFiles,
    // diagrams
    currentFileDiagrams: diagrams.currentFileDiagrams,
    recentDiagrams: diagrams.recentDiagrams,
    openDiagramsInspector: diagrams.openDiagramsInspector,
    createDiagramFromTemplate,
    // language servers
    lspSnapshot,
    lspStatusMessage,
    references,
    showInspectorChrome,
    // overlays
    editorContextMenu,
    sidebarContextMenu,
    renameState,
    fileRenameState,
    deleteConfirmState,
    fileInputState,
    pendingOpen,
    treeReveal,
    treeMessage,
    ...unsaved,
    // operations
    handleOpenFolder,
    handleOpenWorkspace,
    handleRemoveRecentWorkspace,
    confirmPendingOpen,
    cancelPendingOpen,
    handleSave,
    openLocation,
    handleSearchFileOpen,
    handleSymbolNavigate,
    handleRequestDefinition,
    handleRequestReferences,
    handleRequestRename,
    handleRenameStart,
    submitRename,
    applyAppTheme,
    applyWorkspaceSettings,
    handlePanelResizeStart,
    handleCreateFile,
    handleCreateDirectory,
    submitFileInput,
    handleFileRenameStart,
    submitFileRename,
    moveWorkspaceEntry,
    handleDeleteConfirm,
    submitDelete,
    handleCopyPath,
    ensureWorkspaceFilesLoaded,
    openTerminalAtPath,
    openTerminalAtActiveFile,
    toggleTerminalPanel,
    terminalTabs: terminals.terminalTabs,
    activeTerminalId: terminals.activeTerminalId,
    activeTerminal: terminals.activeTerminal,
    terminalStatusSummary: terminals.terminalStatusSummary,
    createTerminalTab,
    closeTerminalTab: terminals.closeTerminalTab,
    restartTerminalTab,
    setActiveTerminalId: terminals.setActiveTerminalId,
    toggleInspectorMode,
    updateTaskState,
    handleAddTask,
    openTaskListView,
    openTaskBoardView,
    setCenterView,
    setPreviewMode,
    setShowSearchPanel,
    setInspectorOpen,
    setBottomPanelMode,
    setRenameState,
    setEditorContextMenu,
    setSidebarContextMenu,
    setFileInputState,
    setFileRenameState,
    setCursorPosition,
    setNavigationTarget,
    setTriggerSearch,
    setTriggerReplace,
    hideEditorContextMenu: useCallback(() => setEditorContextMenu(null), []),
    hideRename: useCallback(() => setRenameState(null), []),
    hideFileRename: useCallback(() => setFileRenameState(null), []),
    hideDeleteConfirm: useCallback(() => setDeleteConfirmState(null), []),
    hideFileInput: useCallback(() => setFileInputState(null), []),
    onNavigationHandled: useCallback(() => setNavigationTarget(null), []),
  };
}

export type Workbench = ReturnType<typeof useWorkbench>;
