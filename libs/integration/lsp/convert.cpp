/*
 * Turns language-server JSON answers (hover, completions, definitions, references, document
 * symbols, prepare-rename) into the application's records, and maps LSP positions to byte offsets.
 * The wire helpers check each field's shape and type, and every converter uses them, so all
 * malformed input ends in an AppError of kind LspRequestFailed. Lines are zero-based on the wire
 * and one-based in TextPosition, and the conversion runs both ways. Location answers pass through
 * location_from, which turns file URIs into paths and asks a PreviewReader, built once per
 * conversion call, for the trimmed text of each target line. The reader caches each file, reading
 * only regular files beneath the workspace root and at most kPreviewCap bytes of each.
 */
#include "lsp/convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "mivo/model/app_error.hpp"
#include "mivo/model/fsutil.hpp"

namespace mivo::lsp {

namespace {

// Every conversion failure uses this one kind, so callers can tell a bad server answer from other
// errors.
[[noreturn]] void fail(std::string message) { throw AppError(ErrorKind::LspRequestFailed, std::move(message)); }

// Every numeric JSON type falls to the default case and is named "a number".
const char* type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

[[noreturn]] void wrong_type(const Json& value, const char* expected, const char* what) {
  fail(std::string("invalid type: ") + type_name(value) + ", expected " + expected + " at `" + what + "`");
}

// An absent field and a null field both give nullopt; a present value that is not a string still
// throws.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  const Json* v = wire::find(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return wire::text(*v, key);
}

// Unicode white space, for trimming preview lines.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence of valid text at `i`; returns its length.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  // Expects a start on a lead byte; the lead byte alone picks the sequence length, and the
  // continuation bytes contribute their low six bits each.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) { out = b; return 1; }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the view decodes from the bytes present, so the loop never
  // reads past s.size().
  if (i + n > s.size()) n = s.size() - i;
  char32_t c = b & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return n;
}

// Trims from the front by decoding forward; trims from the back by stepping over continuation
// bytes to each character's lead byte. For example, NBSP "x" space trims to "x".
std::string trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    std::size_t n = decode(s, start, c);
    if (!is_unicode_space(c)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    char32_t c;
    decode(s, back, c);
    if (!is_unicode_space(c)) break;
    end = back;
  }
  return std::string(s.substr(start, end - start));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only "%" followed by two hex digits is decoded, so "%41" becomes "A"; "%zz" or a "%" without two
// following characters is copied as is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Used for scheme and host comparison; bytes outside A to Z are left untouched, so non-ASCII text
// is not altered.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Any URI failure is reported with one fixed message. The path is made valid UTF-8 for the record,
// while the preview is read using the raw path bytes.
LspLocation location_from(const Json& uri, const Json& range, PreviewReader& previews) {
  std::string path;
  try {
    path = file_uri_to_path(wire::text(uri, "uri"));
  } catch (const AppError&) {
    fail("Location pointed to a non-file URI");
  }
  const TextRange converted = from_lsp_range(range);
  // from_lsp_range has already checked these fields, so at() cannot throw here; the preview uses
  // the zero-based wire line, not the converted one.
  const std::uint64_t line = range.at("start").at("line").get<std::uint64_t>();
  return LspLocation{utf8_lossy(path), converted, previews.line(path, line)};
}

bool is_location(const Json& v) { return v.is_object() && v.contains("uri") && v.contains("range"); }

// How many UTF-16 code units a code point takes.
std::size_t utf16_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

}  // namespace

namespace wire {

// Unlike require, this never throws: it gives null for a value that is not an object or for a
// missing key.
const Json* find(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& require(const Json& object, const char* key) {
  if (!object.is_object()) wrong_type(object, "a map", key);
  auto it = object.find(key);
  if (it == object.end()) fail(std::string("missing field `") + key + "`");
  return *it;
}

std::string text(const Json& value, const char* what) {
  if (!value.is_string()) wrong_type(value, "a string", what);
  return value.get<std::string>();
}

// Accepts whole JSON numbers stored as unsigned or signed within 0 to 4294967295; negatives,
// larger values and floats such as 3.0 are refused.
std::uint32_t u32(const Json& value, const char* what) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  wrong_type(value, "u32", what);
}

std::int64_t integer(const Json& value, const char* what) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(
                                                                      std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return value.get<std::int64_t>();
  wrong_type(value, "an integer", what);
}

void expect_object(const Json& value, const char* what) {
  if (!value.is_object()) wrong_type(value, "a map", what);
}

}  // namespace wire

Json to_lsp_position(const TextPosition& position) {
  Json p = Json::object();
  p["character"] = position.column;
  p["line"] = position.line == 0 ? 0u : position.line - 1;
  return p;
}

TextRange from_lsp_range(const Json& range) {
  wire::expect_object(range, "range");
  const Json& start = wire::require(range, "start");
  const Json& end = wire::require(range, "end");
  auto pos = [](const Json& p) {
    wire::expect_object(p, "position");
    const std::uint32_t line = wire::u32(wire::require(p, "line"), "line");
    const std::uint32_t character = wire::u32(wire::require(p, "character"), "character");
    return TextPosition{line == std::numeric_limits<std::uint32_t>::max() ? line : line + 1, character};
  };
  return TextRange{pos(start), pos(end)};
}

std::string file_uri_to_path(std::string_view uri) {
  // scheme ":" hier-part
  std::size_t colon = uri.find(':');
  auto scheme_char = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  bool scheme_ok = colon != std::string_view::npos && colon > 0;
  for (std::size_t i = 0; scheme_ok && i < colon; ++i) scheme_ok = scheme_char(uri[i], i == 0);
  // A string without a valid scheme before the first colon, such as "/tmp/a", fails here.
  if (!scheme_ok) fail("relative URL without a base");
  const std::string scheme = lower_ascii(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  // The query and fragment are cut before host and path are parsed, so a literal '#' or '?' in a
  // path must arrive percent-encoded.
  if (std::size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // Any userinfo before the last '@' is dropped, so only the host is compared.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    host = lower_ascii(percent_decode(authority));
  }
  if (scheme != "file" || !(host.empty() || host == "localhost") || !rest.starts_with('/'))
    fail("Failed to convert " + std::string(uri) + " into a path");
  return percent_decode(rest);
}

// Null means no hover. An array of marked strings is joined with blank lines, so ["a",
// {language:"ts", value:"x"}] gives "a", a blank line, then a ts code fence around x.
std::optional<LspHover> render_hover(const Json& answer) {
  if (answer.is_null()) return std::nullopt;
  wire::expect_object(answer, "hover");
  const Json& contents = wire::require(answer, "contents");
  auto marked = [](const Json& m) -> std::string {
    if (m.is_string()) return m.get<std::string>();
    if (m.is_object() && m.contains("language") && m.contains("value"))
      return "```" + wire::text(m["language"], "language") + "\n" + wire::text(m["value"], "value") + "\n```";
    fail("data did not match any variant of untagged enum MarkedString");
  };
  LspHover hover;
  if (contents.is_array()) {
    for (std::size_t i = 0; i < contents.size(); ++i) {
      if (i > 0) hover.contents += "\n\n";
      hover.contents += marked(contents[i]);
    }
  } else if (contents.is_object() && contents.contains("kind")) {
    const std::string kind = wire::text(contents["kind"], "kind");
    if (kind != "markdown" && kind != "plaintext") fail("unknown variant `" + kind + "`, expected `plaintext` or `markdown`");
    hover.contents = wire::text(wire::require(contents, "value"), "value");
  } else {
    hover.contents = marked(contents);
  }
  // A null range counts the same as an absent one.
  if (const Json* range = wire::find(answer, "range"); range != nullptr && !range->is_null())
    hover.range = from_lsp_range(*range);
  return hover;
}

// Maps kinds 1 to 25 through the table, so 3 gives "function"; any other value, such as 0, gives
// "completionitemkind(0)".
std::string completion_kind_text(std::int64_t kind) {
  static const char* const names[] = {"text",       "method",   "function", "constructor", "field",
                                      "variable",   "class",    "interface", "module",     "property",
                                      "unit",       "value",    "enum",     "keyword",     "snippet",
                                      "color",      "file",     "reference", "folder",     "enum_member",
                                      "constant",   "struct",   "event",    "operator",    "type_parameter"};
  if (kind >= 1 && kind <= 25) return names[kind - 1];
  return "completionitemkind(" + std::to_string(kind) + ")";
}

// Takes a bare item array, or an object that must carry a boolean isIncomplete and an items array;
// null gives an empty, complete list.
LspCompletionList convert_completions(const Json& answer) {
  LspCompletionList list;
  if (answer.is_null()) return list;
  const Json* items = nullptr;
  if (answer.is_array()) {
    items = &answer;
  } else if (answer.is_object()) {
    const Json& incomplete = wire::require(answer, "isIncomplete");
    if (!incomplete.is_boolean()) wrong_type(incomplete, "a boolean", "isIncomplete");
    list.is_incomplete = incomplete.get<bool>();
    items = &wire::require(answer, "items");
    if (!items->is_array()) wrong_type(*items, "a sequence", "items");
  } else {
    fail("data did not match any variant of untagged enum CompletionResponse");
  }
  list.items.reserve(items->size());
  for (const Json& item : *items) {
    wire::expect_object(item, "item");
    LspCompletionItem out;
    out.label = wire::text(wire::require(item, "label"), "label");
    out.detail = optional_text(item, "detail");
    if (const Json* doc = wire::find(item, "documentation"); doc != nullptr && !doc->is_null()) {
      if (doc->is_string()) out.documentation = doc->get<std::string>();
      else if (doc->is_object()) out.documentation = wire::text(wire::require(*doc, "value"), "value");
      else wrong_type(*doc, "a string or markup content", "documentation");
    }
    // A textEdit's newText takes precedence over insertText when both are present.
    if (const Json* edit = wire::find(item, "textEdit"); edit != nullptr && !edit->is_null()) {
      wire::expect_object(*edit, "textEdit");
      out.insert_text = wire::text(wire::require(*edit, "newText"), "newText");
    } else {
      out.insert_text = optional_text(item, "insertText");
    }
    if (const Json* kind = wire::find(item, "kind"); kind != nullptr && !kind->is_null())
      out.kind = completion_kind_text(wire::integer(*kind, "kind"));
    out.sort_text = optional_text(item, "sortText");
    list.items.push_back(std::move(out));
  }
  return list;
}

// Takes one Location, an array of Locations, or an array of LocationLinks. The first element alone
// decides whether the array holds links, and for links the target selection range is used.
std::vector<LspLocation> convert_definition(const Json& answer, const std::string& root) {
  PreviewReader previews(root);
  std::vector<LspLocation> out;
  if (answer.is_null()) return out;
  if (answer.is_object()) {
    if (!is_location(answer)) fail("data did not match any variant of untagged enum GotoDefinitionResponse");
    out.push_back(location_from(answer["uri"], answer["range"], previews));
    return out;
  }
  if (!answer.is_array()) fail("data did not match any variant of untagged enum GotoDefinitionResponse");
  const bool links = !answer.empty() && answer[0].is_object() && answer[0].contains("targetUri");
  for (const Json& item : answer) {
    wire::expect_object(item, "location");
    if (links)
      out.push_back(location_from(wire::require(item, "targetUri"), wire::require(item, "targetSelectionRange"), previews));
    else out.push_back(location_from(wire::require(item, "uri"), wire::require(item, "range"), previews));
  }
  return out;
}

// One reader serves every location, so a file named many times is opened and read once.
std::vector<LspLocation> convert_references(const Json& answer, const std::string& root) {
  PreviewReader previews(root);
  std::vector<LspLocation> out;
  if (answer.is_null()) return out;
  if (!answer.is_array()) wrong_type(answer, "a sequence", "references");
  for (const Json& item : answer) {
    wire::expect_object(item, "location");
    out.push_back(location_from(wire::require(item, "uri"), wire::require(item, "range"), previews));
  }
  return out;
}

// When the root cannot be opened, root_ stays empty, so every preview is nullopt while the
// conversion itself still succeeds.
PreviewReader::PreviewReader(const std::string& root) {
  try {
    root_.emplace(RootDir::open(root));
  } catch (const AppError&) {
    // No root to read beneath: no previews.
  }
}

PreviewReader::~PreviewReader() = default;

// try_emplace inserts an empty slot before any check, so a path that failed once is remembered as
// failed and never retried.
const PreviewReader::File* PreviewReader::file(const std::string& path) {
  auto [it, added] = files_.try_emplace(path);
  if (!added) return it->second ? &*it->second : nullptr;
  if (!root_) return nullptr;
  // Only regular files beneath the workspace, and only so much of them: the server names the
  // file, and a name outside the workspace (or a pipe, or a device) is not read at all.
  if (path.find('\0') != std::string::npos) return nullptr;
  std::optional<OpenedFile> opened = open_regular_beneath(*root_, path);
  if (!opened) return nullptr;
  File loaded;
  // Reserves no more than the cap, and treats a negative reported size as 0.
  loaded.data.reserve(std::min(static_cast<std::size_t>(std::max<off_t>(opened->st.st_size, 0)), kPreviewCap));
  char buf[65536];
  while (loaded.data.size() < kPreviewCap) {
    // Reads in 64 KiB chunks, never past the cap; an interrupted read is retried, while an error
    // or end of file stops with what was read so far.
    const ssize_t n = ::read(opened->fd.get(), buf, std::min(sizeof buf, kPreviewCap - loaded.data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    loaded.data.append(buf, static_cast<std::size_t>(n));
  }
  // Where each line starts; a text that ends with a line feed has no empty line after it.
  for (std::size_t start = 0; start < loaded.data.size();) {
    loaded.starts.push_back(start);
    const void* nl = std::memchr(loaded.data.data() + start, '\n', loaded.data.size() - start);
    if (nl == nullptr) break;
    start = static_cast<std::size_t>(static_cast<const char*>(nl) - loaded.data.data()) + 1;
  }
  it->second = std::move(loaded);
  return &*it->second;
}

// Gives nullopt for a line past the end, for text that is not valid UTF-8, and for a line that
// trims to nothing; a CR before the LF is dropped.
std::optional<std::string> PreviewReader::line(const std::string& path, std::uint64_t index) {
  const File* f = file(path);
  if (f == nullptr || index >= f->starts.size()) return std::nullopt;
  // A cut in the middle of a character is not the file's fault; lines before it are fine.
  const std::size_t start = f->starts[static_cast<std::size_t>(index)];
  const std::size_t nl = f->data.find('\n', start);
  std::string_view text(f->data.data() + start, (nl == std::string::npos ? f->data.size() : nl) - start);
  if (nl != std::string::npos && text.ends_with('\r')) text.remove_suffix(1);
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Maps the standard LSP symbol kinds Class, Method, Function and Struct; every other kind becomes
// Section.
SymbolKind symbol_kind_from_lsp(std::int64_t kind) {
  switch (kind) {
    case 5: return SymbolKind::Class;
    case 6: return SymbolKind::Method;
    case 12: return SymbolKind::Function;
    case 23: return SymbolKind::Struct;
    default: return SymbolKind::Section;
  }
}

namespace {

// The depth limit of 256 stops a deeply nested answer from exhausting the stack. The full range is
// only validated, and the selection range becomes the symbol's range.
DocumentSymbol convert_document_symbol(const Json& symbol, const std::string& path, int depth) {
  if (depth > 256) fail("document symbol tree is nested too deeply");
  wire::expect_object(symbol, "symbol");
  DocumentSymbol out;
  out.name = wire::text(wire::require(symbol, "name"), "name");
  out.kind = symbol_kind_from_lsp(wire::integer(wire::require(symbol, "kind"), "kind"));
  out.path = path;
  (void)from_lsp_range(wire::require(symbol, "range"));
  out.range = from_lsp_range(wire::require(symbol, "selectionRange"));
  if (const Json* children = wire::find(symbol, "children"); children != nullptr && !children->is_null()) {
    if (!children->is_array()) wrong_type(*children, "a sequence", "children");
    for (const Json& child : *children) out.children.push_back(convert_document_symbol(child, path, depth + 1));
  }
  return out;
}

}  // namespace

// A "location" key on the first element marks the flat form, which is also assumed for an empty
// array. Flat symbols take their path from their own URI, not from requested_path.
std::vector<DocumentSymbol> convert_document_symbols(const Json& answer, const std::string& requested_path) {
  std::vector<DocumentSymbol> out;
  if (answer.is_null()) return out;
  if (!answer.is_array()) fail("data did not match any variant of untagged enum DocumentSymbolResponse");
  const bool flat = answer.empty() || (answer[0].is_object() && answer[0].contains("location"));
  for (const Json& symbol : answer) {
    if (!flat) {
      out.push_back(convert_document_symbol(symbol, requested_path, 0));
      continue;
    }
    wire::expect_object(symbol, "symbol");
    DocumentSymbol s;
    s.name = wire::text(wire::require(symbol, "name"), "name");
    s.kind = symbol_kind_from_lsp(wire::integer(wire::require(symbol, "kind"), "kind"));
    const Json& location = wire::require(symbol, "location");
    wire::expect_object(location, "location");
    const std::string uri = wire::text(wire::require(location, "uri"), "uri");
    s.range = from_lsp_range(wire::require(location, "range"));
    s.path = utf8_lossy(file_uri_to_path(uri));
    s.parent_name = optional_text(symbol, "containerName");
    out.push_back(std::move(s));
  }
  return out;
}

// The checks run in order: a bare range, then range with placeholder, then defaultBehavior. The
// last gives an empty range at the requested position.
std::optional<LspPrepareRename> convert_prepare_rename(const Json& answer, const TextPosition& position) {
  if (answer.is_null()) return std::nullopt;
  if (answer.is_object() && answer.contains("start") && answer.contains("end"))
    return LspPrepareRename{from_lsp_range(answer), ""};
  if (answer.is_object() && answer.contains("range") && answer.contains("placeholder"))
    return LspPrepareRename{from_lsp_range(answer["range"]), wire::text(answer["placeholder"], "placeholder")};
  if (answer.is_object() && answer.contains("defaultBehavior") && answer["defaultBehavior"].is_boolean())
    return LspPrepareRename{TextRange{position, position}, ""};
  fail("data did not match any variant of untagged enum PrepareRenameResponse");
}

// Turns a zero-based line and a UTF-16 character count into a byte offset. For "ab\ncd", (1, 1)
// gives 4, and for "ab\n", (1, 0) gives 3, the end of the text.
std::size_t lsp_position_to_offset(std::string_view text, std::uint64_t line, std::uint64_t character) {
  std::size_t start = 0;
  std::uint64_t index = 0;
  while (index < line) {
    std::size_t nl = text.find('\n', start);
    // A final newline closes the last line and does not start another one, so the only position
    // after it is (lines, 0).
    if (nl == std::string_view::npos || nl + 1 == text.size()) {
      // `line` is past the last line: only (lines, 0) is a position, the text's end.
      const std::uint64_t lines = text.empty() ? 0 : index + 1;
      if (line == lines && character == 0) return text.size();
      fail("LSP edit referenced a line beyond document length");
    }
    start = nl + 1;
    ++index;
  }
  // Empty text has exactly one position, (0, 0).
  if (text.empty()) {
    if (line == 0 && character == 0) return 0;
    fail("LSP edit referenced a line beyond document length");
  }
  std::size_t nl = text.find('\n', start);
  const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  std::uint64_t units = 0;
  std::size_t i = start;
  // A character outside the BMP counts as two units. For a line starting with such a character, a
  // request for character 1 steps over the whole four bytes and returns 4; a count past the line's
  // end fails.
  while (i < end && units < character) {
    char32_t c;
    std::size_t n = decode(text, i, c);
    units += utf16_units(c);
    i += n;
  }
  if (units < character) fail("LSP edit referenced a character beyond line length");
  return i;
}

}  // namespace mivo::lsp
