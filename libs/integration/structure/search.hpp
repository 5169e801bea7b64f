#pragma once
// Workspace search: a case-insensitive plain substring search, first over the names of the
// indexed symbols, then over the lines of the indexed files as they are on disk now.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/model/records.hpp"

namespace mivo::structure {

inline constexpr std::size_t kSearchMatchLimit = 500;
// A match shows at most about this many bytes of its line: a longer line is cut to a window
// around the hit (see run_workspace_search); the columns still count bytes of the whole line.
inline constexpr std::size_t kSearchLineWindow = 1000;

// The byte span in a line of the first occurrence of a lower-cased query.
struct LineHit {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Finds `lowered_query` in `line` lower-cased. The span is in bytes of `line` as given, also
// where lower-casing changes a character's length.
std::optional<LineHit> find_in_line(std::string_view line, std::string_view lowered_query);

// The text a match shows of its line: the line itself, or for a line longer than
// kSearchLineWindow bytes a window around the hit, cut on character boundaries, each cut marked
// with "…". A window starts a little before the hit, or at the line's start where a window cut
// at the front would not be shorter, in bytes, than the hit's column: so a text that starts with
// "…" and is not longer than `column_start` is a window, and any other text is the whole line
// or a window of its start, where the columns count bytes of the text as given.
std::string search_line_text(std::string_view line, LineHit hit);

// Searches the files of the workspace index (built first if it never was): per file, its
// symbol matches in pre-order, then one text match per matching line; at most 500 matches,
// each showing its line, or a window of it marked with "…" where the line is longer than
// kSearchLineWindow bytes; `truncated` when something was left to look at after the 500th. A query that is empty once
// trimmed answers nothing without touching the index. Files that cannot be read, are not
// UTF-8 or lie outside the workspace are skipped. Files are read on a few threads, one file in
// memory per thread.
WorkspaceSearchResult run_workspace_search(const std::string& root, const std::string& query);

}  // namespace mivo::structure
