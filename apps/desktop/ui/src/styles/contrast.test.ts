// Text that must stay readable in both themes, checked against the style sheet's own values.
// @ts-expect-error -- Vitest runs under Node, but the page's type set has no Node declarations
import { readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css: string = readFileSync(new URL('./global.css', import.meta.url), 'utf8');

function block(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  const body = css.slice(start, css.indexOf('}', start));
  const vars: Record<string, string> = {};
  for (const [, name, value] of body.matchAll(/(--[\w-]+):\s*(#[0-9a-fA-F]{6})\s*;/g)) vars[name] = value;
  return vars;
}

const dark = block(':root');
const themes = { dark, light: { ...dark, ...block(":root[data-theme='light']") } };

function luminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// [text, background]: a variable name or a literal colour.
const pairs: [string, string][] = [
  // small muted text: status bar, section labels, palette hints, the tree's chevrons on its rows
  ['--fg-muted', '--bg-panel'],
  ['--fg-muted', '--bg-app'],
  ['--fg-muted', '--bg-elevated'],
  ['--fg-muted', '--bg-editor'],
  ['--fg-muted', '--bg-active'],
  ['--fg-muted', '--bg-hover'],
  ['--fg-secondary', '--bg-panel'],
  // white on the filled buttons, at rest and under the pointer
  ['#ffffff', '--button-primary-bg'],
  ['#ffffff', '--button-primary-hover'],
  ['#ffffff', '--button-danger-bg'],
  // the selected tree row, and a row chosen as a move target
  ['--fg-primary', '--bg-active'],
  ['--fg-primary', '--accent-selection'],
  // accent text: the active inspector tab on its fill, links, counts and badges
  ['--accent-primary', '--bg-active'],
  ['--accent-primary', '--bg-panel'],
  ['--accent-primary', '--bg-app'],
  ['--accent-primary', '--bg-editor'],
  // the status bar's server message and other warnings
  ['--diagnostic-warning', '--bg-panel'],
  ['--diagnostic-warning', '--bg-editor'],
];

describe.each(Object.entries(themes))('%s theme', (_, vars) => {
  const colour = (token: string) => (token.startsWith('#') ? token : vars[token]);
  it.each(pairs)('%s on %s reads at 4.5:1 or better', (fg, bg) => {
    expect(colour(fg), fg).toMatch(/^#/);
    expect(colour(bg), bg).toMatch(/^#/);
    expect(contrast(colour(fg), colour(bg))).toBeGreaterThanOrEqual(4.5);
  });
});

// Every fill behind white text in the page's style sheets: a class whose text is white, and every
// rule of that class or of a variant of it (".primaryButton:hover", ".checkboxChecked").
function styleSheets(dir: URL): URL[] {
  return (readdirSync(dir, { withFileTypes: true }) as Array<{ name: string; isDirectory(): boolean }>).flatMap((entry) =>
    entry.isDirectory() ? styleSheets(new URL(`${entry.name}/`, dir)) : entry.name.endsWith('.css') ? [new URL(entry.name, dir)] : [],
  );
}
const rules = (text: string) =>
  Array.from(text.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{};]+)\{([^{}]*)\}/g), (m) => ({ selector: m[1].trim(), body: m[2] }));

describe('white text', () => {
  it('reads at 4.5:1 on every fill behind it, in both themes', () => {
    const checked: string[] = [];
    const failing: string[] = [];
    for (const file of styleSheets(new URL('../', import.meta.url))) {
      const all = rules(readFileSync(file, 'utf8'));
      const white = all.filter((r) => /(^|;)\s*color:\s*#fff(fff)?\s*(;|$)/i.test(r.body)).flatMap((r) => r.selector.match(/^\.[\w-]+/) ?? []);
      for (const rule of all) {
        const fill = rule.body.match(/(?:^|;)\s*background(?:-color)?:\s*([^;]+)/)?.[1].trim();
        if (!fill || !rule.selector.split(',').some((s) => white.some((w) => s.trim().startsWith(w)))) continue;
        for (const [theme, vars] of Object.entries(themes)) {
          const colour = fill.replace(/^var\((--[\w-]+)\)$/, (_, name: string) => (vars as Record<string, string>)[name] ?? name);
          if (!/^#[0-9a-f]{6}$/i.test(colour)) continue;
          const ratio = contrast('#ffffff', colour);
          checked.push(`${rule.selector} ${theme}`);
          const name = file.pathname.split('/src/').at(-1);
          if (ratio < 4.5) failing.push(`${name} ${rule.selector} (${theme}): ${fill} = ${colour}, ${ratio.toFixed(2)}:1`);
        }
      }
    }
    expect(checked).toEqual(expect.arrayContaining(['.primaryButton dark', '.primaryButton:hover light', '.checkboxChecked dark', '.openButton light']));
    expect(failing).toEqual([]);
  });
});
