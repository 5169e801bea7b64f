import { createContext, useCallback, useContext, useEffect, useRef, useState, type DragEvent, type KeyboardEvent } from 'react';
import { listDirectory } from '../commands';
import { isSameOrInside, parentPath } from '../paths';
import type { FileEntry } from '../types';
import type { FileInputState, TreeRevealRequest } from '../shared/types';
import styles from './FileTreeSidebar.module.css';
import { InlineEntryInput } from './InlineEntryInput';

export interface DragSource {
  path: string;
  isDir: boolean;
}

/** What every row of one tree shares; lives in FileTreeSidebar. */
export interface TreeContextValue {
  activePath: string | null;
  showHiddenFiles: boolean;
  treeRevision: number;
  fileInputState: FileInputState | null;
  /** A row being revealed: the folders above it open. */
  reveal: TreeRevealRequest | null;
  drag: DragSource | null;
  dropTarget: string | null;
  keyboardTarget: string | null;
  keyboardSource: string | null;
  /** The one row that the Tab key reaches; the arrows move between the rows. */
  tabStop: string | null;
  rowFocused(path: string): void;
  /** A row went away: the Tab stop may have gone with it. */
  rowsChanged(): void;
  openFile(path: string): void;
  openContextMenu(entry: FileEntry, x: number, y: number): void;
  submitFileInput(name: string): void;
  cancelFileInput(): void;
  startDrag(source: DragSource): void;
  endDrag(): void;
  setDropTarget(path: string | null): void;
  dropInto(folder: string): void;
  onRowKey(event: KeyboardEvent<HTMLDivElement>, entry: FileEntry, expanded: boolean, toggle: (open: boolean) => void): void;
}

export const TreeContext = createContext<TreeContextValue | null>(null);

export const AUTO_EXPAND_MS = 240;

export function rowIndent(depth: number): number {
  return 8 + 16 * depth;
}

/** Whether a folder row takes the dragged entry. */
export function folderAccepts(folder: string, drag: DragSource): boolean {
  if (parentPath(drag.path) === folder) return false;
  if (drag.isDir && isSameOrInside(folder, drag.path)) return false;
  return true;
}

export function FileTreeItem({ entry, depth }: { entry: FileEntry; depth: number }) {
  const tree = useContext(TreeContext)!;
  const [expanded, setExpanded] = useState(false);
  const [children, setChildren] = useState<FileEntry[]>([]);
  const autoExpand = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);
  const { rowsChanged } = tree;
  useEffect(
    () => () => {
      live.current = false;
      if (autoExpand.current) clearTimeout(autoExpand.current);
      rowsChanged();
    },
    [rowsChanged],
  );

  const listChildren = useCallback(async () => {
    try {
      const entries = await listDirectory(entry.path, tree.showHiddenFiles);
      if (live.current) setChildren(entries);
    } catch {
      // a failed listing leaves the children as they were
    }
  }, [entry.path, tree.showHiddenFiles]);

  const setOpen = useCallback(
    async (open: boolean) => {
      if (!entry.is_dir) return;
      if (!open) {
        setExpanded(false);
        return;
      }
      if (children.length === 0) await listChildren();
      else void listChildren();
      if (live.current) setExpanded(true);
    },
    [entry.is_dir, children.length, listChildren],
  );

  // An expanded folder lists its children again whenever the top level is refreshed.
  const seenRevision = useRef(tree.treeRevision);
  useEffect(() => {
    if (seenRevision.current === tree.treeRevision) return;
    seenRevision.current = tree.treeRevision;
    if (expanded) void listChildren();
  }, [tree.treeRevision, expanded, listChildren]);

  // A pending new-entry input inside this folder opens it.
  const input = tree.fileInputState;
  useEffect(() => {
    if (entry.is_dir && input && !expanded && isSameOrInside(input.parentDir, entry.path)) void setOpen(true);
  }, [entry.is_dir, entry.path, input, expanded, setOpen]);

  // A row being revealed below this folder opens it, once per request.
  const reveal = tree.reveal;
  useEffect(() => {
    if (!reveal || !entry.is_dir || expanded || reveal.path === entry.path) return;
    if (isSameOrInside(reveal.path, entry.path)) void setOpen(true);
    // Only a new request opens the folder; a user may close it again afterwards.
  }, [reveal]);

  const cancelAutoExpand = () => {
    if (autoExpand.current) clearTimeout(autoExpand.current);
    autoExpand.current = null;
  };

  const accepts = entry.is_dir && tree.drag !== null && folderAccepts(entry.path, tree.drag);

  const onDragOver = (event: DragEvent) => {
    if (!accepts) return;
    event.preventDefault();
    event.stopPropagation();
    event.dataTransfer.dropEffect = 'move';
    if (tree.dropTarget !== entry.path) tree.setDropTarget(entry.path);
    if (!expanded && !autoExpand.current) {
      autoExpand.current = setTimeout(() => {
        autoExpand.current = null;
        void setOpen(true);
      }, AUTO_EXPAND_MS);
    }
  };

  const onDragLeave = (event: DragEvent) => {
    if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
    cancelAutoExpand();
    if (tree.dropTarget === entry.path) tree.setDropTarget(null);
  };

  const onDrop = (event: DragEvent) => {
    cancelAutoExpand();
    if (!accepts) return;
    event.preventDefault();
    event.stopPropagation();
    tree.dropInto(entry.path);
  };

  const highlighted =
    (tree.dropTarget === entry.path && accepts) || (tree.keyboardTarget !== null && tree.keyboardTarget === entry.path);
  const classes = [
    styles.row,
    entry.path === tree.activePath ? styles.activeRow : '',
    highlighted ? styles.dropRow : '',
    tree.keyboardSource === entry.path ? styles.movingRow : '',
  ].join(' ');

  const showInput = entry.is_dir && expanded && input !== null && input.parentDir === entry.path;

  return (
    <>
      <div
        className={classes}
        role="treeitem"
        tabIndex={tree.tabStop === entry.path ? 0 : -1}
        onFocus={(event) => {
          if (event.target === event.currentTarget) tree.rowFocused(entry.path);
        }}
        aria-expanded={entry.is_dir ? expanded : undefined}
        aria-selected={entry.path === tree.activePath}
        aria-level={depth + 1}
        data-tree-row=""
        data-path={entry.path}
        data-is-dir={entry.is_dir ? 'true' : 'false'}
        style={{ paddingLeft: rowIndent(depth) }}
        title={entry.path}
        draggable
        onClick={() => (entry.is_dir ? void setOpen(!expanded) : tree.openFile(entry.path))}
        onContextMenu={(event) => {
          event.preventDefault();
          event.stopPropagation();
          // A menu opened from the keyboard (Shift+F10, the Menu key) has no pointer position.
          const rect = event.currentTarget.getBoundingClientRect();
          const fromKeyboard = event.clientX === 0 && event.clientY === 0;
          tree.openContextMenu(entry, fromKeyboard ? rect.left + 24 : event.clientX, fromKeyboard ? rect.bottom : event.clientY);
        }}
        onKeyDown={(event) => tree.onRowKey(event, entry, expanded, (open) => void setOpen(open))}
        onDragStart={(event) => {
          event.dataTransfer.setData('text/plain', entry.path);
          event.dataTransfer.effectAllowed = 'move';
          tree.startDrag({ path: entry.path, isDir: entry.is_dir });
        }}
        onDragEnd={() => {
          cancelAutoExpand();
          tree.endDrag();
        }}
        onDragOver={onDragOver}
        onDragLeave={onDragLeave}
        onDrop={onDrop}
      >
        {entry.is_dir ? (
          <span className={`${styles.chevron} ${expanded ? styles.chevronOpen : ''}`} aria-hidden="true">
            ›
          </span>
        ) : (
          <FileIcon />
        )}
        <span className={styles.name}>{entry.name}</span>
      </div>
      {entry.is_dir && expanded && (
        <div role="group">
          {showInput && (
            <InlineEntryInput
              key={input.initialName ?? ''}
              initial={input.initialName}
              kind={input.kind}
              indent={rowIndent(depth + 1)}
              onSubmit={tree.submitFileInput}
              onCancel={tree.cancelFileInput}
            />
          )}
          {children.length === 0 && !showInput ? (
            <div className={styles.empty} style={{ paddingLeft: rowIndent(depth + 1) }}>
              Empty folder
            </div>
          ) : (
            children.map((child) => (
              <FileTreeItem key={child.path} entry={child} depth={depth + 1} />
            ))
          )}
        </div>
      )}
    </>
  );
}

export function FileIcon() {
  return (
    <svg className={styles.fileIcon} width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M2.5 1h4.5l2.5 2.5V11h-7z M7 1v2.5h2.5" fill="none" stroke="currentColor" strokeWidth="1" />
    </svg>
  );
}
