import { describe, expect, it } from 'vitest';
import { resolveShortcut, type KeyOrigin, type KeyPress, type ShortcutState } from './shortcuts';

const none: ShortcutState = {
  editorContextMenu: false,
  sidebarContextMenu: false,
  renameSymbol: false,
  fileInput: false,
  fileRename: false,
  deleteConfirm: false,
  activeIsText: true,
};
const body: KeyOrigin = { inTerminal: false, inTextField: false };
const field: KeyOrigin = { inTerminal: false, inTextField: true };
const terminal: KeyOrigin = { inTerminal: true, inTextField: true };

/** "Ctrl+Shift+f" style keys; Meta stands for Cmd. */
function press(keys: string): KeyPress {
  const parts = keys.split('+');
  const key = parts.pop() ?? '';
  return {
    key,
    code: '',
    ctrlKey: parts.includes('Ctrl'),
    metaKey: parts.includes('Meta'),
    shiftKey: parts.includes('Shift'),
  };
}

describe('resolveShortcut', () => {
  it.each([
    ['Ctrl+p', body, none, 'toggle-palette'],
    ['Ctrl+P', field, none, 'toggle-palette'],
    ['Ctrl+p', terminal, none, null],
    ['Ctrl+s', body, none, 'save'],
    ['Ctrl+S', body, none, 'save'],
    ['Ctrl+s', field, none, null],
    ['Ctrl+s', terminal, none, null],
    ['Ctrl+s', body, { ...none, activeIsText: false }, null],
    ['s', body, none, null],
    ['Ctrl+f', body, none, 'find'],
    ['Ctrl+f', field, none, null],
    ['Ctrl+Shift+f', body, none, 'toggle-search'],
    ['Ctrl+Shift+F', field, none, 'toggle-search'],
    ['Ctrl+Shift+f', terminal, none, null],
    ['Ctrl+h', body, none, 'replace'],
    ['Ctrl+h', body, { ...none, activeIsText: false }, null],
    ['Ctrl+w', field, none, 'close-tab'],
    ['Ctrl+w', body, { ...none, activeIsText: false }, 'close-tab'],
    ['Ctrl+w', terminal, none, null],
    ['Escape', body, none, null],
    ['Escape', field, { ...none, settingsView: true }, 'leave-settings'],
    ['Escape', body, { ...none, settingsView: true, sidebarContextMenu: true }, 'close-sidebar-menu'],
  ] as const)('%s %o %o: %s', (keys, origin, state, action) => {
    expect(resolveShortcut(press(keys), origin, state, false)).toBe(action);
  });

  it('closes the inspector with Escape from inside it, and from elsewhere while it lies over the editor', () => {
    const docked = { ...none, inspectorOpen: true, inspectorOverlay: false };
    const over = { ...docked, inspectorOverlay: true };
    const inside: KeyOrigin = { ...body, inInspector: true };
    const handled = { ...press('Escape'), defaultPrevented: true };
    for (const [key, origin, state, action] of [
      [press('Escape'), inside, docked, 'close-inspector'],
      [press('Escape'), body, docked, null],
      [press('Escape'), body, over, 'close-inspector'],
      // The editor's and the fields' own Escape (a completion list, a query) comes first.
      [press('Escape'), field, over, null],
      [handled, body, over, null],
      [press('Escape'), terminal, over, null],
      // A menu over it closes first.
      [press('Escape'), inside, { ...over, sidebarContextMenu: true }, 'close-sidebar-menu'],
    ] as const) {
      expect(resolveShortcut(key, origin, state, false), JSON.stringify([origin, state])).toBe(action);
    }
  });

  it('toggles the terminal panel with Mod and the key left of 1, also inside a terminal', () => {
    // By position: a layout that prints another character there still counts.
    const backquote = (key: string, ctrlKey: boolean): KeyPress => ({ ...press(key), code: 'Backquote', ctrlKey });
    expect(resolveShortcut(backquote('`', true), body, none, false)).toBe('toggle-terminal');
    expect(resolveShortcut(backquote('^', true), terminal, none, false)).toBe('toggle-terminal');
    expect(resolveShortcut(backquote('`', false), terminal, none, false)).toBeNull();
  });

  it('uses Cmd rather than Ctrl on a Mac keyboard', () => {
    expect(resolveShortcut(press('Meta+p'), body, none, true)).toBe('toggle-palette');
    expect(resolveShortcut(press('Ctrl+p'), body, none, true)).toBeNull();
    expect(resolveShortcut(press('Meta+p'), body, none, false)).toBeNull();
  });

  it('closes one overlay per Escape, the editor menu first', () => {
    const steps: string[] = [];
    let state: ShortcutState = {
      ...none,
      editorContextMenu: true,
      sidebarContextMenu: true,
      renameSymbol: true,
      fileInput: true,
      fileRename: true,
      deleteConfirm: true,
    };
    const closes = {
      'close-editor-menu': 'editorContextMenu',
      'close-sidebar-menu': 'sidebarContextMenu',
      'close-rename-symbol': 'renameSymbol',
      'close-file-input': 'fileInput',
      'close-file-rename': 'fileRename',
      'close-delete-confirm': 'deleteConfirm',
    } as const;
    for (let action = resolveShortcut(press('Escape'), field, state, false); action !== null; ) {
      steps.push(action);
      state = { ...state, [closes[action as keyof typeof closes]]: false };
      action = resolveShortcut(press('Escape'), field, state, false);
    }
    expect(steps).toEqual(Object.keys(closes));
  });
});
