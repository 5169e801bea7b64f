import { Suspense, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { baseName, parentPath } from '../paths';
import { LAYER_ATTRIBUTE, useFocusReturn } from '../shared/focusReturn';
import { useModal } from '../shared/modal';
import { deferredView } from './deferred';
import styles from './Overlays.module.css';
import type { Workbench } from './useWorkbench';

const CommandPalette = deferredView(() => import('../palette/CommandPalette').then((m) => m.CommandPalette));

/** The name without its extension, so that typing keeps the extension. */
function stemLength(name: string): number {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? dot : name.length;
}

const stop = (event: { stopPropagation(): void }) => event.stopPropagation();

const layer = { [LAYER_ATTRIBUTE]: '' };

/** A context menu: its first item takes the focus, the arrows, Home and End
 * move between items, Enter or Space runs one, Escape (the page's shortcut)
 * and Tab close it and the focus goes back to where the menu was opened. */
function Menu(props: { x: number; y: number; label: string; onClose: () => void; children: ReactNode }) {
  const menu = useRef<HTMLDivElement>(null);
  useFocusReturn();
  // Kept inside the window (a menu opened on a low row would hang below it).
  useLayoutEffect(() => {
    const element = menu.current;
    if (!element) return;
    const rect = element.getBoundingClientRect();
    if (rect.right > window.innerWidth) element.style.left = `${Math.max(0, window.innerWidth - rect.width - 4)}px`;
    if (rect.bottom > window.innerHeight) element.style.top = `${Math.max(0, window.innerHeight - rect.height - 4)}px`;
    element.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
  }, []);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const items = Array.from(event.currentTarget.querySelectorAll<HTMLElement>('[role="menuitem"]'));
    const index = items.indexOf(document.activeElement as HTMLElement);
    const focus = (next: number) => items[(next + items.length) % items.length]?.focus();
    switch (event.key) {
      case 'ArrowDown':
        focus(index + 1);
        break;
      case 'ArrowUp':
        focus(index < 0 ? -1 : index - 1);
        break;
      case 'Home':
        focus(0);
        break;
      case 'End':
        focus(-1);
        break;
      case 'Tab':
        props.onClose();
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  };
  return (
    <div
      ref={menu}
      className={styles.menu}
      style={{ left: props.x, top: props.y }}
      role="menu"
      aria-label={props.label}
      onPointerDown={stop}
      onKeyDown={onKeyDown}
      {...layer}
    >
      {props.children}
    </div>
  );
}

function MenuItem({ onClick, danger, children }: { onClick: () => void; danger?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      className={`${styles.item} ${danger ? styles.danger : ''}`}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

/** A modal dialog: it holds the keyboard (Tab goes round its controls, its keys reach
 * nothing behind it), Escape answers as `onEscape`, and the focus goes back where it was. */
function Dialog({ label, children, onEscape }: { label: string; children: ReactNode; onEscape: () => void }) {
  const modal = useModal({ onEscape });
  return (
    <div className={styles.layer} onPointerDown={stop} {...layer}>
      <div className={styles.card} aria-label={label} {...modal}>
        {children}
      </div>
    </div>
  );
}

/** A text input dialog: Enter submits, Escape cancels. */
function InputDialog(props: {
  label: string;
  inputId: string;
  initial: string;
  /** How much of the initial text starts selected (all of it by default). */
  selectEnd?: number;
  submitLabel: string;
  /** Why the last submit failed; the typed text stays for mending. */
  error?: string;
  onChange?: (value: string) => void;
  onSubmit: (value: string) => void;
  onCancel: () => void;
}) {
  const [value, setValue] = useState(props.initial);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const field = input.current;
    if (!field) return;
    field.focus();
    field.setSelectionRange(0, props.selectEnd ?? field.value.length);
  }, []);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      props.onSubmit(value);
    }
  };
  return (
    <Dialog label={props.label} onEscape={props.onCancel}>
      <label className={styles.label} htmlFor={props.inputId}>
        {props.label}
      </label>
      <input
        id={props.inputId}
        ref={input}
        className={styles.input}
        value={value}
        spellCheck={false}
        onChange={(event) => {
          setValue(event.target.value);
          props.onChange?.(event.target.value);
        }}
        onKeyDown={onKeyDown}
        aria-invalid={props.error ? true : undefined}
      />
      {props.error && (
        <p className={styles.error} role="alert">
          {props.error}
        </p>
      )}
      <div className={styles.buttons}>
        <button type="button" className={styles.button} onClick={props.onCancel}>
          Cancel
        </button>
        <button type="button" className={`${styles.button} ${styles.primary}`} onClick={() => props.onSubmit(value)}>
          {props.submitLabel}
        </button>
      </div>
    </Dialog>
  );
}

export function Overlays({ wb }: { wb: Workbench }) {
  const editorMenu = wb.editorContextMenu;
  const sidebarMenu = wb.sidebarContextMenu;
  const del = wb.deleteConfirmState;

  return (
    <>
      {editorMenu && (
        <Menu x={editorMenu.x} y={editorMenu.y} label="Editor actions" onClose={wb.hideEditorContextMenu}>
          <MenuItem onClick={() => void wb.handleRequestDefinition(editorMenu.path, editorMenu.position)}>
            Go to Definition
          </MenuItem>
          <MenuItem onClick={() => void wb.handleRequestReferences(editorMenu.path, editorMenu.position)}>
            Find References
          </MenuItem>
          <MenuItem
            onClick={() => {
              wb.handleRequestRename(editorMenu.path, editorMenu.position).then(
                (prepared) => {
                  if (prepared) wb.handleRenameStart(editorMenu.path, editorMenu.position, prepared);
                },
                () => {},
              );
            }}
          >
            Rename Symbol
          </MenuItem>
          <MenuItem onClick={wb.openTerminalAtActiveFile}>Open Terminal At File</MenuItem>
        </Menu>
      )}
      {sidebarMenu && (
        <Menu x={sidebarMenu.x} y={sidebarMenu.y} label="File actions" onClose={() => wb.setSidebarContextMenu(null)}>
          <MenuItem
            onClick={() => wb.handleCreateFile(sidebarMenu.isDir ? sidebarMenu.path : parentPath(sidebarMenu.path))}
          >
            New File Here
          </MenuItem>
          <MenuItem
            onClick={() =>
              wb.handleCreateDirectory(sidebarMenu.isDir ? sidebarMenu.path : parentPath(sidebarMenu.path))
            }
          >
            New Folder Here
          </MenuItem>
          <div className={styles.separator} role="separator" />
          <MenuItem onClick={() => wb.handleFileRenameStart(sidebarMenu.path)}>Rename</MenuItem>
          <MenuItem danger onClick={() => wb.handleDeleteConfirm(sidebarMenu.path, sidebarMenu.isDir)}>
            Delete
          </MenuItem>
          <div className={styles.separator} role="separator" />
          <MenuItem onClick={() => void wb.handleCopyPath(sidebarMenu.path)}>Copy Path</MenuItem>
          <MenuItem onClick={() => wb.openTerminalAtPath(sidebarMenu.path, sidebarMenu.isDir)}>Open Terminal Here</MenuItem>
        </Menu>
      )}
      {wb.renameState && (
        <InputDialog
          label="Rename Symbol"
          inputId="rename-symbol-input"
          initial={wb.renameState.value}
          submitLabel="Apply Rename"
          onChange={(value) => wb.setRenameState((state) => (state ? { ...state, value } : state))}
          onSubmit={() => void wb.submitRename()}
          onCancel={wb.hideRename}
        />
      )}
      {wb.fileRenameState && (
        <InputDialog
          key={wb.fileRenameState.path}
          label="Rename"
          inputId="file-rename-input"
          initial={wb.fileRenameState.currentName}
          selectEnd={stemLength(wb.fileRenameState.currentName)}
          submitLabel="Rename"
          error={wb.fileRenameState.error}
          onSubmit={(value) => void wb.submitFileRename(value)}
          onCancel={wb.hideFileRename}
        />
      )}
      {del && (
        <Dialog label="Delete" onEscape={wb.hideDeleteConfirm}>
          <div className={styles.label}>Delete {del.isDir ? 'Folder' : 'File'}</div>
          <p className={styles.text}>
            Are you sure you want to delete {baseName(del.path)}?
            {del.isDir ? ' This will delete all contents inside.' : ''} This cannot be undone.
          </p>
          <div className={styles.buttons}>
            <button type="button" className={styles.button} onClick={wb.hideDeleteConfirm} autoFocus>
              Cancel
            </button>
            <button type="button" className={`${styles.button} ${styles.dangerButton}`} onClick={() => void wb.submitDelete()}>
              Delete
            </button>
          </div>
        </Dialog>
      )}
      {wb.pendingOpen && (
        <Dialog label="Unsaved Changes" onEscape={wb.cancelPendingOpen}>
          <div className={styles.label}>Unsaved Changes</div>
          <p className={styles.text}>
            {wb.pendingOpen.dirtyNames.join(', ')} {wb.pendingOpen.dirtyNames.length === 1 ? 'has' : 'have'} unsaved
            changes. Opening {baseName(wb.pendingOpen.path)} replaces the open tabs and discards them.
          </p>
          <div className={styles.buttons}>
            <button type="button" className={styles.button} onClick={wb.cancelPendingOpen} autoFocus>
              Cancel
            </button>
            <button type="button" className={`${styles.button} ${styles.dangerButton}`} onClick={wb.confirmPendingOpen}>
              Discard Changes
            </button>
          </div>
        </Dialog>
      )}
      {wb.unsavedPrompt && <UnsavedDialog wb={wb} />}
      {wb.palette.isOpen && (
        <Suspense fallback={null}>
          <CommandPalette items={wb.paletteItems} rankSymbols={wb.paletteSymbols} onClose={wb.palette.close} />
        </Suspense>
      )}
    </>
  );
}

/** Save, Don't Save or Cancel before a dirty tab closes; Save All, Don't Save
 * or Cancel before the window closes with dirty tabs. */
function UnsavedDialog({ wb }: { wb: Workbench }) {
  const prompt = wb.unsavedPrompt;
  if (!prompt) return null;
  if (prompt.kind === 'conflict') return <ConflictDialog wb={wb} path={prompt.path} busy={prompt.busy} error={prompt.error} />;
  const names = prompt.kind === 'tab' ? [baseName(prompt.path)] : prompt.paths.map(baseName);
  const question =
    prompt.kind === 'tab'
      ? `Do you want to save the changes you made to ${names[0]}?`
      : `${names.join(', ')} ${names.length === 1 ? 'has' : 'have'} unsaved changes. Save before closing the window?`;
  return (
    <Dialog label="Unsaved Changes" onEscape={wb.cancelUnsaved}>
      <div className={styles.label}>Unsaved Changes</div>
      <p className={styles.text}>{question} Changes that are not saved are lost.</p>
      {prompt.error && (
        <p className={styles.error} role="alert">
          {prompt.error}
        </p>
      )}
      <div className={styles.buttons}>
        <button type="button" className={styles.button} disabled={prompt.busy} onClick={wb.cancelUnsaved}>
          Cancel
        </button>
        <button type="button" className={styles.button} disabled={prompt.busy} onClick={wb.discardUnsaved}>
          Don't Save
        </button>
        <button
          type="button"
          className={`${styles.button} ${styles.primary}`}
          disabled={prompt.busy}
          onClick={() => void wb.saveUnsaved()}
          autoFocus
        >
          {prompt.kind === 'tab' ? 'Save' : 'Save All'}
        </button>
      </div>
    </Dialog>
  );
}

/** Overwrite, Reload or Cancel when a save finds the file changed on disk
 * since its tab read it. */
function ConflictDialog({ wb, path, busy, error }: { wb: Workbench; path: string; busy: boolean; error: string | null }) {
  // The question comes from a save in the editor: whatever the answer, the focus goes back
  // there, as from every dialog.
  return (
    <Dialog label="File Changed on Disk" onEscape={wb.cancelUnsaved}>
      <div className={styles.label}>File Changed on Disk</div>
      <p className={styles.text}>
        {baseName(path)} was changed by another program since it was opened. Overwrite it with your version, or
        reload it and lose your changes?
      </p>
      {error && (
        <p className={styles.error} role="alert">
          {error}
        </p>
      )}
      <div className={styles.buttons}>
        <button type="button" className={styles.button} disabled={busy} onClick={wb.cancelUnsaved} autoFocus>
          Cancel
        </button>
        <button type="button" className={styles.button} disabled={busy} onClick={() => void wb.reloadFromDisk()}>
          Reload
        </button>
        <button
          type="button"
          className={`${styles.button} ${styles.dangerButton}`}
          disabled={busy}
          onClick={() => void wb.overwriteOnDisk()}
        >
          Overwrite
        </button>
      </div>
    </Dialog>
  );
}
