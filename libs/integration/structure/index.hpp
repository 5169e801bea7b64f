#pragma once
// The workspace index: `.mivo/index/manifest.json` (every indexed file with its modification
// time, outline language and symbols) and `.mivo/tasks/cache.json` (the markdown tasks of those
// files). Built whole by rebuild_workspace_index, patched one file at a time by
// refresh_workspace_index.
//
// Roots and paths are used as given (callers check them). Writes of the two files are atomic
// and serialised within the process, so concurrent builds and refreshes never leave a torn or
// mixed file; the last writer wins. Failures are thrown as mivo::AppError.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "mivo/model/beneath.hpp"
#include "mivo/model/records.hpp"
#include "structure/outline.hpp"

namespace mivo::structure {

// What the walk does with a directory below the starting one that cannot be listed.
enum class UnlistableDir : std::uint8_t { Fail, Skip };

// Every entry below `dir` except directories, depth first; at each level the entries are taken
// in the order of their lower-cased (Unicode) paths. ".mivo" is never entered nor listed, names
// starting with "." only with `include_hidden`. Symbolic links to directories are neither
// followed nor listed. A `dir` that cannot be listed fails with the mapped system error; a
// sub-directory fails the same way or is skipped, as `unlistable` says.
std::vector<std::string> walk_workspace(const std::string& dir, bool include_hidden,
                                        UnlistableDir unlistable = UnlistableDir::Fail);

// `path` without `root` as a leading run of whole components; `path` itself when `root` is not
// such a prefix.
std::string relative_to_root(const std::string& root, const std::string& path);

// The index entry of one file: the modification time is read from the file (links followed);
// a time before 1970 counts as 0. A metadata failure is the mapped system error.
IndexedFile build_indexed_file(const std::string& root, const std::string& path, const DocumentStructure& structure);

// Builds both files from scratch: walks the root (hidden entries and unlistable sub-folders
// skipped), parses every regular, non-binary UTF-8 file on a small pool of threads, and writes
// the manifest, then the task cache.
void rebuild_workspace_index(const std::string& root);

// The same build, which stops early and writes nothing once `stop` is set (checked between
// folders and files, and last just before writing). Returns false when it stopped.
bool rebuild_workspace_index(const std::string& root, const std::atomic<bool>& stop);

// Replaces the entries and tasks of one file (removing them when the file is gone, binary or
// not UTF-8); rebuilds instead when the index was never built. The index it replaces is freed
// whole (return_free_memory() afterwards hands its memory back). Waits for a rebuild of the same
// root that is running, so that the rebuild cannot put back what the file held before.
// What is indexed at the path is exactly what the full build indexes there: its walk decides,
// so hidden names, the store, links to folders and what lies below them stay out, a file
// reached through a link to a folder is indexed at its real place (see index_names), and a
// folder has the files below it indexed. Entries of files below the path go as well, so a
// folder renamed, moved or deleted takes its files' entries with it. Every link the walk lists
// is indexed again too, since its target may be what changed.
// A file with other names (hard links) has its entries under those names indexed again too:
// a save writes such a file in place, which changes it under every name.
void refresh_workspace_index(const std::string& root, const std::string& path);

// A regular file by its identity.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
// The file at `path` (links followed) when it is a regular file with more than one name.
std::optional<FileId> file_with_other_names(const std::string& path);

// The same for several paths at once: one patch of the stored index, written once. `shared`
// are files with other names that the paths named when they were changed (a patch that runs
// later may no longer find them there): their names are indexed again as well.
void refresh_workspace_index(const std::string& root, const std::vector<std::string>& paths,
                             const std::vector<FileId>& shared = {});

// The names under which the full build may meet what `path` names, `path` (without a closing
// "/") first: with the folders above it resolved, as the build, which never enters a link to a
// folder, finds it; and, when `path` resolves to another place in the workspace (a link), that
// place, whose file a save through the link changed. Links are resolved now: callers that
// patch later take the names when the change is made.
std::vector<std::string> index_names(const std::string& root, const std::string& path);

// The text of a regular file beneath the root (links that stay inside followed) that is valid
// UTF-8, with its modification time in milliseconds (before 1970: 0), from one open; nothing
// for anything else or on any failure. A named pipe or a device is never opened.
struct FileText {
  std::string text;
  std::uint64_t modified_millis = 0;
};
std::optional<FileText> read_utf8_regular_file(const RootDir& root, const std::string& path);

// Symbols nested deeper than this are left out of the manifest. Each level of symbols is two
// levels of JSON (the symbol and its list of children), and with the levels around them (the
// manifest, its files, a symbol's range and position) 61 levels is the deepest that keeps the
// manifest within the 127 levels a stored file may have, so it always reads back.
inline constexpr std::size_t kMaxStoredSymbolDepth = 61;

// Drops the symbols below `levels` levels (the top level counting as one).
void cap_symbol_depth(std::vector<DocumentSymbol>& symbols, std::size_t levels);

// Rebuilds when the stored index or task cache was never built; otherwise does nothing.
// When a rebuild of the same root is already running, or held as scheduled, waits for it
// instead of starting another.
void ensure_workspace_index(const std::string& root);

// Marks a rebuild of `root` as scheduled from the moment it is queued until the index thread
// has run it (or dropped it): one release for every hold.
void hold_scheduled_build(const std::string& root);
void release_scheduled_build(const std::string& root);

// ensure_workspace_index, then the stored index or task cache: read under the lock that
// serialises their writes, or the lists just built. The last pair read or written is kept in
// memory and reused while neither file has changed on disk.
std::shared_ptr<const WorkspaceIndex> ensured_index(const std::string& root);
std::shared_ptr<const TaskCache> ensured_tasks(const std::string& root);

// Hands the memory that the heap holds free back to the system. It walks the whole heap: never
// on the window's thread, nor before an answer that someone waits for.
void return_free_memory();

// Stable sorts: files by relative_path (bytes); tasks by path (bytes), then line number.
void sort_index_files(std::vector<IndexedFile>& files);
void sort_task_items(std::vector<TaskItem>& items);

}  // namespace mivo::structure
