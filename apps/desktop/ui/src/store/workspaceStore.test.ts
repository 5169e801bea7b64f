import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SessionState } from '../types';
import { SaveConflict } from './diskText';
import { SYNC_DELAY_MS, WorkspaceStore, type StoreBackend } from './workspaceStore';

function fakeBackend(files: Record<string, string> = {}) {
  const calls: string[] = [];
  const log = (entry: string) => calls.push(entry);
  let session: SessionState = { version: 1, open_tabs: [], active_tab: null };
  // Each write moves a file's modification time on by a second, from a time long past.
  const writes = new Map<string, number>();
  const written = (path: string) => writes.set(path, (writes.get(path) ?? 0) + 1);
  const backend: StoreBackend = {
    openWorkspace: vi.fn(async (path: string) => {
      log(`open ${path}`);
      return { path, settings: { theme: 'system' as const, font_size: 13, show_hidden_files: false } };
    }),
    updateWorkspaceSettings: vi.fn(async (settings) => settings),
    listDirectory: vi.fn(async () => []),
    readFile: vi.fn(async (path: string) => {
      log(`read ${path}`);
      if (!(path in files)) throw { kind: 'NotFound', message: `No such file: ${path}` };
      return files[path];
    }),
    getFileMetadata: vi.fn(async (path: string) => {
      if (!(path in files)) throw { kind: 'PathNotFound', message: `No such file: ${path}` };
      const modified = new Date(Date.UTC(2020, 0, 1, 0, 0, writes.get(path) ?? 0)).toISOString();
      const last_modified = modified.replace('.000Z', 'Z');
      const size_bytes = new TextEncoder().encode(files[path]).length;
      return { name: path, path, size_bytes, mime_type: 'text/plain', last_modified, is_binary: false };
    }),
    writeFile: vi.fn(async (path: string, content: string) => {
      log(`write ${path}`);
      files[path] = content;
      written(path);
      return null;
    }),
    recordRecentFile: vi.fn(async () => null),
    syncTextDocument: vi.fn(async (path: string, content: string) => log(`sync ${path} ${content}`)),
    closeTextDocument: vi.fn(async (path: string) => log(`close ${path}`)),
    readSession: vi.fn(async () => session),
    writeSession: vi.fn(async (s: SessionState) => {
      session = s;
      return null;
    }),
  };
  /** Another program writes the file. */
  const changeOnDisk = (path: string, content: string) => {
    files[path] = content;
    written(path);
  };
  return { backend, calls, files, changeOnDisk, setSession: (s: SessionState) => (session = s) };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

describe('WorkspaceStore', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  async function openStore(files: Record<string, string> = {}) {
    const fake = fakeBackend(files);
    const store = new WorkspaceStore(fake.backend);
    await store.openWorkspace('/w');
    fake.calls.length = 0;
    return { store, ...fake };
  }

  it('closing tabs picks the right-hand neighbour, then the last, then none', async () => {
    const { store } = await openStore({ '/w/a': 'a', '/w/b': 'b', '/w/c': 'c' });
    for (const p of ['/w/a', '/w/b', '/w/c']) store.openFile(p);
    store.setActiveTab('/w/b');
    store.closeTab('/w/b');
    expect(store.getState().activeTab).toBe('/w/c');
    store.closeTab('/w/a');
    expect(store.getState().activeTab).toBe('/w/c');
    store.closeTab('/w/c');
    expect(store.getState().activeTab).toBeNull();
    expect(store.getState().tabs).toEqual([]);
  });

  it('closing the active restored tab loads and records the neighbour that takes over', async () => {
    const { store, backend, setSession } = await openStore({ '/w/a.md': 'A', '/w/b.md': 'B', '/w/c.md': 'C' });
    setSession({ version: 1, open_tabs: ['/w/a.md', '/w/b.md', '/w/c.md'], active_tab: '/w/a.md' });
    await store.restoreSession();
    await flush();
    vi.mocked(backend.recordRecentFile).mockClear();

    store.closeTab('/w/b.md'); // not active: nothing else is read
    await flush();
    expect(store.tab('/w/c.md')?.content).toBeNull();

    store.closeTab('/w/a.md');
    await flush();
    expect(store.getState().activeTab).toBe('/w/c.md');
    expect(store.tab('/w/c.md')?.content).toBe('C');
    expect(backend.recordRecentFile).toHaveBeenCalledWith('/w/c.md');
    expect(backend.recordRecentFile).toHaveBeenCalledTimes(1);
  });

  it('debounces edits into one sync; a save sends at once and cancels the pending one', async () => {
    const { store, calls } = await openStore({ '/w/x.ts': '' });
    store.openFile('/w/x.ts');
    await flush();
    calls.length = 0;
    for (let i = 1; i <= 10; i++) {
      store.setContent('/w/x.ts', `v${i}`);
      vi.advanceTimersByTime(SYNC_DELAY_MS - 10);
    }
    expect(calls).toEqual([]);
    vi.advanceTimersByTime(10);
    expect(calls).toEqual(['sync /w/x.ts v10']);

    calls.length = 0;
    store.setContent('/w/x.ts', 'v11');
    await store.saveFile('/w/x.ts', 'v11');
    vi.advanceTimersByTime(SYNC_DELAY_MS * 2);
    expect(calls).toEqual(['sync /w/x.ts v11', 'write /w/x.ts']);
    expect(store.tab('/w/x.ts')?.isDirty).toBe(false);
  });

  it('a request waits for the delayed sync instead of sending the text early; a closed tab lets it go on', async () => {
    const { store, calls } = await openStore({ '/w/x.ts': '', '/w/y.ts': '' });
    store.openFile('/w/x.ts');
    store.openFile('/w/y.ts');
    await flush();
    calls.length = 0;
    await store.syncSettled('/w/x.ts'); // nothing waits
    let settled = false;
    store.setContent('/w/x.ts', 'alice.');
    const waiting = store.syncSettled('/w/x.ts').then(() => {
      settled = true;
    });
    vi.advanceTimersByTime(SYNC_DELAY_MS - 10);
    store.setContent('/w/x.ts', 'alice.n'); // a further key postpones it
    vi.advanceTimersByTime(SYNC_DELAY_MS - 10);
    await flush();
    expect([calls, settled]).toEqual([[], false]);
    vi.advanceTimersByTime(10);
    await waiting;
    expect(calls).toEqual(['sync /w/x.ts alice.n']);

    store.setContent('/w/y.ts', 'b');
    const closed = store.syncSettled('/w/y.ts');
    store.closeTab('/w/y.ts');
    await closed;
    expect(calls.filter((c) => c.startsWith('sync'))).toEqual(['sync /w/x.ts alice.n']);
  });

  it('a failed write leaves the tab dirty and is passed on', async () => {
    const { store, backend } = await openStore({ '/w/x.ts': 'x' });
    store.openFile('/w/x.ts');
    await flush();
    store.setContent('/w/x.ts', 'edited');
    vi.mocked(backend.writeFile).mockRejectedValueOnce({ kind: 'PermissionDenied', message: 'no' });
    await expect(store.saveFile('/w/x.ts', 'edited')).rejects.toEqual({ kind: 'PermissionDenied', message: 'no' });
    expect(store.tab('/w/x.ts')?.isDirty).toBe(true);
  });

  it('never reads, syncs or saves over a file whose read failed', async () => {
    const { store, calls, files } = await openStore({});
    store.openFile('/w/gone.txt');
    await flush();
    const tab = store.tab('/w/gone.txt');
    expect(tab?.content).toBe('');
    expect(tab?.loadError).toContain('No such file');
    expect(store.canSave('/w/gone.txt')).toBe(false);

    files['/w/gone.txt'] = 'precious';
    store.setContent('/w/gone.txt', '');
    await store.saveFile('/w/gone.txt', '');
    expect(calls.filter((c) => c.startsWith('write') || c.startsWith('sync'))).toEqual([]);
    expect(files['/w/gone.txt']).toBe('precious');

    // Activating it again retries the read, and a successful read clears the failure.
    store.setActiveTab('/w/gone.txt');
    await flush();
    expect(store.tab('/w/gone.txt')).toMatchObject({ content: 'precious', loadError: undefined });
  });

  it('never reads or syncs binary tabs', async () => {
    const { store, calls } = await openStore({});
    store.openFile('/w/photo.png');
    store.openFile('/w/archive.zip');
    await flush();
    expect(calls).toEqual([]);
    expect(store.tab('/w/photo.png')?.content).toBe('');
  });

  it('re-opening an open tab keeps its unsaved edits', async () => {
    const { store, calls } = await openStore({ '/w/a.md': 'disk' });
    store.openFile('/w/a.md');
    await flush();
    calls.length = 0;
    store.setContent('/w/a.md', 'mine');
    store.openFile('/w/b.md');
    store.openFile('/w/a.md');
    await flush();
    expect(store.tab('/w/a.md')).toMatchObject({ content: 'mine', isDirty: true });
    expect(calls.filter((c) => c === 'read /w/a.md')).toEqual([]);
  });

  it('renaming a folder re-points its loaded tabs, documents, scroll offsets and carets', async () => {
    const { store, calls } = await openStore({ '/w/src/a.ts': 'A', '/w/src/b.ts': 'B', '/w/srcx.ts': 'X' });
    for (const p of ['/w/src/a.ts', '/w/src/b.ts', '/w/srcx.ts']) store.openFile(p);
    await flush();
    store.setActiveTab('/w/src/a.ts');
    store.setScrollPosition('/w/src/a.ts', 120);
    store.setScrollPosition('/w/srcx.ts', 7);
    const caret = { ranges: [{ anchor: 1, head: 1 }], main: 0 };
    store.keepEditorPlace('/w/src/b.ts', caret);
    store.keepEditorPlace('/w/srcx.ts', caret);
    calls.length = 0;

    store.remapPaths('/w/src', '/w/lib');
    const state = store.getState();
    expect(state.tabs.map((t) => t.path)).toEqual(['/w/lib/a.ts', '/w/lib/b.ts', '/w/srcx.ts']);
    expect(state.activeTab).toBe('/w/lib/a.ts');
    expect([...state.scrollPositions]).toEqual([
      ['/w/lib/a.ts', 120],
      ['/w/srcx.ts', 7],
    ]);
    expect(store.keptEditorPlace('/w/lib/b.ts')).toEqual(caret);
    expect(store.keptEditorPlace('/w/src/b.ts')).toBeNull();
    expect(store.keptEditorPlace('/w/srcx.ts')).toEqual(caret);
    expect(calls).toEqual(['close /w/src/a.ts', 'close /w/src/b.ts', 'sync /w/lib/a.ts A', 'sync /w/lib/b.ts B']);
  });

  it('restores the session, reading only the active tab, and writes it back', async () => {
    const { store, calls, backend, setSession } = await openStore({ '/w/b.ts': 'B' });
    store.setScrollPosition('/w/a.ts', 5);
    setSession({
      version: 1,
      open_tabs: ['/w/a.ts', '/w/b.ts'],
      active_tab: '/w/b.ts',
      scroll_positions: [
        { path: '/w/a.ts', top: 99 },
        { path: '/w/b.ts', top: 40 },
      ],
    });
    await store.restoreSession();
    await flush();
    expect(store.getState().tabs).toEqual([
      { path: '/w/a.ts', isDirty: false, content: null },
      expect.objectContaining({ path: '/w/b.ts', isDirty: false, content: 'B', loadError: undefined }),
    ]);
    expect(calls.filter((c) => c.startsWith('read'))).toEqual(['read /w/b.ts']);

    store.persistSession();
    expect(backend.writeSession).toHaveBeenCalledWith({
      version: 1,
      open_tabs: ['/w/a.ts', '/w/b.ts'],
      active_tab: '/w/b.ts',
      scroll_positions: [
        { path: '/w/a.ts', top: 5 },
        { path: '/w/b.ts', top: 40 },
      ],
    });
  });

  it('a tab is dirty while its text differs from the text on disk, also after a save', async () => {
    const { store } = await openStore({ '/w/a.md': 'one' });
    store.openFile('/w/a.md');
    await flush();
    const dirtyAfter = (text: string) => {
      store.setContent('/w/a.md', text);
      return store.tab('/w/a.md')?.isDirty;
    };
    expect([dirtyAfter('one!'), dirtyAfter('onf'), dirtyAfter('one')]).toEqual([true, true, false]);
    dirtyAfter('two');
    await store.saveFile('/w/a.md', 'two');
    expect([dirtyAfter('one'), dirtyAfter('two')]).toEqual([true, false]);
  });

  it('a save finds a file changed on disk and writes nothing; overwrite and reload settle it', async () => {
    const { store, files, changeOnDisk, calls } = await openStore({ '/w/a.md': 'base' });
    store.openFile('/w/a.md');
    await flush();
    store.setContent('/w/a.md', 'mine');
    changeOnDisk('/w/a.md', 'theirs');
    await expect(store.saveFile('/w/a.md', 'mine')).rejects.toBeInstanceOf(SaveConflict);
    expect(files['/w/a.md']).toBe('theirs');
    expect(calls).not.toContain('write /w/a.md');

    await store.saveFile('/w/a.md', 'mine', true);
    expect(files['/w/a.md']).toBe('mine');
    expect(store.tab('/w/a.md')?.isDirty).toBe(false);

    // The written file is the tab's own again: the next save goes through.
    store.setContent('/w/a.md', 'mine 2');
    await store.saveFile('/w/a.md', 'mine 2');
    expect(files['/w/a.md']).toBe('mine 2');

    changeOnDisk('/w/a.md', 'theirs 2');
    store.setContent('/w/a.md', 'mine 3');
    await store.reloadFromDisk('/w/a.md');
    expect(store.tab('/w/a.md')).toMatchObject({ content: 'theirs 2', isDirty: false });
  });

  it('a file touched on disk with its text unchanged, or deleted, does not stop a save', async () => {
    const { store, files, changeOnDisk } = await openStore({ '/w/a.md': 'base', '/w/b.md': 'b' });
    store.openFile('/w/a.md');
    store.openFile('/w/b.md');
    await flush();
    changeOnDisk('/w/a.md', 'base');
    await store.saveFile('/w/a.md', 'mine');
    expect(files['/w/a.md']).toBe('mine');
    delete files['/w/b.md'];
    await store.saveFile('/w/b.md', 'back');
    expect(files['/w/b.md']).toBe('back');
  });

  it('a clean tab shows the changed file when it is shown again; a dirty one keeps its edits', async () => {
    const { store, changeOnDisk } = await openStore({ '/w/a.md': 'a', '/w/b.md': 'b' });
    store.openFile('/w/a.md');
    store.openFile('/w/b.md');
    await flush();
    store.setContent('/w/b.md', 'b edited');
    changeOnDisk('/w/a.md', 'a new');
    changeOnDisk('/w/b.md', 'b new');
    store.setActiveTab('/w/a.md');
    store.openFile('/w/b.md');
    await flush();
    expect(store.tab('/w/a.md')).toMatchObject({ content: 'a new', isDirty: false });
    expect(store.tab('/w/b.md')).toMatchObject({ content: 'b edited', isDirty: true });
  });

  it('a task rewritten on disk goes into a tab with unsaved edits, and saving keeps it', async () => {
    const before = '# Plan\n- [ ] first\n- [ ] second\n';
    const { store, files, changeOnDisk } = await openStore({ '/w/t.md': before });
    store.openFile('/w/t.md');
    await flush();
    store.setContent('/w/t.md', '# Plan\nnew line\n- [ ] first\n- [ ] second\n');
    changeOnDisk('/w/t.md', '# Plan\n- [x] first\n- [ ] second\n');
    await store.takeTaskRewrite('/w/t.md', 2);
    expect(store.tab('/w/t.md')).toMatchObject({ content: '# Plan\nnew line\n- [x] first\n- [ ] second\n', isDirty: true });
    await store.saveFile('/w/t.md', store.tab('/w/t.md')!.content!);
    expect(files['/w/t.md']).toBe('# Plan\nnew line\n- [x] first\n- [ ] second\n');

    // The task's own line was edited: the tab keeps its text and a save asks first.
    store.setContent('/w/t.md', '# Plan\nnew line\n- [x] first, reworded\n- [ ] second\n');
    changeOnDisk('/w/t.md', '# Plan\nnew line\n- [ ] first\n- [ ] second\n');
    await store.takeTaskRewrite('/w/t.md', 3);
    expect(store.tab('/w/t.md')?.content).toBe('# Plan\nnew line\n- [x] first, reworded\n- [ ] second\n');
    await expect(store.saveFile('/w/t.md', store.tab('/w/t.md')!.content!)).rejects.toBeInstanceOf(SaveConflict);

    // A clean tab simply takes the file.
    await store.reloadFromDisk('/w/t.md');
    changeOnDisk('/w/t.md', '# Plan\nnew line\n- [x] first\n- [ ] second\n');
    await store.takeTaskRewrite('/w/t.md', 3);
    expect(store.tab('/w/t.md')).toMatchObject({ content: files['/w/t.md'], isDirty: false });
  });

  describe('edits whose text is read only when needed', () => {
    /** An editor's edit: counts the times its text is built. */
    const edit = (text: string) => {
      const lazy = { length: text.length, reads: 0, read: () => (lazy.reads++, text) };
      return lazy;
    };

    it('keystrokes build no text: the dirty mark follows the length, the delayed sync reads the last edit once', async () => {
      const { store, calls } = await openStore({ '/w/a.md': 'one' });
      store.openFile('/w/a.md');
      await flush();
      calls.length = 0;
      let renders = 0;
      store.subscribe(() => renders++);
      const edits = ['one!', 'one!!', 'one!!!'].map(edit);
      for (const e of edits) store.noteEdit('/w/a.md', e);
      expect(edits.map((e) => e.reads)).toEqual([0, 0, 0]);
      expect(renders).toBe(1); // the dirty mark, once
      expect(store.getState().tabs[0]).toMatchObject({ content: 'one', isDirty: true });
      // No language server takes a note: a completion request neither waits nor sends it early.
      await store.syncSettled('/w/a.md');
      expect(calls).toEqual([]);

      vi.advanceTimersByTime(SYNC_DELAY_MS);
      expect(edits.map((e) => e.reads)).toEqual([0, 0, 1]);
      expect(calls).toEqual(['sync /w/a.md one!!!']);
      expect(store.getState().tabs[0]).toMatchObject({ content: 'one!!!', isDirty: true });

      // Back to the length on disk: the text is compared, and the tab is clean again.
      store.noteEdit('/w/a.md', edit('onf'));
      expect(store.getState().tabs[0].isDirty).toBe(true);
      store.noteEdit('/w/a.md', edit('one'));
      expect(store.getState().tabs[0].isDirty).toBe(false);
    });

    it('a read of the tab, a save, a task rewrite and a rename see the last edit; a replaced or closed tab drops it', async () => {
      const before = '# Plan\n- [ ] first\n';
      const { store, calls, files, changeOnDisk } = await openStore({ '/w/t.md': before, '/w/n/b.ts': 'B' });
      store.openFile('/w/t.md');
      store.openFile('/w/n/b.ts');
      await flush();

      store.noteEdit('/w/t.md', edit('# Plan\nnew line\n- [ ] first\n'));
      expect(store.tab('/w/t.md')?.content).toBe('# Plan\nnew line\n- [ ] first\n');
      store.noteEdit('/w/t.md', edit('# Plan\nnewer line\n- [ ] first\n'));
      changeOnDisk('/w/t.md', '# Plan\n- [x] first\n');
      await store.takeTaskRewrite('/w/t.md', 2);
      expect(store.tab('/w/t.md')).toMatchObject({ content: '# Plan\nnewer line\n- [x] first\n', isDirty: true });

      // Typed while the write is under way: the tab stays dirty with that text.
      const saving = store.saveFile('/w/t.md', '# Plan\nnewer line\n- [x] first\n');
      store.noteEdit('/w/t.md', edit('# Plan\nnewer line\n- [x] first\n!'));
      await saving;
      expect(files['/w/t.md']).toBe('# Plan\nnewer line\n- [x] first\n');
      expect(store.getState().tabs[0]).toMatchObject({ content: '# Plan\nnewer line\n- [x] first\n!', isDirty: true });

      store.noteEdit('/w/n/b.ts', edit('B2'));
      calls.length = 0;
      store.remapPaths('/w/n', '/w/m');
      expect(calls).toEqual(['close /w/n/b.ts', 'sync /w/m/b.ts B2']);

      // Text replaced from outside (a symbol rename) wins over an edit nobody read.
      store.noteEdit('/w/m/b.ts', edit('B3'));
      store.applyFileUpdates([{ path: '/w/m/b.ts', content: 'renamed' }]);
      vi.advanceTimersByTime(SYNC_DELAY_MS);
      expect(store.tab('/w/m/b.ts')).toMatchObject({ content: 'renamed', isDirty: false });

      store.noteEdit('/w/m/b.ts', edit('B4'));
      store.closeTab('/w/m/b.ts');
      calls.length = 0;
      vi.advanceTimersByTime(SYNC_DELAY_MS);
      expect(calls).toEqual([]);
    });

    it('an editor going away hands its text up at once', async () => {
      const { store } = await openStore({ '/w/a.md': 'one' });
      store.openFile('/w/a.md');
      await flush();
      const last = edit('one two');
      store.noteEdit('/w/a.md', last);
      store.noteEdit('/w/a.md', last, true);
      expect(store.getState().tabs[0]).toMatchObject({ content: 'one two', isDirty: true });
    });
  });

  it('writes no session without a workspace', () => {
    const fake = fakeBackend();
    const store = new WorkspaceStore(fake.backend);
    store.persistSession();
    expect(fake.backend.writeSession).not.toHaveBeenCalled();
  });
});
