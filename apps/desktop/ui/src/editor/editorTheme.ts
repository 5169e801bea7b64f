import type { Extension } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { tags as t } from '@lezer/highlight';

export type EditorThemeName = 'dark' | 'light';

/** A style variable of the page with its dark fallback. The editor takes the
 * palette from the root element's variables, so it follows the page's theme. */
const v = (name: string, fallback: string) => `var(${name}, ${fallback})`;

const BG = v('--bg-editor', '#111111');
const FG = v('--fg-primary', '#e8e8e8');
const GUTTER = v('--editor-gutter', '#111111');
const GUTTER_FG = v('--fg-muted', '#878787');
const BORDER = v('--border-subtle', '#222222');
const SELECTION = v('--editor-selection', '#264273');
const CURSOR = v('--editor-cursor', '#c8c8c8');
const FONT_MONO = v('--font-mono', "'JetBrains Mono', monospace");
const FONT_SIZE = v('--editor-font-size', '13px');
const ELEVATED = v('--bg-elevated', '#1c1c1c');
const ACCENT = v('--accent-primary', '#5b8af0');
const FONT_UI = v('--font-ui', 'Inter, sans-serif');
const ACTIVE = v('--bg-active', '#1e1e1e');
const HOVER = v('--bg-hover', '#181818');
const WARNING = v('--diagnostic-warning', '#c7a24a');

/** Match and bracket highlight. The dark value is fixed; on a light page the
 * same blue is lightened so the text on it stays readable. */
const MATCH_BG: Record<EditorThemeName, string> = { dark: '#2a3e60', light: '#d3e1fa' };

const POPUP_WIDTH = 'min(420px, 42vw)';

/** A wavy underline. Longhands: the engine ignores the shorthand's style and colour. */
function wavy(colour: string) {
  return {
    textDecorationLine: 'underline',
    textDecorationStyle: 'wavy',
    textDecorationColor: colour,
    textUnderlineOffset: '3px',
    textDecorationSkipInk: 'none',
  };
}

function chrome(theme: EditorThemeName): Extension {
  return EditorView.theme(
    {
      '&': { backgroundColor: BG, color: FG, height: '100%', fontSize: FONT_SIZE },
      '.cm-scroller': { fontFamily: FONT_MONO, lineHeight: '1.6' },
      '.cm-content': { padding: '8px 0', caretColor: CURSOR },
      '.cm-cursor, .cm-dropCursor': { borderLeftColor: CURSOR, borderLeftWidth: '2px' },
      '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection':
        { backgroundColor: SELECTION },
      // The lines wrap, so nothing scrolls under the gutters: they need no layer of their own
      // over the text. One would be as tall as the whole document, and drawing it after every
      // keystroke costs tens of milliseconds in a long file.
      '.cm-gutters': { backgroundColor: GUTTER, color: GUTTER_FG, borderRight: `1px solid ${BORDER}`, zIndex: 'auto' },
      '.cm-panels': { backgroundColor: ELEVATED, color: FG },
      '.cm-panels.cm-panels-top': { borderBottom: `1px solid ${BORDER}` },
      '.cm-panels.cm-panels-bottom': { borderTop: `1px solid ${BORDER}` },
      '.cm-tooltip': { backgroundColor: ELEVATED, color: FG, border: `1px solid ${BORDER}`, borderRadius: '3px' },
      '.cm-tooltip .cm-tooltip-arrow:before': { borderTopColor: BORDER, borderBottomColor: BORDER },
      '.cm-tooltip .cm-tooltip-arrow:after': { borderTopColor: ELEVATED, borderBottomColor: ELEVATED },
      '.cm-tooltip-autocomplete > ul > li[aria-selected]': { backgroundColor: SELECTION, color: FG },
      '.cm-tooltip.cm-tooltip-autocomplete': { maxWidth: POPUP_WIDTH },
      '.cm-completionIcon': { display: 'none' },
      '.cm-completionInfo': { maxWidth: '320px', whiteSpace: 'pre-wrap' },
      '.cm-searchMatch': { backgroundColor: MATCH_BG[theme], outline: `1px solid ${ACCENT}` },
      '.cm-searchMatch.cm-searchMatch-selected': { backgroundColor: SELECTION },
      '&.cm-focused .cm-matchingBracket': { backgroundColor: MATCH_BG[theme] },
      '.cm-panel.cm-search': { fontFamily: FONT_UI, fontSize: '12px' },
      '.cm-panel.cm-search input, .cm-panel.cm-search button, .cm-panel.cm-search label': {
        fontFamily: FONT_UI,
        fontSize: '12px',
      },
      '.cm-panel.cm-search input[type=text], .cm-panel.cm-search .cm-textfield': {
        backgroundColor: ACTIVE,
        color: FG,
        border: `1px solid ${BORDER}`,
        borderRadius: '3px',
        outline: 'none',
      },
      '.cm-panel.cm-search .cm-textfield:focus': { borderColor: ACCENT },
      '.cm-panel.cm-search .cm-button': {
        backgroundColor: ACTIVE,
        backgroundImage: 'none',
        color: FG,
        border: `1px solid ${BORDER}`,
        borderRadius: '3px',
      },
      '.cm-panel.cm-search .cm-button:hover': { backgroundColor: HOVER },
      '.cm-panel.cm-search [name=close]': { color: GUTTER_FG },
      // Check boxes take the page's own look (global style sheet); their labels line up with them.
      '.cm-panel.cm-search label': {
        display: 'inline-flex',
        alignItems: 'center',
        gap: '4px',
        verticalAlign: 'middle',
        marginRight: '8px',
      },
      '.cm-panel.cm-search input[type=checkbox]': { margin: '0' },
      // Language-server diagnostics: a wavy underline in the severity's colour.
      // Where marks overlap, the graver severity (declared later) shows.
      '.cm-lsp-diagnostic-hint': wavy(v('--diagnostic-hint', '#6ea57b')),
      '.cm-lsp-diagnostic-info': wavy(v('--diagnostic-info', '#5b8af0')),
      '.cm-lsp-diagnostic-warning': wavy(WARNING),
      '.cm-lsp-diagnostic-error': wavy(v('--diagnostic-error', '#d36a6a')),
      // The library draws its own underline under marks; ours replaces it.
      '.cm-lintRange.cm-lsp-diagnostic-error, .cm-lintRange.cm-lsp-diagnostic-warning, .cm-lintRange.cm-lsp-diagnostic-info, .cm-lintRange.cm-lsp-diagnostic-hint':
        { backgroundImage: 'none' },
      // Hover cards.
      '.cm-mivo-hover': {
        minWidth: '220px',
        maxWidth: POPUP_WIDTH,
        padding: '6px 10px 8px',
        borderLeft: '3px solid transparent',
      },
      '.cm-mivo-hover.cm-mivo-hover-diagnostic': { borderLeftColor: WARNING },
      '.cm-mivo-hover.cm-mivo-hover-docs': { borderLeftColor: ACCENT },
      '.cm-mivo-hover-title': {
        fontFamily: FONT_UI,
        fontSize: '10px',
        fontWeight: '600',
        letterSpacing: '0.06em',
        textTransform: 'uppercase',
        color: GUTTER_FG,
        marginBottom: '4px',
      },
      '.cm-mivo-hover-body': {
        fontFamily: FONT_MONO,
        fontSize: '12px',
        whiteSpace: 'pre-wrap',
        overflowWrap: 'anywhere',
        maxHeight: '40vh',
        overflowY: 'auto',
      },
    },
    { dark: theme === 'dark' },
  );
}

/** Token colours. The dark set is the editor's own, its comments dim on purpose; the light
 * set keeps each hue but darkens it so it reads on a white page. */
const SYNTAX = {
  dark: {
    keyword: '#cc7aff',
    plain: '#e8e8e8',
    func: '#82aaff',
    constant: '#f78c6c',
    type: '#ffcb6b',
    operator: '#89ddff',
    // Grey-blue and italic: comments step back behind the code.
    comment: '#5c6370',
    string: '#c3e88d',
    invalid: '#ff5370',
  },
  light: {
    keyword: '#8839c4',
    plain: '#1a1a1a',
    func: '#2f5fc4',
    constant: '#b5521d',
    type: '#8a5d00',
    operator: '#0b7593',
    // The dark theme's grey-blue, darkened just enough for 4.5:1 on the white editor.
    comment: '#6f7784',
    string: '#3d7a16',
    invalid: '#d0213d',
  },
} satisfies Record<EditorThemeName, Record<string, string>>;

export function syntaxColours(theme: EditorThemeName) {
  return SYNTAX[theme];
}

export function highlightStyle(theme: EditorThemeName): HighlightStyle {
  const c = SYNTAX[theme];
  return HighlightStyle.define([
    { tag: t.keyword, color: c.keyword },
    { tag: [t.name, t.deleted, t.character, t.propertyName, t.macroName], color: c.plain },
    { tag: [t.function(t.variableName), t.labelName], color: c.func },
    { tag: [t.color, t.constant(t.name), t.standard(t.name)], color: c.constant },
    { tag: [t.definition(t.name), t.separator], color: c.plain },
    {
      tag: [t.typeName, t.className, t.number, t.changed, t.annotation, t.modifier, t.self, t.namespace],
      color: c.type,
    },
    {
      tag: [t.operator, t.operatorKeyword, t.url, t.escape, t.regexp, t.link, t.special(t.string)],
      color: c.operator,
    },
    { tag: [t.meta, t.comment], color: c.comment, fontStyle: 'italic' },
    { tag: t.strong, fontWeight: 'bold' },
    { tag: t.emphasis, fontStyle: 'italic' },
    { tag: t.strikethrough, textDecoration: 'line-through' },
    { tag: t.link, color: c.func, textDecoration: 'underline' },
    { tag: t.heading, fontWeight: 'bold', color: c.func },
    { tag: [t.atom, t.bool, t.special(t.variableName)], color: c.constant },
    { tag: [t.processingInstruction, t.string, t.inserted], color: c.string },
    { tag: t.invalid, color: c.invalid },
  ]);
}

/** The editor's look: colours, fonts and token colours for the page's theme. */
export function editorTheme(theme: EditorThemeName): Extension {
  return [chrome(theme), syntaxHighlighting(highlightStyle(theme))];
}
