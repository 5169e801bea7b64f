// The page's global keyboard shortcuts: which rule a key press meets.

export type ShortcutAction =
  | 'close-editor-menu'
  | 'close-sidebar-menu'
  | 'close-rename-symbol'
  | 'close-file-input'
  | 'close-file-rename'
  | 'close-delete-confirm'
  | 'toggle-palette'
  | 'toggle-search'
  | 'toggle-terminal'
  | 'find'
  | 'replace'
  | 'close-tab'
  | 'save'
  | 'leave-settings'
  | 'close-inspector';

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  /** Something before the page's handler (the editor, a field) already acted on the key. */
  defaultPrevented?: boolean;
}

/** Where the key arose. */
export interface KeyOrigin {
  inTerminal: boolean;
  inTextField: boolean;
  /** Inside the right-hand inspector. */
  inInspector?: boolean;
}

/** What the page shows at the moment of the key press. */
export interface ShortcutState {
  editorContextMenu: boolean;
  sidebarContextMenu: boolean;
  renameSymbol: boolean;
  fileInput: boolean;
  fileRename: boolean;
  deleteConfirm: boolean;
  /** The active tab is a text file. */
  activeIsText: boolean;
  /** The settings view fills the centre pane. */
  settingsView?: boolean;
  /** The inspector is open; `inspectorOverlay` says whether it lies over the editor (read at
   * the key press: the window's width decides). */
  inspectorOpen?: boolean;
  readonly inspectorOverlay?: boolean;
}

/** Cmd on a Mac keyboard, Ctrl elsewhere. */
export function isMacPlatform(): boolean {
  return typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform);
}

/** The first rule the key press meets, or null when it meets none (the
 * press then keeps its default). */
export function resolveShortcut(
  press: KeyPress,
  origin: KeyOrigin,
  state: ShortcutState,
  mac = isMacPlatform(),
): ShortcutAction | null {
  if (press.key === 'Escape') {
    // One overlay per press, the innermost first.
    if (state.editorContextMenu) return 'close-editor-menu';
    if (state.sidebarContextMenu) return 'close-sidebar-menu';
    if (state.renameSymbol) return 'close-rename-symbol';
    if (state.fileInput) return 'close-file-input';
    if (state.fileRename) return 'close-file-rename';
    if (state.deleteConfirm) return 'close-delete-confirm';
    // The inspector closes from inside; lying over the editor, also from elsewhere, unless the
    // key was the editor's or a field's.
    if (state.inspectorOpen && !origin.inTerminal) {
      if (origin.inInspector) return 'close-inspector';
      if (state.inspectorOverlay && !origin.inTextField && !press.defaultPrevented) return 'close-inspector';
    }
    if (state.settingsView && !origin.inTerminal) return 'leave-settings';
    return null;
  }
  const mod = mac ? press.metaKey : press.ctrlKey;
  if (!mod) return null;
  const key = press.key.toLowerCase();
  const { inTerminal, inTextField } = origin;

  if (key === 'p' && !inTerminal) return 'toggle-palette';
  // The key left of 1, by its position, whatever the layout prints on it.
  if (press.code === 'Backquote') return 'toggle-terminal';
  if (key === 'f' && press.shiftKey && !inTerminal) return 'toggle-search';
  const editorKeys = state.activeIsText && !inTextField && !inTerminal;
  if (key === 'f' && !press.shiftKey && editorKeys) return 'find';
  if (key === 'h' && editorKeys) return 'replace';
  if (key === 'w' && !inTerminal) return 'close-tab';
  if (key === 's' && state.activeIsText && !inTextField && !inTerminal) return 'save';
  return null;
}

const TEXT_FIELD = 'input, textarea, select, [role="textbox"]';
const TERMINAL_ROOT = '[data-terminal-root="true"]';
const INSPECTOR = '[data-inspector]';

/** Whether the key's target lies inside a terminal view, a text field or the inspector. */
export function keyOrigin(target: EventTarget | null): KeyOrigin {
  if (!(target instanceof Element)) return { inTerminal: false, inTextField: false, inInspector: false };
  return {
    inTerminal: target.closest(TERMINAL_ROOT) !== null,
    inTextField: target.closest(TEXT_FIELD) !== null || (target instanceof HTMLElement && target.isContentEditable),
    inInspector: target.closest(INSPECTOR) !== null,
  };
}
