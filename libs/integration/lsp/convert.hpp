#pragma once
// Turning the servers' protocol answers into the program's own records, and the position and
// URI conversions shared by the commands, diagnostics and rename. Every answer is checked
// against the shape the protocol allows for its method; one that does not fit fails with
// LspRequestFailed and nothing of it is used.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lsp/lsp_types.hpp"
#include "mivo/model/beneath.hpp"
#include "mivo/model/records.hpp"

namespace mivo::lsp {

// {"line": line - 1 (not below 0), "character": column}.
Json to_lsp_position(const TextPosition& position);
// Lines plus 1, characters unchanged. Fails on a value that is not a protocol range.
TextRange from_lsp_range(const Json& range);

// A local "file" URI (host empty or "localhost") to the decoded path bytes, or LspRequestFailed.
std::string file_uri_to_path(std::string_view uri);

std::optional<LspHover> render_hover(const Json& answer);
LspCompletionList convert_completions(const Json& answer);
std::string completion_kind_text(std::int64_t kind);
// The preview lines of one answer's locations: the trimmed text of a 0-based line. Each file
// is read once, up to a cap, and only a regular file beneath the workspace root is read at
// all: a location elsewhere has no preview.
class PreviewReader {
 public:
  explicit PreviewReader(const std::string& root);
  ~PreviewReader();
  PreviewReader(const PreviewReader&) = delete;
  PreviewReader& operator=(const PreviewReader&) = delete;

  std::optional<std::string> line(const std::string& path, std::uint64_t index);

 private:
  static constexpr std::size_t kPreviewCap = 16u * 1024 * 1024;
  struct File {
    std::string data;
    std::vector<std::size_t> starts;  // where each line begins
  };
  const File* file(const std::string& path);

  std::optional<RootDir> root_;
  std::map<std::string, std::optional<File>> files_;  // nothing: not previewable
};

// The answer of "textDocument/definition": a location, a list of locations or of links.
// Previews come from files beneath `root`.
std::vector<LspLocation> convert_definition(const Json& answer, const std::string& root);
// The answer of "textDocument/references": a list of locations.
std::vector<LspLocation> convert_references(const Json& answer, const std::string& root);
// The answer of "textDocument/documentSymbol" (null handled by the caller).
std::vector<DocumentSymbol> convert_document_symbols(const Json& answer, const std::string& requested_path);
SymbolKind symbol_kind_from_lsp(std::int64_t kind);
// The answer of "textDocument/prepareRename"; `position` is the query's own position.
std::optional<LspPrepareRename> convert_prepare_rename(const Json& answer, const TextPosition& position);

// The byte offset of a protocol position (UTF-16 characters) in `text`, or LspRequestFailed.
std::size_t lsp_position_to_offset(std::string_view text, std::uint64_t line, std::uint64_t character);

// Small readers for protocol values; failures are LspRequestFailed with a reader's message.
namespace wire {
const Json* find(const Json& object, const char* key);
const Json& require(const Json& object, const char* key);
std::string text(const Json& value, const char* what);
std::uint32_t u32(const Json& value, const char* what);
std::int64_t integer(const Json& value, const char* what);
void expect_object(const Json& value, const char* what);
}  // namespace wire

}  // namespace mivo::lsp
