// What the editor asks of the language servers: definitions, references, renaming a symbol.

import { useCallback, useState } from 'react';
import * as commands from '../commands';
import type { BottomPanelMode, EditorContextMenuState, RenameState } from '../shared/types';
import type { WorkspaceStore } from '../store/workspaceStore';
import type { LspLocation, LspPrepareRename, TextPosition } from '../types';
import type { Latest } from './latest';

export interface LanguageServerActionsDeps {
  storeInstance: WorkspaceStore;
  latest: Latest;
  openLocation: (path: string, line: number, column?: number) => void;
  loadActiveSymbols: (path: string | null) => Promise<void>;
  refreshWorkspaceSymbols: () => Promise<void>;
  setEditorContextMenu: (menu: EditorContextMenuState | null) => void;
  setBottomPanelMode: (mode: BottomPanelMode | null) => void;
  setRenameState: (state: RenameState | null) => void;
}

export function useLanguageServerActions({
  storeInstance,
  latest,
  openLocation,
  loadActiveSymbols,
  refreshWorkspaceSymbols,
  setEditorContextMenu,
  setBottomPanelMode,
  setRenameState,
}: LanguageServerActionsDeps) {
  const [references, setReferences] = useState<LspLocation[]>([]);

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
    [openLocation, setEditorContextMenu],
  );

  const handleRequestReferences = useCallback(
    async (path: string, position: TextPosition) => {
      setEditorContextMenu(null);
      try {
        setReferences(await commands.getLspReferences({ path, position }));
        setBottomPanelMode('references');
      } catch {
        setReferences([]);
      }
    },
    [setEditorContextMenu, setBottomPanelMode],
  );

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
    [setRenameState, setEditorContextMenu],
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
  }, [storeInstance, latest, loadActiveSymbols, refreshWorkspaceSymbols, setRenameState]);

  return {
    references,
    handleRequestDefinition,
    handleRequestReferences,
    handleRequestRename,
    handleRenameStart,
    submitRename,
  };
}
