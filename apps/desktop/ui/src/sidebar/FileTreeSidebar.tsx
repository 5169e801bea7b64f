import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type KeyboardEvent } from 'react';
import { baseName, isSameOrInside, joinPath, parentPath } from '../paths';
import type { DocumentSymbol, FileEntry, SymbolKind } from '../types';
import { symbolKey } from '../shared/symbols';
import type { FileInputState, SidebarContextMenuState, TreeMessage, TreeRevealRequest } from '../shared/types';
import { FileTreeItem, TreeContext, type DragSource, type TreeContextValue } from './FileTreeItem';
import styles from './FileTreeSidebar.module.css';
import { InlineEntryInput } from './InlineEntryInput';
import { revealWhenShown } from './treeFocus';
import type { NoteEntry } from './notes';

interface Props {
  fileTree: FileEntry[];
  activePath: string | null;
  workspacePath: string;
  showHiddenFiles: boolean;
  fileInputState: FileInputState | null;
  noteFiles: NoteEntry[];
  workspaceFilesLoaded: boolean;
  activeSymbols: DocumentSymbol[];
  currentSymbolKey: string | null;
  onOpenFile: (path: string) => void;
  onContextMenu: (menu: SidebarContextMenuState) => void;
  onCreateFile: (folder: string) => void;
  onCreateDirectory: (folder: string) => void;
  onSubmitFileInput: (name: string) => void;
  onCancelFileInput: () => void;
  moveWorkspaceEntry: (from: string, to: string) => Promise<boolean>;
  ensureWorkspaceFilesLoaded: () => Promise<void>;
  onSymbolNavigate: (symbol: DocumentSymbol) => void;
  /** A row to show (and maybe focus) after a file operation. */
  treeReveal?: TreeRevealRequest | null;
  /** A file operation's failure, shown like a move message. */
  treeMessage?: TreeMessage | null;
}

/** How long a revealed row may take to appear (its folders list their children first). */
const REVEAL_WAIT_MS = 3000;

interface MoveTarget {
  path: string;
  label: string;
  kind: 'workspace' | 'directory';
}

interface TreeMoveState {
  source: DragSource;
  targets: MoveTarget[];
  targetIndex: number;
}

export const MOVE_MESSAGE_MS = 3200;

const KIND_LABELS: Record<SymbolKind, string> = {
  class: 'Class',
  function: 'Fn',
  heading: 'Head',
  method: 'Method',
  section: 'Section',
  struct: 'Struct',
};

function isModKey(event: KeyboardEvent): boolean {
  return /Mac|iPhone|iPad/.test(navigator.platform) ? event.metaKey : event.ctrlKey;
}

export function FileTreeSidebar(props: Props) {
  const { workspacePath, moveWorkspaceEntry } = props;
  const [notesOpen, setNotesOpen] = useState(false);
  const [outlineOpen, setOutlineOpen] = useState(false);
  const [notesFilter, setNotesFilter] = useState<'key' | 'all'>('key');
  const [drag, setDrag] = useState<DragSource | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [rootOver, setRootOver] = useState(false);
  const [moveState, setMoveState] = useState<TreeMoveState | null>(null);
  const [moveMessage, setMoveMessageState] = useState<string | null>(null);
  const [treeRevision, setTreeRevision] = useState(0);
  const treeRef = useRef<HTMLDivElement>(null);
  const messageTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Every new top level makes the expanded folders list their children again.
  const firstTree = useRef(true);
  useEffect(() => {
    if (firstTree.current) {
      firstTree.current = false;
      return;
    }
    setTreeRevision((n) => n + 1);
  }, [props.fileTree]);

  const setMoveMessage = useCallback((message: string | null) => {
    if (messageTimer.current) clearTimeout(messageTimer.current);
    messageTimer.current = null;
    setMoveMessageState(message);
    if (message !== null) {
      messageTimer.current = setTimeout(() => setMoveMessageState(null), MOVE_MESSAGE_MS);
    }
  }, []);
  useEffect(() => () => {
    if (messageTimer.current) clearTimeout(messageTimer.current);
  }, []);

  useEffect(() => {
    if (props.treeMessage) setMoveMessage(props.treeMessage.text);
  }, [props.treeMessage, setMoveMessage]);

  // Revealing a row: folders above it expand (FileTreeItem), and once the row
  // is there it is scrolled into view and, when asked, focused.
  const [reveal, setReveal] = useState<TreeRevealRequest | null>(null);
  const revealNonce = useRef(0);
  const revealRow = useCallback((path: string, focus: boolean) => {
    revealNonce.current -= 1; // local requests count down, the controller's up
    setReveal({ path, focus, nonce: revealNonce.current });
  }, []);
  useEffect(() => {
    if (props.treeReveal) setReveal(props.treeReveal);
  }, [props.treeReveal]);
  useEffect(() => {
    if (!reveal) return;
    return revealWhenShown(
      document,
      () => rows().find((el) => el.dataset.path === reveal.path),
      reveal.focus,
      REVEAL_WAIT_MS,
      () => setReveal((current) => (current === reveal ? null : current)),
    );
  }, [reveal]);

  useEffect(() => {
    document.body.classList.toggle('dragging-entry', drag !== null);
    return () => document.body.classList.remove('dragging-entry');
  }, [drag]);

  /** Moves the entry into the folder (drag or keyboard); a keyboard move keeps
   * the focus on the moved entry. */
  const moveInto = useCallback(
    (folder: string, source: DragSource, keepFocus = false) => {
      const target = joinPath(folder, baseName(source.path));
      if (target === source.path || parentPath(source.path) === folder) return;
      if (source.isDir && isSameOrInside(folder, source.path)) {
        setMoveMessage('Folders cannot be moved into themselves.');
        return;
      }
      moveWorkspaceEntry(source.path, target).then(
        (moved) => {
          if (keepFocus) revealRow(moved ? target : source.path, true);
        },
        (error: unknown) => {
          console.error('Failed to move entry:', error);
          setMoveMessage(error instanceof Error ? error.message : 'Could not move that item.');
          if (keepFocus) revealRow(source.path, true);
        },
      );
    },
    [moveWorkspaceEntry, setMoveMessage, revealRow],
  );

  const endDrag = useCallback(() => {
    setDrag(null);
    setDropTarget(null);
    setRootOver(false);
  }, []);

  const rows = (): HTMLElement[] =>
    Array.from(treeRef.current?.querySelectorAll<HTMLElement>('[data-tree-row]') ?? []);

  const startKeyboardMove = useCallback(
    (entry: FileEntry) => {
      const targets: MoveTarget[] = [];
      const seen = new Set<string>();
      const add = (target: MoveTarget) => {
        if (seen.has(target.path)) return;
        seen.add(target.path);
        targets.push(target);
      };
      if (parentPath(entry.path) !== workspacePath) {
        add({ path: workspacePath, label: baseName(workspacePath), kind: 'workspace' });
      }
      for (const row of rows()) {
        if (row.dataset.isDir !== 'true') continue;
        const path = row.dataset.path ?? '';
        if (path === parentPath(entry.path)) continue;
        if (entry.is_dir && isSameOrInside(path, entry.path)) continue;
        add({ path, label: baseName(path), kind: 'directory' });
      }
      if (targets.length === 0) {
        setMoveMessage('No visible destination folders. Expand a folder or drag with the pointer.');
        return;
      }
      endDrag();
      setMoveMessage(null);
      setMoveState({ source: { path: entry.path, isDir: entry.is_dir }, targets, targetIndex: 0 });
    },
    [workspacePath, endDrag, setMoveMessage],
  );

  const onRowKey = useCallback<TreeContextValue['onRowKey']>(
    (event, entry, expanded, toggle) => {
      if (isModKey(event) && event.shiftKey && event.key.toLowerCase() === 'm') {
        event.preventDefault();
        startKeyboardMove(entry);
        return;
      }
      if (moveState && moveState.source.path === entry.path) {
        const count = moveState.targets.length;
        if (event.key === 'Escape') {
          event.preventDefault();
          setMoveState(null);
        } else if (event.key === 'Enter') {
          event.preventDefault();
          moveInto(moveState.targets[moveState.targetIndex].path, moveState.source, true);
          setMoveState(null);
        } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
          event.preventDefault();
          const step = event.key === 'ArrowDown' ? 1 : -1;
          setMoveState({ ...moveState, targetIndex: (moveState.targetIndex + step + count) % count });
        }
        return;
      }
      // Shift+F10 is the context menu key too.
      const key = event.key === 'F10' && event.shiftKey ? 'ContextMenu' : event.key;
      switch (key) {
        case 'Enter':
        case ' ':
          event.preventDefault();
          if (entry.is_dir) toggle(!expanded);
          else props.onOpenFile(entry.path);
          break;
        case 'ArrowDown':
        case 'ArrowUp': {
          event.preventDefault();
          const all = rows();
          const index = all.indexOf(event.currentTarget);
          const next = all[index + (event.key === 'ArrowDown' ? 1 : -1)];
          next?.focus();
          break;
        }
        case 'ArrowRight':
          if (entry.is_dir && !expanded) {
            event.preventDefault();
            toggle(true);
          }
          break;
        case 'ArrowLeft':
          if (entry.is_dir && expanded) {
            event.preventDefault();
            toggle(false);
          }
          break;
        case 'ContextMenu': {
          event.preventDefault();
          const rect = event.currentTarget.getBoundingClientRect();
          props.onContextMenu({ path: entry.path, isDir: entry.is_dir, x: rect.left + 24, y: rect.bottom });
          break;
        }
      }
    },
    [moveState, startKeyboardMove, moveInto, props],
  );

  const keyboardTarget = moveState ? moveState.targets[moveState.targetIndex] : null;

  // One Tab stop for the whole tree: the row last focused, else the active
  // file's row, else the first. When that row goes (collapsed, deleted,
  // renamed), the stop moves to one that is shown.
  const [tabStop, setTabStop] = useState<string | null>(null);
  const activePathRef = useRef(props.activePath);
  activePathRef.current = props.activePath;
  const stopCheck = useRef<number | null>(null);
  const rowsChanged = useCallback(() => {
    if (stopCheck.current !== null) return;
    stopCheck.current = requestAnimationFrame(() => {
      stopCheck.current = null;
      const all = rows();
      if (all.length === 0 || all.some((row) => row.tabIndex === 0)) return;
      const preferred = all.find((row) => row.dataset.path === activePathRef.current) ?? all[0];
      setTabStop(preferred.dataset.path ?? null);
    });
  }, []);
  useEffect(() => () => {
    if (stopCheck.current !== null) cancelAnimationFrame(stopCheck.current);
  }, []);
  useEffect(() => rowsChanged());

  const context: TreeContextValue = {
    activePath: props.activePath,
    showHiddenFiles: props.showHiddenFiles,
    treeRevision,
    fileInputState: props.fileInputState,
    reveal,
    drag,
    dropTarget,
    keyboardTarget: keyboardTarget?.kind === 'directory' ? keyboardTarget.path : null,
    keyboardSource: moveState?.source.path ?? null,
    tabStop,
    rowFocused: setTabStop,
    rowsChanged,
    openFile: props.onOpenFile,
    openContextMenu: (entry, x, y) => props.onContextMenu({ path: entry.path, isDir: entry.is_dir, x, y }),
    submitFileInput: props.onSubmitFileInput,
    cancelFileInput: props.onCancelFileInput,
    startDrag: (source) => {
      setMoveState(null);
      setMoveMessage(null);
      setDrag(source);
    },
    endDrag,
    setDropTarget,
    dropInto: (folder) => {
      if (drag) moveInto(folder, drag);
      endDrag();
    },
    onRowKey,
  };

  const rootAccepts = drag !== null && parentPath(drag.path) !== workspacePath;
  const onRootDragOver = (event: DragEvent) => {
    if (!rootAccepts) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    if (!rootOver) setRootOver(true);
    if (dropTarget !== null) setDropTarget(null);
  };
  const onRootDrop = (event: DragEvent) => {
    event.preventDefault();
    if (rootAccepts && drag) moveInto(workspacePath, drag);
    endDrag();
  };

  const rootInput = props.fileInputState?.parentDir === workspacePath ? props.fileInputState : null;
  const rootHighlighted = (rootOver && rootAccepts) || keyboardTarget?.kind === 'workspace';

  return (
    <aside className={styles.sidebar} aria-label="Files">
      <header className={styles.header}>
        <div className={styles.headerText}>
          <span className={styles.kicker}>Workspace</span>
          <span className={styles.workspaceName} title={workspacePath}>
            {baseName(workspacePath)}
          </span>
        </div>
        <button type="button" className={styles.headerButton} title="New File" aria-label="New File" onClick={() => props.onCreateFile(workspacePath)}>
          +
        </button>
        <button type="button" className={styles.headerButton} title="New Folder" aria-label="New Folder" onClick={() => props.onCreateDirectory(workspacePath)}>
          ⊕
        </button>
      </header>

      {moveState && keyboardTarget && (
        <div className={styles.moveHint} aria-live="polite">
          Moving {baseName(moveState.source.path)} to {keyboardTarget.label}
          <span className={styles.moveKeys}>Up/Down choose, Enter move, Esc cancel</span>
        </div>
      )}
      {moveMessage !== null && (
        <div className={styles.moveMessage} role="status">
          {moveMessage}
        </div>
      )}

      <TreeContext.Provider value={context}>
        <div
          ref={treeRef}
          className={`${styles.tree} ${rootHighlighted ? styles.rootDrop : ''}`}
          role="tree"
          aria-label="Workspace files"
          onDragOver={onRootDragOver}
          onDragLeave={(event) => {
            if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setRootOver(false);
          }}
          onDrop={onRootDrop}
        >
          {rootInput && (
            <InlineEntryInput
              key={rootInput.initialName ?? ''}
              initial={rootInput.initialName}
              kind={rootInput.kind}
              indent={8}
              onSubmit={props.onSubmitFileInput}
              onCancel={props.onCancelFileInput}
            />
          )}
          {props.fileTree.length === 0 && !rootInput ? (
            <div className={styles.empty} style={{ paddingLeft: 8 }}>
              No files
            </div>
          ) : (
            props.fileTree.map((entry) => (
              <FileTreeItem key={entry.path} entry={entry} depth={0} />
            ))
          )}
        </div>
      </TreeContext.Provider>

      <NotesSection
        open={notesOpen}
        onToggle={() => {
          if (!notesOpen && !props.workspaceFilesLoaded) void props.ensureWorkspaceFilesLoaded();
          setNotesOpen(!notesOpen);
        }}
        loaded={props.workspaceFilesLoaded}
        notes={props.noteFiles}
        filter={notesFilter}
        onFilter={setNotesFilter}
        activePath={props.activePath}
        onOpen={props.onOpenFile}
      />

      <section className={styles.section}>
        <button type="button" className={styles.sectionToggle} aria-expanded={outlineOpen} onClick={() => setOutlineOpen(!outlineOpen)}>
          <span className={`${styles.chevron} ${outlineOpen ? styles.chevronOpen : ''}`} aria-hidden="true">
            ›
          </span>
          Outline
        </button>
        {outlineOpen && (
          <div className={styles.sectionBody}>
            {props.activePath === null ? (
              <div className={styles.placeholder}>Open a file to inspect structure.</div>
            ) : props.activeSymbols.length === 0 ? (
              <div className={styles.placeholder}>No symbols in this file.</div>
            ) : (
              <OutlineTree
                symbols={props.activeSymbols}
                depth={0}
                currentKey={props.currentSymbolKey}
                onNavigate={props.onSymbolNavigate}
              />
            )}
          </div>
        )}
      </section>
    </aside>
  );
}

function NotesSection(props: {
  open: boolean;
  onToggle: () => void;
  loaded: boolean;
  notes: NoteEntry[];
  filter: 'key' | 'all';
  onFilter: (filter: 'key' | 'all') => void;
  activePath: string | null;
  onOpen: (path: string) => void;
}) {
  const { notes, filter, onFilter } = props;
  const pinnedCount = useMemo(() => notes.filter((note) => note.pinned).length, [notes]);
  // With no key note the filter becomes "all" and stays so.
  useEffect(() => {
    if (props.loaded && pinnedCount === 0 && filter !== 'all') onFilter('all');
  }, [props.loaded, pinnedCount, filter, onFilter]);
  const shown = filter === 'key' && pinnedCount > 0 ? notes.filter((note) => note.pinned) : notes;

  return (
    <section className={styles.section}>
      <button type="button" className={styles.sectionToggle} aria-expanded={props.open} onClick={props.onToggle}>
        <span className={`${styles.chevron} ${props.open ? styles.chevronOpen : ''}`} aria-hidden="true">
          ›
        </span>
        Notes
        {props.loaded && <span className={styles.count}>{notes.length}</span>}
      </button>
      {props.open && (
        <div className={`${styles.sectionBody} ${styles.notes}`}>
          {!props.loaded ? (
            <div className={styles.placeholder}>Loading notes...</div>
          ) : notes.length === 0 ? (
            <div className={styles.placeholder}>No markdown notes in this workspace.</div>
          ) : (
            <>
              {pinnedCount > 0 && notes.length >= 2 && (
                <div className={styles.filters}>
                  {(['key', 'all'] as const).map((value) => (
                    <button
                      key={value}
                      type="button"
                      className={`${styles.filter} ${filter === value ? styles.filterActive : ''}`}
                      aria-pressed={filter === value}
                      onClick={() => onFilter(value)}
                    >
                      {value === 'key' ? 'Key' : 'All'}
                    </button>
                  ))}
                </div>
              )}
              {shown.map((note) => (
                <button
                  key={note.path}
                  type="button"
                  className={`${styles.note} ${note.path === props.activePath ? styles.activeRow : ''}`}
                  title={note.path}
                  onClick={() => props.onOpen(note.path)}
                >
                  <span className={styles.noteTitle}>{note.title}</span>
                  <span className={styles.noteMeta}>{note.meta}</span>
                </button>
              ))}
            </>
          )}
        </div>
      )}
    </section>
  );
}

function OutlineTree(props: {
  symbols: DocumentSymbol[];
  depth: number;
  currentKey: string | null;
  onNavigate: (symbol: DocumentSymbol) => void;
}) {
  return (
    <>
      {props.symbols.map((symbol) => {
        const key = symbolKey(symbol);
        return (
          <div key={key}>
            <button
              type="button"
              className={`${styles.symbol} ${key === props.currentKey ? styles.activeRow : ''}`}
              style={{ paddingLeft: 14 + 14 * props.depth }}
              onClick={() => props.onNavigate(symbol)}
            >
              <span className={styles.kind}>{KIND_LABELS[symbol.kind] ?? symbol.kind}</span>
              <span className={styles.name}>{symbol.name}</span>
            </button>
            {symbol.children && symbol.children.length > 0 && (
              <OutlineTree
                symbols={symbol.children}
                depth={props.depth + 1}
                currentKey={props.currentKey}
                onNavigate={props.onNavigate}
              />
            )}
          </div>
        );
      })}
    </>
  );
}
