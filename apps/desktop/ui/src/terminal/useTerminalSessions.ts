// React face of the terminal sessions: listens to the backend's terminal events
// for as long as it is mounted and renders the sessions at most once a frame, so
// a shell that floods its output cannot flood React.

import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import * as commands from '../commands';
import { OutputFlow, scheduleFrame } from './flow';
import { TerminalSessions, statusSummary, type TerminalTab } from './sessions';

// The one flow of terminal output between the backend and the page's views.
export const terminalFlow = new OutputFlow((id, chars) => commands.acknowledgeTerminalOutput(id, chars));

export function useTerminalSessions(workspaceRoot: string | null) {
  const sessions = useMemo(
    () =>
      new TerminalSessions(
        {
          createTerminal: (cwd) => commands.createTerminal(cwd),
          closeTerminal: (id) => commands.closeTerminal(id),
        },
        terminalFlow,
      ),
    [],
  );

  // Renders follow the sessions one frame at a time.
  const subscribe = useCallback(
    (notify: () => void) => {
      let cancel: (() => void) | null = null;
      const stop = sessions.subscribe(() => {
        if (cancel) return;
        cancel = scheduleFrame(() => {
          cancel = null;
          notify();
        });
      });
      return () => {
        stop();
        cancel?.();
      };
    },
    [sessions],
  );
  const snapshot = useSyncExternalStore(subscribe, () => sessions.snapshot());

  useEffect(() => {
    let live = true;
    const stops: Array<() => Promise<void>> = [];
    const keep = (stop: () => Promise<void>) => {
      if (live) stops.push(stop);
      else void stop();
    };
    commands
      .onTerminalOutput((event) => sessions.handleOutput(event.payload.terminal_id, event.payload.data))
      .then(keep)
      .catch(() => {});
    commands
      .onTerminalExit((event) => sessions.handleExit(event.payload))
      .then(keep)
      .catch(() => {});
    return () => {
      live = false;
      for (const stop of stops) void stop();
    };
  }, [sessions]);

  const rootRef = useRef<string | null>(workspaceRoot);
  rootRef.current = workspaceRoot;
  useEffect(() => {
    sessions.setRoot(workspaceRoot);
    sessions.reset();
  }, [sessions, workspaceRoot]);

  const terminalTabs = snapshot.tabs;
  const activeTerminalId = snapshot.activeId;
  const activeTerminal: TerminalTab | null = terminalTabs.find((tab) => tab.id === activeTerminalId) ?? null;

  const createTerminalTab = useCallback(
    (cwd?: string) => {
      const folder = cwd ?? rootRef.current;
      if (!folder) return null;
      return sessions.create(folder);
    },
    [sessions],
  );
  const closeTerminalTab = useCallback((id: number) => sessions.close(id), [sessions]);
  const restartTerminalTab = useCallback((id: number) => sessions.restart(id), [sessions]);
  const setActiveTerminalId = useCallback((id: number | null) => sessions.setActive(id), [sessions]);
  const resetTerminalState = useCallback(() => sessions.reset(), [sessions]);

  return {
    terminalTabs,
    activeTerminalId,
    activeTerminal,
    createTerminalTab,
    closeTerminalTab,
    restartTerminalTab,
    setActiveTerminalId,
    resetTerminalState,
    terminalStatusSummary: statusSummary(terminalTabs),
  };
}
