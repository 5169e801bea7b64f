// Saving tabs (with the unsaved-work prompts) and moving the editor to a place.

import { useCallback, useRef, useState } from 'react';
import { isPreviewableFile } from '../paths';
import { requestFocus } from '../shared/focusReturn';
import type { CenterView, NavigationTarget } from '../shared/types';
import type { WorkspaceStore } from '../store/workspaceStore';
import type { DocumentSymbol } from '../types';
import type { Latest } from './latest';
import { useUnsavedPrompts } from './useUnsavedPrompts';

export interface SavingAndNavigationDeps {
  storeInstance: WorkspaceStore;
  latest: Latest;
  loadActiveSymbols: (path: string | null) => Promise<void>;
  loadTasks: () => Promise<void>;
  refreshWorkspaceSymbols: () => Promise<void>;
  loadRecentFiles: () => Promise<void>;
  refreshWorkspaceDiagrams: () => void;
  setCenterView: (view: CenterView) => void;
  setShowSearchPanel: (shown: boolean) => void;
}

export function useSavingAndNavigation({
  storeInstance,
  latest,
  loadActiveSymbols,
  loadTasks,
  refreshWorkspaceSymbols,
  loadRecentFiles,
  refreshWorkspaceDiagrams,
  setCenterView,
  setShowSearchPanel,
}: SavingAndNavigationDeps) {
  const [navigationTarget, setNavigationTarget] = useState<NavigationTarget | null>(null);
  const navigationNonce = useRef(0);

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
    [storeInstance, latest, loadActiveSymbols, loadTasks, refreshWorkspaceSymbols, loadRecentFiles, refreshWorkspaceDiagrams],
  );
  const unsaved = useUnsavedPrompts(storeInstance, writeTab);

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
    [storeInstance, newNavigationTarget, setCenterView],
  );

  // A file opened from a search result (or the palette) takes the focus, with or without a
  // place to go to: the panel closes under it, and the focus is not sent back where it was.
  const handleSearchFileOpen = useCallback(
    (path: string, line?: number, column?: number) => {
      setCenterView('editor');
      storeInstance.openFile(path);
      if (line !== undefined) newNavigationTarget(path, line, column ?? 0);
      requestFocus('centre');
      setShowSearchPanel(false);
      void loadRecentFiles();
    },
    [storeInstance, newNavigationTarget, loadRecentFiles, setCenterView, setShowSearchPanel],
  );

  const handleSymbolNavigate = useCallback(
    (symbol: DocumentSymbol) => {
      const { line, column } = symbol.range.start;
      if (symbol.path === latest.current.activePath) newNavigationTarget(symbol.path, line, column);
      else openLocation(symbol.path, line, column);
    },
    [latest, newNavigationTarget, openLocation],
  );

  return {
    navigationTarget,
    setNavigationTarget,
    unsaved,
    handleSave: unsaved.saveChecked,
    newNavigationTarget,
    openLocation,
    handleSearchFileOpen,
    handleSymbolNavigate,
  };
}
