#include "structure.hpp"

#include <algorithm>
#include <utility>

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
  return structure::ensured_tasks(root)->items;
}

std::vector<DocumentSymbol> get_workspace_symbols(CommandContext& ctx) {
  const std::string root = workspace_root(ctx.state);
  const std::shared_ptr<const WorkspaceIndex> index = structure::ensured_index(root);
  std::vector<DocumentSymbol> symbols;
  for (const IndexedFile& file : index->files) flatten_symbols(file.symbols, symbols);
  sort_workspace_symbols(symbols);
  return symbols;
}

TaskItem update_task(CommandContext& ctx, TaskUpdate update) {
  const std::string root = workspace_root(ctx.state);
  ensure_inside_workspace(root, update.path);
  return structure::apply_task_update(root, update);
}

}  // namespace mivo::desktop::commands
