import { useState, useSyncExternalStore } from 'react';
import { WorkspaceStore, type WorkspaceStoreState } from './workspaceStore';

export type StoreApi = WorkspaceStoreState &
  Pick<
    WorkspaceStore,
    | 'openWorkspace'
    | 'updateWorkspaceSettings'
    | 'refreshFileTree'
    | 'openFile'
    | 'setActiveTab'
    | 'closeTab'
    | 'setContent'
    | 'noteEdit'
    | 'saveFile'
    | 'applyFileUpdates'
    | 'remapPaths'
    | 'setScrollPosition'
    | 'restoreSession'
    | 'persistSession'
  > & {
    /** The store object itself, for reads of the latest state inside callbacks. */
    instance: WorkspaceStore;
  };

/** One store per mounted page; its state as of this render plus its operations. */
export function useWorkspaceStore(): StoreApi {
  const [store] = useState(() => new WorkspaceStore());
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return {
    ...state,
    instance: store,
    openWorkspace: store.openWorkspace,
    updateWorkspaceSettings: store.updateWorkspaceSettings,
    refreshFileTree: store.refreshFileTree,
    openFile: store.openFile,
    setActiveTab: store.setActiveTab,
    closeTab: store.closeTab,
    setContent: store.setContent,
    noteEdit: store.noteEdit,
    saveFile: store.saveFile,
    applyFileUpdates: store.applyFileUpdates,
    remapPaths: store.remapPaths,
    setScrollPosition: store.setScrollPosition,
    restoreSession: store.restoreSession,
    persistSession: store.persistSession,
  };
}
