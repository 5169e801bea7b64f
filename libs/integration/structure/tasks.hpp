#pragma once
// Markdown task lines ("- [ ] ", "- [x] ", "- [X] " after any indentation), their lanes, and
// the rewrite of one task line on disk.
//
// A task's text may hold a status marker "<!-- mivo:status=VALUE -->"; the value
// "in-progress" (ASCII case ignored) puts an open task in the in-progress lane.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/model/records.hpp"

namespace mivo::structure {

// ---- text helpers shared by the structure code -------------------------------------------

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
// `text` without leading (and trailing) Unicode white space. Bytes that are not valid UTF-8
// are never white space.
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// `text` lower-cased by the Unicode rules, the same in every locale: each code point's
// lower-case mapping, "İ" becoming "i̇" and a capital sigma at the end of a word "ς". Each
// byte that is not part of valid UTF-8 becomes U+FFFD. When `origin` is given it receives, for
// each byte of the result, the offset in `text` of the code point that produced it.
std::string lower_case(std::string_view text, std::vector<std::uint32_t>* origin = nullptr);

// The length of the UTF-8 sequence that starts at text[offset] (1 for an invalid byte).
std::size_t sequence_length_at(std::string_view text, std::size_t offset);

// The lines of a text split at "\n", with a "\r" just before the "\n" dropped. A final "\n"
// does not open an empty last line, so an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// ---- tasks -------------------------------------------------------------------------------

// The version of a file's content: a digest of its bytes (64-bit FNV-1a) as 16 lower-case hex
// digits. Equal bytes give equal versions, whenever and however they were written.
std::string content_version(std::string_view bytes);

// Every task line of `text`, in line order, each carrying `path` and, as its `file_version`,
// the content_version of the whole `text` (which is therefore the whole file).
std::vector<TaskItem> extract_tasks(std::string_view path, std::string_view text);

// The task on one line (`index` counts from 0), or nothing when the line is not a task.
std::optional<TaskItem> parse_task_line(std::string_view path, std::size_t index, std::string_view line);

struct TaskText {
  std::string text;
  TaskLane lane = TaskLane::Todo;
};

// The text and lane of what follows a task prefix: trimmed, with the first complete status
// marker cut out (the two sides joined as they stand) and trimmed again.
TaskText split_status_marker(std::string_view rest, bool checked);

// extract_tasks over `text`, the file-system path turned into text (invalid UTF-8 replaced).
std::vector<TaskItem> document_tasks(const std::string& path, std::string_view text);

// The first task with that line number, or null.
const TaskItem* find_task_at_line(const std::vector<TaskItem>& tasks, std::uint32_t line_number);

// Rewrites the task line `update.line_number` of `update.path` (which must lie inside `root`)
// to the update's state and lane, refreshes the workspace index for the file, and returns the
// task as it now reads, with the version of the file as written. Only the bytes of the target
// line change; its line ending and every other byte of the file are kept. Errors: the guard's
// failure; the mapped read or write error; IoError "stream did not contain valid UTF-8"; Unknown
// "Task at {}:{} changed on disk" when the update names a `file_version` that is not the file's
// any more; Unknown "Task line {} is outside {}" (line 0 or past the last line); Unknown "Line is
// not a markdown task: {}"; Unknown "Task at {}:{} changed on disk" when the line no longer
// holds the task with the update's `text` (or, without one, the task that the task cache shows
// there, for a markdown file), with its `was_checked` state, or is not the `occurrence` of that
// task the update names; the refresh's failure.
TaskItem apply_task_update(const std::string& root, const TaskUpdate& update);

}  // namespace mivo::structure
