// One small function per backend command: it names the command and builds its
// argument object. Nothing else in the page knows command or event names.

import { callCommand, callCommandForText, listenEvent, type EventHandler, type UnlistenFn } from './bridge';
import type {
  AppSettings,
  DocumentSymbol,
  FileEntry,
  FileMetadata,
  LspCompletionList,
  LspHover,
  LspLocation,
  LspPrepareRename,
  LspRenameQuery,
  LspRenameResult,
  LspSnapshot,
  LspTextDocumentQuery,
  RecentItem,
  SessionState,
  TaskItem,
  TaskUpdate,
  TerminalExit,
  TerminalOutput,
  WorkspaceInfo,
  WorkspaceSearchResult,
  WorkspaceSettings,
} from './types';

// Workspace

export const openWorkspace = (path: string) => callCommand<WorkspaceInfo>('open_workspace', { path });

export const updateWorkspaceSettings = (settings: WorkspaceSettings) =>
  callCommand<WorkspaceSettings>('update_workspace_settings', { settings });

// Per-user settings and recent lists

export const getAppSettings = () => callCommand<AppSettings>('get_app_settings');

export const updateAppSettings = (settings: AppSettings) =>
  callCommand<AppSettings>('update_app_settings', { settings });

export const getRecentWorkspaces = () => callCommand<RecentItem[]>('get_recent_workspaces');

export const removeRecentWorkspace = (path: string) =>
  callCommand<RecentItem[]>('remove_recent_workspace', { path });

export const getRecentFiles = () => callCommand<RecentItem[]>('get_recent_files');

export const recordRecentFile = (path: string) => callCommand<RecentItem[]>('record_recent_file', { path });

// Files and directories

export const listDirectory = (path: string, showHiddenFiles?: boolean) =>
  callCommand<FileEntry[]>('list_directory', { path, show_hidden_files: showHiddenFiles });

export const readFile = (path: string) => callCommand<string>('read_file', { path });

export const writeFile = (path: string, content: string) => callCommand<null>('write_file', { path, content });

export const createFile = (path: string) => callCommand<null>('create_file', { path });

export const createDirectory = (path: string) => callCommand<null>('create_directory', { path });

export const renameFile = (from: string, to: string) => callCommand<null>('rename_file', { from, to });

export const deleteFile = (path: string) => callCommand<null>('delete_file', { path });

// Editor session

export const readSession = () => callCommand<SessionState>('read_session');

export const writeSession = (session: SessionState) => callCommand<null>('write_session', { session });

// Workspace structure, tasks and search

export const getWorkspaceFiles = (includeHiddenFiles?: boolean) =>
  callCommand<string[]>('get_workspace_files', { include_hidden_files: includeHiddenFiles });

/** As JSON text, for a worker to read: the answer can be a hundred megabytes. */
export const getWorkspaceSymbolsText = () => callCommandForText('get_workspace_symbols');

export const getTasks = () => callCommand<TaskItem[]>('get_tasks');

export const updateTask = (update: TaskUpdate) => callCommand<TaskItem>('update_task', { update });

export const searchWorkspace = (query: string) => callCommand<WorkspaceSearchResult>('search_workspace', { query });

// File metadata, external opening, binary reads

export const getFileMetadata = (path: string) => callCommand<FileMetadata>('get_file_metadata', { path });

export const openExternally = (path: string) => callCommand<null>('open_externally', { path });

export const readFileBase64 = (path: string) => callCommand<string>('read_file_base64', { path });

// Language servers

export const getLspSnapshot = () => callCommand<LspSnapshot>('get_lsp_snapshot');

export const syncTextDocument = (path: string, content: string) =>
  callCommand<null>('sync_text_document', { path, content });

export const closeTextDocument = (path: string) => callCommand<null>('close_text_document', { path });

export const getLspHover = (query: LspTextDocumentQuery) => callCommand<LspHover | null>('get_lsp_hover', { query });

export const getLspCompletions = (query: LspTextDocumentQuery) =>
  callCommand<LspCompletionList>('get_lsp_completions', { query });

export const getLspDefinition = (query: LspTextDocumentQuery) =>
  callCommand<LspLocation[]>('get_lsp_definition', { query });

export const getLspReferences = (query: LspTextDocumentQuery) =>
  callCommand<LspLocation[]>('get_lsp_references', { query });

export const prepareLspRename = (query: LspTextDocumentQuery) =>
  callCommand<LspPrepareRename | null>('prepare_lsp_rename', { query });

export const renameSymbol = (query: LspRenameQuery) => callCommand<LspRenameResult>('rename_symbol', { query });

export const getLspDocumentSymbols = (path: string) =>
  callCommand<DocumentSymbol[]>('get_lsp_document_symbols', { path });

// Terminals

export const createTerminal = (cwd?: string) => callCommand<number>('create_terminal', { cwd });

export const writeTerminal = (terminalId: number, data: string) =>
  callCommand<null>('write_terminal', { terminal_id: terminalId, data });

/** The page has taken `chars` more characters of the terminal's output. */
export const acknowledgeTerminalOutput = (terminalId: number, chars: number) =>
  callCommand<null>('write_terminal', { terminal_id: terminalId, data: '', consumed: chars });

export const resizeTerminal = (terminalId: number, cols: number, rows: number) =>
  callCommand<null>('resize_terminal', { terminal_id: terminalId, cols, rows });

export const closeTerminal = (terminalId: number) => callCommand<null>('close_terminal', { terminal_id: terminalId });

// Backend events

export const LSP_SNAPSHOT_EVENT = 'mivo://lsp-snapshot';
export const TERMINAL_OUTPUT_EVENT = 'mivo://terminal-output';
export const TERMINAL_EXIT_EVENT = 'mivo://terminal-exit';

export const onLspSnapshot = (handler: EventHandler<LspSnapshot>): Promise<UnlistenFn> =>
  listenEvent(LSP_SNAPSHOT_EVENT, handler);

export const onTerminalOutput = (handler: EventHandler<TerminalOutput>): Promise<UnlistenFn> =>
  listenEvent(TERMINAL_OUTPUT_EVENT, handler);

export const onTerminalExit = (handler: EventHandler<TerminalExit>): Promise<UnlistenFn> =>
  listenEvent(TERMINAL_EXIT_EVENT, handler);
