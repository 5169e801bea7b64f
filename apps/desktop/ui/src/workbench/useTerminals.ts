// The terminal sessions of the bottom panel and the ways to open one.

import { useCallback } from 'react';
import { parentPath } from '../paths';
import type { BottomPanelMode, EditorContextMenuState, SidebarContextMenuState } from '../shared/types';
import { toggleTerminal } from '../terminal/panel';
import { useTerminalSessions } from '../terminal/useTerminalSessions';
import type { Latest } from './latest';

export interface TerminalsDeps {
  latest: Latest;
  workspacePath: string | null;
  setBottomPanelMode: (mode: BottomPanelMode | null) => void;
  setSidebarContextMenu: (menu: SidebarContextMenuState | null) => void;
  setEditorContextMenu: (menu: EditorContextMenuState | null) => void;
}

export function useTerminals({
  latest,
  workspacePath,
  setBottomPanelMode,
  setSidebarContextMenu,
  setEditorContextMenu,
}: TerminalsDeps) {
  const sessions = useTerminalSessions(workspacePath);
  const { createTerminalTab: createSession, restartTerminalTab: restartSession } = sessions;

  const createTerminalTab = useCallback(
    (cwd?: string) => {
      const root = latest.current.workspacePath;
      if (!root) return;
      setBottomPanelMode('terminal');
      createSession(cwd ?? root);
    },
    [latest, createSession, setBottomPanelMode],
  );
  const openTerminalAtPath = useCallback(
    (path: string, isDirectory: boolean) => {
      setSidebarContextMenu(null);
      setEditorContextMenu(null);
      createTerminalTab(isDirectory ? path : parentPath(path));
    },
    [createTerminalTab, setSidebarContextMenu, setEditorContextMenu],
  );
  const openTerminalAtActiveFile = useCallback(() => {
    setEditorContextMenu(null);
    const path = latest.current.activePath;
    createTerminalTab(path !== null ? parentPath(path) : undefined);
  }, [latest, createTerminalTab, setEditorContextMenu]);
  const restartTerminalTab = useCallback(
    (id: number) => {
      setBottomPanelMode('terminal');
      restartSession(id);
    },
    [restartSession, setBottomPanelMode],
  );
  const toggleTerminalPanel = useCallback(() => {
    if (!latest.current.workspacePath) return;
    const outcome = toggleTerminal(latest.current.bottomPanelMode, latest.current.panelCounts);
    if ('create' in outcome) createTerminalTab();
    else setBottomPanelMode(outcome.mode);
  }, [latest, createTerminalTab, setBottomPanelMode]);

  return {
    terminalTabs: sessions.terminalTabs,
    activeTerminalId: sessions.activeTerminalId,
    activeTerminal: sessions.activeTerminal,
    terminalStatusSummary: sessions.terminalStatusSummary,
    closeTerminalTab: sessions.closeTerminalTab,
    setActiveTerminalId: sessions.setActiveTerminalId,
    createTerminalTab,
    openTerminalAtPath,
    openTerminalAtActiveFile,
    restartTerminalTab,
    toggleTerminalPanel,
  };
}
