// Diagram colours: read from the page's theme variables at every render, and
// turned into Mermaid's theme variables and the style sheet written into
// every SVG the page draws.

import type { ResolvedTheme } from '../shared/types';

export interface DiagramTokens {
  foreground: string;
  secondary: string;
  muted: string;
  background: string;
  surface: string;
  hover: string;
  border: string;
  accent: string;
  accentSecondary: string;
  font: string;
}

type TokenName = keyof DiagramTokens;

const TOKEN_PROPERTIES: ReadonlyArray<[TokenName, string, string, string]> = [
  ['foreground', '--fg-primary', '#f3f1ec', '#1e1c18'],
  ['secondary', '--fg-secondary', '#d0ccc3', '#4f4a42'],
  ['muted', '--fg-muted', '#98928a', '#746d63'],
  ['background', '--bg-editor', '#141412', '#f7f5f0'],
  ['surface', '--bg-elevated', '#1d1d1a', '#ffffff'],
  ['hover', '--bg-hover', '#262622', '#efebe3'],
  ['border', '--border-subtle', '#3a3934', '#d4cec3'],
  ['accent', '--accent-primary', '#8ab4ff', '#1458d6'],
  ['accentSecondary', '--accent-secondary', '#5578b8', '#5b8af0'],
  ['font', '--font-ui', 'Inter, sans-serif', 'Inter, sans-serif'],
];

/** The tokens of a theme; `read` gives a custom property's value ("" when unset). */
export function diagramTokens(theme: ResolvedTheme, read: (property: string) => string): DiagramTokens {
  const tokens = {} as DiagramTokens;
  for (const [name, property, dark, light] of TOKEN_PROPERTIES) {
    const value = read(property).trim();
    tokens[name] = value !== '' ? value : theme === 'dark' ? dark : light;
  }
  return tokens;
}

/** The tokens from the document's current custom properties. */
export function documentDiagramTokens(theme: ResolvedTheme): DiagramTokens {
  const style = typeof document !== 'undefined' ? getComputedStyle(document.documentElement) : null;
  return diagramTokens(theme, (property) => style?.getPropertyValue(property) ?? '');
}

const VARIABLES_BY_TOKEN: ReadonlyArray<[TokenName, string[]]> = [
  [
    'foreground',
    [
      'primaryTextColor', 'secondaryTextColor', 'labelTextColor', 'actorTextColor', 'signalColor', 'signalTextColor',
      'noteTextColor', 'loopTextColor', 'cScaleLabel0', 'cScaleLabel1', 'git1',
    ],
  ],
  ['secondary', ['tertiaryTextColor', 'cScaleLabel2', 'git2']],
  // Lines, arrows and outlines take the muted text colour: the page's subtle
  // border colour is made to be barely seen, and edges drawn in it vanish
  // against the background in the dark theme.
  [
    'muted',
    [
      'sequenceNumberColor', 'pie5', 'primaryBorderColor', 'lineColor', 'secondaryBorderColor', 'tertiaryBorderColor',
      'nodeBorder', 'clusterBorder', 'actorBorder', 'actorLineColor', 'noteBorderColor', 'activationBorderColor',
      'altBorderColor',
    ],
  ],
  ['background', ['background', 'clusterBkg', 'edgeLabelBackground', 'altBackground', 'cScale2', 'pie3']],
  ['surface', ['primaryColor', 'mainBkg', 'actorBkg', 'cScale0']],
  ['hover', ['secondaryColor', 'tertiaryColor', 'noteBkg', 'activationBkgColor', 'cScale1', 'pie2']],
  ['border', ['pie4']],
  ['accent', ['git0', 'pie1']],
];

export function mermaidThemeVariables(theme: ResolvedTheme, tokens: DiagramTokens): Record<string, string | boolean> {
  const variables: Record<string, string | boolean> = {
    darkMode: theme === 'dark',
    fontFamily: tokens.font,
    fontSize: '14px',
    pieTitleTextSize: '18px',
    pieSectionTextSize: '14px',
    pieLegendTextSize: '12px',
  };
  for (const [token, names] of VARIABLES_BY_TOKEN) {
    for (const name of names) variables[name] = tokens[token];
  }
  return variables;
}

/** The style sheet put into every SVG the page draws. */
export function diagramStyleSheet(t: DiagramTokens): string {
  return [
    `svg { font-family: ${t.font}; letter-spacing: 0.01em; text-rendering: geometricPrecision; shape-rendering: geometricPrecision; background: transparent; }`,
    `.node rect, .node circle, .node ellipse, .node polygon, .node path, .actor, .labelBox, .note, .cluster rect, .stateGroup rect, .statediagram-note rect { stroke-width: 1.2px; }`,
    `.cluster rect, .stateGroup rect { fill: ${t.background}; }`,
    `.nodeLabel, .cluster-label, .edgeLabel, text { font-weight: 500; fill: ${t.foreground}; }`,
    `.edgePath .path, .flowchart-link, .messageLine0, .messageLine1, .loopLine, .activation0, .activation1, .activation2 { stroke-width: 1.35px; stroke-linecap: round; stroke-linejoin: round; }`,
    `marker path, .marker, .arrowheadPath { fill: ${t.muted}; stroke: ${t.muted}; }`,
    `.edgeLabel rect, .labelBox, .note { rx: 10px; ry: 10px; }`,
    `.edgeLabel rect, .labelBox { fill: ${t.surface}; stroke: ${t.border}; }`,
    `.note { fill: ${t.hover}; }`,
    `.node.current rect, .node.current circle, .node.current ellipse, .node.current polygon, .node.current path { stroke: ${t.accent}; }`,
    `.actor, .labelBox, .note, .node rect, .node circle, .node ellipse, .node polygon, .node path { filter: none; }`,
    `.section0, .section2, .section4, .task0, .task2, .task4 { fill: ${t.surface}; }`,
    `.section1, .section3, .section5, .task1, .task3, .task5 { fill: ${t.hover}; }`,
    `.actor-line, .tick line { stroke: ${t.muted}; }`,
    `.loopText, .loopText > tspan, .titleText { fill: ${t.secondary}; }`,
    `.commit-id, .messageText, .labelText, .labelText > tspan, .edgeLabel text { font-weight: 500; }`,
    `.activation0, .activation1, .activation2 { fill: ${t.accentSecondary}; fill-opacity: 0.12; }`,
  ].join('\n');
}

/** The SVG text with the style element put directly after its first
 * "<defs>", or after the opening svg tag when it has none. */
export function withDiagramStyle(svg: string, css: string): string {
  const style = `<style>${css}</style>`;
  const defs = svg.indexOf('<defs>');
  if (defs >= 0) return svg.slice(0, defs + 6) + style + svg.slice(defs + 6);
  const open = svg.search(/<svg[\s>]/i);
  if (open < 0) return svg;
  const end = svg.indexOf('>', open);
  if (end < 0) return svg;
  return svg.slice(0, end + 1) + style + svg.slice(end + 1);
}
