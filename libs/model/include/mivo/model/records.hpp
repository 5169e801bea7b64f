#pragma once
// The records of the data model: configuration, documents, index, tasks, recent lists, the
// editor session and directory listings. Each is described once below for the JSON codec
// (json.hpp explains the field rules); members are in key order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/model/json.hpp"
#include "mivo/model/shared_text.hpp"

namespace mivo {

// ---- configuration ------------------------------------------------------------------------

enum class Theme : std::uint8_t { Dark, Light, System };

enum class LspLanguage : std::uint8_t { TypeScript, TypeScriptReact, JavaScript, JavaScriptReact };

struct WorkspaceSettings {
  Theme theme = Theme::Dark;
  std::uint8_t font_size = 13;
  bool show_hidden_files = false;
  friend bool operator==(const WorkspaceSettings&, const WorkspaceSettings&) = default;
};

struct LspServerConfig {
  std::string id;
  std::string display_name;
  std::string command;
  std::vector<std::string> args;
  std::vector<LspLanguage> languages;
  bool enabled = true;
  friend bool operator==(const LspServerConfig&, const LspServerConfig&) = default;
};

struct LspSettings {
  std::uint64_t request_timeout_ms = 4000;
  std::vector<LspServerConfig> servers;  // default_lsp_settings() holds the default list
  friend bool operator==(const LspSettings&, const LspSettings&) = default;
};

struct WorkspaceConfig {
  std::uint32_t version = 1;
  WorkspaceSettings settings;
  LspSettings lsp;
  friend bool operator==(const WorkspaceConfig&, const WorkspaceConfig&) = default;
};

struct AppSettings {
  std::uint32_t version = 1;
  Theme theme = Theme::System;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The one TypeScript server entry.
std::vector<LspServerConfig> default_lsp_servers();
// request_timeout_ms 4000 and the default server list.
LspSettings default_lsp_settings();
// Version 1, dark theme, font size 13, hidden files off, default language-server settings.
WorkspaceConfig default_workspace_config();
// Version 1, theme "system".
AppSettings default_app_settings();

// ---- documents, index, tasks, recent lists, session --------------------------------------

struct TextPosition {
  std::uint32_t line = 0;    // from 1
  std::uint32_t column = 0;  // from 0
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

struct TextRange {
  TextPosition start;
  TextPosition end;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

enum class SymbolKind : std::uint8_t { Function, Class, Struct, Method, Heading, Section };

// An index holds hundreds of thousands of symbols: the path (the same for every symbol of a
// file) and the parent's name (the same for siblings) are shared texts.
struct DocumentSymbol {
  std::string name;
  SymbolKind kind = SymbolKind::Function;
  SharedText path;
  TextRange range;
  std::optional<SharedText> parent_name;
  std::vector<DocumentSymbol> children;
  friend bool operator==(const DocumentSymbol&, const DocumentSymbol&) = default;
};

struct IndexedFile {
  SharedText path;  // the one its symbols share
  std::string relative_path;
  std::uint64_t modified_millis = 0;
  bool text_searchable = false;
  std::optional<std::string> language;
  std::vector<DocumentSymbol> symbols;
  friend bool operator==(const IndexedFile&, const IndexedFile&) = default;
};

struct WorkspaceIndex {
  std::uint32_t version = 1;
  std::string indexed_at;  // empty: never built
  std::vector<IndexedFile> files;
  friend bool operator==(const WorkspaceIndex&, const WorkspaceIndex&) = default;
};

enum class TaskLane : std::uint8_t { Todo, InProgress, Done };

// `file_version` names the bytes of the file that the task was read from (see TaskUpdate).
struct TaskItem {
  std::string text;
  bool checked = false;
  std::string path;
  std::uint32_t line_number = 0;
  TaskLane lane = TaskLane::Todo;
  std::optional<std::string> file_version = std::nullopt;
  friend bool operator==(const TaskItem&, const TaskItem&) = default;
};

struct TaskCache {
  std::uint32_t version = 1;
  std::string generated_at;  // empty: never built
  std::vector<TaskItem> items;
  friend bool operator==(const TaskCache&, const TaskCache&) = default;
};

// The `update` argument of update_task; `path`, `line_number`, `checked` and `lane` are
// required. The others tell which task the caller showed, and each one given must still hold:
// `text` and `was_checked` are the task's text and checked state as shown, and `occurrence`
// says which task of that text and state it is in the file, counting from the top from 1, so
// that twins (two tasks of the same text) are told apart. `file_version` is the version of the
// file that the caller's list was read from: the file must still have those bytes.
struct TaskUpdate {
  std::string path;
  std::uint32_t line_number = 0;
  bool checked = false;
  TaskLane lane = TaskLane::Todo;
  std::optional<std::string> text = std::nullopt;
  std::optional<bool> was_checked = std::nullopt;
  std::optional<std::uint32_t> occurrence = std::nullopt;
  std::optional<std::string> file_version = std::nullopt;
  friend bool operator==(const TaskUpdate&, const TaskUpdate&) = default;
};

struct RecentItem {
  std::string path;
  std::string last_opened;
  friend bool operator==(const RecentItem&, const RecentItem&) = default;
};

struct RecentList {
  std::uint32_t version = 1;
  std::vector<RecentItem> items;  // most recent first
  friend bool operator==(const RecentList&, const RecentList&) = default;
};

struct TabScrollPosition {
  std::string path;
  double top = 0;
  friend bool operator==(const TabScrollPosition&, const TabScrollPosition&) = default;
};

struct SessionState {
  std::uint32_t version = 1;
  std::vector<std::string> open_tabs;
  std::optional<std::string> active_tab;  // written as null when none
  std::vector<TabScrollPosition> scroll_positions;
  friend bool operator==(const SessionState&, const SessionState&) = default;
};

// One node of a directory listing; children absent (not listed) differs from an empty list.
struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::vector<FileEntry>> children;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The `query` argument of the position-based language-server commands.
struct LspTextDocumentQuery {
  std::string path;
  TextPosition position;
  friend bool operator==(const LspTextDocumentQuery&, const LspTextDocumentQuery&) = default;
};

// The `query` argument of rename_symbol.
struct LspRenameQuery {
  std::string path;
  TextPosition position;
  std::string new_name;
  friend bool operator==(const LspRenameQuery&, const LspRenameQuery&) = default;
};

// The answer of open_workspace.
struct WorkspaceInfo {
  std::string path;
  WorkspaceSettings settings;
  friend bool operator==(const WorkspaceInfo&, const WorkspaceInfo&) = default;
};

// The answer of get_file_metadata.
struct FileMetadata {
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string mime_type;
  std::string last_modified;  // UTC timestamp text, or "unknown"
  bool is_binary = false;
  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// ---- workspace search ------------------------------------------------------------------------

enum class SearchMatchKind : std::uint8_t { Symbol, Text };

// One hit of search_workspace. Columns are byte offsets into `line`; the symbol fields are
// present for symbol hits only.
struct SearchMatch {
  SearchMatchKind kind = SearchMatchKind::Text;
  std::string path;
  std::uint32_t line_number = 0;
  std::string line;
  std::uint32_t column_start = 0;
  std::uint32_t column_end = 0;
  std::optional<std::string> symbol_name;
  std::optional<SymbolKind> symbol_kind;
  friend bool operator==(const SearchMatch&, const SearchMatch&) = default;
};

// The answer of search_workspace.
struct WorkspaceSearchResult {
  std::string query;
  std::vector<SearchMatch> matches;
  bool truncated = false;
  friend bool operator==(const WorkspaceSearchResult&, const WorkspaceSearchResult&) = default;
};

// The content of metadata-version.json.
struct MetadataVersion {
  std::uint32_t schema_version = 1;
  friend bool operator==(const MetadataVersion&, const MetadataVersion&) = default;
};

// What tells a file from one made later under the same device and inode number (a file system
// gives freed numbers out again): its birth time, and the inode's generation where the file
// system keeps one. Absent when the file system does not tell.
struct FileBirth {
  std::optional<std::int64_t> birth_sec;
  std::optional<std::uint32_t> birth_nsec;
  std::optional<std::uint64_t> generation;
  friend bool operator==(const FileBirth&, const FileBirth&) = default;
};

// An in-place save under way, kept in the user's recovery journal (never in the workspace)
// until the new content is synced. The workspace is named by its resolved root and the root
// folder's device and inode; the file by its path relative to the root (links resolved), its
// device and inode, and its birth. Beside the entry lie the copy of the file's old content
// (`backup`) and of the content being written (`written`), with their sizes. While the old
// content is being put back over a write cut short, `put_back_over` holds the size the file had
// then (that write's bytes are the start of `written`), so that a put-back cut short in its turn
// is recognised and run again. Paths that are not UTF-8, or hold "%", have those bytes written
// as "%" and two hexadecimal digits.
struct InPlaceSave {
  std::uint32_t version = 3;
  std::string root;
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileBirth birth;
  std::string backup;
  std::uint64_t old_size = 0;
  std::string written;
  std::uint64_t new_size = 0;
  std::optional<std::uint64_t> put_back_over;
  friend bool operator==(const InPlaceSave&, const InPlaceSave&) = default;
};

// A temporary file that a save created beside a workspace file, kept in the journal for as long
// as the file exists: named as InPlaceSave names the file it saves.
struct SaveTemp {
  std::uint32_t version = 2;
  std::string root;
  std::uint64_t root_device = 0;
  std::uint64_t root_inode = 0;
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileBirth birth;
  friend bool operator==(const SaveTemp&, const SaveTemp&) = default;
};

// ---- JSON descriptions --------------------------------------------------------------------

template <>
struct EnumNames<Theme> {
  static constexpr std::string_view names[] = {"dark", "light", "system"};
};

template <>
struct EnumNames<LspLanguage> {
  static constexpr std::string_view names[] = {"typescript", "typescriptreact", "javascript", "javascriptreact"};
};

template <>
struct EnumNames<SymbolKind> {
  static constexpr std::string_view names[] = {"function", "class", "struct", "method", "heading", "section"};
};

template <>
struct EnumNames<TaskLane> {
  static constexpr std::string_view names[] = {"todo", "in-progress", "done"};
};

template <>
struct Record<WorkspaceSettings> {
  static constexpr std::string_view name = "WorkspaceSettings";
  static constexpr auto fields =
      std::make_tuple(field("theme", &WorkspaceSettings::theme), field("font_size", &WorkspaceSettings::font_size),
                      field("show_hidden_files", &WorkspaceSettings::show_hidden_files, defaulted(false)));
};

template <>
struct Record<LspServerConfig> {
  static constexpr std::string_view name = "LspServerConfig";
  static constexpr auto fields = std::make_tuple(
      field("id", &LspServerConfig::id), field("display_name", &LspServerConfig::display_name),
      field("command", &LspServerConfig::command), field("args", &LspServerConfig::args, defaulted(), omit_empty),
      field("languages", &LspServerConfig::languages, defaulted(), omit_empty),
      field("enabled", &LspServerConfig::enabled, defaulted(true)));
};

template <>
struct Record<LspSettings> {
  static constexpr std::string_view name = "LspSettings";
  static constexpr auto fields =
      std::make_tuple(field("request_timeout_ms", &LspSettings::request_timeout_ms, defaulted(4000)),
                      field("servers", &LspSettings::servers, defaulted(default_lsp_servers)));
};

template <>
struct Record<WorkspaceConfig> {
  static constexpr std::string_view name = "WorkspaceConfig";
  static constexpr auto fields =
      std::make_tuple(field("version", &WorkspaceConfig::version), field("settings", &WorkspaceConfig::settings),
                      field("lsp", &WorkspaceConfig::lsp, defaulted(default_lsp_settings)));
};

template <>
struct Record<AppSettings> {
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields =
      std::make_tuple(field("version", &AppSettings::version), field("theme", &AppSettings::theme));
};

template <>
struct Record<TextPosition> {
  static constexpr std::string_view name = "TextPosition";
  static constexpr auto fields =
      std::make_tuple(field("line", &TextPosition::line), field("column", &TextPosition::column));
};

template <>
struct Record<TextRange> {
  static constexpr std::string_view name = "TextRange";
  static constexpr auto fields = std::make_tuple(field("start", &TextRange::start), field("end", &TextRange::end));
};

template <>
struct Record<DocumentSymbol> {
  static constexpr std::string_view name = "DocumentSymbol";
  static constexpr auto fields = std::make_tuple(
      field("name", &DocumentSymbol::name), field("kind", &DocumentSymbol::kind),
      field("path", &DocumentSymbol::path), field("range", &DocumentSymbol::range),
      field("parent_name", &DocumentSymbol::parent_name, defaulted(), omit_empty),
      field("children", &DocumentSymbol::children, defaulted(), omit_empty));
};

template <>
struct Record<IndexedFile> {
  static constexpr std::string_view name = "IndexedFile";
  static constexpr auto fields = std::make_tuple(
      field("path", &IndexedFile::path), field("relative_path", &IndexedFile::relative_path),
      field("modified_millis", &IndexedFile::modified_millis),
      field("text_searchable", &IndexedFile::text_searchable),
      field("language", &IndexedFile::language, defaulted(), omit_empty),
      field("symbols", &IndexedFile::symbols, defaulted(), omit_empty));
};

template <>
struct Record<WorkspaceIndex> {
  static constexpr std::string_view name = "WorkspaceIndex";
  static constexpr auto fields =
      std::make_tuple(field("version", &WorkspaceIndex::version), field("indexed_at", &WorkspaceIndex::indexed_at),
                      field("files", &WorkspaceIndex::files, defaulted()));
};

template <>
struct Record<TaskItem> {
  static constexpr std::string_view name = "TaskItem";
  static constexpr auto fields = std::make_tuple(
      field("text", &TaskItem::text), field("checked", &TaskItem::checked), field("path", &TaskItem::path),
      field("line_number", &TaskItem::line_number), field("lane", &TaskItem::lane, defaulted(TaskLane::Todo)),
      field("file_version", &TaskItem::file_version, defaulted(), omit_empty));
};

template <>
struct Record<TaskCache> {
  static constexpr std::string_view name = "TaskCache";
  static constexpr auto fields =
      std::make_tuple(field("version", &TaskCache::version), field("generated_at", &TaskCache::generated_at),
                      field("items", &TaskCache::items, defaulted()));
};

template <>
struct Record<TaskUpdate> {
  static constexpr std::string_view name = "TaskUpdate";
  static constexpr auto fields =
      std::make_tuple(field("path", &TaskUpdate::path), field("line_number", &TaskUpdate::line_number),
                      field("checked", &TaskUpdate::checked), field("lane", &TaskUpdate::lane),
                      field("text", &TaskUpdate::text, defaulted(), omit_empty),
                      field("was_checked", &TaskUpdate::was_checked, defaulted(), omit_empty),
                      field("occurrence", &TaskUpdate::occurrence, defaulted(), omit_empty),
                      field("file_version", &TaskUpdate::file_version, defaulted(), omit_empty));
};

template <>
struct Record<RecentItem> {
  static constexpr std::string_view name = "RecentItem";
  static constexpr auto fields =
      std::make_tuple(field("path", &RecentItem::path), field("last_opened", &RecentItem::last_opened));
};

template <>
struct Record<RecentList> {
  static constexpr std::string_view name = "RecentList";
  static constexpr auto fields =
      std::make_tuple(field("version", &RecentList::version), field("items", &RecentList::items));
};

template <>
struct Record<TabScrollPosition> {
  static constexpr std::string_view name = "TabScrollPosition";
  static constexpr auto fields =
      std::make_tuple(field("path", &TabScrollPosition::path), field("top", &TabScrollPosition::top));
};

template <>
struct Record<SessionState> {
  static constexpr std::string_view name = "SessionState";
  static constexpr auto fields = std::make_tuple(
      field("version", &SessionState::version), field("open_tabs", &SessionState::open_tabs),
      field("active_tab", &SessionState::active_tab),  // must be present in the array form
      field("scroll_positions", &SessionState::scroll_positions, defaulted(), omit_empty));
};

template <>
struct Record<FileEntry> {
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto fields =
      std::make_tuple(field("name", &FileEntry::name), field("path", &FileEntry::path),
                      field("is_dir", &FileEntry::is_dir), field("children", &FileEntry::children, defaulted(), omit_empty));
};

template <>
struct Record<LspTextDocumentQuery> {
  static constexpr std::string_view name = "LspTextDocumentQuery";
  static constexpr auto fields = std::make_tuple(field("path", &LspTextDocumentQuery::path),
                                                 field("position", &LspTextDocumentQuery::position));
};

template <>
struct Record<LspRenameQuery> {
  static constexpr std::string_view name = "LspRenameQuery";
  static constexpr auto fields =
      std::make_tuple(field("path", &LspRenameQuery::path), field("position", &LspRenameQuery::position),
                      field("new_name", &LspRenameQuery::new_name));
};

template <>
struct Record<WorkspaceInfo> {
  static constexpr std::string_view name = "WorkspaceInfo";
  static constexpr auto fields =
      std::make_tuple(field("path", &WorkspaceInfo::path), field("settings", &WorkspaceInfo::settings));
};

template <>
struct Record<FileMetadata> {
  static constexpr std::string_view name = "FileMetadata";
  static constexpr auto fields = std::make_tuple(
      field("name", &FileMetadata::name), field("path", &FileMetadata::path),
      field("size_bytes", &FileMetadata::size_bytes), field("mime_type", &FileMetadata::mime_type),
      field("last_modified", &FileMetadata::last_modified), field("is_binary", &FileMetadata::is_binary));
};

template <>
struct EnumNames<SearchMatchKind> {
  static constexpr std::string_view names[] = {"symbol", "text"};
};

template <>
struct Record<SearchMatch> {
  static constexpr std::string_view name = "SearchMatch";
  static constexpr auto fields = std::make_tuple(
      field("kind", &SearchMatch::kind), field("path", &SearchMatch::path),
      field("line_number", &SearchMatch::line_number), field("line", &SearchMatch::line),
      field("column_start", &SearchMatch::column_start), field("column_end", &SearchMatch::column_end),
      field("symbol_name", &SearchMatch::symbol_name, defaulted(), omit_empty),
      field("symbol_kind", &SearchMatch::symbol_kind, defaulted(), omit_empty));
};

template <>
struct Record<WorkspaceSearchResult> {
  static constexpr std::string_view name = "WorkspaceSearchResult";
  static constexpr auto fields =
      std::make_tuple(field("query", &WorkspaceSearchResult::query), field("matches", &WorkspaceSearchResult::matches),
                      field("truncated", &WorkspaceSearchResult::truncated));
};

template <>
struct Record<MetadataVersion> {
  static constexpr std::string_view name = "MetadataVersion";
  static constexpr auto fields = std::make_tuple(field("schema_version", &MetadataVersion::schema_version));
};

template <>
struct Record<FileBirth> {
  static constexpr std::string_view name = "FileBirth";
  static constexpr auto fields =
      std::make_tuple(field("birth_sec", &FileBirth::birth_sec, defaulted(), omit_empty),
                      field("birth_nsec", &FileBirth::birth_nsec, defaulted(), omit_empty),
                      field("generation", &FileBirth::generation, defaulted(), omit_empty));
};

template <>
struct Record<InPlaceSave> {
  static constexpr std::string_view name = "InPlaceSave";
  static constexpr auto fields = std::make_tuple(
      field("version", &InPlaceSave::version), field("root", &InPlaceSave::root),
      field("root_device", &InPlaceSave::root_device), field("root_inode", &InPlaceSave::root_inode),
      field("path", &InPlaceSave::path), field("device", &InPlaceSave::device), field("inode", &InPlaceSave::inode),
      field("birth", &InPlaceSave::birth, defaulted()), field("backup", &InPlaceSave::backup),
      field("old_size", &InPlaceSave::old_size), field("written", &InPlaceSave::written),
      field("new_size", &InPlaceSave::new_size),
      field("put_back_over", &InPlaceSave::put_back_over, defaulted(), omit_empty));
};

template <>
struct Record<SaveTemp> {
  static constexpr std::string_view name = "SaveTemp";
  static constexpr auto fields = std::make_tuple(
      field("version", &SaveTemp::version), field("root", &SaveTemp::root),
      field("root_device", &SaveTemp::root_device), field("root_inode", &SaveTemp::root_inode),
      field("path", &SaveTemp::path), field("device", &SaveTemp::device), field("inode", &SaveTemp::inode),
      field("birth", &SaveTemp::birth, defaulted()));
};

}  // namespace mivo
