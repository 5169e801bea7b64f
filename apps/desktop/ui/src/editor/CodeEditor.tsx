import { forwardRef, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState } from 'react';
import { EditorSelection, EditorState, Prec, StateEffect, Transaction, type Extension } from '@codemirror/state';
import {
  EditorView,
  closeHoverTooltips,
  crosshairCursor,
  drawSelection,
  dropCursor,
  gutters,
  hoverTooltip,
  keymap,
  rectangularSelection,
} from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentLess, indentMore } from '@codemirror/commands';
import { bracketMatching, foldGutter, indentOnInput } from '@codemirror/language';
import { openSearchPanel, search, searchKeymap } from '@codemirror/search';
import {
  autocompletion,
  closeBrackets,
  closeBracketsKeymap,
  closeCompletion,
  completionKeymap,
  startCompletion,
  type CompletionContext,
  type CompletionSource,
} from '@codemirror/autocomplete';
import { linter, lintGutter, setDiagnostics } from '@codemirror/lint';
import type {
  LspCompletionList,
  LspDiagnostic,
  LspHover,
  LspPrepareRename,
  LspTextDocumentQuery,
  TextPosition,
  TextRange,
} from '../types';
import { isDiagramFile, isMarkdownFile } from '../paths';
import { languageForPath } from './languages';
import { editorTheme, type EditorThemeName } from './editorTheme';
import { lintEntries, offsetToPosition, positionToOffset, type LineProblem } from './positions';
import { hoverSource, lspCompletionSource, renameStartValue, reportAssistFailure } from './lspAssist';
import { externalTextUpdate, externalUpdate } from './textChanges';
import styles from './CodeEditor.module.css';
import type { EditorPlace, LazyText } from '../shared/types';

type Assistance = typeof import('./assistance');
type FenceCheck = import('./assistance').FenceCheck;

// The assistance chunk is fetched once, on first use, and kept for the page.
let assistance: Promise<Assistance> | null = null;
function loadAssistance(): Promise<Assistance> {
  assistance ??= import('./assistance').catch((failure) => {
    assistance = null;
    throw failure;
  });
  return assistance;
}

/** Time for a fresh editor to draw and measure the lines it scrolled to. */
const SCROLL_SETTLE_MS = 60;
/** How many times the offset is checked again (about one second in all). */
const SCROLL_SETTLE_ROUNDS = 16;

export interface RenameStart {
  path: string;
  position: TextPosition;
  placeholder: string;
  range: TextRange;
}

export interface EditorContextMenuRequest {
  path: string;
  position: TextPosition;
  x: number;
  y: number;
}

export interface CodeEditorProps {
  path: string;
  content: string;
  diagnostics: readonly LspDiagnostic[];
  /** The page's resolved theme; picks the token colours. */
  theme: EditorThemeName;
  /** Every edit: the text is read when it is needed; `final` when the editor goes away
   * with edits nobody has read yet. */
  onContentChange?: (text: LazyText, final: boolean) => void;
  onSave?: (text: string) => void;
  onCursorChange?: (position: TextPosition) => void;
  onRequestHover?: (query: LspTextDocumentQuery) => Promise<LspHover | null | undefined>;
  onRequestCompletion?: (query: LspTextDocumentQuery) => Promise<LspCompletionList | null | undefined>;
  onRequestDefinition?: (query: LspTextDocumentQuery) => void;
  onRequestReferences?: (query: LspTextDocumentQuery) => void;
  onRequestRename?: (query: LspTextDocumentQuery) => Promise<LspPrepareRename | null | undefined>;
  onRenameStart?: (start: RenameStart) => void;
  onContextMenu?: (request: EditorContextMenuRequest) => void;
}

export interface CodeEditorHandle {
  openSearch(): void;
  openReplace(): void;
  getScrollTop(): number;
  /** Scrolls to `top`; with `caretInView`, the caret follows to the first line shown there,
   * unless something else moves it first. */
  setScrollTop(top: number, caretInView?: boolean): void;
  /** Carets, selections and view, also just after the editor went away; null before it existed. */
  getPlace(): EditorPlace | null;
  /** Puts carets and selections back (clamped to the text) without scrolling. */
  restoreCarets(place: EditorPlace): void;
  /** Scrolls back to the line the place's view showed at its top, as far into it as it was;
   * false when the place holds no view. */
  restoreView(place: EditorPlace): boolean;
  goToLocation(line: number, column: number): void;
}

/** A selection change that is no edit: it is left out of the undo history. */
const NOT_AN_EDIT = Transaction.addToHistory.of(false);

/** The carets and selections of the view and, with `withView`, where it is scrolled: the line
 * at its top and how far into it, which holds in a new editor that has not measured the lines
 * above it, unlike an offset in pixels. */
function placeOf(view: EditorView, withView: boolean): EditorPlace {
  const { ranges, mainIndex } = view.state.selection;
  return {
    ranges: ranges.map(({ anchor, head }) => ({ anchor, head })),
    main: mainIndex,
    view: withView ? view.scrollSnapshot() : undefined,
  };
}

/** The start of the first row of text wholly shown in the editor's scroller. */
function firstShownPosition(view: EditorView): number {
  const shown = view.scrollDOM.getBoundingClientRect();
  const x = view.contentDOM.getBoundingClientRect().left + 1;
  const pos = view.posAtCoords({ x, y: shown.top + view.defaultLineHeight / 2 }, false);
  const row = view.coordsAtPos(pos, 1);
  // A row cut off at the top: the caret goes to the next one, so a key does not scroll.
  if (row && row.top < shown.top - 0.5) {
    return view.posAtCoords({ x, y: row.bottom + view.defaultLineHeight / 2 }, false);
  }
  return pos;
}

type MermaidMode = 'diagram' | 'markdown' | null;

function mermaidMode(path: string): MermaidMode {
  if (isDiagramFile(path)) return 'diagram';
  if (isMarkdownFile(path)) return 'markdown';
  return null;
}

/** A stable text for a diagnostics list, so an equal list is not re-applied. */
function diagnosticsKey(path: string, diagnostics: readonly LspDiagnostic[]): string {
  return JSON.stringify(diagnostics.filter((d) => d.path === path));
}

export const CodeEditor = forwardRef<CodeEditorHandle, CodeEditorProps>(function CodeEditor(props, ref) {
  const { path, content, diagnostics, theme } = props;
  const hostRef = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  // The latest properties, read by the extensions built at creation.
  const propsRef = useRef(props);
  propsRef.current = props;
  // The last text read from an edit this editor reported through onContentChange.
  const reportedRef = useRef<string | null>(null);
  // The latest edit whose text nobody has read yet.
  const unreadRef = useRef<LazyText | null>(null);
  const [problems, setProblems] = useState<LineProblem[]>([]);
  // The scroll offset and the place the view had when it was destroyed.
  const lastTopRef = useRef(0);
  const lastPlaceRef = useRef<EditorPlace | null>(null);
  // A view being brought back, until the editor has drawn it.
  const restoringViewRef = useRef<StateEffect<unknown> | null>(null);
  // Counts the scrolls asked for: a restored offset stops holding itself once another
  // scroll or a navigation comes after it.
  const scrollRunRef = useRef(0);
  // The offset being restored, until it holds or the user scrolls: the editor's offset is
  // that one meanwhile, so an editor left before it has measured its lines does not hand
  // on the place it passed through.
  const restoringTopRef = useRef<number | null>(null);
  // What the diagram check found for each Mermaid fence of this editor's note.
  const fenceChecksRef = useRef(new Map<string, FenceCheck>());
  // The lint state last handed to the view, as a comparable text.
  const appliedDiagnosticsRef = useRef<string | null>(null);

  // Where the view stands: while an offset or a view is still being restored, where that
  // will put it (an offset being restored holds no line to come back to yet).
  const currentPlace = (view: EditorView): EditorPlace => {
    const restoring = restoringViewRef.current;
    const place = placeOf(view, restoring === null && restoringTopRef.current === null);
    return restoring === null ? place : { ...place, view: restoring };
  };

  // Build the editor for this path. It is built during the commit, so the
  // parent holds a working handle as soon as it receives one.
  useLayoutEffect(() => {
    const host = hostRef.current;
    if (!host) return;

    const queryAt = (view: EditorView, pos: number): LspTextDocumentQuery => ({
      path,
      position: offsetToPosition(view.state.doc, pos),
    });
    const mainQuery = (view: EditorView) => queryAt(view, view.state.selection.main.head);

    const startRename = async (view: EditorView) => {
      const { onRequestRename, onRenameStart } = propsRef.current;
      if (!onRequestRename) return;
      const query = mainQuery(view);
      let prepared: LspPrepareRename | null | undefined;
      try {
        prepared = await onRequestRename(query);
      } catch (failure) {
        reportAssistFailure('prepare rename', failure);
        return;
      }
      if (!prepared) return;
      onRenameStart?.({
        path: query.path,
        position: query.position,
        placeholder: renameStartValue(view.state.doc, prepared.placeholder, prepared.range),
        range: prepared.range ?? { start: query.position, end: query.position },
      });
    };

    const lspSource = lspCompletionSource(() => {
      const request = propsRef.current.onRequestCompletion;
      if (!request) return undefined;
      return async (position) => request({ path, position });
    });
    const sources: CompletionSource[] = [];
    const mode = mermaidMode(path);
    if (mode) {
      sources.push(async (context: CompletionContext) => {
        try {
          const chunk = await loadAssistance();
          const source =
            mode === 'diagram' ? chunk.mermaidCompletionSource : chunk.markdownMermaidCompletionSource;
          return await source(context);
        } catch {
          return null;
        }
      });
    }
    sources.push(lspSource);

    const pageKeys = keymap.of([
      {
        key: 'Mod-s',
        preventDefault: true,
        run: (view) => {
          propsRef.current.onSave?.(view.state.doc.toString());
          return true;
        },
      },
      { key: 'Ctrl-Space', run: startCompletion },
      {
        key: 'F12',
        preventDefault: true,
        run: (view) => {
          propsRef.current.onRequestDefinition?.(mainQuery(view));
          return true;
        },
      },
      {
        key: 'Shift-F12',
        preventDefault: true,
        run: (view) => {
          propsRef.current.onRequestReferences?.(mainQuery(view));
          return true;
        },
      },
      {
        key: 'F2',
        preventDefault: true,
        run: (view) => {
          void startRename(view);
          return true;
        },
      },
    ]);

    // Escape closes the completion list and hover cards and still reaches
    // whatever else listens for it.
    const escapeKey = keymap.of([
      {
        key: 'Escape',
        run: (view) => {
          closeCompletion(view);
          view.dispatch({ effects: closeHoverTooltips });
          return false;
        },
      },
    ]);

    const pointer = EditorView.domEventHandlers({
      mousedown(event, view) {
        if (event.button !== 0 || !(event.ctrlKey || event.metaKey)) return false;
        const pos = view.posAtCoords({ x: event.clientX, y: event.clientY }, false);
        if (pos === null) return false;
        event.preventDefault();
        propsRef.current.onRequestDefinition?.(queryAt(view, pos));
        return true;
      },
      contextmenu(event, view) {
        const handler = propsRef.current.onContextMenu;
        if (!handler) return false;
        const pos = view.posAtCoords({ x: event.clientX, y: event.clientY }, false);
        if (pos === null) return false;
        event.preventDefault();
        handler({ path, position: offsetToPosition(view.state.doc, pos), x: event.clientX, y: event.clientY });
        return true;
      },
    });

    const updates = EditorView.updateListener.of((update) => {
      const callbacks = propsRef.current;
      if (update.docChanged && !update.transactions.some((tr) => tr.annotation(externalUpdate))) {
        // Handing the text up would build the whole document on every key: it is read
        // only when someone asks for it.
        const doc = update.state.doc;
        const edit: LazyText = {
          length: doc.length,
          read: () => {
            // Joined from the lines at once: building it piece by piece costs several times
            // as much on a large document, and more again when the pieces are sent on.
            const text = doc.toJSON().join('\n');
            if (unreadRef.current === edit) {
              unreadRef.current = null;
              reportedRef.current = text;
            }
            return text;
          },
        };
        unreadRef.current = edit;
        callbacks.onContentChange?.(edit, false);
      }
      if (update.docChanged || update.selectionSet) {
        callbacks.onCursorChange?.(offsetToPosition(update.state.doc, update.state.selection.main.head));
      }
    });

    const extensions: Extension[] = [
      // 1. editing basics
      foldGutter(),
      drawSelection(),
      dropCursor(),
      rectangularSelection(),
      crosshairCursor(),
      history(),
      indentOnInput(),
      bracketMatching(),
      closeBrackets(),
      // 2. search with its panel on top
      search({ top: true }),
      // 3. completion; its keys are bound below
      autocompletion({ activateOnTyping: true, maxRenderedOptions: 12, override: sources, defaultKeymap: false }),
      // 4. lint marks come only from the page; over the text, the hover card
      // below shows them, so the library's own tooltip stays out of its way
      linter(null, { tooltipFilter: () => [] }),
      lintGutter({ hoverTime: 200 }),
      // 5. keys; the completion keys win while a list is open
      Prec.highest(escapeKey),
      Prec.high(keymap.of(completionKeymap)),
      keymap.of([
        ...closeBracketsKeymap,
        ...defaultKeymap,
        ...historyKeymap,
        ...searchKeymap,
        { key: 'Tab', run: indentMore, shift: indentLess },
      ]),
      pageKeys,
      // 6. pointer
      pointer,
      // 7. language
      languageForPath(path),
      // 8. look
      editorTheme(theme),
      // 9. hover
      hoverTooltip(
        hoverSource(() => {
          const current = propsRef.current;
          const request = current.onRequestHover;
          return {
            path,
            diagnostics: current.diagnostics,
            request: request ? (position) => request({ path, position }) : undefined,
          };
        }),
        { hoverTime: 250 },
      ),
      // 10. reports to the page
      updates,
      // 11. lines wrap; with nothing to scroll sideways, the gutters scroll with the text
      // instead of sticking to the left edge (see the theme)
      EditorView.lineWrapping,
      gutters({ fixed: false }),
    ];

    const view = new EditorView({
      state: EditorState.create({ doc: propsRef.current.content, extensions }),
      parent: host,
    });
    viewRef.current = view;
    reportedRef.current = null;
    unreadRef.current = null;
    appliedDiagnosticsRef.current = null;
    propsRef.current.onCursorChange?.(offsetToPosition(view.state.doc, view.state.selection.main.head));
    return () => {
      // Kept so a parent asking while the editor goes away still learns where it was.
      lastTopRef.current = restoringTopRef.current ?? view.scrollDOM.scrollTop;
      lastPlaceRef.current = currentPlace(view);
      restoringTopRef.current = null;
      restoringViewRef.current = null;
      viewRef.current = null;
      view.destroy();
      const unread = unreadRef.current;
      if (unread) propsRef.current.onContentChange?.(unread, true);
    };
    // The editor is rebuilt for a new path; the parent also keys it by theme
    // and font size. Everything else is read through propsRef.
  }, [path]);

  // Declared after the build so that the view exists when the parent
  // receives the handle.
  useImperativeHandle(
    ref,
    () => ({
      openSearch() {
        const view = viewRef.current;
        if (view) openSearchPanel(view);
      },
      openReplace() {
        const view = viewRef.current;
        if (!view) return;
        openSearchPanel(view);
        const field = view.dom.querySelector<HTMLInputElement>('input[name="replace"]');
        if (field) {
          field.focus();
          field.select();
        }
      },
      getScrollTop() {
        const view = viewRef.current;
        return view ? (restoringTopRef.current ?? view.scrollDOM.scrollTop) : lastTopRef.current;
      },
      setScrollTop(top: number, caretInView = false) {
        const view = viewRef.current;
        if (!view) return;
        const run = ++scrollRunRef.current;
        restoringTopRef.current = null;
        restoringViewRef.current = null;
        // A fresh editor has measured only the lines near its top and
        // estimates the rest, so the first jump far down lands a few lines
        // off once it has drawn and measured the lines there. Setting the
        // offset again after that holds. On a busy machine the measuring can
        // take several rounds, so the offset is checked until it holds, for
        // about a second at most, and never after the user scrolled or the
        // editor was sent somewhere else.
        const scroller = view.scrollDOM;
        let touched = false;
        const touch = () => {
          touched = true;
          if (scrollRunRef.current === run) restoringTopRef.current = null;
        };
        // The caret follows the view while it stays where it was put: once a key, a click or
        // a navigation has moved it, it is left alone.
        let placed: EditorSelection | null = caretInView ? view.state.selection : null;
        const placeCaret = () => {
          if (placed === null || viewRef.current !== view) return;
          if (!view.state.selection.eq(placed)) {
            placed = null;
            return;
          }
          const caret = EditorSelection.create([EditorSelection.cursor(firstShownPosition(view), 1)]);
          if (!caret.eq(placed)) view.dispatch({ selection: caret, annotations: NOT_AN_EDIT });
          placed = view.state.selection;
        };
        scroller.scrollTop = top;
        if (top === 0) return; // a fresh editor starts at the top, its caret too
        placeCaret();
        restoringTopRef.current = top;
        const events = ['wheel', 'pointerdown', 'keydown'] as const;
        for (const name of events) scroller.addEventListener(name, touch, { once: true, passive: true });
        let rounds = 0;
        let heldRounds = 0;
        const settle = () => {
          const current = viewRef.current === view && scrollRunRef.current === run && !touched;
          // Held over two checks in a row: the editor has measured and kept it.
          heldRounds = Math.abs(scroller.scrollTop - top) < 1 ? heldRounds + 1 : 0;
          if (!current || heldRounds >= 2 || ++rounds > SCROLL_SETTLE_ROUNDS) {
            for (const name of events) scroller.removeEventListener(name, touch);
            if (scrollRunRef.current === run) restoringTopRef.current = null;
            if (current) placeCaret();
            return;
          }
          // Set again where it slipped; where it held, the lines shown are measured.
          if (heldRounds === 0) scroller.scrollTop = top;
          else placeCaret();
          setTimeout(settle, SCROLL_SETTLE_MS);
        };
        setTimeout(settle, SCROLL_SETTLE_MS);
      },
      getPlace() {
        const view = viewRef.current;
        return view ? currentPlace(view) : lastPlaceRef.current;
      },
      restoreCarets(place: EditorPlace) {
        const view = viewRef.current;
        if (!view) return;
        const length = view.state.doc.length;
        const clamp = (offset: number) => Math.max(0, Math.min(Math.trunc(offset) || 0, length));
        const ranges = place.ranges.map(({ anchor, head }) => EditorSelection.range(clamp(anchor), clamp(head)));
        if (ranges.length === 0) return;
        const main = Math.max(0, Math.min(Math.trunc(place.main) || 0, ranges.length - 1));
        view.dispatch({ selection: EditorSelection.create(ranges, main), annotations: NOT_AN_EDIT });
      },
      restoreView(place: EditorPlace) {
        const view = viewRef.current;
        const scroll = place.view;
        if (!view || !(scroll instanceof StateEffect)) return false;
        scrollRunRef.current += 1;
        restoringTopRef.current = null;
        restoringViewRef.current = scroll;
        // The editor scrolls when it next measures; until it has drawn that, its view is
        // the one being restored.
        view.dispatch({ effects: scroll });
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            if (restoringViewRef.current === scroll) restoringViewRef.current = null;
          }),
        );
        return true;
      },
      goToLocation(line: number, column: number) {
        const view = viewRef.current;
        if (!view) return;
        // The place asked for wins over an offset still being restored.
        scrollRunRef.current += 1;
        restoringTopRef.current = null;
        restoringViewRef.current = null;
        const pos = positionToOffset(view.state.doc, { line, column });
        view.dispatch({ selection: { anchor: pos }, effects: EditorView.scrollIntoView(pos, { y: 'center' }) });
        view.focus();
      },
    }),
    [],
  );

  // Lint marks: this file's diagnostics, then the diagram check's problems.
  const diagKey = diagnosticsKey(path, diagnostics) + '\u0000' + JSON.stringify(problems);

  // Text rewritten outside the editor (a rename, a task update, the file
  // re-read after another program changed it) becomes the document without
  // being reported back. Only what differs is replaced, so the cursor, the
  // scroll position and the folds stay on the lines they were on, and the
  // lint marks are placed anew from the diagnostics as they stand.
  useEffect(() => {
    const view = viewRef.current;
    if (!view) return;
    if (content === reportedRef.current || content === view.state.doc.toString()) return;
    const update = externalTextUpdate(view.state, content, (doc) => lintEntries(doc, path, diagnostics, problems));
    if (!update) return; // the same text with other line breaks
    // The edits not read yet are replaced with the rest of the text.
    unreadRef.current = null;
    view.dispatch(update);
    appliedDiagnosticsRef.current = diagKey;
    // The diagnostics are read as they stand when the text arrives; their own
    // changes are drawn by the effect below.
  }, [content]);

  // The diagram check, for Mermaid and markdown files only.
  useEffect(() => {
    const mode = mermaidMode(path);
    if (!mode) {
      setProblems((old) => (old.length === 0 ? old : []));
      return;
    }
    let cancelled = false;
    loadAssistance()
      .then((chunk) =>
        mode === 'diagram'
            ? chunk.validateMermaidDocument(content)
            : chunk.validateMarkdownMermaidFences(content, fenceChecksRef.current),
      )
      .then(
        (found) => {
          if (!cancelled && viewRef.current) setProblems(Array.isArray(found) ? found : []);
        },
        () => {
          if (!cancelled) setProblems([]);
        },
      );
    return () => {
      cancelled = true;
    };
  }, [path, content]);

  // Lint marks, when the diagnostics or the diagram check's problems change.
  useEffect(() => {
    const view = viewRef.current;
    if (!view || appliedDiagnosticsRef.current === diagKey) return;
    appliedDiagnosticsRef.current = diagKey;
    view.dispatch(setDiagnostics(view.state, lintEntries(view.state.doc, path, diagnostics, problems)));
    // diagKey stands for diagnostics and problems.
  }, [diagKey, path]);

  return <div ref={hostRef} className={`${styles.editor} editor-surface`} data-testid="code-editor" data-path={path} />;
});
