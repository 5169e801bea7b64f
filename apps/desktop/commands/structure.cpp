#include "structure.hpp"

#include <algorithm>
#include <utility>

#include "index_hooks.hpp"
#include "mivo/model/beneath.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/paths.hpp"
#include "structure/index.hpp"
#include "structure/outline.hpp"
#include "structure/tasks.hpp"

namespace mivo::desktop::commands {

namespace {

// Every symbol of the index, each followed by its descendants (pre-order); children are kept.
void flatten_symbols(const std::vector<DocumentSymbol>& symbols, std::vector<DocumentSymbol>& out) {
  for (const DocumentSymbol& symbol : symbols) {
    out.push_back(symbol);
    flatten_symbols(symbol.children, out);
  }
}

void sort_workspace_symbols(std::vector<DocumentSymbol>& symbols) {
  std::ranges::stable_sort(symbols, [](const DocumentSymbol& a, const DocumentSymbol& b) {
    if (const int c = a.path.compare(b.path); c != 0) return c < 0;
    if (a.range.start.line != b.range.start.line) return a.range.start.line < b.range.start.line;
    if (a.range.start.column != b.range.start.column) return a.range.start.column < b.range.start.column;
    return a.name.compare(b.name) < 0;
  });
}

}  // namespace

// These commands run on the blocking pool; the workspace slot is held only while the root is
// copied, so a workspace closed meanwhile does not stop the work.

std::vector<std::string> get_workspace_files(CommandContext& ctx, std::optional<bool> include_hidden_files) {
  const std::string root = workspace_root(ctx.state);
  std::vector<std::string> files;
  for (const std::string& path : structure::walk_workspace(root, include_hidden_files.value_or(false)))
    files.push_back(utf8_lossy(path));
  std::ranges::sort(files);
  return files;
}

std::vector<DocumentSymbol> get_symbols(CommandContext& ctx, std::string path) {
  const std::string root = workspace_root(ctx.state);
  ensure_inside_workspace(root, path);
  // Read beneath the root; a pipe or a device is never opened.
  const std::string text = read_regular_beneath(RootDir::open(root), path);
  if (!is_valid_utf8(text)) throw AppError(ErrorKind::IoError, "stream did not contain valid UTF-8");
  return structure::parse_document_structure(utf8_lossy(path), text).symbols;
}

std::vector<TaskItem> get_tasks(CommandContext& ctx) {
  const std::string root = workspace_root(ctx.state);
  wait_for_queued_reindexes(root);
  return structure::ensured_tasks(root)->items;
}

std::vector<DocumentSymbol> collect_workspace_symbols(const WorkspaceIndex& index) {
  std::vector<DocumentSymbol> symbols;
  for (const IndexedFile& file : index.files) flatten_symbols(file.symbols, symbols);
  sort_workspace_symbols(symbols);
  return symbols;
}

namespace {

// Every symbol of the trees, in pre-order, by reference.
void collect_refs(const std::vector<DocumentSymbol>& symbols, std::vector<const DocumentSymbol*>& out) {
  for (const DocumentSymbol& symbol : symbols) {
    out.push_back(&symbol);
    collect_refs(symbol.children, out);
  }
}

bool all_in_file(const std::vector<DocumentSymbol>& symbols, const SharedText& path) {
  return std::ranges::all_of(
      symbols, [&](const DocumentSymbol& s) { return s.path == path && all_in_file(s.children, path); });
}

// About the size of the answer's text, a little more as a rule: each symbol is written at its own
// place in the list and again inside each symbol that encloses it. Written into a buffer of that
// size from the start, a large answer is never copied while it grows, and its memory comes
// straight from the system and goes back to it when the answer is dropped (a buffer that grows
// step by step leaves its smaller steps in the heap).
std::size_t answer_size_estimate(const std::vector<DocumentSymbol>& symbols, std::size_t depth) {
  // The keys, brackets, kind and numbers of one written entry take about this much.
  constexpr std::size_t kEntry = 130;
  std::size_t size = 0;
  for (const DocumentSymbol& s : symbols) {
    size += (depth + 1) * (kEntry + s.name.size() + s.path.size() + (s.parent_name ? s.parent_name->size() : 0));
    size += answer_size_estimate(s.children, depth + 1);
  }
  return size;
}

}  // namespace

// The answer of collect_workspace_symbols, written as compact JSON text straight from the
// index: each entry is written from the symbol where it stands in its tree, with its children,
// so no symbol is copied. The sort looks at references only; when every file's symbols carry
// the file's own path and the files with symbols come in strictly increasing path order (as
// a built index has them), the whole sort is a sort within each file.
std::string write_workspace_symbols(const WorkspaceIndex& index) {
  bool per_file = true;
  const SharedText* previous = nullptr;
  for (const IndexedFile& file : index.files) {
    if (file.symbols.empty()) continue;
    if ((previous != nullptr && previous->compare(file.path) >= 0) || !all_in_file(file.symbols, file.path)) {
      per_file = false;
      break;
    }
    previous = &file.path;
  }
  auto before = [](const DocumentSymbol* a, const DocumentSymbol* b) {
    if (const int c = a->path.compare(b->path); c != 0) return c < 0;
    if (a->range.start.line != b->range.start.line) return a->range.start.line < b->range.start.line;
    if (a->range.start.column != b->range.start.column) return a->range.start.column < b->range.start.column;
    return a->name.compare(b->name) < 0;
  };
  std::size_t size = 0;
  for (const IndexedFile& file : index.files) size += answer_size_estimate(file.symbols, 0);
  std::string text;
  // Room for the envelope that the shell puts around the text in place.
  text.reserve(size + size / 8 + 16);
  TextWriter writer(text, -1);
  writer.begin_array();
  std::vector<const DocumentSymbol*> refs;
  auto write_refs = [&] {
    std::ranges::stable_sort(refs, before);
    for (const DocumentSymbol* symbol : refs) Codec<DocumentSymbol>::write_text(*symbol, writer);
    refs.clear();
  };
  if (per_file) {
    for (const IndexedFile& file : index.files) {
      collect_refs(file.symbols, refs);
      write_refs();
    }
  } else {
    for (const IndexedFile& file : index.files) collect_refs(file.symbols, refs);
    write_refs();
  }
  writer.end_array();
  return text;
}

JsonText get_workspace_symbols(CommandContext& ctx) {
  const std::string root = workspace_root(ctx.state);
  wait_for_queued_reindexes(root);
  const std::shared_ptr<const WorkspaceIndex> index = structure::ensured_index(root);
  try {
    return JsonText{write_workspace_symbols(*index)};
  } catch (const AppError& e) {
    if (e.kind() != ErrorKind::SerializationError) throw;
    throw UnwritableAnswer{e.message()};
  }
}

TaskItem update_task(CommandContext& ctx, TaskUpdate update) {
  const std::string root = workspace_root(ctx.state);
  ensure_inside_workspace(root, update.path);
  wait_for_queued_reindexes(root);  // the task cache it checks against includes recent saves
  return structure::apply_task_update(root, update);
}

}  // namespace mivo::desktop::commands
