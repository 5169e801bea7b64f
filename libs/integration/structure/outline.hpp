#pragma once
// Outlines of source files and markdown documents.
//
// Source files are parsed with tree-sitter and their syntax tree is walked for functions,
// classes, structs, methods and sections; markdown is scanned line by line for headings
// (and its task lines are collected with extract_tasks from tasks.hpp). Positions count
// lines from 1 and columns from 0, in bytes of the line.
//
// Symbols nested more than 128 levels deep are left out, so the trees stay shallow enough
// for the recursive code that copies, encodes and destroys them; the walk itself uses no
// recursion at any depth.
//
// Every function here is safe to call from several threads at once (each parse has a parser of
// its own). Failures are thrown as mivo::AppError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/model/records.hpp"

struct TSLanguage;

namespace mivo::structure {

// The outline languages, in the order of the grammar table; None means no outline.
enum class OutlineLanguage : std::uint8_t { Rust, TypeScript, Tsx, JavaScript, Python, Markdown, Json, Yaml, None };

// The result of parsing one file. `tasks` is filled for markdown only; `language` is the
// name stored in IndexedFile::language, absent for files without an outline language.
struct DocumentStructure {
  std::vector<DocumentSymbol> symbols;
  std::vector<TaskItem> tasks;
  std::optional<std::string> language;
  friend bool operator==(const DocumentStructure&, const DocumentStructure&) = default;
};

// The outline language of a path, by its lower-cased extension.
OutlineLanguage outline_language_for_path(std::string_view path);

// The tree-sitter grammar of an outline language (not None).
const TSLanguage* outline_grammar(OutlineLanguage language);

// "rust", "typescript" (also for tsx), "javascript", "python", "markdown", "json", "yaml";
// nothing for None.
std::optional<std::string> stored_language_name(OutlineLanguage language);

// Reads the whole file as UTF-8 and returns the symbols of parse_document_structure.
// Unreadable: the mapped system error; not UTF-8: IoError "stream did not contain valid UTF-8".
std::vector<DocumentSymbol> read_document_outline(const std::string& path);

// The structure of one file's text; the language comes from the path's extension.
// `path` is stored (invalid UTF-8 replaced) in every symbol and task.
DocumentStructure parse_document_structure(std::string_view path, std::string_view text);

// The symbols of a text in one tree-sitter language (not None, not Markdown's headings:
// for Markdown this only parses). Exposed for tests and for callers that know the language.
std::vector<DocumentSymbol> collect_source_symbols(OutlineLanguage language, std::string_view path,
                                                   std::string_view text);

// The heading outline of a markdown text (ATX and setext headings, nested by level).
std::vector<DocumentSymbol> markdown_heading_symbols(std::string_view path, std::string_view text);

// Surrounding whitespace trimmed, then leading/trailing '"', then '\'', then '`' removed.
std::string clean_symbol_name(std::string_view text);

// Throws Unknown "Failed to load parser: Incompatible language version ..." unless the
// grammar ABI version lies between 13 and 15.
void check_grammar_abi_version(std::uint32_t version);

}  // namespace mivo::structure
