// Text that must stay readable in both themes, checked against the style sheet's own values.
// @ts-expect-error -- Vitest runs under Node, but the page's type set has no Node declarations
import { readFileSync } from 'node:fs';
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
