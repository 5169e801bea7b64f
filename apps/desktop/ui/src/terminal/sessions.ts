// The page's terminal sessions: tabs with provisional ids until `create_terminal`
// answers, output kept for replay in a bounded ring, and events that arrive before
// their tab knows its id parked until it does. Plain state with a change
// listener; the React hook renders it.

import { errorMessage, isTerminalGone } from '../bridge';
import { baseName, isSameOrInside, relativeToWorkspace } from '../paths';
import type { TerminalExit } from '../types';
import type { OutputFlow } from './flow';

export type TerminalStatus = 'starting' | 'running' | 'closing' | 'exited' | 'failed';

export interface OutputChunk {
  seq: number;
  data: string;
}

export interface TerminalTab {
  id: number;
  cwd: string;
  title: string;
  status: TerminalStatus;
  outputChunks: OutputChunk[];
  bufferedByteCount: number;
  closeRequested: boolean;
  exitCode?: number;
  signal?: string | null;
  success?: boolean;
  errorMessage?: string;
}

export const MAX_RING_CHUNKS = 2000;
export const MAX_RING_CHARS = 1_500_000;

export interface Ring {
  chunks: OutputChunk[];
  chars: number;
}

/** Appends a chunk and drops the oldest ones beyond the limits; a single chunk
 * larger than the limit stays alone. Changes `ring` in place. */
export function appendToRing(ring: Ring, chunk: OutputChunk): void {
  ring.chunks.push(chunk);
  ring.chars += chunk.data.length;
  let drop = 0;
  let remaining = ring.chunks.length;
  while (remaining > MAX_RING_CHUNKS || (ring.chars > MAX_RING_CHARS && remaining > 1)) {
    ring.chars -= ring.chunks[drop].data.length;
    drop += 1;
    remaining -= 1;
  }
  if (drop > 0) ring.chunks.splice(0, drop);
}

/** The tab's title: the cwd relative to the root when it lies below it; the
 * last path component otherwise and for the root itself. */
export function terminalTitle(cwd: string, root: string | null): string {
  if (root && cwd !== root && isSameOrInside(cwd, root)) return relativeToWorkspace(cwd, root);
  return baseName(cwd) || cwd;
}

/** The status word of the tab strip. */
export function statusWord(tab: Pick<TerminalTab, 'status' | 'exitCode' | 'signal'>): string {
  switch (tab.status) {
    case 'starting':
      return 'Starting';
    case 'closing':
      return 'Closing';
    case 'failed':
      return 'Failed';
    case 'running':
      return 'Running';
    case 'exited':
      return `Exited ${tab.signal ? tab.signal : (tab.exitCode ?? 0)}`;
  }
}

const SUMMARY_ORDER: TerminalStatus[] = ['running', 'starting', 'closing', 'failed', 'exited'];

/** "2 running · 1 exited", or null without tabs. */
export function statusSummary(tabs: TerminalTab[]): string | null {
  if (tabs.length === 0) return null;
  const parts: string[] = [];
  for (const status of SUMMARY_ORDER) {
    const count = tabs.filter((tab) => tab.status === status).length;
    if (count > 0) parts.push(`${count} ${status}`);
  }
  return parts.join(' · ');
}

/** The backend commands the sessions use. */
export interface TerminalBackend {
  createTerminal(cwd: string): Promise<number>;
  closeTerminal(id: number): Promise<unknown>;
}

interface Parked {
  ring: Ring;
  exitEvent: TerminalExit | null;
}

export interface TerminalSnapshot {
  tabs: TerminalTab[];
  activeId: number | null;
}

export class TerminalSessions {
  private tabs: TerminalTab[] = [];
  private activeId: number | null = null;
  private readonly pending = new Map<number, { cancelled: boolean }>();
  private readonly parked = new Map<number, Parked>();
  private idFloor = 1;
  private seq = 0;
  private nextProvisional = -1;
  private root: string | null = null;
  private readonly listeners = new Set<() => void>();
  private snapshotCache: TerminalSnapshot | null = null;

  /** `flow` is told of every output chunk, so that output is acknowledged. */
  constructor(
    private readonly backend: TerminalBackend,
    private readonly flow?: OutputFlow,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The tabs and the active id; the same object until the next change. */
  snapshot(): TerminalSnapshot {
    if (!this.snapshotCache) this.snapshotCache = { tabs: this.tabs, activeId: this.activeId };
    return this.snapshotCache;
  }

  private changed(): void {
    this.snapshotCache = null;
    for (const listener of [...this.listeners]) listener();
  }

  private indexOf(id: number): number {
    return this.tabs.findIndex((tab) => tab.id === id);
  }

  private update(id: number, patch: (tab: TerminalTab) => TerminalTab): boolean {
    const index = this.indexOf(id);
    if (index < 0) return false;
    const tabs = this.tabs.slice();
    tabs[index] = patch(tabs[index]);
    this.tabs = tabs;
    return true;
  }

  private remove(id: number): void {
    const index = this.indexOf(id);
    if (index < 0) return;
    this.tabs = this.tabs.filter((_, i) => i !== index);
    if (this.activeId === id) {
      const next = this.tabs[Math.min(index, this.tabs.length - 1)];
      this.activeId = next ? next.id : null;
    }
  }

  /** Whether an event for `id` could still belong to a creation in flight. */
  private mayPark(id: number): boolean {
    return this.pending.size > 0 && id >= this.idFloor;
  }

  private parkedEntry(id: number): Parked {
    let entry = this.parked.get(id);
    if (!entry) {
      entry = { ring: { chunks: [], chars: 0 }, exitEvent: null };
      this.parked.set(id, entry);
    }
    return entry;
  }

  handleOutput(id: number, data: string): void {
    this.seq += 1;
    const chunk = { seq: this.seq, data };
    this.flow?.received(id, data.length, chunk.seq);
    const index = this.indexOf(id);
    if (index >= 0) {
      const tab = this.tabs[index];
      // The shell has ended; what comes after its exit is not its output.
      if (tab.status === 'exited') return;
      // The chunk list is shared with earlier versions of the tab and only grows
      // at its end, so a view that remembers the last seq it wrote stays right.
      const ring = { chunks: tab.outputChunks, chars: tab.bufferedByteCount };
      appendToRing(ring, chunk);
      const tabs = this.tabs.slice();
      tabs[index] = { ...tab, outputChunks: ring.chunks, bufferedByteCount: ring.chars };
      this.tabs = tabs;
      this.changed();
      return;
    }
    if (!this.mayPark(id)) return;
    appendToRing(this.parkedEntry(id).ring, chunk);
  }

  handleExit(event: TerminalExit): void {
    const id = event.terminal_id;
    const tab = this.tabs.find((t) => t.id === id);
    if (tab) {
      if (tab.closeRequested) {
        this.remove(id);
      } else {
        this.update(id, (t) => ({
          ...t,
          status: 'exited',
          exitCode: event.exit_code,
          signal: event.signal,
          success: event.success,
          errorMessage: undefined,
          closeRequested: false,
        }));
      }
      this.changed();
      return;
    }
    if (!this.mayPark(id)) return;
    this.parkedEntry(id).exitEvent = event;
  }

  setRoot(root: string | null): void {
    this.root = root;
  }

  /** Creates a tab for a new shell in `cwd`, in place of `replaceId` when that
   * tab exists, else at the end; answers the provisional id. */
  create(cwd: string, replaceId?: number): number {
    const provisional = this.nextProvisional;
    this.nextProvisional -= 1;
    const tab: TerminalTab = {
      id: provisional,
      cwd,
      title: terminalTitle(cwd, this.root),
      status: 'starting',
      outputChunks: [],
      bufferedByteCount: 0,
      closeRequested: false,
    };
    const replaceIndex = replaceId === undefined ? -1 : this.indexOf(replaceId);
    if (replaceIndex >= 0) {
      this.tabs = this.tabs.map((t, i) => (i === replaceIndex ? tab : t));
    } else {
      this.tabs = [...this.tabs, tab];
    }
    this.activeId = provisional;
    const entry = { cancelled: false };
    this.pending.set(provisional, entry);
    this.changed();

    this.backend.createTerminal(cwd).then(
      (id) => this.created(provisional, entry, id),
      (error) => this.createFailed(provisional, entry, error),
    );
    return provisional;
  }

  private created(provisional: number, entry: { cancelled: boolean }, id: number): void {
    this.pending.delete(provisional);
    if (entry.cancelled) {
      this.backend.closeTerminal(id).catch(() => {});
      return;
    }
    const parked = this.parked.get(id);
    this.parked.delete(id);
    this.idFloor = Math.max(this.idFloor, id + 1);
    const exit = parked?.exitEvent ?? null;
    this.update(provisional, (t) => ({
      ...t,
      id,
      status: exit ? 'exited' : 'running',
      exitCode: exit?.exit_code,
      signal: exit?.signal,
      success: exit?.success,
      outputChunks: parked ? parked.ring.chunks : t.outputChunks,
      bufferedByteCount: parked ? parked.ring.chars : t.bufferedByteCount,
      closeRequested: false,
    }));
    if (this.activeId === provisional) this.activeId = id;
    this.changed();
  }

  private createFailed(provisional: number, entry: { cancelled: boolean }, error: unknown): void {
    this.pending.delete(provisional);
    if (entry.cancelled) {
      this.remove(provisional);
    } else {
      this.update(provisional, (t) => ({
        ...t,
        status: 'failed',
        errorMessage: errorMessage(error, 'Terminal failed to start.'),
      }));
    }
    this.changed();
  }

  close(id: number): void {
    const entry = this.pending.get(id);
    if (entry) {
      entry.cancelled = true;
      this.pending.delete(id);
      this.remove(id);
      this.changed();
      return;
    }
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab) return;
    if (tab.status === 'failed' || tab.status === 'exited' || tab.status === 'closing') {
      this.remove(id);
      this.changed();
      return;
    }
    this.update(id, (t) => ({ ...t, status: 'closing', closeRequested: true, errorMessage: undefined }));
    this.changed();
    this.backend.closeTerminal(id).catch((error) => {
      if (isTerminalGone(error)) {
        this.remove(id);
      } else {
        this.update(id, (t) => ({
          ...t,
          status: 'failed',
          closeRequested: false,
          errorMessage: errorMessage(error, 'Terminal failed to close cleanly.'),
        }));
      }
      this.changed();
    });
  }

  restart(id: number): void {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab) return;
    this.create(tab.cwd, id);
  }

  setActive(id: number | null): void {
    if (this.activeId === id) return;
    this.activeId = id;
    this.changed();
  }

  reset(): void {
    for (const entry of this.pending.values()) entry.cancelled = true;
    this.pending.clear();
    this.parked.clear();
    this.seq = 0;
    this.flow?.reset();
    this.tabs = [];
    this.activeId = null;
    this.changed();
  }
}
