/*
 * Declares the plain value records that the language-server commands return, plus the
 * status-and-diagnostics snapshot, each with a member-by-member defaulted equality. It then
 * specializes EnumNames and Record so the JSON codec from mivo/model/json.hpp can read and write
 * each record field by field, under snake_case keys. In these field lists, every std::optional
 * member is marked defaulted() and omit_empty. Of the vectors, only statuses, diagnostics and
 * languages carry those marks; items and files are listed plainly, as are all the other members.
 */
#pragma once
// The records the language-server commands answer with and the snapshot pushed to the page.
// Described once for the JSON codec, like the records of the data model.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/model/json.hpp"
#include "mivo/model/records.hpp"

namespace mivo {

// A status built without naming a state reads as Stopped, the default set in LspServerStatus.
enum class LspServerState : std::uint8_t { Starting, Ready, Unavailable, Crashed, Stopped };

// Diagnostics that don't set a severity default to Warning in LspDiagnostic.
enum class DiagnosticSeverity : std::uint8_t { Error, Warning, Info, Hint };

// The defaulted equality compares every member, including the order of languages.
struct LspServerStatus {
  std::string server_id;
  std::string display_name;
  LspServerState state = LspServerState::Stopped;
  std::optional<std::string> message;
  std::vector<LspLanguage> languages;
  friend bool operator==(const LspServerStatus&, const LspServerStatus&) = default;
};

// The path is held as plain text next to a TextRange from the data model, so each diagnostic names
// its own file.
struct LspDiagnostic {
  std::string path;
  TextRange range;
  DiagnosticSeverity severity = DiagnosticSeverity::Warning;
  std::string message;
  std::optional<std::string> source;
  std::optional<std::string> code;
  friend bool operator==(const LspDiagnostic&, const LspDiagnostic&) = default;
};

// Two snapshots are equal only when both vectors match element by element in the same order.
struct LspSnapshot {
  std::vector<LspServerStatus> statuses;
  std::vector<LspDiagnostic> diagnostics;
  friend bool operator==(const LspSnapshot&, const LspSnapshot&) = default;
};

// contents is always text, so a hover whose contents arrive as an empty list becomes an empty
// string, as the conversion test shows.
struct LspHover {
  std::string contents;
  std::optional<TextRange> range;
  friend bool operator==(const LspHover&, const LspHover&) = default;
};

// kind is text rather than the protocol's number; completion_kind_text produces it and falls back
// to a generated name for numbers it does not know.
struct LspCompletionItem {
  std::string label;
  std::optional<std::string> detail;
  std::optional<std::string> documentation;
  std::optional<std::string> insert_text;
  std::optional<std::string> kind;
  std::optional<std::string> sort_text;
  friend bool operator==(const LspCompletionItem&, const LspCompletionItem&) = default;
};

struct LspCompletionList {
  std::vector<LspCompletionItem> items;
  // Starts false, so a list built without setting it counts as complete.
  bool is_incomplete = false;
  friend bool operator==(const LspCompletionList&, const LspCompletionList&) = default;
};

struct LspLocation {
  std::string path;
  TextRange range;
  std::optional<std::string> preview;
  friend bool operator==(const LspLocation&, const LspLocation&) = default;
};

struct LspPrepareRename {
  TextRange range;
  std::string placeholder;
  friend bool operator==(const LspPrepareRename&, const LspPrepareRename&) = default;
};

// content holds the whole new text of the file after every edit has been applied, not a list of
// changes; apply_workspace_edit fills it that way.
struct LspFileEdit {
  std::string path;
  std::string content;
  friend bool operator==(const LspFileEdit&, const LspFileEdit&) = default;
};

struct LspRenameResult {
  std::vector<LspFileEdit> files;
  // Counts edits as the server sent them, before the edits for one file named two ways are merged.
  // apply_workspace_edit clamps the 64-bit count to the uint32 maximum.
  std::uint32_t total_edits = 0;
  friend bool operator==(const LspRenameResult&, const LspRenameResult&) = default;
};

// One name per enumerator, listed in declaration order.
template <>
struct EnumNames<LspServerState> {
  static constexpr std::string_view names[] = {"starting", "ready", "unavailable", "crashed", "stopped"};
};

template <>
struct EnumNames<DiagnosticSeverity> {
  static constexpr std::string_view names[] = {"error", "warning", "info", "hint"};
};

// Only server_id, display_name and state are listed without the defaulted and omit-empty marks.
template <>
struct Record<LspServerStatus> {
  static constexpr std::string_view name = "LspServerStatus";
  static constexpr auto fields = std::make_tuple(
      field("server_id", &LspServerStatus::server_id), field("display_name", &LspServerStatus::display_name),
      field("state", &LspServerStatus::state), field("message", &LspServerStatus::message, defaulted(), omit_empty),
      field("languages", &LspServerStatus::languages, defaulted(), omit_empty));
};

template <>
struct Record<LspDiagnostic> {
  static constexpr std::string_view name = "LspDiagnostic";
  static constexpr auto fields = std::make_tuple(
      field("path", &LspDiagnostic::path), field("range", &LspDiagnostic::range),
      field("severity", &LspDiagnostic::severity), field("message", &LspDiagnostic::message),
      field("source", &LspDiagnostic::source, defaulted(), omit_empty),
      field("code", &LspDiagnostic::code, defaulted(), omit_empty));
};

template <>
struct Record<LspSnapshot> {
  static constexpr std::string_view name = "LspSnapshot";
  static constexpr auto fields =
      std::make_tuple(field("statuses", &LspSnapshot::statuses, defaulted(), omit_empty),
                      field("diagnostics", &LspSnapshot::diagnostics, defaulted(), omit_empty));
};

template <>
struct Record<LspHover> {
  static constexpr std::string_view name = "LspHover";
  static constexpr auto fields = std::make_tuple(field("contents", &LspHover::contents),
                                                 field("range", &LspHover::range, defaulted(), omit_empty));
};

template <>
struct Record<LspCompletionItem> {
  static constexpr std::string_view name = "LspCompletionItem";
  static constexpr auto fields = std::make_tuple(
      field("label", &LspCompletionItem::label),
      field("detail", &LspCompletionItem::detail, defaulted(), omit_empty),
      field("documentation", &LspCompletionItem::documentation, defaulted(), omit_empty),
      field("insert_text", &LspCompletionItem::insert_text, defaulted(), omit_empty),
      field("kind", &LspCompletionItem::kind, defaulted(), omit_empty),
      field("sort_text", &LspCompletionItem::sort_text, defaulted(), omit_empty));
};

template <>
struct Record<LspCompletionList> {
  static constexpr std::string_view name = "LspCompletionList";
  // Both members are listed plainly, without defaulted() or omit_empty.
  static constexpr auto fields = std::make_tuple(field("items", &LspCompletionList::items),
                                                 field("is_incomplete", &LspCompletionList::is_incomplete));
};

template <>
struct Record<LspLocation> {
  static constexpr std::string_view name = "LspLocation";
  static constexpr auto fields =
      std::make_tuple(field("path", &LspLocation::path), field("range", &LspLocation::range),
                      field("preview", &LspLocation::preview, defaulted(), omit_empty));
};

template <>
struct Record<LspPrepareRename> {
  static constexpr std::string_view name = "LspPrepareRename";
  static constexpr auto fields = std::make_tuple(field("range", &LspPrepareRename::range),
                                                 field("placeholder", &LspPrepareRename::placeholder));
};

template <>
struct Record<LspFileEdit> {
  static constexpr std::string_view name = "LspFileEdit";
  static constexpr auto fields =
      std::make_tuple(field("path", &LspFileEdit::path), field("content", &LspFileEdit::content));
};

template <>
struct Record<LspRenameResult> {
  static constexpr std::string_view name = "LspRenameResult";
  // files and total_edits are listed plainly, without defaulted() or omit_empty.
  static constexpr auto fields = std::make_tuple(field("files", &LspRenameResult::files),
                                                 field("total_edits", &LspRenameResult::total_edits));
};

}  // namespace mivo
