#include "structure/tasks.hpp"

#include <algorithm>

#include <glib.h>

#include "mivo/model/app_error.hpp"
#include "mivo/model/beneath.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/paths.hpp"
#include "mivo/model/save_journal.hpp"
#include "mivo/model/store.hpp"
#include "structure/index.hpp"
#include "structure/outline.hpp"

namespace mivo::structure {

namespace {

constexpr std::string_view kOpenPrefix = "- [ ] ";
constexpr std::string_view kCheckedPrefix = "- [x] ";
constexpr std::string_view kCheckedUpperPrefix = "- [X] ";
constexpr std::string_view kMarkerStart = "<!-- mivo:status=";
constexpr std::string_view kMarkerEnd = "-->";
constexpr std::string_view kInProgressMarker = " <!-- mivo:status=in-progress -->";

// The code point of a UTF-8 sequence at the front of `text` and its length; an invalid or
// cut-off sequence yields U+FFFD of length 1, which is never white space.
std::pair<char32_t, std::size_t> decode_front(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || length > text.size()) return {0xFFFD, 1};
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (p[i] & 0x3F);
  }
  return {c, length};
}

// The start of the last code point of a non-empty text.
std::size_t last_sequence_start(std::string_view text) {
  std::size_t start = text.size() - 1;
  const std::size_t floor = text.size() >= 4 ? text.size() - 4 : 0;
  while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

// The checked flag of a task prefix at the front of `text`, or nothing.
std::optional<bool> task_prefix(std::string_view text) {
  if (text.starts_with(kOpenPrefix)) return false;
  if (text.starts_with(kCheckedPrefix) || text.starts_with(kCheckedUpperPrefix)) return true;
  return std::nullopt;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

struct LineSpan {
  std::size_t start = 0;
  std::size_t length = 0;  // without the line ending
};

// The lines of `text` as byte spans, by the rules of split_lines.
std::vector<LineSpan> line_spans(std::string_view text) {
  std::vector<LineSpan> spans;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      spans.push_back({start, text.size() - start});
      break;
    }
    std::size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    spans.push_back({start, length});
    start = end + 1;
  }
  return spans;
}

// Which task of the same text and checked state as `task` the line `index` holds, counting the
// task lines of `text` from the top from 1.
std::uint32_t task_occurrence(std::string_view text, const std::vector<LineSpan>& spans, std::size_t index,
                              const TaskItem& task) {
  std::uint32_t occurrence = 1;
  for (std::size_t i = 0; i < index; ++i) {
    const std::optional<TaskItem> other = parse_task_line({}, i, text.substr(spans[i].start, spans[i].length));
    if (other && other->checked == task.checked && other->text == task.text) ++occurrence;
  }
  return occurrence;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, length] = decode_front(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_start_white_space(text);
  while (!text.empty()) {
    const std::size_t start = last_sequence_start(text);
    auto [c, length] = decode_front(text.substr(start));
    if (start + length != text.size() || !is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::size_t sequence_length_at(std::string_view text, std::size_t offset) {
  return decode_front(text.substr(offset)).second;
}

std::string lower_case(std::string_view text, std::vector<std::uint32_t>* origin) {
  std::string lowered;
  lowered.reserve(text.size());
  if (origin != nullptr) {
    origin->clear();
    origin->reserve(text.size());
  }
  // Whether the code point before the current one is a letter, for the final sigma.
  bool after_letter = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[offset]);
    std::size_t length = 1;
    if (byte < 0x80) {
      lowered.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte));
      after_letter = g_ascii_isalpha(static_cast<char>(byte));
    } else {
      auto [c, n] = decode_front(text.substr(offset));
      length = n;
      gunichar mapped = c;
      if (c == 0x0130) {
        lowered += "i\xCC\x87";  // U+0069 U+0307
        mapped = 0;
      } else if (c == 0x03A3) {
        const std::size_t next = offset + n;
        const bool letter_follows =
            next < text.size() && g_unichar_isalpha(decode_front(text.substr(next)).first);
        mapped = after_letter && !letter_follows ? 0x03C2 : 0x03C3;
      } else {
        mapped = g_unichar_tolower(c);
      }
      if (mapped != 0) {
        char utf8[6];
        lowered.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(mapped, utf8)));
      }
      after_letter = g_unichar_isalpha(c);
    }
    if (origin != nullptr) origin->resize(lowered.size(), static_cast<std::uint32_t>(offset));
    offset += length;
  }
  return lowered;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const LineSpan& span : line_spans(text)) lines.push_back(text.substr(span.start, span.length));
  return lines;
}

TaskText split_status_marker(std::string_view rest, bool checked) {
  std::string_view text = trim_white_space(rest);
  TaskText result{std::string(text), checked ? TaskLane::Done : TaskLane::Todo};
  const std::size_t marker = text.find(kMarkerStart);
  if (marker == std::string_view::npos) return result;
  const std::size_t close = text.find(kMarkerEnd, marker);
  if (close == std::string_view::npos) return result;

  const std::size_t value_start = marker + kMarkerStart.size();
  // "-->" may begin inside "<!-- mivo:status=" only in theory; the value is then empty.
  const std::string_view value =
      close > value_start ? trim_white_space(text.substr(value_start, close - value_start)) : std::string_view{};
  if (!checked && equals_ascii_ci(value, "in-progress")) result.lane = TaskLane::InProgress;

  std::string joined(text.substr(0, marker));
  joined += text.substr(close + kMarkerEnd.size());
  result.text = std::string(trim_white_space(joined));
  return result;
}

std::optional<TaskItem> parse_task_line(std::string_view path, std::size_t index, std::string_view line) {
  const std::string_view body = trim_start_white_space(line);
  const std::optional<bool> checked = task_prefix(body);
  if (!checked) return std::nullopt;
  TaskText parsed = split_status_marker(body.substr(kOpenPrefix.size()), *checked);
  return TaskItem{std::move(parsed.text), *checked, std::string(path), static_cast<std::uint32_t>(index + 1),
                  parsed.lane};
}

std::string content_version(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ull;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string version(16, '0');
  for (std::size_t i = version.size(); i-- > 0; hash >>= 4) version[i] = kDigits[hash & 0xF];
  return version;
}

std::vector<TaskItem> extract_tasks(std::string_view path, std::string_view text) {
  std::vector<TaskItem> tasks;
  std::size_t index = 0;
  for (std::string_view line : split_lines(text)) {
    if (auto task = parse_task_line(path, index, line)) tasks.push_back(std::move(*task));
    ++index;
  }
  if (!tasks.empty()) {
    const std::string version = content_version(text);
    for (TaskItem& task : tasks) task.file_version = version;
  }
  return tasks;
}

std::vector<TaskItem> document_tasks(const std::string& path, std::string_view text) {
  return extract_tasks(utf8_lossy(path), text);
}

const TaskItem* find_task_at_line(const std::vector<TaskItem>& tasks, std::uint32_t line_number) {
  auto it = std::ranges::find(tasks, line_number, &TaskItem::line_number);
  return it == tasks.end() ? nullptr : &*it;
}

TaskItem apply_task_update(const std::string& root, const TaskUpdate& update) {
  ensure_inside_workspace(root, update.path);
  // Read and written beneath the root, so that what was checked is what is rewritten.
  const RootDir root_dir = RootDir::open(root);
  std::optional<OpenedFile> opened = open_regular_beneath(root_dir, update.path);
  if (!opened) {
    (void)read_regular_beneath(root_dir, update.path);  // throws the reason
    throw AppError(ErrorKind::Unknown, path_display(update.path) + " changed on disk");  // replaced meanwhile
  }
  const struct stat read_stat = opened->st;
  const std::string text = read_bytes_fd(opened->fd.release());
  if (!is_valid_utf8(text)) throw AppError(ErrorKind::IoError, "stream did not contain valid UTF-8");

  // A refusal refreshes the index for the file, so that the next list shows what the file holds
  // now; a later update from the old list is still checked against what that list showed.
  auto changed_on_disk = [&] {
    try {
      refresh_workspace_index(root, update.path);
    } catch (const AppError&) {
    }
    return AppError(ErrorKind::Unknown, "Task at " + path_display(update.path) + ":" +
                                            std::to_string(update.line_number) + " changed on disk");
  };
  // A caller that names the version its list was read from changes only that version: any
  // change made since, even one that leaves a task of the same text, state and order on the line
  // (a journal that drops its first day and appends a new one), may have moved the task away.
  if (update.file_version && *update.file_version != content_version(text)) throw changed_on_disk();

  // Line numbers count from 1: 0 names no line and is refused before anything is written.
  const std::vector<LineSpan> spans = line_spans(text);
  if (update.line_number == 0 || update.line_number > spans.size())
    throw AppError(ErrorKind::Unknown, "Task line " + std::to_string(update.line_number) + " is outside " +
                                           path_display(update.path));
  const LineSpan target = spans[update.line_number - 1];
  const std::string_view line = std::string_view(text).substr(target.start, target.length);

  const std::string_view body = trim_start_white_space(line);
  const std::string_view indent = line.substr(0, line.size() - body.size());
  const std::optional<bool> was_checked = task_prefix(body);
  if (!was_checked) throw AppError(ErrorKind::Unknown, "Line is not a markdown task: " + std::string(line));

  // The line must still hold the task the caller showed there, or a change made outside since
  // its list was read would have another task rewritten. A caller that says which task it
  // showed is checked against that; otherwise the list is taken to be the task cache (which
  // keeps the tasks of markdown files), and the line must hold the task the cache shows there.
  const std::string shown_path = utf8_lossy(update.path);
  const std::optional<TaskItem> now = parse_task_line(shown_path, update.line_number - 1, line);
  if (update.text) {
    if (!now || now->text != *update.text) throw changed_on_disk();
  } else if (outline_language_for_path(update.path) == OutlineLanguage::Markdown) {
    const std::shared_ptr<const TaskCache> cache = ensured_tasks(root);
    const auto cached = std::ranges::find_if(cache->items, [&](const TaskItem& item) {
      return item.line_number == update.line_number && item.path == shown_path;
    });
    if (cached == cache->items.end() || !now || now->text != cached->text) throw changed_on_disk();
  }
  if (update.was_checked && (!now || now->checked != *update.was_checked)) throw changed_on_disk();
  // Twins (tasks of the same text and state, one under Monday and one under Tuesday) are told
  // apart by their order in the file: the line must hold the occurrence the caller showed,
  // so that lines added above both from outside never bring the first twin onto the second's line.
  if (update.occurrence && (!now || task_occurrence(text, spans, update.line_number - 1, *now) != *update.occurrence))
    throw changed_on_disk();

  const bool checked = update.checked || update.lane == TaskLane::Done;
  std::string new_line(indent);
  new_line += checked ? kCheckedPrefix : kOpenPrefix;
  new_line += split_status_marker(body.substr(kOpenPrefix.size()), checked).text;
  if (!checked && update.lane == TaskLane::InProgress) new_line += kInProgressMarker;

  // Only the target line's bytes change; its line ending and every other byte stay as they were.
  std::string new_text;
  new_text.reserve(text.size() + kInProgressMarker.size() + 8);
  new_text.append(text, 0, target.start);
  new_text += new_line;
  new_text.append(text, target.start + target.length);
  const ParentAndName file = open_parent_beneath(root_dir, update.path, true);
  // Written only over the very version that was read: a rewrite from outside meanwhile is
  // never put back to what it was.
  const ReadVersion read{read_stat.st_dev, read_stat.st_ino, text};
  SaveRecovery recovery(root, root_dir.relative(update.path).value_or(update.path), new_text);
  try {
    save_file_at(file.dir.get(), file.name, new_text, update.path, {.read = &read, .backup = &recovery});
  } catch (const AppError& e) {
    if (e.message().ends_with(" changed on disk")) throw changed_on_disk();
    throw;
  }

  refresh_workspace_index(root, update.path);

  const std::vector<TaskItem> tasks = document_tasks(update.path, new_text);
  if (const TaskItem* task = find_task_at_line(tasks, update.line_number)) return *task;
  throw AppError(ErrorKind::Unknown, "Updated task at " + path_display(update.path) + ":" +
                                         std::to_string(update.line_number) + " could not be re-read");
}

}  // namespace mivo::structure
