// The page's one controller: all state of the page and its operations.
// AppShell calls it once and hands its values down as properties. It holds the view's own
// state and composes the focused hooks beside it: workspace data and loaders, opening a
// workspace, saving and navigation, language-server actions, file operations, terminals
// and tasks.

import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import * as commands from '../commands';
import { isTextFile, parentPath } from '../paths';
import { useDiagrams } from '../diagrams/useDiagrams';
import type { SymbolRanker } from '../palette/CommandPalette';
import { buildPaletteItems, symbolItem } from '../palette/items';
import type { ShortcutAction } from '../palette/shortcuts';
import { useGlobalShortcuts } from '../palette/useGlobalShortcuts';
import { nextPreviewMode } from '../editor/surface';
import { usePalette } from '../palette/usePalette';
import { noteFiles as buildNoteFiles } from '../sidebar/notes';
import { useWorkspaceStore } from '../store/useWorkspaceStore';
import { availableModes, switchedMode } from '../terminal/panel';
import type { AppSettings, LspSnapshot, TextPosition, Theme, WorkspaceSettings } from '../types';
import { DEFAULT_FONT_SIZE } from '../shared/settings';
import { focusInBottomPanel, focusInCentre, requestFocus } from '../shared/focusReturn';
import { NEW_TASK_FIELD } from '../tasks/logic';
import { symbolKey } from '../shared/symbols';
import { INSPECTOR_PANEL, inspectorOverlays } from '../shared/inspectorLayout';
import type {
  BottomPanelMode,
  CenterView,
  DeleteConfirmState,
  EditorContextMenuState,
  FileInputState,
  FileRenameState,
  InspectorMode,
  PreviewMode,
  RenameState,
  ResolvedTheme,
  SidebarContextMenuState,
} from '../shared/types';
import type { LatestValues } from './latest';
import { dragPanelHeight, enclosingSymbols, lspStatusMessage as statusMessageOf } from './logic';
import { useFileOperations } from './useFileOperations';
import { useLanguageServerActions } from './useLanguageServerActions';
import { useSavingAndNavigation } from './useSavingAndNavigation';
import { useTaskActions } from './useTaskActions';
import { useTerminals } from './useTerminals';
import { useWorkspaceData } from './useWorkspaceData';
import { useWorkspaceOpening } from './useWorkspaceOpening';

export type { PendingOpen } from './useWorkspaceOpening';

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
  const [triggerSearch, setTriggerSearch] = useState(false);
  const [triggerReplace, setTriggerReplace] = useState(false);

  // --- language servers ---------------------------------------------------
  const [lspSnapshot, setLspSnapshot] = useState<LspSnapshot>(EMPTY_SNAPSHOT);

  // --- overlays -----------------------------------------------------------
  const [editorContextMenu, setEditorContextMenu] = useState<EditorContextMenuState | null>(null);
  const [sidebarContextMenu, setSidebarContextMenu] = useState<SidebarContextMenuState | null>(null);
  const [renameState, setRenameState] = useState<RenameState | null>(null);
  const [fileRenameState, setFileRenameState] = useState<FileRenameState | null>(null);
  const [deleteConfirmState, setDeleteConfirmState] = useState<DeleteConfirmState | null>(null);
  const [fileInputState, setFileInputState] = useState<FileInputState | null>(null);

  // Values read by callbacks that must see the latest render (set below, once the hooks
  // that hold some of them have run).
  const latest = useRef({} as LatestValues);

  // --- workspace data -----------------------------------------------------
  const data = useWorkspaceData(latest);
  const {
    workspaceFiles,
    workspaceFilesLoaded,
    workspaceSymbols,
    workspaceSymbolsLoaded,
    workspaceSymbolsStale,
    tasks,
    tasksLoaded,
    workspaceDiagrams,
    workspaceDiagramsLoaded,
    setWorkspaceDiagrams,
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
  } = data;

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

  // --- terminals ------------------------------------------------------------
  const terminals = useTerminals({
    latest,
    workspacePath,
    setBottomPanelMode,
    setSidebarContextMenu,
    setEditorContextMenu,
  });
  const { createTerminalTab } = terminals;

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
  }, [storeInstance, setRecentWorkspaces]);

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
  const resetForWorkspace = useCallback(() => {
    clearWorkspaceData();
    setCenterView('editor');
    setInspectorOpen(false);
    setInspectorMode('tasks');
    setEditorContextMenu(null);
    setSidebarContextMenu(null);
    if (latest.current.bottomPanelMode === 'terminal') setBottomPanelMode(null);
  }, [clearWorkspaceData]);
  const reloadLspSnapshot = useCallback(async () => {
    try {
      setLspSnapshot(normaliseSnapshot(await commands.getLspSnapshot()));
    } catch {
      setLspSnapshot(EMPTY_SNAPSHOT);
    }
  }, []);
  const opening = useWorkspaceOpening({
    storeInstance,
    latest,
    setRecentWorkspaces,
    resetForWorkspace,
    loadRecentFiles,
    reloadLspSnapshot,
  });

  // --- saving and navigation ----------------------------------------------
  const navigation = useSavingAndNavigation({
    storeInstance,
    latest,
    loadActiveSymbols,
    loadTasks,
    refreshWorkspaceSymbols,
    loadRecentFiles,
    refreshWorkspaceDiagrams,
    setCenterView,
    setShowSearchPanel,
  });
  const { unsaved, handleSave, newNavigationTarget, openLocation, handleSearchFileOpen, setNavigationTarget } =
    navigation;

  // --- language servers ---------------------------------------------------
  const lsp = useLanguageServerActions({
    storeInstance,
    latest,
    openLocation,
    loadActiveSymbols,
    refreshWorkspaceSymbols,
    setEditorContextMenu,
    setBottomPanelMode,
    setRenameState,
  });
  const { references } = lsp;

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
    [storeInstance, loadWorkspaceFiles, setWorkspaceDiagrams, setWorkspaceDiagramsLoaded],
  );

  // --- file operations ------------------------------------------------------
  const fileOps = useFileOperations({
    storeInstance,
    latest,
    loadWorkspaceFiles,
    loadTasks,
    refreshWorkspaceDiagrams,
    refreshWorkspaceSymbols,
    loadRecentFiles,
    loadActiveSymbols,
    newNavigationTarget,
    setCenterView,
    setSidebarContextMenu,
    setFileInputState,
    setFileRenameState,
    setDeleteConfirmState,
  });
  const { handleCreateFile, handleCreateDirectory } = fileOps;

  // --- bottom panel ---------------------------------------------------------
  const panelCounts = {
    terminals: terminals.terminalTabs.length,
    diagnostics: (lspSnapshot.diagnostics ?? []).length,
    references: references.length,
  };
  const availableBottomModes: BottomPanelMode[] = availableModes(panelCounts);

  latest.current = {
    workspacePath,
    showHiddenFiles,
    activePath,
    workspaceFilesLoaded,
    workspaceSymbolsLoaded,
    workspaceDiagramsLoaded,
    tasks,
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
        // Over the editor it is a panel of its own: the focus goes in, and Escape brings it back.
        if (!isInspectorOpen && inspectorOverlays()) requestFocus({ selector: INSPECTOR_PANEL });
      }
    },
    [isInspectorOpen, inspectorMode],
  );

  // --- tasks ----------------------------------------------------------------
  const taskActions = useTaskActions({
    storeInstance,
    latest,
    workspacePath,
    tasksLoaded,
    centerView,
    isInspectorOpen,
    inspectorMode,
    loadTasks,
    refreshWorkspaceSymbols,
    loadActiveSymbols,
    reloadAfterTreeChange: fileOps.reloadAfterTreeChange,
    setInspectorMode,
    setInspectorOpen,
    setCenterView,
  });
  const { openTaskListView, openTaskBoardView } = taskActions;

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
  }, [palette.isOpen, ensureWorkspaceFilesLoaded, loadWorkspaceSymbols, workspaceSymbolsStale]);

  // Chosen in the palette, a tab takes the focus to its editor, however long its text takes.
  const showTab = useCallback(
    (path: string) => {
      setCenterView('editor');
      storeInstance.setActiveTab(path);
      requestFocus('centre');
    },
    [storeInstance],
  );
  const newTask = useCallback(() => {
    openTaskListView();
    requestFocus({ selector: NEW_TASK_FIELD });
  }, [openTaskListView]);
  // A preview shown beside or instead of the editor is not left under an inspector lying over it.
  const changePreviewMode = useCallback((mode: PreviewMode) => {
    setPreviewMode(mode);
    if (mode !== 'editor' && inspectorOverlays()) setInspectorOpen(false);
  }, []);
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
          newTask,
          openTaskBoardView,
          toggleInspectorMode,
          createDiagram: (kind) => void createDiagramFromTemplate(kind),
          cyclePreviewMode: () => {
            setCenterView('editor');
            changePreviewMode(nextPreviewMode(previewMode));
            // The editor, or the preview when it is shown alone.
            requestFocus('centre');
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
      newTask,
      openTaskBoardView,
      toggleInspectorMode,
      createTerminalTab,
      changePreviewMode,
    ],
  );

  const paletteSymbols = useCallback<SymbolRanker>(
    async (query) => {
      const hits = await workspaceSymbols.rank(query);
      return hits && hits.map((hit) => ({ ...hit, value: symbolItem(hit.value, workspacePath, { openLocation }) }));
    },
    [workspaceSymbols, workspacePath, openLocation],
  );

  const terminalShown = bottomPanelMode === 'terminal' && availableBottomModes.includes('terminal');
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
        // Leaving the terminal by its key goes back to the centre, as in a terminal panel of an editor.
        if (terminalShown && focusInBottomPanel()) requestFocus('centre');
        return terminals.toggleTerminalPanel();
      case 'find':
        return setTriggerSearch(true);
      case 'replace':
        return setTriggerReplace(true);
      case 'close-tab':
        if (activePath === null) return;
        // The tab that takes over gets the focus when it was in the closed tab, even when its
        // text is still being read.
        if (focusInCentre()) requestFocus('centre');
        unsaved.requestCloseTab(activePath);
        return;
      case 'leave-settings':
        return setCenterView('editor');
      case 'close-inspector':
        return setInspectorOpen(false);
      case 'save':
        if (activePath !== null) {
          // The editor's latest text, not this render's: the editor hands it up when asked.
          const content = storeInstance.tab(activePath)?.content ?? '';
          handleSave(activePath, content).catch((error) => console.error('Failed to save file:', error));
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
      inspectorOpen: showInspectorChrome && isInspectorOpen,
      get inspectorOverlay() {
        return inspectorOverlays();
      },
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
    navigationTarget: navigation.navigationTarget,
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
    pendingOpen: opening.pendingOpen,
    treeReveal: fileOps.treeReveal,
    treeMessage: fileOps.treeMessage,
    ...unsaved,
    // operations
    handleOpenFolder: opening.handleOpenFolder,
    handleOpenWorkspace: opening.handleOpenWorkspace,
    handleRemoveRecentWorkspace: opening.handleRemoveRecentWorkspace,
    confirmPendingOpen: opening.confirmPendingOpen,
    cancelPendingOpen: opening.cancelPendingOpen,
    handleSave,
    openLocation,
    handleSearchFileOpen,
    handleSymbolNavigate: navigation.handleSymbolNavigate,
    handleRequestDefinition: lsp.handleRequestDefinition,
    handleRequestReferences: lsp.handleRequestReferences,
    handleRequestRename: lsp.handleRequestRename,
    handleRenameStart: lsp.handleRenameStart,
    submitRename: lsp.submitRename,
    applyAppTheme,
    applyWorkspaceSettings,
    handlePanelResizeStart,
    handleCreateFile,
    handleCreateDirectory,
    submitFileInput: fileOps.submitFileInput,
    handleFileRenameStart: fileOps.handleFileRenameStart,
    submitFileRename: fileOps.submitFileRename,
    moveWorkspaceEntry: fileOps.moveWorkspaceEntry,
    handleDeleteConfirm: fileOps.handleDeleteConfirm,
    submitDelete: fileOps.submitDelete,
    handleCopyPath: fileOps.handleCopyPath,
    ensureWorkspaceFilesLoaded,
    openTerminalAtPath: terminals.openTerminalAtPath,
    openTerminalAtActiveFile: terminals.openTerminalAtActiveFile,
    toggleTerminalPanel: terminals.toggleTerminalPanel,
    terminalTabs: terminals.terminalTabs,
    activeTerminalId: terminals.activeTerminalId,
    activeTerminal: terminals.activeTerminal,
    terminalStatusSummary: terminals.terminalStatusSummary,
    createTerminalTab,
    closeTerminalTab: terminals.closeTerminalTab,
    restartTerminalTab: terminals.restartTerminalTab,
    setActiveTerminalId: terminals.setActiveTerminalId,
    toggleInspectorMode,
    updateTaskState: taskActions.updateTaskState,
    handleAddTask: taskActions.handleAddTask,
    openTaskListView,
    openTaskBoardView,
    setCenterView,
    setPreviewMode,
    changePreviewMode,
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
