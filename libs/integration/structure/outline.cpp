#include "structure/outline.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include <tree_sitter/api.h>

#include "mivo/model/app_error.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/paths.hpp"
#include "structure/parse_arena.hpp"
#include "structure/tasks.hpp"

extern "C" {
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_markdown(void);
const TSLanguage* tree_sitter_json(void);
const TSLanguage* tree_sitter_yaml(void);
}

namespace mivo::structure {
namespace {

// Symbols nested deeper than this are left out of an outline. Real sources stay far below;
// the limit keeps pathological inputs (a JSON file nested 100,000 levels deep) from producing
// trees that every later consumer (copying, encoding, destroying) would have to recurse into.
constexpr std::uint32_t kMaxSymbolDepth = 128;

constexpr std::uint32_t kMinAbiVersion = 13;
constexpr std::uint32_t kMaxAbiVersion = 15;

struct LanguageEntry {
  const TSLanguage* (*grammar)();
  const char* stored_name;
};

// Indexed by OutlineLanguage.
constexpr std::array<LanguageEntry, 8> kLanguages = {{
    {tree_sitter_rust, "rust"},
    {tree_sitter_typescript, "typescript"},
    {tree_sitter_tsx, "typescript"},
    {tree_sitter_javascript, "javascript"},
    {tree_sitter_python, "python"},
    {tree_sitter_markdown, "markdown"},
    {tree_sitter_json, "json"},
    {tree_sitter_yaml, "yaml"},
}};

AppError unknown(std::string message) { return AppError(ErrorKind::Unknown, std::move(message)); }

// One parse of a text, with no previous tree, time limit or cancellation. The parser is made
// for this one text and everything it and its tree allocate comes from this thread's parse
// arena, dropped in one go afterwards: no per-node frees, and no heap left fragmented by a
// build's hundreds of thousands of short-lived nodes.
class Parse {
 public:
  Parse(OutlineLanguage language, std::string_view text) {
    static const bool installed = (install_parse_allocator(), true);
    (void)installed;
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw unknown("Failed to parse file");
    const TSLanguage* grammar = outline_grammar(language);
    check_grammar_abi_version(ts_language_abi_version(grammar));
    parser_ = ts_parser_new();
    if (!ts_parser_set_language(parser_, grammar)) {
      finish();
      throw unknown("Failed to load parser: grammar rejected by the runtime");
    }
    tree_ = ts_parser_parse_string_encoding(parser_, nullptr, text.data(), static_cast<std::uint32_t>(text.size()),
                                            TSInputEncodingUTF8);
    if (tree_ == nullptr) {
      finish();
      throw unknown("Failed to parse file");
    }
  }
  ~Parse() { finish(); }
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;

  TSNode root() const { return ts_tree_root_node(tree_); }

 private:
  void finish() {
    // A tree held wholly in the arena goes with it; one that spilled to the heap is freed.
    if (tree_ != nullptr && arena_.spilled()) ts_tree_delete(tree_);
    // Always deleted: a grammar's scanner may hold memory of its own.
    if (parser_ != nullptr) ts_parser_delete(parser_);
    tree_ = nullptr;
    parser_ = nullptr;
  }

  ParseArenaScope arena_;  // first: ends after the parser and tree are gone
  TSParser* parser_ = nullptr;
  TSTree* tree_ = nullptr;
};

// ---- the syntax-tree walk ------------------------------------------------------------------

// What the nearest enclosing scope node makes of a function: Rust's impl/trait versus
// mod/source_file, Python's class versus function/module.
enum class Scope : std::uint8_t { None, MethodScope, FunctionScope };

Scope scope_after(OutlineLanguage language, std::string_view kind, Scope inherited) {
  if (language == OutlineLanguage::Rust) {
    if (kind == "impl_item" || kind == "trait_item") return Scope::MethodScope;
    if (kind == "mod_item" || kind == "source_file") return Scope::FunctionScope;
  } else if (language == OutlineLanguage::Python) {
    if (kind == "class_definition") return Scope::MethodScope;
    if (kind == "function_definition" || kind == "module") return Scope::FunctionScope;
  }
  return inherited;
}

template <std::size_t N>
bool one_of(std::string_view kind, const std::array<std::string_view, N>& kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

struct Found {
  SymbolKind kind;
  std::string name;
};

class Walker {
 public:
  Walker(OutlineLanguage language, std::string_view text) : language_(language), text_(text) {}

  // The cleaned text of the node's field, or nothing when the field is missing or its text
  // is not valid UTF-8.
  std::optional<std::string> field_text(TSNode node, std::string_view field) const {
    const TSNode child = ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
    if (ts_node_is_null(child)) return std::nullopt;
    const std::uint32_t start = ts_node_start_byte(child);
    const std::uint32_t end = ts_node_end_byte(child);
    if (end < start || end > text_.size()) return std::nullopt;
    const std::string_view raw = text_.substr(start, end - start);
    if (!is_valid_utf8(raw)) return std::nullopt;
    return clean_symbol_name(raw);
  }

  std::optional<Found> named(TSNode node, SymbolKind kind, std::string_view field = "name") const {
    auto name = field_text(node, field);
    if (!name) return std::nullopt;
    return Found{kind, std::move(*name)};
  }

  bool value_is_function(TSNode declarator) const {
    const TSNode value = ts_node_child_by_field_name(declarator, "value", 5);
    if (ts_node_is_null(value)) return false;
    const std::string_view kind = ts_node_type(value);
    return kind == "arrow_function" || kind == "function_expression";
  }

  std::optional<Found> symbol_for_node(TSNode node, std::string_view kind, Scope scope) const {
    switch (language_) {
      case OutlineLanguage::Rust:
        if (kind == "function_item")
          return named(node, scope == Scope::MethodScope ? SymbolKind::Method : SymbolKind::Function);
        if (kind == "struct_item") return named(node, SymbolKind::Struct);
        if (one_of(kind, std::array<std::string_view, 5>{"enum_item", "type_item", "union_item", "trait_item",
                                                         "mod_item"}))
          return named(node, SymbolKind::Section);
        if (kind == "impl_item") {
          auto type = field_text(node, "type");
          if (!type) return std::nullopt;
          auto trait = field_text(node, "trait");
          return Found{SymbolKind::Section, trait ? "impl " + *trait + " for " + *type : "impl " + *type};
        }
        return std::nullopt;
      case OutlineLanguage::TypeScript:
      case OutlineLanguage::Tsx:
        if (one_of(kind, std::array<std::string_view, 3>{"class", "class_declaration", "abstract_class_declaration"}))
          return named(node, SymbolKind::Class);
        if (one_of(kind, std::array<std::string_view, 3>{"method_definition", "method_signature",
                                                         "abstract_method_signature"}))
          return named(node, SymbolKind::Method);
        if (one_of(kind, std::array<std::string_view, 3>{"function_declaration", "generator_function_declaration",
                                                         "function_signature"}))
          return named(node, SymbolKind::Function);
        if (kind == "variable_declarator")
          return value_is_function(node) ? named(node, SymbolKind::Function) : std::nullopt;
        if (one_of(kind, std::array<std::string_view, 4>{"interface_declaration", "enum_declaration",
                                                         "type_alias_declaration", "module"}))
          return named(node, SymbolKind::Section);
        return std::nullopt;
      case OutlineLanguage::JavaScript:
        if (kind == "class" || kind == "class_declaration") return named(node, SymbolKind::Class);
        if (kind == "method_definition") return named(node, SymbolKind::Method);
        if (kind == "function_declaration" || kind == "generator_function_declaration")
          return named(node, SymbolKind::Function);
        if (kind == "variable_declarator")
          return value_is_function(node) ? named(node, SymbolKind::Function) : std::nullopt;
        return std::nullopt;
      case OutlineLanguage::Python:
        if (kind == "function_definition")
          return named(node, scope == Scope::MethodScope ? SymbolKind::Method : SymbolKind::Function);
        if (kind == "class_definition") return named(node, SymbolKind::Class);
        return std::nullopt;
      case OutlineLanguage::Json:
        if (kind == "pair") return named(node, SymbolKind::Section, "key");
        return std::nullopt;
      case OutlineLanguage::Yaml:
        if (kind == "block_mapping_pair" || kind == "flow_pair") return named(node, SymbolKind::Section, "key");
        return std::nullopt;
      case OutlineLanguage::Markdown:
      case OutlineLanguage::None:
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Walks the named descendants of `root` depth first with an explicit stack (the cursor's
  // own), so the depth of the input never reaches the call stack. A node that is a symbol
  // collects the symbols inside it as its children; any other named node is transparent.
  std::vector<DocumentSymbol> collect_symbols(TSNode root, const SharedText& path) {
    struct Flat {
      DocumentSymbol symbol;
      std::ptrdiff_t parent = -1;  // index into `flat`, -1 at the top level
      SharedText shared_name;      // the name, once a child needs it as its parent's name
      std::uint32_t child_count = 0;
    };
    struct Frame {
      std::ptrdiff_t parent;  // the symbol that children found here belong to
      std::uint32_t depth;    // how many symbols enclose this level
      Scope scope;
    };
    std::vector<Flat> flat;
    std::vector<Frame> frames{{-1, 0, scope_after(language_, ts_node_type(root), Scope::None)}};

    TSTreeCursor cursor = ts_tree_cursor_new(root);
    struct CursorGuard {
      TSTreeCursor* c;
      ~CursorGuard() { ts_tree_cursor_delete(c); }
    } guard{&cursor};

    bool more = ts_tree_cursor_goto_first_child(&cursor);
    while (more) {
      const TSNode node = ts_tree_cursor_current_node(&cursor);
      const Frame here = frames.back();
      bool descend = false;
      Frame inner = here;
      if (ts_node_is_named(node)) {
        const std::string_view kind = ts_node_type(node);
        inner.scope = scope_after(language_, kind, here.scope);
        descend = true;
        if (auto found = symbol_for_node(node, kind, here.scope)) {
          // Made in its place: a symbol is a large object to move. Room for the first 64 at once
          // (most files hold fewer), so small outlines never regrow.
          if (flat.capacity() == 0) flat.reserve(64);
          Flat& entry = flat.emplace_back();
          entry.parent = here.parent;
          DocumentSymbol& symbol = entry.symbol;
          symbol.name = std::move(found->name);
          symbol.kind = found->kind;
          symbol.path = path;
          const TSPoint start = ts_node_start_point(node);
          const TSPoint end = ts_node_end_point(node);
          symbol.range = {{start.row + 1, start.column}, {end.row + 1, end.column}};
          if (here.parent >= 0) {
            Flat& parent = flat[static_cast<std::size_t>(here.parent)];
            if (parent.child_count++ == 0) parent.shared_name = parent.symbol.name;
            symbol.parent_name = parent.shared_name;
          }
          inner.parent = static_cast<std::ptrdiff_t>(flat.size() - 1);
          inner.depth = here.depth + 1;
          // Below the depth limit nothing more could be kept, so the subtree is not entered.
          descend = inner.depth < kMaxSymbolDepth;
        }
      }
      if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
        frames.push_back(inner);
        continue;
      }
      while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
        if (frames.size() == 1) {
          more = false;
          break;
        }
        ts_tree_cursor_goto_parent(&cursor);
        frames.pop_back();
      }
    }

    // Assemble the trees bottom-up: every node's descendants come after it in `flat`, so going
    // backwards each node is complete when it is moved into its parent. Children arrive in
    // reverse and are put in document order just before their parent takes them.
    // Each list gets room for exactly its symbols.
    std::vector<DocumentSymbol> top;
    top.reserve(static_cast<std::size_t>(
        std::count_if(flat.begin(), flat.end(), [](const Flat& entry) { return entry.parent < 0; })));
    for (Flat& entry : flat) entry.symbol.children.reserve(entry.child_count);
    for (std::size_t i = flat.size(); i-- > 0;) {
      Flat& entry = flat[i];
      std::reverse(entry.symbol.children.begin(), entry.symbol.children.end());
      if (entry.parent < 0)
        top.push_back(std::move(entry.symbol));
      else
        flat[static_cast<std::size_t>(entry.parent)].symbol.children.push_back(std::move(entry.symbol));
    }
    std::reverse(top.begin(), top.end());
    return top;
  }

 private:
  OutlineLanguage language_;
  std::string_view text_;
};

// ---- markdown headings -------------------------------------------------------------------

bool only_of(std::string_view text, char c) {
  return std::all_of(text.begin(), text.end(), [c](char x) { return x == c; });
}

struct Heading {
  DocumentSymbol symbol;
  int level;
};

}  // namespace

void check_grammar_abi_version(std::uint32_t version) {
  if (version < kMinAbiVersion || version > kMaxAbiVersion)
    throw unknown("Failed to load parser: Incompatible language version " + std::to_string(version) +
                  ". Expected minimum " + std::to_string(kMinAbiVersion) + ", maximum " +
                  std::to_string(kMaxAbiVersion));
}

std::string clean_symbol_name(std::string_view text) {
  std::string_view s = trim_white_space(text);
  for (char quote : {'"', '\'', '`'}) {
    while (!s.empty() && s.front() == quote) s.remove_prefix(1);
    while (!s.empty() && s.back() == quote) s.remove_suffix(1);
  }
  return std::string(s);
}

OutlineLanguage outline_language_for_path(std::string_view path) {
  const std::string ext = lower_extension(path);
  if (ext == "rs") return OutlineLanguage::Rust;
  if (ext == "ts" || ext == "mts" || ext == "cts") return OutlineLanguage::TypeScript;
  if (ext == "tsx") return OutlineLanguage::Tsx;
  if (ext == "js" || ext == "mjs" || ext == "cjs" || ext == "jsx") return OutlineLanguage::JavaScript;
  if (ext == "py" || ext == "pyw") return OutlineLanguage::Python;
  if (ext == "md" || ext == "markdown") return OutlineLanguage::Markdown;
  if (ext == "json" || ext == "jsonc") return OutlineLanguage::Json;
  if (ext == "yml" || ext == "yaml") return OutlineLanguage::Yaml;
  return OutlineLanguage::None;
}

const TSLanguage* outline_grammar(OutlineLanguage language) {
  return kLanguages[static_cast<std::size_t>(language)].grammar();
}

std::optional<std::string> stored_language_name(OutlineLanguage language) {
  if (language == OutlineLanguage::None) return std::nullopt;
  return std::string(kLanguages[static_cast<std::size_t>(language)].stored_name);
}

std::vector<DocumentSymbol> collect_source_symbols(OutlineLanguage language, std::string_view path,
                                                   std::string_view text) {
  if (language == OutlineLanguage::None) return {};
  const Parse parse(language, text);
  if (language == OutlineLanguage::Markdown) return {};
  Walker walker(language, text);
  return walker.collect_symbols(parse.root(), SharedText(utf8_lossy(path)));
}

std::vector<DocumentSymbol> markdown_heading_symbols(std::string_view path, std::string_view text) {
  const SharedText path_text(utf8_lossy(path));
  const std::vector<std::string_view> lines = split_lines(text);

  std::vector<Heading> headings;
  auto add = [&](std::size_t i, int level, std::string_view name, std::size_t start_column, std::size_t end_column) {
    DocumentSymbol symbol;
    symbol.name = std::string(name);
    symbol.kind = SymbolKind::Heading;
    symbol.path = path_text;
    const auto line = static_cast<std::uint32_t>(i + 1);
    symbol.range = {{line, static_cast<std::uint32_t>(start_column)}, {line, static_cast<std::uint32_t>(end_column)}};
    headings.push_back({std::move(symbol), level});
  };

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view t = trim_start_white_space(line);
    if (!t.empty()) {
      const std::size_t n = std::min(t.find_first_not_of('#'), t.size());
      if (n >= 1 && n <= 6) {
        std::string_view rest = trim_white_space(t.substr(n));
        while (!rest.empty() && rest.back() == '#') rest.remove_suffix(1);
        rest = trim_white_space(rest);
        if (!rest.empty()) {
          add(i, static_cast<int>(n), rest, line.size() - t.size(), line.size());
          continue;
        }
      }
    }
    if (i + 1 < lines.size()) {
      const std::string_view current = trim_white_space(line);
      const std::string_view underline = trim_white_space(lines[i + 1]);
      if (!current.empty() && underline.size() >= 3) {
        const int level = only_of(underline, '=') ? 1 : only_of(underline, '-') ? 2 : 0;
        if (level != 0) {
          add(i, level, current, 0, line.size());
          ++i;  // the underline
        }
      }
    }
  }

  // Nest by level. Headings have at most six levels, so the trees stay shallow; the stack
  // holds the chain of open headings, each the last child of the one below it, which keeps
  // the pointers valid while later siblings are appended.
  struct Open {
    DocumentSymbol* symbol;
    int level;
    SharedText name;  // made when its first child needs it
  };
  std::vector<DocumentSymbol> top;
  std::vector<Open> open;
  for (Heading& h : headings) {
    while (!open.empty() && open.back().level >= h.level) open.pop_back();
    DocumentSymbol* placed;
    if (open.empty()) {
      top.push_back(std::move(h.symbol));
      placed = &top.back();
    } else {
      Open& parent = open.back();
      if (parent.symbol->children.empty()) parent.name = parent.symbol->name;
      h.symbol.parent_name = parent.name;
      parent.symbol->children.push_back(std::move(h.symbol));
      placed = &parent.symbol->children.back();
    }
    open.push_back({placed, h.level, {}});
  }
  return top;
}

DocumentStructure parse_document_structure(std::string_view path, std::string_view text) {
  const OutlineLanguage language = outline_language_for_path(path);
  DocumentStructure result;
  if (language == OutlineLanguage::None) return result;
  if (language == OutlineLanguage::Markdown) {
    // The block grammar's tree is not used for headings; the parse still has to succeed.
    {
      const Parse parse(language, text);
    }
    result.symbols = markdown_heading_symbols(path, text);
    result.tasks = extract_tasks(utf8_lossy(path), text);
  } else {
    result.symbols = collect_source_symbols(language, path, text);
  }
  result.language = stored_language_name(language);
  return result;
}

std::vector<DocumentSymbol> read_document_outline(const std::string& path) {
  const std::string text = read_text_file(path);
  return parse_document_structure(path, text).symbols;
}

}  // namespace mivo::structure
