// React face of the terminal sessions: listens to the backend's terminal events
// for as long as it is mounted and renders the sessions at most once a frame, so
// a shell that floods its output cannot flood React.

import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import * as commands from '../commands';
import { OutputFlow, scheduleFrame } from './flow';
import { TerminalSessions, statusSummary, type TerminalTab } from './sessions';

// The one flow of terminal output between the backend and the page's views.
export const terminalFlow = new OutputFlow((id, chars) => commands.acknowledgeTerminalOutput(id, chars));

/** What a shown view holds of its terminal's output: characters its terminal has not parsed
 * yet, and the lines of the terminal's buffer (scrollback and screen) beside its rows. */
export interface ViewHolding {
  heldChars: number;
  bufferLines: number;
  rows: number;
}

const shownViews = new Map<number, () => ViewHolding>();

/** Makes the view of terminal `id` readable while it is shown; answers the function that ends it. */
export function showTerminalView(id: number, read: () => ViewHolding): () => void {
  shownViews.set(id, read);
  return () => {
    if (shownViews.get(id) === read) shownViews.delete(id);
  };
}

/** What every terminal holds of its output, per tab: the replay ring and, for the shown one,
 * its view's holding. Read by `window.__mivoTerminalOutput()`, so that a test can watch the
 * bounds during a flood. */
export interface TerminalHolding extends Partial<ViewHolding> {
  id: number;
  ringChunks: number;
  ringChars: number;
}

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

  useEffect(() => {
    const host = globalThis as { __mivoTerminalOutput?: () => TerminalHolding[] };
    const read = () =>
      sessions.snapshot().tabs.map((tab) => ({
        id: tab.id,
        ringChunks: tab.outputChunks.length,
        ringChars: tab.bufferedByteCount,
        ...shownViews.get(tab.id)?.(),
      }));
    host.__mivoTerminalOutput = read;
    return () => {
      if (host.__mivoTerminalOutput === read) delete host.__mivoTerminalOutput;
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
