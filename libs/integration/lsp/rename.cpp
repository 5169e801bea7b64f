#include "lsp/rename.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "lsp/convert.hpp"
#include "lsp/lsp_internal.hpp"
#include "mivo/model/beneath.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/paths.hpp"
#include "mivo/model/save_journal.hpp"
#include "mivo/model/store.hpp"

namespace mivo::lsp {

namespace {

[[noreturn]] void fail(std::string message) { throw AppError(ErrorKind::LspRequestFailed, std::move(message)); }

TextEdit read_text_edit(const Json& edit) {
  wire::expect_object(edit, "edit");
  const Json& range = wire::require(edit, "range");
  (void)from_lsp_range(range);  // checks the shape
  TextEdit out;
  out.start_line = range["start"]["line"].get<std::uint32_t>();
  out.start_character = range["start"]["character"].get<std::uint32_t>();
  out.end_line = range["end"]["line"].get<std::uint32_t>();
  out.end_character = range["end"]["character"].get<std::uint32_t>();
  out.new_text = wire::text(wire::require(edit, "newText"), "newText");
  return out;
}

// The text a file has now: the server's open document, else the file on disk, reached beneath
// the workspace root; a missing file is empty.
std::string current_text(LspServerEntry& entry, const RootDir& root, const std::string& path) {
  {
    std::lock_guard lock(entry.runtime_mutex);
    auto it = entry.runtime.documents.find(utf8_lossy(path));
    if (it != entry.runtime.documents.end() && it->second.open) return it->second.text;
  }
  const std::optional<std::string> relative = root.relative(path);
  if (!relative) throw_outside(root, path);
  const int probe = open_beneath_relative(root, *relative, O_PATH);
  if (probe == -ENOENT) return {};
  if (probe == -EXDEV) throw_outside(root, path);
  if (probe < 0) throw AppError::from_errno(-probe);
  ::close(probe);
  std::string text = read_regular_beneath(root, path);
  if (!is_valid_utf8(text)) throw AppError(ErrorKind::IoError, "stream did not contain valid UTF-8");
  return text;
}

// Which file a path names, so that two spellings of one file (a link, a linked folder, the
// workspace reached another way) share one set of edits: the device and inode of the nearest
// place that exists beneath the root, followed by the components still missing below it.
std::string file_identity(const RootDir& root, const std::string& path) {
  const std::optional<std::string> relative = root.relative(path);
  if (!relative) throw_outside(root, path);
  std::string head = path_key("/" + *relative).substr(1);
  std::string tail;
  while (true) {
    const int fd = open_beneath_relative(root, head.empty() ? "." : head, O_PATH);
    if (fd >= 0) {
      struct stat st {};
      const bool known = ::fstat(fd, &st) == 0;
      ::close(fd);
      if (!known) break;
      return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + tail;
    }
    if (fd == -EXDEV) throw_outside(root, path);
    if (head.empty()) break;
    const std::size_t slash = head.rfind('/');
    tail.insert(0, "/" + head.substr(slash == std::string::npos ? 0 : slash + 1));
    head.resize(slash == std::string::npos ? 0 : slash);
  }
  return path_key(path);
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void group_workspace_edit(const std::string& uri, const Json& edits, EditGroups& groups) {
  std::string path;
  try {
    path = file_uri_to_path(uri);
  } catch (const AppError&) {
    fail("Workspace edit referenced a non-file URI");
  }
  if (!edits.is_array()) fail("invalid type: expected a sequence of text edits");
  groups.total_edits += edits.size();
  const std::string key = path_key(path);
  auto it = std::find_if(groups.files.begin(), groups.files.end(),
                         [&](const FileEditGroup& g) { return path_key(g.path) == key; });
  if (it == groups.files.end()) {
    groups.files.push_back(FileEditGroup{path, {}});
    it = groups.files.end() - 1;
  }
  for (const Json& edit : edits) it->edits.push_back(read_text_edit(edit));
}

EditGroups read_workspace_edit(const Json& answer) {
  wire::expect_object(answer, "workspace edit");
  EditGroups groups;
  // A server that sends both forms describes one edit twice; "documentChanges" is the one that
  // counts, and "changes" is only read when it is absent.
  const Json* document_changes = wire::find(answer, "documentChanges");
  const bool has_document_changes = document_changes != nullptr && !document_changes->is_null();
  if (const Json* changes = wire::find(answer, "changes"); changes != nullptr && !changes->is_null()) {
    wire::expect_object(*changes, "changes");
    if (!has_document_changes)
      for (const auto& [uri, edits] : changes->items()) group_workspace_edit(uri, edits, groups);
  }
  if (const Json* changes = document_changes; has_document_changes) {
    if (!changes->is_array()) fail("invalid type: expected a sequence at `documentChanges`");
    for (const Json& change : *changes) {
      wire::expect_object(change, "documentChanges");
      if (change.contains("kind")) {
        const std::string kind = wire::text(change["kind"], "kind");
        if (kind != "create" && kind != "rename" && kind != "delete") fail("unknown variant `" + kind + "`");
        continue;  // file operations are not performed
      }
      const Json& document = wire::require(change, "textDocument");
      group_workspace_edit(wire::text(wire::require(document, "uri"), "uri"), wire::require(change, "edits"), groups);
    }
  }
  return groups;
}

std::string apply_text_edits(std::string text, std::vector<TextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) {
    return std::tie(a.start_line, a.start_character, a.end_line, a.end_character) >
           std::tie(b.start_line, b.start_character, b.end_line, b.end_character);
  });
  // Sorted from the last start to the first, each edit must end where the one applied before
  // it starts, or earlier: an edit reaching into another would replace text that is no longer
  // the text it was computed for. Insertions at one place are not overlaps.
  for (std::size_t i = 1; i < edits.size(); ++i) {
    const TextEdit& later = edits[i - 1];
    const TextEdit& earlier = edits[i];
    if (std::tie(earlier.end_line, earlier.end_character) > std::tie(later.start_line, later.start_character))
      fail("Workspace edit contained overlapping edits");
  }
  for (const TextEdit& edit : edits) {
    const std::size_t start = lsp_position_to_offset(text, edit.start_line, edit.start_character);
    const std::size_t end = lsp_position_to_offset(text, edit.end_line, edit.end_character);
    if (end < start) fail("LSP edit range ends before it starts");
    text.replace(start, end - start, edit.new_text);
  }
  return text;
}

LspRenameResult apply_workspace_edit(const std::shared_ptr<LspServerEntry>& entry, const std::string& root,
                                     const Json& answer, const std::function<void(const std::string&)>& written) {
  EditGroups groups = read_workspace_edit(answer);
  // Every file is checked before any is read or written; an existing entry (a link included)
  // must itself resolve inside the workspace, so no write goes through a link leading out.
  for (const FileEditGroup& group : groups.files) {
    reject_nul(group.path);
    ensure_creatable_inside_workspace(root, group.path);
    struct stat st {};
    if (::lstat(group.path.c_str(), &st) == 0) ensure_inside_workspace(root, group.path);
  }
  // From here on every file is reached beneath the root, so a folder swapped for a link to
  // outside after the checks above cannot redirect a read or a write.
  const RootDir root_dir = RootDir::open(root);
  // One group per file, whatever spelling each URI used: the first spelling names it.
  std::vector<FileEditGroup> merged;
  std::vector<std::string> identities;
  for (FileEditGroup& group : groups.files) {
    std::string identity = file_identity(root_dir, group.path);
    const auto same = std::find(identities.begin(), identities.end(), identity);
    if (same == identities.end()) {
      identities.push_back(std::move(identity));
      merged.push_back(std::move(group));
    } else {
      std::vector<TextEdit>& into = merged[static_cast<std::size_t>(same - identities.begin())].edits;
      into.insert(into.end(), std::make_move_iterator(group.edits.begin()), std::make_move_iterator(group.edits.end()));
    }
  }
  groups.files = std::move(merged);
  // Every edit of every file is applied in memory before anything is written.
  std::vector<LspFileEdit> files;
  files.reserve(groups.files.size());
  for (FileEditGroup& group : groups.files)
    files.push_back(LspFileEdit{group.path, apply_text_edits(current_text(*entry, root_dir, group.path), std::move(group.edits))});
  for (const LspFileEdit& file : files) {
    const std::string parent = parent_of(file.path);
    if (!parent.empty()) create_dirs_beneath(root_dir, parent);
    // Saved as the file commands save: a link at the place followed to its final target
    // beneath the root, the file replaced by rename only when no one can tell, and one written
    // in place recoverable at the next open should the save be cut short.
    const ParentAndName target = open_parent_beneath(root_dir, file.path, true);
    if (target.trailing_slash) throw AppError::from_errno(EISDIR);
    SaveRecovery recovery(root, root_dir.relative(file.path).value_or(file.path), file.content);
    save_file_at(target.dir.get(), target.name, file.content, file.path, {.backup = &recovery});
    if (written) written(file.path);
    sync_document_with_server(entry, file.path, file.content);
    send_did_save(*entry, file.path);
  }
  for (LspFileEdit& file : files) file.path = utf8_lossy(file.path);
  std::stable_sort(files.begin(), files.end(), [](const LspFileEdit& a, const LspFileEdit& b) { return a.path < b.path; });
  if (entry->listener) entry->listener();
  LspRenameResult result;
  result.files = std::move(files);
  result.total_edits = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(groups.total_edits, std::numeric_limits<std::uint32_t>::max()));
  return result;
}

}  // namespace mivo::lsp
