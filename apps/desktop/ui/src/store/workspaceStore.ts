// The open workspace, its top-level tree, the editor tabs and the editor
// session. Kept outside React so that its rules can be exercised directly; the
// hook in useWorkspaceStore.ts subscribes a component to it.

import { errorMessage } from '../bridge';
import * as commands from '../commands';
import { isLanguageServerFile, isTextFile, remapPath } from '../paths';
import type { FileEntry, FileMetadata, SessionState, WorkspaceInfo, WorkspaceSettings } from '../types';
import type { EditorPlace, LazyText, Tab } from '../shared/types';
import { carryTaskRewrite, sameText, SaveConflict, stampOf, stampVerdict, type DiskStamp } from './diskText';

/** The backend calls the store makes; tests hand in fakes. */
export interface StoreBackend {
  openWorkspace(path: string): Promise<WorkspaceInfo>;
  updateWorkspaceSettings(settings: WorkspaceSettings): Promise<WorkspaceSettings>;
  listDirectory(path: string, showHiddenFiles?: boolean): Promise<FileEntry[]>;
  readFile(path: string): Promise<string>;
  getFileMetadata(path: string): Promise<FileMetadata>;
  writeFile(path: string, content: string): Promise<unknown>;
  recordRecentFile(path: string): Promise<unknown>;
  syncTextDocument(path: string, content: string): Promise<unknown>;
  closeTextDocument(path: string): Promise<unknown>;
  readSession(): Promise<SessionState>;
  writeSession(session: SessionState): Promise<unknown>;
}

export const defaultBackend: StoreBackend = {
  openWorkspace: commands.openWorkspace,
  updateWorkspaceSettings: commands.updateWorkspaceSettings,
  listDirectory: commands.listDirectory,
  readFile: commands.readFile,
  getFileMetadata: commands.getFileMetadata,
  writeFile: commands.writeFile,
  recordRecentFile: commands.recordRecentFile,
  syncTextDocument: commands.syncTextDocument,
  closeTextDocument: commands.closeTextDocument,
  readSession: commands.readSession,
  writeSession: commands.writeSession,
};

export interface WorkspaceStoreState {
  workspace: WorkspaceInfo | null;
  fileTree: FileEntry[];
  tabs: Tab[];
  activeTab: string | null;
  /** Offsets reported since the page loaded, closed tabs and other workspaces included. */
  scrollPositions: ReadonlyMap<string, number>;
}

/** Edits are sent to the language servers this long after the last keystroke. */
export const SYNC_DELAY_MS = 150;

const ignore = () => {};

/** The file as it is on disk now: its text and stamp. */
interface DiskRead {
  text: string;
  stamp: DiskStamp | undefined;
}

export class WorkspaceStore {
  private state: WorkspaceStoreState = {
    workspace: null,
    fileTree: [],
    tabs: [],
    activeTab: null,
    scrollPositions: new Map(),
  };
  private readonly listeners = new Set<() => void>();
  private readonly pendingSyncs = new Map<string, { timer: ReturnType<typeof setTimeout> }>();
  /** Requests waiting for a path's pending synchronisation to go out. */
  private readonly syncWaiters = new Map<string, (() => void)[]>();
  private readonly loading = new Set<string>();
  /** Tabs whose editor holds edits the state does not have yet: how to read their text, the
   * text once read, and when the state takes it. */
  private readonly unpublished = new Map<
    string,
    { read: () => string; text?: string; timer?: ReturnType<typeof setTimeout> }
  >();
  /** Where each file's editor stood when it was last shown (carets and view), closed tabs
   * included; kept for the page's life only, the session holds the offsets alone. Nothing is
   * drawn from it, so it is not part of the state. */
  private readonly editorPlaces = new Map<string, EditorPlace>();

  constructor(private readonly backend: StoreBackend = defaultBackend) {}

  // --- subscription -------------------------------------------------------

  getState = (): WorkspaceStoreState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(patch: Partial<WorkspaceStoreState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  private find(path: string): Tab | undefined {
    return this.state.tabs.find((tab) => tab.path === path);
  }

  private updateTab(path: string, change: (tab: Tab) => Tab): void {
    const index = this.state.tabs.findIndex((tab) => tab.path === path);
    if (index < 0) return;
    const tabs = this.state.tabs.slice();
    tabs[index] = change(tabs[index]);
    this.set({ tabs });
  }

  /** The tab as it stands, with the text its editor holds now. */
  tab(path: string): Tab | undefined {
    this.publish(path);
    return this.find(path);
  }

  private showHidden(): boolean {
    return this.state.workspace?.settings?.show_hidden_files ?? false;
  }

  // --- workspace ----------------------------------------------------------

  /** Opens the workspace and lists its top level. Tabs are left alone; the
   * caller restores the session next. Failures are passed on. */
  openWorkspace = async (path: string): Promise<WorkspaceInfo> => {
    const info = await this.backend.openWorkspace(path);
    this.set({ workspace: info });
    const tree = await this.backend.listDirectory(info.path, info.settings?.show_hidden_files ?? false);
    this.set({ fileTree: tree });
    return info;
  };

  updateWorkspaceSettings = async (settings: WorkspaceSettings): Promise<WorkspaceSettings> => {
    const next = await this.backend.updateWorkspaceSettings(settings);
    const workspace = this.state.workspace;
    if (workspace) {
      this.set({ workspace: { ...workspace, settings: next } });
      await this.refreshFileTree();
    }
    return next;
  };

  refreshFileTree = async (): Promise<void> => {
    const workspace = this.state.workspace;
    if (!workspace) return;
    const tree = await this.backend.listDirectory(workspace.path, this.showHidden());
    this.set({ fileTree: tree });
  };

  // --- tabs ---------------------------------------------------------------

  /** Shows the file's tab, adding it when needed. An open tab keeps its text
   * (and its unsaved edits); only a tab that has no text yet, or whose read
   * failed, is read. */
  openFile = (path: string): void => {
    const wasOpen = this.find(path) !== undefined;
    if (!wasOpen) {
      this.set({ tabs: [...this.state.tabs, { path, isDirty: false, content: null }] });
    }
    this.set({ activeTab: path });
    this.recordRecent(path);
    this.loadIfNeeded(path);
    if (wasOpen) void this.refreshIfChanged(path);
  };

  setActiveTab = (path: string): void => {
    this.set({ activeTab: path });
    this.recordRecent(path);
    // Loading starts after the current update, not inside it.
    queueMicrotask(() => {
      this.loadIfNeeded(path);
      void this.refreshIfChanged(path);
    });
  };

  closeTab = (path: string): void => {
    const index = this.state.tabs.findIndex((tab) => tab.path === path);
    if (index < 0) return;
    this.cancelSync(path);
    this.dropUnpublished(path);
    if (isTextFile(path)) this.backend.closeTextDocument(path).catch(ignore);
    const tabs = this.state.tabs.filter((_, i) => i !== index);
    const wasActive = this.state.activeTab === path;
    const activeTab = wasActive
      ? (tabs[index]?.path ?? tabs[tabs.length - 1]?.path ?? null)
      : this.state.activeTab;
    this.set({ tabs, activeTab });
    // The neighbour that takes over is shown as if it had been clicked: a tab
    // restored from the session has no text until it is first made active.
    if (wasActive && activeTab !== null) {
      this.recordRecent(activeTab);
      queueMicrotask(() => this.loadIfNeeded(activeTab));
    }
  };

  setContent = (path: string, content: string): void => {
    this.dropUnpublished(path);
    const tab = this.find(path);
    // A tab whose read failed shows the failure, not an editor: its empty text
    // must never become something that could be saved over the file.
    if (!tab || tab.loadError !== undefined) return;
    // Dirty while the text differs from the one on disk: edited back, it is clean again.
    this.updateTab(path, (t) => ({ ...t, content, isDirty: !sameText(content, t.saved) }));
    this.sync(path, content, true);
  };

  /** An edit in the tab's editor. The text stays there until someone reads it (a save, the
   * delayed synchronisation, a read of the tab; `now` when the editor goes away); only the
   * dirty mark follows at once, told by the length where it can be. */
  noteEdit = (path: string, text: LazyText, now = false): void => {
    const tab = this.find(path);
    // A tab whose read failed shows the failure, not an editor: its empty text
    // must never become something that could be saved over the file.
    if (!tab || tab.loadError !== undefined) return;
    this.dropUnpublished(path);
    const entry: { read: () => string; text?: string; timer?: ReturnType<typeof setTimeout> } = {
      read: () => text.read(),
    };
    this.unpublished.set(path, entry);
    // Dirty while the text differs from the one on disk: edited back, it is clean again.
    const dirty = tab.saved === undefined || text.length !== tab.saved.length || this.latestText(path) !== tab.saved;
    if (dirty !== tab.isDirty) this.updateTab(path, (t) => ({ ...t, isDirty: dirty }));
    if (now) this.publish(path);
    else entry.timer = setTimeout(() => this.publish(path), SYNC_DELAY_MS);
    // The language servers hear of it as of any edit, the text read when it is sent.
    if (!this.state.workspace || !isTextFile(path)) return;
    this.cancelSync(path, true);
    const send = () => {
      this.pendingSyncs.delete(path);
      const content = this.latestText(path);
      if (content !== null) this.backend.syncTextDocument(path, content).catch(ignore);
      this.releaseSyncWaiters(path);
    };
    this.pendingSyncs.set(path, { timer: setTimeout(send, SYNC_DELAY_MS) });
  };

  /** The tab's text as its editor holds it now, without handing it to the state. */
  private latestText(path: string): string | null {
    const entry = this.unpublished.get(path);
    if (entry === undefined) return this.find(path)?.content ?? null;
    entry.text ??= entry.read();
    return entry.text;
  }

  private dropUnpublished(path: string): void {
    const entry = this.unpublished.get(path);
    if (entry === undefined) return;
    if (entry.timer !== undefined) clearTimeout(entry.timer);
    this.unpublished.delete(path);
  }

  /** Takes the text of the tab's editor into the state when it has edits the state lacks.
   * Answers the tab's text (null when it has none). */
  private publish(path: string): string | null {
    if (!this.unpublished.has(path)) return this.find(path)?.content ?? null;
    const text = this.latestText(path) ?? '';
    this.dropUnpublished(path);
    this.updateTab(path, (t) => ({ ...t, content: text, isDirty: !sameText(text, t.saved) }));
    return text;
  }

  /** Saves the text. A tab whose read failed is never written. When the file
   * changed on disk since the tab read it, nothing is written and the save
   * fails with a `SaveConflict`, unless `overwrite` says to write anyway. A
   * failed write is passed on and the tab stays dirty. */
  saveFile = async (path: string, content: string, overwrite = false): Promise<void> => {
    const tab = this.tab(path);
    if (tab?.loadError !== undefined) return;
    if (!overwrite && tab && (await this.changedOnDisk(tab))) throw new SaveConflict(path);
    this.publish(path);
    this.sync(path, content, false);
    await this.backend.writeFile(path, content);
    const stamp = await this.stampNow(path);
    // Text typed while the write was under way keeps the tab dirty.
    this.publish(path);
    this.updateTab(path, (t) => ({ ...t, saved: content, stamp, isDirty: !sameText(t.content, content) }));
  };

  /** Replaces the tab's text, edits included, by the file on disk. */
  reloadFromDisk = async (path: string): Promise<void> => {
    const disk = await this.readDisk(path);
    this.dropUnpublished(path);
    if (!this.find(path)) return;
    this.updateTab(path, (t) => ({ ...t, content: disk.text, saved: disk.text, stamp: disk.stamp, isDirty: false, loadError: undefined }));
    this.sync(path, disk.text, false);
  };

  /** After a task line of the file was rewritten on disk: a clean tab takes
   * the file's text; a tab with unsaved edits takes the rewritten line into
   * its text, so that it shows and a later save keeps it. When the line cannot
   * be placed, the tab keeps its text and its old picture of the disk, so a
   * save asks before it would undo the rewrite. */
  takeTaskRewrite = async (path: string, lineNumber: number): Promise<void> => {
    const before = this.tab(path);
    if (!before || before.content === null || before.loadError !== undefined || !isTextFile(path)) return;
    let disk: DiskRead;
    try {
      disk = await this.readDisk(path);
    } catch {
      return; // the tab keeps what it shows; a save compares with the disk
    }
    const tab = this.tab(path);
    if (!tab || tab.content === null || tab.loadError !== undefined) return;
    let content: string | null = disk.text;
    if (tab.isDirty) {
      content = tab.saved === undefined ? null : carryTaskRewrite(tab.content, tab.saved, disk.text, lineNumber);
      if (content === null) return;
    }
    const text = content;
    this.updateTab(path, (t) => ({ ...t, content: text, saved: disk.text, stamp: disk.stamp, isDirty: !sameText(text, disk.text) }));
    this.sync(path, text, false);
  };

  /** Whether saving the path would write anything (false for a failed read). */
  canSave(path: string): boolean {
    const tab = this.tab(path);
    return isTextFile(path) && tab !== undefined && tab.content !== null && tab.loadError === undefined;
  }

  applyFileUpdates = (updates: { path: string; content: string }[]): void => {
    for (const { path, content } of updates) {
      this.dropUnpublished(path);
      if (!this.find(path)) continue;
      this.sync(path, content, false);
      // Written to disk by the backend: the stamp is not known, so a save compares the text.
      this.updateTab(path, (t) => ({ ...t, content, saved: content, stamp: undefined, isDirty: false, loadError: undefined }));
    }
  };

  /** Re-points tabs, the active path and scroll offsets after `from` was
   * renamed or moved to `to`. */
  remapPaths = (from: string, to: string): void => {
    for (const tab of this.state.tabs) {
      if (remapPath(tab.path, from, to) !== null) this.publish(tab.path);
    }
    const affected = this.state.tabs
      .map((tab) => ({ tab, next: remapPath(tab.path, from, to) }))
      .filter((entry): entry is { tab: Tab; next: string } => entry.next !== null);
    if (affected.length === 0) return;

    for (const { tab } of affected) {
      this.cancelSync(tab.path);
      if (isTextFile(tab.path)) this.backend.closeTextDocument(tab.path).catch(ignore);
    }
    const renamed = new Map(affected.map(({ tab, next }) => [tab.path, next]));
    const tabs = this.state.tabs.map((tab) => {
      const next = renamed.get(tab.path);
      return next === undefined ? tab : { ...tab, path: next };
    });
    const active = this.state.activeTab;
    const activeTab = active === null ? null : (remapPath(active, from, to) ?? active);
    const scrollPositions = new Map<string, number>();
    for (const [path, top] of this.state.scrollPositions) {
      scrollPositions.set(remapPath(path, from, to) ?? path, top);
    }
    for (const [path, place] of [...this.editorPlaces]) {
      const next = remapPath(path, from, to);
      if (next === null) continue;
      this.editorPlaces.delete(path);
      this.editorPlaces.set(next, place);
    }
    this.set({ tabs, activeTab, scrollPositions });

    for (const { tab, next } of affected) {
      if (tab.content !== null && isTextFile(next)) this.sync(next, tab.content, false);
    }
  };

  setScrollPosition = (path: string, top: number): void => {
    if (this.state.scrollPositions.get(path) === top) return;
    const scrollPositions = new Map(this.state.scrollPositions);
    scrollPositions.set(path, top);
    this.set({ scrollPositions });
  };

  /** Keeps where the editor of `path` stood as it stops being shown. */
  keepEditorPlace = (path: string, place: EditorPlace): void => {
    this.editorPlaces.set(path, place);
  };

  /** Where the editor of `path` stood when last shown; null when not known. */
  keptEditorPlace = (path: string): EditorPlace | null => this.editorPlaces.get(path) ?? null;

  // --- session ------------------------------------------------------------

  /** Replaces the tabs by the stored session; only the active tab is read now. */
  restoreSession = async (): Promise<void> => {
    let session: SessionState;
    try {
      session = await this.backend.readSession();
    } catch {
      return;
    }
    for (const path of this.pendingSyncs.keys()) this.cancelSync(path);
    for (const path of [...this.unpublished.keys()]) this.dropUnpublished(path);
    const tabs: Tab[] = (session.open_tabs ?? []).map((path) => ({ path, isDirty: false, content: null }));
    const scrollPositions = new Map(this.state.scrollPositions);
    for (const { path, top } of session.scroll_positions ?? []) {
      if (!scrollPositions.has(path)) scrollPositions.set(path, top);
    }
    const activeTab = session.active_tab ?? null;
    this.set({ tabs, activeTab, scrollPositions });
    if (activeTab !== null) this.loadIfNeeded(activeTab);
  };

  /** Writes the session of the open workspace; not awaited (the page unloads). */
  persistSession = (): void => {
    void this.writeSession().catch(ignore);
  };

  /** The same write, for a caller that can wait for it. */
  writeSession = async (): Promise<void> => {
    if (!this.state.workspace) return;
    const session: SessionState = {
      version: 1,
      open_tabs: this.state.tabs.map((tab) => tab.path),
      active_tab: this.state.activeTab,
      scroll_positions: [...this.state.scrollPositions].map(([path, top]) => ({ path, top })),
    };
    await this.backend.writeSession(session);
  };

  // --- internals ----------------------------------------------------------

  private recordRecent(path: string): void {
    if (this.state.workspace) this.backend.recordRecentFile(path).catch(ignore);
  }

  private loadIfNeeded(path: string): void {
    const tab = this.tab(path);
    if (!tab || (tab.content !== null && tab.loadError === undefined)) return;
    void this.loadContent(path);
  }

  private async loadContent(path: string): Promise<void> {
    if (!isTextFile(path)) {
      this.updateTab(path, (t) => (t.content === null ? { ...t, content: '' } : t));
      return;
    }
    if (this.loading.has(path)) return;
    this.loading.add(path);
    try {
      const { text, stamp } = await this.readDisk(path);
      const tab = this.tab(path);
      // A tab edited while the read was under way keeps its edits.
      if (!tab || tab.isDirty) return;
      this.updateTab(path, (t) => ({ ...t, content: text, saved: text, stamp, loadError: undefined }));
      this.sync(path, text, false);
    } catch (error) {
      console.error('Failed to load file content:', error);
      const message = errorMessage(error, String(error));
      this.updateTab(path, (t) => (t.isDirty ? t : { ...t, content: t.content ?? '', loadError: message }));
    } finally {
      this.loading.delete(path);
    }
  }

  /** The file's stamp, then its text: a write in between shows as a changed
   * stamp later, never as an old stamp on new text. */
  private async readDisk(path: string): Promise<DiskRead> {
    const stamp = await this.stampNow(path);
    const text = await this.backend.readFile(path);
    return { text, stamp };
  }

  private async stampNow(path: string): Promise<DiskStamp | undefined> {
    try {
      return stampOf(await this.backend.getFileMetadata(path), Date.now());
    } catch {
      return undefined;
    }
  }

  /** Whether the file on disk is no longer the text the tab last read or
   * saved. A file that cannot be looked at (deleted, say) counts as unchanged:
   * saving writes the tab's text back. */
  private async changedOnDisk(tab: Tab): Promise<boolean> {
    if (tab.saved === undefined || !isTextFile(tab.path)) return false;
    let meta: FileMetadata;
    try {
      meta = await this.backend.getFileMetadata(tab.path);
    } catch {
      return false;
    }
    if (stampVerdict(tab.stamp, meta) === 'same') return false;
    let text: string;
    try {
      text = await this.backend.readFile(tab.path);
    } catch {
      return false;
    }
    return !sameText(text, tab.saved);
  }

  /** A clean tab whose file changed on disk takes the new text. */
  private async refreshIfChanged(path: string): Promise<void> {
    const tab = this.tab(path);
    if (!tab || tab.isDirty || tab.content === null || tab.loadError !== undefined || !isTextFile(path)) return;
    if (tab.saved === undefined || this.loading.has(path)) return;
    let meta: FileMetadata;
    try {
      meta = await this.backend.getFileMetadata(path);
    } catch {
      return;
    }
    if (stampVerdict(tab.stamp, meta) === 'same') return;
    let disk: DiskRead;
    try {
      disk = await this.readDisk(path);
    } catch {
      return;
    }
    const now = this.tab(path);
    // Edited, saved or reloaded meanwhile: that tab is left as it stands.
    if (!now || now.isDirty || now.content !== tab.content || now.saved !== tab.saved) return;
    if (sameText(disk.text, now.saved)) {
      this.updateTab(path, (t) => ({ ...t, stamp: disk.stamp }));
      return;
    }
    this.updateTab(path, (t) => ({ ...t, content: disk.text, saved: disk.text, stamp: disk.stamp }));
    this.sync(path, disk.text, false);
  }

  /** Drops the path's waiting synchronisation; requests waiting for it go on, unless another
   * one takes its place (`replaced`). */
  private cancelSync(path: string, replaced = false): void {
    const pending = this.pendingSyncs.get(path);
    if (pending !== undefined) {
      clearTimeout(pending.timer);
      this.pendingSyncs.delete(path);
    }
    if (!replaced) this.releaseSyncWaiters(path);
  }

  /** Resolves once the path's synchronisation waiting for its delay has gone out (at once when
   * none waits), so that a request that follows is answered for the current text. Typing on
   * postpones it: a request made while typing does not send the whole text on every key. A
   * file no language server takes does not wait. */
  syncSettled = (path: string): Promise<void> => {
    if (!isLanguageServerFile(path) || !this.pendingSyncs.has(path)) return Promise.resolve();
    return new Promise((resolve) => {
      const waiting = this.syncWaiters.get(path);
      if (waiting) waiting.push(resolve);
      else this.syncWaiters.set(path, [resolve]);
    });
  };

  private releaseSyncWaiters(path: string): void {
    const waiting = this.syncWaiters.get(path);
    if (waiting === undefined) return;
    this.syncWaiters.delete(path);
    for (const resolve of waiting) resolve();
  }

  private sync(path: string, content: string, delayed: boolean): void {
    if (!this.state.workspace || !isTextFile(path)) return;
    this.cancelSync(path, true);
    const send = () => {
      this.pendingSyncs.delete(path);
      this.backend.syncTextDocument(path, content).catch(ignore);
      this.releaseSyncWaiters(path);
    };
    if (delayed) this.pendingSyncs.set(path, { timer: setTimeout(send, SYNC_DELAY_MS) });
    else send();
  }
}
