// Keeps the shown code editor and the workbench in step: scroll offsets are
// sampled and restored, and a tab shown again comes back where it was, carets
// and view together; navigation targets and find/replace requests reach the
// editor once it is shown, and the cursor is cleared while none is.

import type { TextPosition } from '../types';
import type { EditorPlace, NavigationTarget } from '../shared/types';

export const RESTORE_DELAY_MS = 50;
export const NAVIGATION_DELAY_MS = 50;
export const SCROLL_SAMPLE_MS = 500;

/** What the coupling needs of an editor. */
export interface CoupledEditor {
  openSearch(): void;
  openReplace(): void;
  getScrollTop(): number;
  /** Scrolls to `top`; with `caretInView`, the caret goes to the first line shown there. */
  setScrollTop(top: number, caretInView?: boolean): void;
  getPlace(): EditorPlace | null;
  /** Puts the carets of the place back, without scrolling. */
  restoreCarets(place: EditorPlace): void;
  /** Brings back the view of the place; false when it holds none. */
  restoreView(place: EditorPlace): boolean;
  goToLocation(line: number, column: number): void;
}

export interface CouplingCallbacks {
  getScrollTop(path: string): number;
  onScrollChange(path: string, top: number): void;
  /** Where the editor of the path stood when it was last shown; null when not known. */
  getPlace(path: string): EditorPlace | null;
  onPlaceChange(path: string, place: EditorPlace): void;
  onCursorChange(position: TextPosition | null): void;
  onNavigationHandled(): void;
  onSearchHandled(): void;
  onReplaceHandled(): void;
}

type Timer = ReturnType<typeof setTimeout>;

export class EditorCoupling {
  private editor: CoupledEditor | null = null;
  private editorPath: string | null = null;
  private restoreTimer: Timer | null = null;
  private navigationTimer: Timer | null = null;
  private sampleTimer: ReturnType<typeof setInterval> | null = null;
  private target: NavigationTarget | null = null;
  // The last target the editor went to; the workbench clears it a moment later.
  private handled: NavigationTarget | null = null;
  // A find or replace request waits for an editor; each raised flag counts once.
  private searchWanted = false;
  private replaceWanted = false;
  private searchFlag = false;
  private replaceFlag = false;

  constructor(private readonly callbacks: () => CouplingCallbacks) {}

  /** An editor for `path` is now shown. */
  attach(editor: CoupledEditor, path: string): void {
    if (this.editor) this.detach();
    this.editor = editor;
    this.editorPath = path;
    // The carets come back at once, so a key pressed before the view is restored types
    // where they were. The view comes back to the line it showed at its top: an offset in
    // pixels shows other lines in a new editor that has not measured the lines above, or at
    // another width. Without a place (a tab restored from the session keeps only its offset)
    // the offset is restored and the caret goes into that view, not off it at the top.
    const place = this.callbacks().getPlace(path);
    if (place) editor.restoreCarets(place);
    this.restoreTimer = setTimeout(() => {
      this.restoreTimer = null;
      if (this.editor !== editor || (place && editor.restoreView(place))) return;
      editor.setScrollTop(this.callbacks().getScrollTop(path), place === null);
    }, RESTORE_DELAY_MS);
    this.sampleTimer = setInterval(() => {
      if (this.editor === editor) this.callbacks().onScrollChange(path, editor.getScrollTop());
    }, SCROLL_SAMPLE_MS);
    this.scheduleNavigation();
    this.runTriggers();
  }

  /** The shown editor goes away: its offset is reported one last time. */
  detach(): void {
    const editor = this.editor;
    const path = this.editorPath;
    // Left before its offset was restored and still at the top it started at, the editor
    // has not been where the tab is: the offset it was to take is handed on.
    const unrestored = this.restoreTimer !== null;
    this.clearTimers();
    this.editor = null;
    this.editorPath = null;
    if (!editor || path === null) return;
    const cb = this.callbacks();
    const top = editor.getScrollTop();
    cb.onScrollChange(path, unrestored && top === 0 ? cb.getScrollTop(path) : top);
    const place = editor.getPlace();
    if (place) {
      // Its view is not where the tab is until it was restored: the kept view stays.
      const view = unrestored ? cb.getPlace(path)?.view : place.view;
      cb.onPlaceChange(path, { ...place, view });
    }
    cb.onCursorChange(null);
  }

  /** The workbench's navigation target, on every change. */
  setNavigationTarget(target: NavigationTarget | null): void {
    if (sameTarget(target, this.target)) return;
    this.target = target;
    if (this.navigationTimer !== null) {
      clearTimeout(this.navigationTimer);
      this.navigationTimer = null;
    }
    this.scheduleNavigation();
  }

  /** The workbench's find and replace flags, on every change. */
  setTriggers(search: boolean, replace: boolean): void {
    if (search && !this.searchFlag) this.searchWanted = true;
    if (replace && !this.replaceFlag) this.replaceWanted = true;
    if (!search) this.searchWanted = false;
    if (!replace) this.replaceWanted = false;
    this.searchFlag = search;
    this.replaceFlag = replace;
    this.runTriggers();
  }

  dispose(): void {
    this.clearTimers();
    this.editor = null;
    this.editorPath = null;
  }

  private scheduleNavigation(): void {
    const editor = this.editor;
    const target = this.target;
    if (!editor || !target || target.path !== this.editorPath || this.navigationTimer !== null) return;
    if (sameTarget(target, this.handled)) return;
    this.navigationTimer = setTimeout(() => {
      this.navigationTimer = null;
      if (this.editor !== editor || this.target !== target) return;
      editor.goToLocation(target.line, target.column);
      this.handled = target;
      this.callbacks().onNavigationHandled();
    }, NAVIGATION_DELAY_MS);
  }

  private runTriggers(): void {
    const editor = this.editor;
    if (!editor) return;
    if (this.searchWanted) {
      this.searchWanted = false;
      editor.openSearch();
      this.callbacks().onSearchHandled();
    }
    if (this.replaceWanted) {
      this.replaceWanted = false;
      editor.openReplace();
      this.callbacks().onReplaceHandled();
    }
  }

  private clearTimers(): void {
    if (this.restoreTimer !== null) clearTimeout(this.restoreTimer);
    if (this.navigationTimer !== null) clearTimeout(this.navigationTimer);
    if (this.sampleTimer !== null) clearInterval(this.sampleTimer);
    this.restoreTimer = null;
    this.navigationTimer = null;
    this.sampleTimer = null;
  }
}

function sameTarget(a: NavigationTarget | null, b: NavigationTarget | null): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  return a.path === b.path && a.line === b.line && a.column === b.column && a.nonce === b.nonce;
}
