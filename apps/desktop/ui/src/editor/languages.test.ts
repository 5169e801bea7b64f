import { describe, expect, it } from 'vitest';
import { EditorState } from '@codemirror/state';
import { ensureSyntaxTree } from '@codemirror/language';
import { tags as t, type Tag } from '@lezer/highlight';
import { languageForPath, languageModeFor } from './languages';
import { highlightStyle, syntaxColours, type EditorThemeName } from './editorTheme';

describe('language mode by extension', () => {
  it.each([
    ['/w/a.ts', 'typescript'],
    ['/w/a.tsx', 'tsx'],
    ['/w/a.js', 'javascript'],
    ['/w/a.mjs', 'javascript'],
    ['/w/a.cjs', 'javascript'],
    ['/w/a.jsx', 'jsx'],
    ['/w/README.MD', 'markdown'],
    ['/w/a.mdx', 'markdown'],
    ['/w/a.rs', 'rust'],
    ['/w/a.pyw', 'python'],
    ['/w/a.jsonc', 'json'],
    ['/w/a.yml', 'yaml'],
    ['/w/a.scss', 'css'],
    ['/w/a.less', 'css'],
    ['/w/a.htm', 'html'],
    ['/w/Cargo.toml', 'toml'],
    ['/w/run.BASH', 'shell'],
    ['/w/conf.fish', 'shell'],
    ['C:\\w\\lib.d.ts', 'typescript'],
  ])('%s -> %s', (path, mode) => {
    expect(languageModeFor(path)).toBe(mode);
  });

  it.each(['/w/Makefile', '/w/notes.txt', '/w/a.mmd', '/w/dir.ts/Makefile', '/w/.bashrc', '/w/a.'])(
    '%s has no mode',
    (path) => {
      expect(languageModeFor(path)).toBeNull();
    },
  );

  it('parses with the legacy stream modes and the language packs', () => {
    for (const [path, text] of [
      ['/w/a.toml', '[table]\nkey = "value"\n'],
      ['/w/a.sh', 'echo "$HOME" # hi\n'],
      ['/w/a.ts', 'const x: number = 1;\n'],
    ]) {
      const state = EditorState.create({ doc: text, extensions: [languageForPath(path)] });
      // The finished tree is the one handed back: the state keeps the tree its
      // first, time-boxed parse reached, which a loaded machine cuts short.
      const tree = ensureSyntaxTree(state, state.doc.length, 60_000);
      expect(tree?.length).toBe(state.doc.length);
    }
  });

  it('reads a task box in markdown as a task marker, not a link', () => {
    const text = '- [x] done\n- [ ] open\n\nSee [docs](a.md).\n';
    const state = EditorState.create({ doc: text, extensions: [languageForPath('/w/notes.md')] });
    const nodes: string[] = [];
    ensureSyntaxTree(state, state.doc.length, 60_000)?.iterate({
      enter: (node) => {
        if (node.name === 'TaskMarker' || node.name === 'Link') nodes.push(`${node.name} ${text.slice(node.from, node.to)}`);
      },
    });
    expect(nodes).toEqual(['TaskMarker [x]', 'TaskMarker [ ]', 'Link [docs](a.md)']);
  });
});

// WCAG contrast of two "#rrggbb" colours.
function contrast(a: string, b: string): number {
  const lum = (hex: string) => {
    const [r, g, bl] = [1, 3, 5].map((i) => {
      const c = parseInt(hex.slice(i, i + 2), 16) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** The style rules that the theme gives a token with these tags, as CSS text. */
function tokenCss(theme: EditorThemeName, tags: Tag[]): string {
  const style = highlightStyle(theme);
  const classes = (style.style(tags) ?? '').split(' ').filter(Boolean);
  const rules = style.module?.getRules().split('\n') ?? [];
  return rules.filter((rule) => classes.some((name) => rule.startsWith(`.${name} `))).join(' ');
}

describe('syntax colours', () => {
  it('stay readable on each theme’s editor background', () => {
    // Every token reads as body text (4.5:1) in both themes, but for the dark theme's
    // comments, which are dim on purpose.
    for (const [theme, background] of [
      ['dark', '#111111'],
      ['light', '#ffffff'],
    ] as const) {
      for (const [token, colour] of Object.entries(syntaxColours(theme))) {
        if (theme === 'dark' && token === 'comment') continue;
        expect(contrast(colour, background), `${theme} ${token} ${colour}`).toBeGreaterThanOrEqual(4.5);
      }
    }
  });

  it('draw comments grey-blue and italic: #5c6370 in the dark theme, darker in the light one', () => {
    for (const tags of [[t.lineComment], [t.blockComment], [t.docComment], [t.meta]]) {
      expect(tokenCss('dark', tags)).toMatch(/color: ?#5c6370;? ?font-style: ?italic/);
      expect(tokenCss('light', tags)).toMatch(/color: ?#6f7784;? ?font-style: ?italic/);
    }
  });
});
