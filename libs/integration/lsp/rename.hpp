#pragma once
// Applying a rename's workspace edit to the files it names.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lsp/lsp_manager.hpp"
#include "lsp/lsp_types.hpp"

namespace mivo::lsp {

struct TextEdit {
  std::uint32_t start_line = 0, start_character = 0, end_line = 0, end_character = 0;  // protocol positions
  std::string new_text;
};

struct FileEditGroup {
  std::string path;  // as the first URI of the file gave it
  std::vector<TextEdit> edits;
};

// Groups keyed by the path compared component by component.
struct EditGroups {
  std::vector<FileEditGroup> files;
  std::uint64_t total_edits = 0;
};

// Adds one URI's edits (a JSON list of text edits) to the groups, or LspRequestFailed.
void group_workspace_edit(const std::string& uri, const Json& edits, EditGroups& groups);
// Reads a workspace edit: "documentChanges" when present, else "changes"; file operations
// are skipped.
EditGroups read_workspace_edit(const Json& answer);
// Applies the edits, sorted last to first (stably), to `text`; overlapping edits fail.
std::string apply_text_edits(std::string text, std::vector<TextEdit> edits);

// Checks every file against the workspace, joins the edits of one file named in several ways,
// computes every new text (from the server's open document, else the file on disk) before
// writing any, then saves each file as the file commands do, reaching it beneath the
// workspace root, hands its path to `written` and tells `entry` about it. Calls the entry's
// listener once at the end.
LspRenameResult apply_workspace_edit(const std::shared_ptr<LspServerEntry>& entry, const std::string& root,
                                     const Json& answer,
                                     const std::function<void(const std::string&)>& written = {});

}  // namespace mivo::lsp
