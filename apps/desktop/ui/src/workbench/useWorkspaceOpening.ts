// Opening a workspace: from the folder dialog or the recent list, after the user gave up
// unsaved edits, and what is reset once it is open.

import { useCallback, useState } from 'react';
import { openFolderDialog } from '../bridge';
import * as commands from '../commands';
import { baseName } from '../paths';
import type { WorkspaceStore } from '../store/workspaceStore';
import type { RecentItem } from '../types';
import type { Latest } from './latest';
import { moveRecentToFront } from './logic';
import { requestFocus } from '../shared/focusReturn';

/** A workspace opening that waits for the user to give up unsaved edits. */
export interface PendingOpen {
  path: string;
  fromRecent: boolean;
  dirtyNames: string[];
}

export interface WorkspaceOpeningDeps {
  storeInstance: WorkspaceStore;
  latest: Latest;
  setRecentWorkspaces: (update: RecentItem[] | ((items: RecentItem[]) => RecentItem[])) => void;
  /** Forgets the previous workspace's data and puts the views back to their start. */
  resetForWorkspace: () => void;
  loadRecentFiles: () => Promise<void>;
  reloadLspSnapshot: () => Promise<void>;
}

export function useWorkspaceOpening({
  storeInstance,
  latest,
  setRecentWorkspaces,
  resetForWorkspace,
  loadRecentFiles,
  reloadLspSnapshot,
}: WorkspaceOpeningDeps) {
  const [pendingOpen, setPendingOpen] = useState<PendingOpen | null>(null);

  const afterWorkspaceOpened = useCallback(async () => {
    resetForWorkspace();
    const restored = storeInstance.restoreSession();
    void loadRecentFiles();
    await Promise.all([restored, reloadLspSnapshot()]);
  }, [storeInstance, resetForWorkspace, loadRecentFiles, reloadLspSnapshot]);

  const openAndRestore = useCallback(
    async (path: string, fromRecent: boolean): Promise<boolean> => {
      try {
        await storeInstance.openWorkspace(path);
        // the loaders read the workspace path from the latest render; point
        // them at the new one before the next render comes
        latest.current.workspacePath = storeInstance.getState().workspace?.path ?? null;
        latest.current.showHiddenFiles = storeInstance.getState().workspace?.settings?.show_hidden_files ?? false;
      } catch (error) {
        console.error(fromRecent ? 'Failed to open recent workspace:' : 'Failed to open workspace:', error);
        return false;
      }
      if (fromRecent) setRecentWorkspaces((items) => moveRecentToFront(items, path, new Date()));
      await afterWorkspaceOpened();
      return true;
    },
    [storeInstance, latest, setRecentWorkspaces, afterWorkspaceOpened],
  );

  const openWorkspaceNow = useCallback(
    (path: string, fromRecent: boolean) => {
      const opened = openAndRestore(path, fromRecent);
      // Once open, the focus goes to the restored tab's editor (or the tree when none is
      // open), unless the person has put it somewhere meanwhile.
      requestFocus('centre', opened);
      return opened;
    },
    [openAndRestore],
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

  const handleRemoveRecentWorkspace = useCallback(
    async (path: string) => {
      try {
        setRecentWorkspaces(await commands.removeRecentWorkspace(path));
      } catch (error) {
        console.error('Failed to remove recent workspace:', error);
      }
    },
    [setRecentWorkspaces],
  );

  return {
    pendingOpen,
    confirmPendingOpen,
    cancelPendingOpen,
    handleOpenFolder,
    handleOpenWorkspace,
    handleRemoveRecentWorkspace,
  };
}
