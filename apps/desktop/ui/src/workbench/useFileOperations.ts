// Creating, renaming, moving, deleting and copying the paths of workspace entries, and what
// the file tree is asked to show afterwards.

import { useCallback, useRef, useState } from 'react';
import { errorMessage } from '../bridge';
import * as commands from '../commands';
import { baseName, isSameOrInside, joinPath, parentPath, remapPath } from '../paths';
import type {
  CenterView,
  DeleteConfirmState,
  FileInputState,
  FileRenameState,
  SidebarContextMenuState,
  TreeMessage,
  TreeRevealRequest,
} from '../shared/types';
import { rowAfterRemoval, visibleTreeRows } from '../sidebar/treeFocus';
import type { WorkspaceStore } from '../store/workspaceStore';
import { moveWorkspaceEntry as moveEntry } from './fileOps';
import type { Latest } from './latest';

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

export interface FileOperationsDeps {
  storeInstance: WorkspaceStore;
  latest: Latest;
  loadWorkspaceFiles: () => Promise<string[]>;
  loadTasks: () => Promise<void>;
  refreshWorkspaceDiagrams: () => void;
  refreshWorkspaceSymbols: () => Promise<void>;
  loadRecentFiles: () => Promise<void>;
  loadActiveSymbols: (path: string | null) => Promise<void>;
  newNavigationTarget: (path: string, line: number, column: number) => void;
  setCenterView: (view: CenterView) => void;
  setSidebarContextMenu: (menu: SidebarContextMenuState | null) => void;
  setFileInputState: (state: FileInputState | null) => void;
  setFileRenameState: (
    update: FileRenameState | null | ((open: FileRenameState | null) => FileRenameState | null),
  ) => void;
  setDeleteConfirmState: (state: DeleteConfirmState | null) => void;
}

export function useFileOperations({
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
}: FileOperationsDeps) {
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

  const reloadAfterTreeChange = useCallback(async () => {
    try {
      await storeInstance.refreshFileTree();
    } catch {
      // the tree stays as it was
    }
    if (latest.current.workspaceFilesLoaded) void loadWorkspaceFiles();
    // The backend's index follows what the tree created, renamed, moved or deleted: the tasks
    // and symbols of those files are read again.
    if (latest.current.tasksLoaded) void loadTasks();
    void refreshWorkspaceSymbols();
    refreshWorkspaceDiagrams();
  }, [storeInstance, latest, loadWorkspaceFiles, loadTasks, refreshWorkspaceSymbols, refreshWorkspaceDiagrams]);

  const handleCreateFile = useCallback(
    (folder: string) => {
      setSidebarContextMenu(null);
      setFileInputState({ parentDir: folder, kind: 'file', indentDepth: 0 });
    },
    [setSidebarContextMenu, setFileInputState],
  );

  const handleCreateDirectory = useCallback(
    (folder: string) => {
      setSidebarContextMenu(null);
      setFileInputState({ parentDir: folder, kind: 'directory', indentDepth: 0 });
    },
    [setSidebarContextMenu, setFileInputState],
  );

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
    [
      storeInstance,
      latest,
      reloadAfterTreeChange,
      newNavigationTarget,
      revealInTree,
      showTreeMessage,
      setCenterView,
      setFileInputState,
    ],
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
          void loadRecentFiles();
          if (movedActive !== null) {
            latest.current.activePath = movedActive;
            void loadActiveSymbols(movedActive);
          }
        },
      }),
    [storeInstance, latest, reloadAfterTreeChange, loadRecentFiles, loadActiveSymbols],
  );

  const handleFileRenameStart = useCallback(
    (path: string) => {
      setSidebarContextMenu(null);
      setFileRenameState({ path, currentName: baseName(path) });
    },
    [setSidebarContextMenu, setFileRenameState],
  );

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
    [latest, moveWorkspaceEntry, revealInTree, setFileRenameState],
  );

  const handleDeleteConfirm = useCallback(
    (path: string, isDir: boolean) => {
      setSidebarContextMenu(null);
      setDeleteConfirmState({ path, isDir });
    },
    [setSidebarContextMenu, setDeleteConfirmState],
  );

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
  }, [storeInstance, latest, reloadAfterTreeChange, revealInTree, showTreeMessage, setDeleteConfirmState]);

  const handleCopyPath = useCallback(
    async (path: string) => {
      setSidebarContextMenu(null);
      try {
        await copyText(path);
      } catch (error) {
        console.error('Failed to copy path:', error);
      }
    },
    [setSidebarContextMenu],
  );

  return {
    treeReveal,
    treeMessage,
    reloadAfterTreeChange,
    handleCreateFile,
    handleCreateDirectory,
    submitFileInput,
    moveWorkspaceEntry,
    handleFileRenameStart,
    submitFileRename,
    handleDeleteConfirm,
    submitDelete,
    handleCopyPath,
  };
}
