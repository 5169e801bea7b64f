// Records exchanged with the backend, in their JSON form. Keys are the
// backend's own (lower_snake_case); optional keys may be absent.

export type Theme = 'dark' | 'light' | 'system';

export type LspLanguage = 'typescript' | 'typescriptreact' | 'javascript' | 'javascriptreact';

export interface AppSettings {
  version: number;
  theme: Theme;
}

export interface WorkspaceSettings {
  theme: Theme;
  font_size: number;
  show_hidden_files: boolean;
}

export interface WorkspaceInfo {
  path: string;
  settings: WorkspaceSettings;
}

export interface RecentItem {
  path: string;
  last_opened: string;
}

export interface TextPosition {
  /** From 1. */
  line: number;
  /** From 0. */
  column: number;
}

export interface TextRange {
  start: TextPosition;
  end: TextPosition;
}

export type SymbolKind = 'function' | 'class' | 'struct' | 'method' | 'heading' | 'section';

export interface DocumentSymbol {
  name: string;
  kind: SymbolKind;
  path: string;
  range: TextRange;
  parent_name?: string;
  children?: DocumentSymbol[];
}

export type TaskLane = 'todo' | 'in-progress' | 'done';

export interface TaskItem {
  text: string;
  checked: boolean;
  path: string;
  line_number: number;
  lane: TaskLane;
  /** The version of the file's bytes that the task was read from. */
  file_version?: string;
}

export interface TaskUpdate {
  path: string;
  line_number: number;
  checked: boolean;
  lane: TaskLane;
  /** The task's text as the page showed it: the line is rewritten only while it holds that task. */
  text?: string;
  /** The task's checked state as the page showed it. */
  was_checked?: boolean;
  /** Which task of that text and checked state it is in its file, counting from the top from 1,
   * so that twins (tasks of the same text) are told apart. */
  occurrence?: number;
  /** The version of the file that the page's list was read from: the line is rewritten only
   * while the file still has those bytes. */
  file_version?: string;
}

export interface TabScrollPosition {
  path: string;
  top: number;
}

export interface SessionState {
  version: number;
  open_tabs: string[];
  active_tab: string | null;
  scroll_positions?: TabScrollPosition[];
}

export interface FileEntry {
  name: string;
  path: string;
  is_dir: boolean;
  children?: FileEntry[];
}

export interface FileMetadata {
  name: string;
  path: string;
  size_bytes: number;
  mime_type: string;
  last_modified: string;
  is_binary: boolean;
}

export type SearchMatchKind = 'symbol' | 'text';

export interface SearchMatch {
  kind: SearchMatchKind;
  path: string;
  line_number: number;
  line: string;
  column_start: number;
  column_end: number;
  symbol_name?: string;
  symbol_kind?: SymbolKind;
}

export interface WorkspaceSearchResult {
  query: string;
  matches: SearchMatch[];
  truncated: boolean;
}

export type LspServerState = 'starting' | 'ready' | 'unavailable' | 'crashed' | 'stopped';

export interface LspServerStatus {
  server_id: string;
  display_name: string;
  state: LspServerState;
  message?: string;
  languages?: LspLanguage[];
}

export type DiagnosticSeverity = 'error' | 'warning' | 'info' | 'hint';

export interface LspDiagnostic {
  path: string;
  range: TextRange;
  severity: DiagnosticSeverity;
  message: string;
  source?: string;
  code?: string;
}

/** Empty lists are left out on the wire. */
export interface LspSnapshot {
  statuses?: LspServerStatus[];
  diagnostics?: LspDiagnostic[];
}

export interface LspTextDocumentQuery {
  path: string;
  position: TextPosition;
}

export interface LspRenameQuery extends LspTextDocumentQuery {
  new_name: string;
}

export interface LspHover {
  contents: string;
  range?: TextRange;
}

export interface LspCompletionItem {
  label: string;
  detail?: string;
  documentation?: string;
  insert_text?: string;
  kind?: string;
  sort_text?: string;
}

export interface LspCompletionList {
  items: LspCompletionItem[];
  is_incomplete: boolean;
}

export interface LspLocation {
  path: string;
  range: TextRange;
  preview?: string;
}

export interface LspPrepareRename {
  range: TextRange;
  placeholder: string;
}

export interface LspFileEdit {
  path: string;
  content: string;
}

export interface LspRenameResult {
  files: LspFileEdit[];
  total_edits: number;
}

export interface TerminalOutput {
  terminal_id: number;
  data: string;
}

export interface TerminalExit {
  terminal_id: number;
  exit_code: number;
  signal: string | null;
  success: boolean;
}

/** An AppError as the backend sends it; `WorkspaceNotOpen` has no message. */
export interface AppError {
  kind: string;
  message?: string;
}
