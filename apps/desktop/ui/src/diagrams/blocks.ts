// Finding the Mermaid diagrams of a text, naming them, and the diagram lists
// of the workspace.

import { baseName, isDiagramFile, isMarkdownFile, relativeToWorkspace, separatorOf } from '../paths';
import { folderPriority } from '../sidebar/notes';
import type { RecentItem, SearchMatch } from '../types';

export interface DiagramBlock {
  id: string;
  title: string;
  code: string;
  line: number;
}

export interface WorkspaceDiagram {
  path: string;
  title: string;
  meta: string;
  kind: 'file' | 'note';
  count: number;
  line: number;
}

export interface CurrentFileDiagram {
  id: string;
  title: string;
  line: number;
  meta: string;
}

/** The query that finds fence lines in the workspace search. */
export const MERMAID_FENCE_QUERY = '```mermaid';

/** Three backquotes and "mermaid", the rest of that line, a line break, then
 * the shortest run up to the next three backquotes. */
const FENCE = /```mermaid[^\n]*\r?\n([\s\S]*?)```/gi;

export interface MermaidFence {
  /** Offset of the fence's opening backquotes. */
  start: number;
  /** Offset where the body begins, just after the opening line's break. */
  bodyStart: number;
  /** Offset where the closing backquotes begin. */
  bodyEnd: number;
  body: string;
}

export function mermaidFences(text: string): MermaidFence[] {
  const fences: MermaidFence[] = [];
  for (const match of text.matchAll(FENCE)) {
    const start = match.index ?? 0;
    const body = match[1];
    const bodyEnd = start + match[0].length - 3;
    fences.push({ start, bodyStart: bodyEnd - body.length, bodyEnd, body });
  }
  return fences;
}

/** The 1-based line of an offset. */
export function lineAt(text: string, offset: number): number {
  let line = 1;
  for (let i = text.indexOf('\n'); i >= 0 && i < offset; i = text.indexOf('\n', i + 1)) line += 1;
  return line;
}

const TITLE_DIRECTIVE = /^%%\s*title\s*:(.*)$/i;
const TITLE_LIMIT = 44;

export function diagramTitle(code: string, fallback: string): string {
  const lines = code
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
  for (const line of lines) {
    const directive = TITLE_DIRECTIVE.exec(line);
    if (directive) return directive[1].trim() || fallback;
  }
  const first = lines.find((line) => !line.startsWith('%%'));
  if (first === undefined) return fallback;
  const collapsed = first.replace(/\s+/g, ' ');
  return collapsed.length > TITLE_LIMIT ? `${collapsed.slice(0, 41)}...` : collapsed;
}

export function diagramBlocks(path: string, text: string): DiagramBlock[] {
  if (isDiagramFile(path)) {
    const code = text.trim();
    return [{ id: 'diagram-1', title: diagramTitle(code, 'Diagram'), code, line: 1 }];
  }
  // Lines counted on from one fence to the next: a long note is walked once, not once a fence.
  let line = 1;
  let counted = 0;
  return mermaidFences(text).map((fence, index) => {
    for (let i = text.indexOf('\n', counted); i >= 0 && i < fence.start; i = text.indexOf('\n', i + 1)) line += 1;
    counted = fence.start;
    const code = fence.body.trim();
    const number = index + 1;
    return { id: `diagram-${number}`, title: diagramTitle(code, `Diagram ${number}`), code, line };
  });
}

export function currentFileDiagrams(path: string | null, content: string | null | undefined): CurrentFileDiagram[] {
  if (path === null || content === null || content === undefined) return [];
  const diagramFile = isDiagramFile(path);
  if (!diagramFile && !isMarkdownFile(path)) return [];
  return diagramBlocks(path, content).map((block) => ({
    id: block.id,
    title: block.title,
    line: block.line,
    meta: diagramFile ? 'Diagram file' : `Line ${block.line}`,
  }));
}

/** Is any segment of the path below the workspace root hidden (starts with ".")? */
export function isHiddenPath(path: string, root: string): boolean {
  return relativeToWorkspace(path, root)
    .split(/[/\\]/)
    .some((segment) => segment.startsWith('.'));
}

/** The workspace's diagram list from its files and the fence search's matches. */
export function buildWorkspaceDiagrams(
  root: string,
  files: readonly string[],
  matches: readonly SearchMatch[],
  showHidden: boolean,
): WorkspaceDiagram[] {
  const visible = (path: string) => showHidden || !isHiddenPath(path, root);
  const found = new Map<string, { count: number; line: number }>();
  for (const match of matches) {
    if (!visible(match.path)) continue;
    const entry = found.get(match.path);
    if (entry) entry.count += 1;
    else found.set(match.path, { count: 1, line: match.line_number });
  }
  const paths = new Set<string>();
  for (const path of files) if (visible(path) && isDiagramFile(path)) paths.add(path);
  for (const path of found.keys()) paths.add(path);

  const entries = Array.from(paths, (path): WorkspaceDiagram & { sort: [number, number, string] } => {
    const relative = relativeToWorkspace(path, root);
    const segments = relative.split(/[/\\]/).filter((s) => s !== '');
    const sort: [number, number, string] = [folderPriority(segments.slice(0, -1)), segments.length, relative.toLowerCase()];
    const title = baseName(path);
    if (isDiagramFile(path)) {
      return { path, title, meta: `${relative} · Diagram file`, kind: 'file', count: 1, line: 1, sort };
    }
    const { count, line } = found.get(path)!;
    const meta = `${relative} · ${count} embedded diagram${count === 1 ? '' : 's'}`;
    return { path, title, meta, kind: 'note', count, line, sort };
  });
  entries.sort((a, b) => a.sort[0] - b.sort[0] || a.sort[1] - b.sort[1] || a.sort[2].localeCompare(b.sort[2]));
  return entries.map(({ sort: _sort, ...entry }) => entry);
}

export function recentDiagrams(recentFiles: readonly RecentItem[], diagrams: readonly WorkspaceDiagram[]): WorkspaceDiagram[] {
  const byPath = new Map(diagrams.map((diagram) => [diagram.path, diagram]));
  const result: WorkspaceDiagram[] = [];
  for (const { path } of recentFiles) {
    const diagram = byPath.get(path);
    if (diagram) result.push(diagram);
    if (result.length === 6) break;
  }
  return result;
}

export type DiagramTemplateKind = 'flowchart' | 'sequence';

export const DIAGRAM_TEMPLATES: Readonly<Record<DiagramTemplateKind, string>> = {
  flowchart: [
    '%% title: Flowchart',
    'flowchart TD',
    '    Start([Start]) --> Capture[Capture context]',
    '    Capture --> Decide{Ready to proceed?}',
    '    Decide -->|Yes| Deliver[Deliver outcome]',
    '    Decide -->|No| Refine[Refine the plan]',
    '    Refine --> Capture',
    '    Deliver --> End([Done])',
  ].join('\n'),
  sequence: [
    '%% title: Sequence',
    'sequenceDiagram',
    '    participant User',
    '    participant Mivo',
    '    participant Workspace',
    '    User->>Mivo: Open diagram',
    '    Mivo->>Workspace: Read source file',
    '    Workspace-->>Mivo: Mermaid text',
    '    Mivo-->>User: Rendered preview',
  ].join('\n'),
};

/** The path of a new diagram: the first free "<kind>.mmd", "<kind>-2.mmd", ...
 * in the folder. */
export function newDiagramPath(folder: string, kind: DiagramTemplateKind, existing: readonly string[]): string {
  const taken = new Set(existing);
  const separator = separatorOf(folder);
  let path = `${folder}${separator}${kind}.mmd`;
  for (let number = 2; taken.has(path); number += 1) path = `${folder}${separator}${kind}-${number}.mmd`;
  return path;
}

/** The folder new diagrams go to: a top-level "docs" folder (any case), else the root. */
export function diagramFolder(root: string, topLevel: readonly { path: string; name?: string; is_dir?: boolean }[]): string {
  const docs = topLevel.find((entry) => entry.is_dir && (entry.name ?? baseName(entry.path)).toLowerCase() === 'docs');
  return docs ? docs.path : root;
}
