/*
 * Tests the markdown task support: parse_task_line and extract_tasks turn lines into TaskItems
 * with a checked flag and a lane taken from the box and an optional mivo:status comment, and
 * apply_task_update rewrites one line of a workspace file and returns the new item. Each test or
 * case builds its own TempTree, so no files are shared. The update tests check both the file bytes
 * afterwards and the returned item, and the failure tests check that the bytes are unchanged. The
 * last tests check that the index's task cache is refreshed and that a concurrent outside rename
 * is never overwritten with an older version.
 */
#include "structure/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "structure/index.hpp"
#include "temp_tree.hpp"

namespace mivo::structure {
namespace {

using testing::TempTree;

// Truncates and writes raw bytes with no newline conversion; the race test uses it to build each
// version in a temp file before renaming that file over the target.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(TaskLine, MarkersAndLanes) {
  struct Case {
    std::string line;
    std::optional<TaskItem> expected;  // path "p.md", line 1
  };
  auto task = [](std::string text, bool checked, TaskLane lane) {
    return std::optional<TaskItem>(TaskItem{std::move(text), checked, "p.md", 1, lane});
  };
  const std::vector<Case> cases = {
      {"- [ ] write", task("write", false, TaskLane::Todo)},
      {"- [x] done", task("done", true, TaskLane::Done)},
      {"- [X] upper", task("upper", true, TaskLane::Done)},
      {"\t  - [ ] indented", task("indented", false, TaskLane::Todo)},
      {"\u3000- [ ] ideographic space", task("ideographic space", false, TaskLane::Todo)},
      {"- [ ] ", task("", false, TaskLane::Todo)},
      {"- [ ]", std::nullopt},
      {"* [ ] star", std::nullopt},
      {"1. [ ] numbered", std::nullopt},
      {"- [-] other", std::nullopt},
      {"-  [ ] two spaces", std::nullopt},
      {"- [ ] a <!-- mivo:status=in-progress -->", task("a", false, TaskLane::InProgress)},
      {"- [ ] a <!-- mivo:status= IN-Progress -->", task("a", false, TaskLane::InProgress)},
      {"- [x] a <!-- mivo:status=in-progress -->", task("a", true, TaskLane::Done)},
      {"- [ ] a <!-- mivo:status=done -->", task("a", false, TaskLane::Todo)},
      {"- [ ] a <!-- mivo:status= -->", task("a", false, TaskLane::Todo)},
      // Cut from the middle: the sides join as they stand, only the ends are trimmed.
      {"- [ ]  left <!-- mivo:status=in-progress -->right  ", task("left right", false, TaskLane::InProgress)},
      {"- [ ] a<!-- mivo:status=todo -->b", task("ab", false, TaskLane::Todo)},
      // Unterminated marker stays; only the first marker is handled.
      {"- [ ] a <!-- mivo:status=in-progress", task("a <!-- mivo:status=in-progress", false, TaskLane::Todo)},
      {"- [ ] <!-- mivo:status=todo --> x <!-- mivo:status=in-progress -->",
       task("x <!-- mivo:status=in-progress -->", false, TaskLane::Todo)},
  };
  // The line is streamed into the failure message so that a failing case names its input.
  for (const Case& c : cases) EXPECT_EQ(parse_task_line("p.md", 0, c.line), c.expected) << c.line;
}

TEST(TaskLine, ExtractCountsLinesFromOneAcrossEndings) {
  const std::string text = "# T\r\n- [ ] a\r\nplain\n- [x] b\n\n- [ ] c";
  const std::vector<TaskItem> tasks = extract_tasks("n.md", text);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].line_number, 2u);
  EXPECT_EQ(tasks[0].text, "a");  // no "\r" left behind
  EXPECT_EQ(tasks[1].line_number, 4u);
  EXPECT_EQ(tasks[2].line_number, 6u);
  // A final "\n" ends the last line rather than starting an empty one, and empty text gives no
  // lines at all.
  EXPECT_EQ(split_lines("a\n").size(), 1u);
  EXPECT_TRUE(split_lines("").empty());
}

// Rewrites in a real workspace: the file afterwards and the answer.
TEST(TaskUpdate, RewritesOnlyTheTargetLine) {
  struct Case {
    std::string name;
    std::string before;
    TaskUpdate update;  // path filled in below
    std::string after;
    TaskLane lane;
    bool checked;
  };
  // The cases pin down the rewrite rules. checked=true forces "[x]" and Done whatever lane was
  // asked for. A lane other than InProgress drops the marker. Indentation, each line's ending and
  // a missing final newline stay as they were.
  const std::vector<Case> cases = {
      {"in-progress adds the marker", "- [ ] a\n", {"", 1, false, TaskLane::InProgress},
       "- [ ] a <!-- mivo:status=in-progress -->\n", TaskLane::InProgress, false},
      {"checked task set in progress opens it", "- [X] a\n", {"", 1, false, TaskLane::InProgress},
       "- [ ] a <!-- mivo:status=in-progress -->\n", TaskLane::InProgress, false},
      {"todo removes the marker", "- [ ] a <!-- mivo:status=in-progress -->\n", {"", 1, false, TaskLane::Todo},
       "- [ ] a\n", TaskLane::Todo, false},
      {"done checks with a small x", "- [ ] a <!-- mivo:status=in-progress -->", {"", 1, false, TaskLane::Done},
       "- [x] a", TaskLane::Done, true},
      {"checked wins over the lane", "- [ ] a\n", {"", 1, true, TaskLane::InProgress}, "- [x] a\n",
       TaskLane::Done, true},
      {"indent kept byte for byte", "x\n\t \u00a0- [X] deep\n", {"", 2, false, TaskLane::Todo},
       "x\n\t \u00a0- [ ] deep\n", TaskLane::Todo, false},
      {"CRLF file keeps its endings", "# T\r\n- [ ] a\r\n- [ ] b\r\n", {"", 2, true, TaskLane::Done},
       "# T\r\n- [x] a\r\n- [ ] b\r\n", TaskLane::Done, true},
      {"mixed endings and no final newline kept", "a\r\n- [ ] b\nc\r\nd", {"", 2, true, TaskLane::Done},
       "a\r\n- [x] b\nc\r\nd", TaskLane::Done, true},
      {"last line without newline", "a\n- [ ] b", {"", 2, false, TaskLane::InProgress},
       "a\n- [ ] b <!-- mivo:status=in-progress -->", TaskLane::InProgress, false},
  };
  for (const Case& c : cases) {
    TempTree ws;
    const std::string path = ws.write("notes.md", c.before);
    // The table leaves the path empty because every case writes into a fresh tree; it is filled in
    // with that file's absolute path here.
    TaskUpdate update = c.update;
    update.path = path;
    const TaskItem answer = apply_task_update(ws.root(), update);
    EXPECT_EQ(ws.read("notes.md"), c.after) << c.name;
    EXPECT_EQ(answer.lane, c.lane) << c.name;
    EXPECT_EQ(answer.checked, c.checked) << c.name;
    EXPECT_EQ(answer.line_number, update.line_number) << c.name;
    EXPECT_EQ(answer.path, path) << c.name;
  }
}

// Each failing call must throw an AppError of kind Unknown with the exact message and leave the
// file's bytes as written. Lines count from one, so 0 and one past the last line are both outside.
TEST(TaskUpdate, FailuresLeaveTheFileAlone) {
  struct Case {
    std::string name;
    std::string before;
    std::uint32_t line;
    std::string message;  // with {path} for the file's path
  };
  const std::vector<Case> cases = {
      {"line 0", "- [ ] a\n", 0, "Task line 0 is outside {path}"},
      {"one past the end", "- [ ] a\n", 2, "Task line 2 is outside {path}"},
      {"empty file", "", 1, "Task line 1 is outside {path}"},
      {"not a task", "- [ ] a\n* [ ] b\n", 2, "Line is not a markdown task: * [ ] b"},
      {"five bytes only", "- [ ]\n", 1, "Line is not a markdown task: - [ ]"},
  };
  for (const Case& c : cases) {
    TempTree ws;
    const std::string path = ws.write("n.md", c.before);
    std::string expected = c.message;
    // "{path}" is six characters, so replace(at, 6, path) swaps the placeholder for the real path.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    try {
      apply_task_update(ws.root(), {path, c.line, true, TaskLane::Done});
      // Reached only when apply_task_update returned normally instead of throwing.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Unknown) << c.name;
      EXPECT_EQ(e.message(), expected) << c.name;
    }
    EXPECT_EQ(ws.read("n.md"), c.before) << c.name;
  }
}

// A file in another tree is refused with PermissionDenied and its bytes stay untouched. A
// workspace file that is not UTF-8 is refused with an IoError, even though its line would
// otherwise look like a task.
TEST(TaskUpdate, GuardsAndReadErrorsComeFirst) {
  TempTree ws;
  TempTree outside;
  const std::string foreign = outside.write("x.md", "- [ ] a\n");
  try {
    apply_task_update(ws.root(), {foreign, 1, true, TaskLane::Done});
    ADD_FAILURE() << "outside path accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::PermissionDenied);
  }
  EXPECT_EQ(outside.read("x.md"), "- [ ] a\n");

  const std::string binary = ws.write("b.md", std::string("- [ ] \xff\n"));
  try {
    apply_task_update(ws.root(), {binary, 1, true, TaskLane::Done});
    ADD_FAILURE() << "non-UTF-8 accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e, AppError(ErrorKind::IoError, "stream did not contain valid UTF-8"));
  }
}

// The update refreshes the index: the task cache shows the new state, also for a file that
// is not markdown (which then has an entry but no tasks).
TEST(TaskUpdate, RefreshesTheTaskCache) {
  TempTree ws;
  const std::string md = ws.write("a.md", "- [ ] one\n- [ ] two\n");
  const std::string txt = ws.write("list.txt", "- [ ] plain\n");
  rebuild_workspace_index(ws.root());
  apply_task_update(ws.root(), {md, 2, false, TaskLane::InProgress});
  const TaskItem answer = apply_task_update(ws.root(), {txt, 1, true, TaskLane::Done});
  EXPECT_EQ(answer.text, "plain");
  EXPECT_EQ(ws.read("list.txt"), "- [x] plain\n");

  const std::vector<TaskItem> items = ensured_tasks(ws.root())->items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].text, "two");
  EXPECT_EQ(items[1].lane, TaskLane::InProgress);
  EXPECT_EQ(items[0].lane, TaskLane::Todo);
}

// A tick racing a program that keeps replacing the file never puts back an older version: it
// is written over the version it read or refused as "changed on disk".
TEST(TaskUpdate, NeverPutsBackWhatAnOutsideRewriteReplaced) {
  TempTree ws;
  auto version_text = [](int v) { return "- [ ] task\nversion " + std::to_string(v) + "\n"; };
  const std::string path = ws.write("race.md", version_text(0));
  rebuild_workspace_index(ws.root());
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::thread ticker([&] {
    for (bool checked = true; !done; checked = !checked) {
      try {
        apply_task_update(ws.root(), {path, 1, checked, checked ? TaskLane::Done : TaskLane::Todo});
      } catch (const AppError& e) {
        EXPECT_NE(e.message().find("changed on disk"), std::string::npos) << e.message();
        ++refused;
      }
    }
  });
  int lost = 0;
  const std::string temp = ws.root() + "/outside.tmp";
  for (int v = 1; v <= 2000; ++v) {
    write_text(temp, version_text(v));
    // The rename replaces race.md in one step, so the ticker reads either the previous whole
    // version or the new one, never a partly written file.
    std::filesystem::rename(temp, path);
    // A tick that met this version mid-way gives it back at once; one that wrote over it keeps
    // it lost. "At once" is generous: on a loaded machine the ticker may be off the processor
    // for a while between its exchange and its swap back.
    const std::string mark = "version " + std::to_string(v) + "\n";
    bool kept = ws.read("race.md").find(mark) != std::string::npos;
    // Up to 2500 waits of 2 ms, about five seconds, are allowed per version before it counts as
    // lost.
    for (int wait = 0; !kept && wait < 2500; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      kept = ws.read("race.md").find(mark) != std::string::npos;
    }
    if (!kept) {
      ++lost;
      ADD_FAILURE() << "version " << v << " lost; the file holds: " << ws.read("race.md");
    }
  }
  // done must be set before join, or the ticker's loop would never end.
  done = true;
  ticker.join();
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace mivo::structure
