// The structure, task, workspace-file and search commands through the headless host.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands/index_hooks.hpp"
#include "headless_session.hpp"
#include "workspace_fixture.hpp"

namespace {

using mivo::testing::error_kind;
using mivo::testing::error_message;
using mivo::testing::HeadlessSession;
using mivo::testing::Json;
using mivo::testing::read_bytes;
using mivo::testing::request;
using mivo::testing::Sandbox;
using mivo::testing::write_bytes;
namespace fs = std::filesystem;

void write_in(const Sandbox& box, const std::string& relative, const std::string& bytes) {
  fs::create_directories(fs::path(box.in_ws(relative)).parent_path());
  write_bytes(box.in_ws(relative), bytes);
}

std::vector<std::string> names_of(const Json& symbols) {
  std::vector<std::string> names;
  for (const Json& s : symbols) names.push_back(s.at("name").get<std::string>());
  return names;
}

TEST(StructureCommands, NeedAnOpenWorkspaceBeforeAnyPathCheck) {
  Sandbox box;
  const Json update = {{"path", "/etc/passwd"}, {"line_number", 1}, {"checked", true}, {"lane", "done"}};
  const auto answers = box.run_plain({
      request("get_symbols", {{"path", "/etc/passwd"}}),
      request("get_workspace_symbols"),
      request("get_tasks"),
      request("update_task", {{"update", update}}),
      request("get_workspace_files", {{"include_hidden_files", true}}),
      request("search_workspace", {{"query", "x"}}),
  });
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(answers.err(i), Json({{"kind", "WorkspaceNotOpen"}})) << i;
}

TEST(StructureCommands, WorkspaceFilesHiddenRulesAndByteOrder) {
  Sandbox box;
  write_in(box, "alpha.md", "");
  write_in(box, "Zeta.md", "");
  write_in(box, "sub/b.txt", "");
  write_in(box, ".env", "");
  write_in(box, ".drafts/d.md", "");
  write_in(box, "image.png", "\x89PNG");
  const auto answers = box.run({
      request("get_workspace_files"),
      request("get_workspace_files", {{"include_hidden_files", nullptr}}),
      request("get_workspace_files", {{"include_hidden_files", true}}),
  });
  const std::string ws = box.ws;
  const Json visible = {ws + "/Zeta.md", ws + "/alpha.md", ws + "/image.png", ws + "/sub/b.txt"};
  EXPECT_EQ(answers.ok(0), visible);
  EXPECT_EQ(answers.ok(1), visible);
  // Hidden entries on request, but never the store.
  EXPECT_EQ(answers.ok(2), Json({ws + "/.drafts/d.md", ws + "/.env", ws + "/Zeta.md", ws + "/alpha.md",
                                 ws + "/image.png", ws + "/sub/b.txt"}));
}

TEST(StructureCommands, SymbolsTasksAndOutlines) {
  Sandbox box;
  write_in(box, "model.py", "class Model:\n    def fit(self): pass\n    def predict(self): pass\n");
  write_in(box, "notes.md", "# Plan\n- [ ] write <!-- mivo:status=in-progress -->\n- [X] read\n");
  write_in(box, "raw.bin.txt", std::string("\xff\xfe"));
  write_in(box, "data.csv", "a,b\n");
  const auto answers = box.run({
      request("get_workspace_symbols"),
      request("get_tasks"),
      request("get_symbols", {{"path", box.in_ws("model.py")}}),
      request("get_symbols", {{"path", box.in_ws("data.csv")}}),
      request("get_symbols", {{"path", box.in_ws("raw.bin.txt")}}),
      request("get_symbols", {{"path", box / "home"}}),
  });
  // The class once with its methods as children, then each method again; then the heading.
  const Json& symbols = answers.ok(0);
  EXPECT_EQ(names_of(symbols), (std::vector<std::string>{"Model", "fit", "predict", "Plan"}));
  EXPECT_EQ(names_of(symbols[0].at("children")), (std::vector<std::string>{"fit", "predict"}));
  EXPECT_EQ(symbols[1].at("parent_name"), "Model");

  // Each task carries the version of its file: the 64-bit FNV-1a digest of its bytes, in hex.
  EXPECT_EQ(answers.ok(1), Json::parse(R"([
    {"text":"write","checked":false,"path":")" + box.in_ws("notes.md") + R"(","line_number":2,"lane":"in-progress","file_version":"f2d4473e8875a8a4"},
    {"text":"read","checked":true,"path":")" + box.in_ws("notes.md") + R"(","line_number":3,"lane":"done","file_version":"f2d4473e8875a8a4"}])"));

  EXPECT_EQ(names_of(answers.ok(2)), (std::vector<std::string>{"Model"}));  // a tree, not flattened
  EXPECT_EQ(answers.ok(3), Json::array());
  EXPECT_EQ(answers.err(4), Json({{"kind", "IoError"}, {"message", "stream did not contain valid UTF-8"}}));
  EXPECT_EQ(error_kind(answers.err(5)), "PermissionDenied");
}

// Asynchronous commands run concurrently: one call at a time keeps the updates in order.
TEST(StructureCommands, UpdateTaskRewritesTheLineAndTheCache) {
  Sandbox box;
  write_in(box, "todo.md", "# T\r\n\t- [ ] ship it\r\n- [ ] later");
  Sandbox other;
  write_bytes(other.in_ws("x.md"), "- [ ] a\n");
  const std::string path = box.in_ws("todo.md");
  HeadlessSession host(box.env());
  auto update = [&](const std::string& p, int line, bool checked, const char* lane) {
    return host.call("update_task",
                     {{"update", {{"path", p}, {"line_number", line}, {"checked", checked}, {"lane", lane}}}});
  };
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  EXPECT_EQ(host.call("get_tasks").at("ok").size(), 2u);

  EXPECT_EQ(update(path, 2, false, "in-progress").at("ok"),
            Json::parse(R"({"text":"ship it","checked":false,"path":")" + path +
                        R"(","line_number":2,"lane":"in-progress","file_version":"1376da4db2ca6e9e"})"));
  EXPECT_EQ(update(path, 3, false, "done").at("ok").at("lane"), "done");
  EXPECT_EQ(read_bytes(path), "# T\r\n\t- [ ] ship it <!-- mivo:status=in-progress -->\r\n- [x] later");
  const Json tasks = host.call("get_tasks").at("ok");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].at("lane"), "in-progress");
  EXPECT_EQ(tasks[1].at("lane"), "done");

  EXPECT_EQ(error_message(update(path, 0, true, "done").at("err")), "Task line 0 is outside " + path);
  EXPECT_EQ(error_kind(update(other.in_ws("x.md"), 1, true, "done").at("err")), "PermissionDenied");
  EXPECT_EQ(read_bytes(other.in_ws("x.md")), "- [ ] a\n");
}

// The list shows tasks from the task cache: a tick for a line that an outside change has given
// another task since is refused, nothing is written, and the list then shows the file as it is.
TEST(StructureCommands, UpdateTaskRefusesALineThatChangedOnDisk) {
  Sandbox box;
  write_in(box, "todo.md", "# Ops\n- [ ] Task B: rotate the logs\n");
  const std::string path = box.in_ws("todo.md");
  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  const Json listed = host.call("get_tasks").at("ok");
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0].at("line_number"), 2);

  const std::string outside = "# Ops\n- [ ] Task A: DELETE the production database\n- [ ] Task B: rotate the logs\n";
  write_bytes(path, outside);
  const Json answer = host.call(
      "update_task", {{"update", {{"path", path}, {"line_number", 2}, {"checked", true}, {"lane", "done"}}}});
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_EQ(error_message(answer.at("err")), "Task at " + path + ":2 changed on disk");
  EXPECT_EQ(read_bytes(path), outside);
  const Json tasks = host.call("get_tasks").at("ok");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1].at("text"), "Task B: rotate the logs");
  EXPECT_EQ(tasks[1].at("line_number"), 3);
  // The task where it now stands is ticked.
  EXPECT_TRUE(host.call("update_task", {{"update", {{"path", path}, {"line_number", 3}, {"checked", true}, {"lane", "done"}}}})
                  .contains("ok"));
  EXPECT_EQ(read_bytes(path), "# Ops\n- [ ] Task A: DELETE the production database\n- [x] Task B: rotate the logs\n");
}

// Two ticks from one list after a line was added above its tasks from outside: the first is
// refused and refreshes the task cache, yet the second is still checked against the list the
// page showed, so the task now on its line (another one) is not ticked. Callers that send no
// text are checked against the task cache as before.
TEST(StructureCommands, UpdateTaskChecksTheTaskTheListShowed) {
  Sandbox box;
  write_in(box, "todo.md", "# Week\n- [ ] A: water the plants\n- [ ] B: rotate the logs\n- [ ] C: pay the rent\n");
  const std::string path = box.in_ws("todo.md");
  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  const Json listed = host.call("get_tasks").at("ok");
  ASSERT_EQ(listed.size(), 3u);
  auto tick = [&](const Json& task) {
    return host.call("update_task", {{"update",
                                      {{"path", path},
                                       {"line_number", task.at("line_number")},
                                       {"checked", true},
                                       {"lane", "done"},
                                       {"text", task.at("text")}}}});
  };

  const std::string outside =
      "# Week\n- [ ] Z: call the bank\n- [ ] A: water the plants\n- [ ] B: rotate the logs\n- [ ] C: pay the rent\n";
  write_bytes(path, outside);
  for (const Json& shown : {listed[1], listed[2]}) {  // B on line 3, C on line 4, as listed
    const Json answer = tick(shown);
    ASSERT_TRUE(answer.contains("err")) << shown.dump() << " " << answer.dump();
    EXPECT_EQ(error_message(answer.at("err")),
              "Task at " + path + ":" + std::to_string(shown.at("line_number").get<int>()) + " changed on disk");
  }
  EXPECT_EQ(read_bytes(path), outside);

  // The list read again ticks C where it now stands.
  const Json relisted = host.call("get_tasks").at("ok");
  ASSERT_EQ(relisted.size(), 4u);
  ASSERT_EQ(relisted[3].at("text"), "C: pay the rent");
  const Json ticked = tick(relisted[3]);
  ASSERT_TRUE(ticked.contains("ok")) << ticked.dump();
  EXPECT_EQ(ticked.at("ok").at("line_number"), 5);
  EXPECT_EQ(read_bytes(path),
            "# Week\n- [ ] Z: call the bank\n- [ ] A: water the plants\n- [ ] B: rotate the logs\n- [x] C: pay the rent\n");
}

// Twins: the same task under Monday and under Tuesday. Two lines are added above both from
// outside, then the page changes Tuesday's from its stale list, which names line 4, where
// Monday's now stands. The change carries what the list showed (text, checked state and which
// occurrence of that task it is in the file) and is refused, never landing on Monday's; from the
// list read again it lands on Tuesday's.
TEST(StructureCommands, UpdateTaskNeverLandsOnATwin) {
  struct Case {
    const char* name;
    const char* file;
    bool checked;
    const char* lane;
    const char* after;  // Tuesday's line once changed from the fresh list
  };
  const Case cases[] = {
      {"open twins, tick", "## Monday\n- [ ] water plants\n## Tuesday\n- [ ] water plants\n", true, "done",
       "- [x] water plants"},
      {"a done and an open twin, tick", "## Monday\n- [x] water plants\n## Tuesday\n- [ ] water plants\n", true,
       "done", "- [x] water plants"},
      {"a done and an open twin, board move", "## Monday\n- [x] water plants\n## Tuesday\n- [ ] water plants\n",
       false, "in-progress", "- [ ] water plants <!-- mivo:status=in-progress -->"},
  };
  auto run = [](const Case& c) {
    Sandbox box;
    write_in(box, "week.md", c.file);
    const std::string path = box.in_ws("week.md");
    HeadlessSession host(box.env());
    ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
    // What the page sends for a task of a list: its occurrence counts the tasks of its file
    // with its text and checked state from the top.
    auto change = [&](const Json& list, std::size_t shown) {
      const Json& task = list.at(shown);
      int occurrence = 1;
      for (const Json& other : list)
        if (other.at("path") == task.at("path") && other.at("text") == task.at("text") &&
            other.at("checked") == task.at("checked") && other.at("line_number") < task.at("line_number"))
          ++occurrence;
      return host.call("update_task", {{"update",
                                        {{"path", path},
                                         {"line_number", task.at("line_number")},
                                         {"checked", c.checked},
                                         {"lane", c.lane},
                                         {"text", task.at("text")},
                                         {"was_checked", task.at("checked")},
                                         {"occurrence", occurrence}}}});
    };
    const Json stale = host.call("get_tasks").at("ok");
    ASSERT_EQ(stale.size(), 2u);
    ASSERT_EQ(stale[1].at("line_number"), 4);

    const std::string outside = std::string("# Garden\n\n") + c.file;
    write_bytes(path, outside);
    const Json refused = change(stale, 1);
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_EQ(error_message(refused.at("err")), "Task at " + path + ":4 changed on disk");
    EXPECT_EQ(read_bytes(path), outside);

    const Json fresh = host.call("get_tasks").at("ok");
    ASSERT_EQ(fresh.size(), 2u);
    const Json changed = change(fresh, 1);
    ASSERT_TRUE(changed.contains("ok")) << changed.dump();
    EXPECT_EQ(changed.at("ok").at("line_number"), 6);
    std::string expected = outside;
    expected.replace(expected.rfind("- [ ] water plants"), std::string("- [ ] water plants").size(), c.after);
    EXPECT_EQ(read_bytes(path), expected);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// What the page sends to change a task of a list: what the list showed of it, and the version
// of its file that the list was read from.
Json shown_change(HeadlessSession& host, const Json& list, std::size_t shown, bool checked, const char* lane,
                  const Json& file_version) {
  const Json& task = list.at(shown);
  int occurrence = 1;
  for (const Json& other : list)
    if (other.at("path") == task.at("path") && other.at("text") == task.at("text") &&
        other.at("checked") == task.at("checked") && other.at("line_number") < task.at("line_number"))
      ++occurrence;
  Json update = {{"path", task.at("path")},   {"line_number", task.at("line_number")},
                 {"checked", checked},        {"lane", lane},
                 {"text", task.at("text")},   {"was_checked", task.at("checked")},
                 {"occurrence", occurrence}};
  if (!file_version.is_null()) update["file_version"] = file_version;
  return host.call("update_task", {{"update", update}});
}

Json version_of(const Json& task) { return task.value("file_version", Json()); }

// A change from a list read before another program rewrote the file is refused whenever the
// file's bytes differ from those the list was read from, even when the line still holds a task
// of the same text, state and place among its twins (a journal rotated by a script: Monday cut,
// Wednesday appended). The same bytes written again change nothing. From the list read again
// the change lands where the task now stands.
TEST(StructureCommands, UpdateTaskFromAListOfAnOlderVersionOfTheFile) {
  struct Case {
    const char* name;
    const char* before;
    const char* outside;
    const char* lane;  // the change: a tick (done) or a board move
    std::size_t shown;  // the task changed, in the list read before the outside write
    bool refused;
    std::size_t relisted;  // the same task in the list read after it
    const char* after;
  };
  const Case cases[] = {
      {"rotated journal, tick", "# Mon\n- [ ] call\n# Tue\n- [ ] call\n", "# Tue\n- [ ] call\n# Wed\n- [ ] call\n",
       "done", 1, true, 0, "# Tue\n- [x] call\n# Wed\n- [ ] call\n"},
      {"rotated journal, board move", "# Mon\n- [ ] call\n# Tue\n- [ ] call\n",
       "# Tue\n- [ ] call\n# Wed\n- [ ] call\n", "in-progress", 1, true, 0,
       "# Tue\n- [ ] call <!-- mivo:status=in-progress -->\n# Wed\n- [ ] call\n"},
      {"same bytes written again", "# Mon\n- [ ] call\n# Tue\n- [ ] call\n", "# Mon\n- [ ] call\n# Tue\n- [ ] call\n",
       "done", 1, false, 1, "# Mon\n- [ ] call\n# Tue\n- [x] call\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    write_in(box, "week.md", c.before);
    const std::string path = box.in_ws("week.md");
    HeadlessSession host(box.env());
    ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
    const Json stale = host.call("get_tasks").at("ok");
    ASSERT_EQ(stale.size(), 2u);
    ASSERT_TRUE(version_of(stale[c.shown]).is_string()) << stale.dump();

    write_bytes(path, c.outside);
    const bool checked = std::string(c.lane) == "done";
    const Json answer = shown_change(host, stale, c.shown, checked, c.lane, version_of(stale[c.shown]));
    if (c.refused) {
      ASSERT_TRUE(answer.contains("err")) << answer.dump();
      EXPECT_EQ(error_message(answer.at("err")),
                "Task at " + path + ":" + std::to_string(stale[c.shown].at("line_number").get<int>()) +
                    " changed on disk");
      EXPECT_EQ(read_bytes(path), c.outside);

      const Json fresh = host.call("get_tasks").at("ok");
      ASSERT_EQ(fresh.size(), 2u);
      const Json landed = shown_change(host, fresh, c.relisted, checked, c.lane, version_of(fresh[c.relisted]));
      ASSERT_TRUE(landed.contains("ok")) << landed.dump();
    } else {
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    }
    EXPECT_EQ(read_bytes(path), c.after);
  }
}

// The page's own changes move the file on too: a change answers with the version it wrote, the
// list read again shows that version, and a second change from the first list sent with it
// lands (the page carries its list's version over its own rewrites, which change one line
// only). A save from the editor is a change like any other: the list read after it ticks.
TEST(StructureCommands, UpdateTaskAfterTheWorkspacesOwnChanges) {
  Sandbox box;
  write_in(box, "todo.md", "# Today\n- [ ] one\n- [ ] two\n- [ ] three\n");
  const std::string path = box.in_ws("todo.md");
  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  const Json listed = host.call("get_tasks").at("ok");
  ASSERT_EQ(listed.size(), 3u);

  const Json first = shown_change(host, listed, 0, true, "done", version_of(listed[0]));
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const Json moved_on = version_of(first.at("ok"));
  ASSERT_TRUE(moved_on.is_string()) << first.dump();
  EXPECT_NE(moved_on, version_of(listed[0]));
  const Json relisted = host.call("get_tasks").at("ok");
  for (const Json& task : relisted) EXPECT_EQ(version_of(task), moved_on) << task.dump();
  // Sent with the version it read, the first list's second task is refused: the file changed.
  const Json stale = shown_change(host, listed, 1, true, "done", version_of(listed[1]));
  ASSERT_TRUE(stale.contains("err")) << stale.dump();
  const Json second = shown_change(host, listed, 1, true, "done", moved_on);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(read_bytes(path), "# Today\n- [x] one\n- [x] two\n- [ ] three\n");

  // A save that keeps every task where it was still moves the file on.
  const Json before_save = host.call("get_tasks").at("ok");
  ASSERT_TRUE(host.call("write_file", {{"path", path}, {"content", "# Tomorrow\n- [x] one\n- [x] two\n- [ ] three\n"}})
                  .contains("ok"));
  const Json stale_after_save = shown_change(host, before_save, 2, true, "done", version_of(before_save[2]));
  ASSERT_TRUE(stale_after_save.contains("err")) << stale_after_save.dump();
  // The save is indexed on a thread of its own: the list is read until it shows it.
  const Json saved = host.poll("get_tasks", Json::object(), [&](const Json& a) {
    return a.contains("ok") && a.at("ok").size() == 3u && version_of(a.at("ok")[2]) != version_of(before_save[2]);
  }).at("ok");
  const Json third = shown_change(host, saved, 2, true, "done", version_of(saved[2]));
  ASSERT_TRUE(third.contains("ok")) << third.dump();
  EXPECT_EQ(read_bytes(path), "# Tomorrow\n- [x] one\n- [x] two\n- [x] three\n");
}

// A task cache written by an earlier Mivo holds no versions: a workspace opened with it reads
// its markdown files again before it answers a list, so that a change from the first list is
// tied to the file's bytes. Many notes make the reading take a while.
TEST(StructureCommands, TasksStoredWithoutVersionsAreReadAgain) {
  Sandbox box;
  write_in(box, "week.md", "# Mon\n- [ ] call\n# Tue\n- [ ] call\n");
  for (int i = 0; i < 2000; ++i) write_in(box, "notes/n" + std::to_string(i) + ".md", "# Note\n- [x] filed\n");
  const std::string path = box.in_ws("week.md");
  {
    HeadlessSession host(box.env());
    ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
    ASSERT_EQ(host.call("get_tasks").at("ok").size(), 2002u);
  }
  const std::string cache_path = box.in_ws(".mivo/tasks/cache.json");
  Json cache = Json::parse(read_bytes(cache_path));
  for (Json& item : cache.at("items")) item.erase("file_version");
  write_bytes(cache_path, cache.dump(2));

  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  const Json all = host.call("get_tasks").at("ok");
  Json listed = Json::array();
  for (const Json& task : all) {
    ASSERT_TRUE(version_of(task).is_string()) << task.dump();
    if (task.at("path") == path) listed.push_back(task);
  }
  ASSERT_EQ(listed.size(), 2u);
  write_bytes(path, "# Tue\n- [ ] call\n# Wed\n- [ ] call\n");
  const Json answer = shown_change(host, listed, 1, true, "done", version_of(listed[1]));
  EXPECT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_EQ(read_bytes(path), "# Tue\n- [ ] call\n# Wed\n- [ ] call\n");
}

// Commands that answer from the index wait for the re-indexes of the saves made before them:
// a task added while many saves are still being indexed is in the next list, search and tick.
TEST(StructureCommands, IndexReadersWaitForQueuedReindexes) {
  Sandbox box;
  for (int i = 0; i < 1500; ++i)
    write_in(box, "notes/n" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n- [ ] task " + std::to_string(i) + "\n");
  write_in(box, "tasks.md", "- [ ] first\n");
  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  ASSERT_EQ(host.call("get_tasks").at("ok").size(), 1501u);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(host.call("write_file", {{"path", box.in_ws("notes/n" + std::to_string(i) + ".md")},
                                         {"content", "# Note\n- [x] task " + std::to_string(i) + "\n"}})
                    .contains("ok"));
  const std::string tasks_file = box.in_ws("tasks.md");
  ASSERT_TRUE(host.call("write_file", {{"path", tasks_file}, {"content", "- [ ] first\n- [ ] quick added\n"}}).contains("ok"));
  // A reader waits until the re-indexes queued before it are done. A machine too busy to do
  // them within the readers' bound gets the index as it stands, but only after the whole bound.
  using Clock = std::chrono::steady_clock;
  auto waited_in_full = [](Clock::time_point asked) {
    return Clock::now() - asked >= mivo::desktop::commands::kQueuedReindexWait;
  };
  auto asked = Clock::now();
  const Json tasks = host.call("get_tasks").at("ok");
  const bool listed = std::ranges::any_of(tasks, [](const Json& t) { return t.at("text") == "quick added"; });
  EXPECT_TRUE(listed || waited_in_full(asked));
  asked = Clock::now();
  const Json found = host.call("search_workspace", {{"query", "quick added"}}).at("ok");
  EXPECT_TRUE(found.at("matches").size() == 1u || waited_in_full(asked)) << found.dump();
}

// write_file re-indexes the saved file on a thread of its own: poll until it shows. A file in
// a hidden folder is never indexed, not by the build at opening nor by the re-index of a save.
TEST(StructureCommands, WriteFileRefreshesSymbolsAndTasks) {
  Sandbox box;
  write_in(box, "main.rs", "fn old_name() {}\n");
  fs::create_directories(box.in_ws(".drafts"));
  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  EXPECT_EQ(names_of(host.call("get_workspace_symbols").at("ok")), (std::vector<std::string>{"old_name"}));

  ASSERT_EQ(host.call("write_file", {{"path", box.in_ws("main.rs")}, {"content", "fn new_name() {}\n"}}),
            Json({{"ok", nullptr}}));
  ASSERT_EQ(host.call("write_file", {{"path", box.in_ws(".drafts/secret.md")}, {"content", "# Secret\n- [ ] hidden\n"}}),
            Json({{"ok", nullptr}}));
  ASSERT_EQ(host.call("write_file", {{"path", box.in_ws("plan.md")}, {"content", "# Draft\n- [ ] fresh\n"}}),
            Json({{"ok", nullptr}}));
  // The re-indexes run in the order of the saves: once the last one shows, all have run.
  const Json symbols = host.poll("get_workspace_symbols", Json::object(), [](const Json& answer) {
    return names_of(answer.at("ok")) == std::vector<std::string>{"new_name", "Draft"};
  });
  EXPECT_EQ(names_of(symbols.at("ok")), (std::vector<std::string>{"new_name", "Draft"}));
  const Json tasks = host.call("get_tasks");
  ASSERT_EQ(tasks.at("ok").size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks.at("ok")[0].at("text"), "fresh");

  EXPECT_EQ(host.call("search_workspace", {{"query", "FRESH"}}).at("ok").at("matches").size(), 1u);
  EXPECT_TRUE(host.call("search_workspace", {{"query", "secret"}}).at("ok").at("matches").empty());
}

// The tree's own file commands keep the index in step: the tasks, the workspace symbols and
// the search hits of a note follow it when it is renamed, moved into a folder, when that folder
// is renamed, and go when it is deleted; a file created where one was deleted from outside
// holds none of the old file's tasks.
TEST(StructureCommands, FileCommandsPatchTheIndex) {
  Sandbox box;
  write_in(box, "plan.md", "# Plan\n- [ ] call the plumber\n- [x] buy paint\n");
  write_in(box, "keep.md", "# Keep\n- [ ] stays\n");
  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  auto paths_of = [](const Json& items) {
    std::vector<std::string> paths;
    for (const Json& item : items) paths.push_back(item.at("path"));
    std::ranges::sort(paths);
    return paths;
  };
  // The paths of the tasks, of the workspace symbols and of the search hits for the note.
  auto state = [&] {
    return Json{{"tasks", paths_of(host.call("get_tasks").at("ok"))},
                {"symbols", paths_of(host.call("get_workspace_symbols").at("ok"))},
                {"found", paths_of(host.call("search_workspace", {{"query", "plumber"}}).at("ok").at("matches"))}};
  };
  // The index is patched in the background: wait for the expected state, within bounds.
  auto settled = [&](const Json& expected) {
    Json now = state();
    for (int i = 0; i < 100 && now != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = state();
    }
    return now;
  };
  const std::string keep = box.in_ws("keep.md");
  auto note_at = [&](const std::string& relative) {
    const std::string note = box.in_ws(relative);
    std::vector<std::string> tasks{note, note, keep};
    std::vector<std::string> symbols{note, keep};
    std::ranges::sort(tasks);
    std::ranges::sort(symbols);
    return Json{{"tasks", tasks}, {"symbols", symbols}, {"found", {note}}};
  };
  ASSERT_EQ(state(), note_at("plan.md"));

  ASSERT_TRUE(host.call("rename_file", {{"from", box.in_ws("plan.md")}, {"to", box.in_ws("week.md")}}).contains("ok"));
  EXPECT_EQ(settled(note_at("week.md")), note_at("week.md"));

  ASSERT_TRUE(host.call("create_directory", {{"path", box.in_ws("archive")}}).contains("ok"));
  ASSERT_TRUE(
      host.call("rename_file", {{"from", box.in_ws("week.md")}, {"to", box.in_ws("archive/week.md")}}).contains("ok"));
  EXPECT_EQ(settled(note_at("archive/week.md")), note_at("archive/week.md"));

  ASSERT_TRUE(host.call("rename_file", {{"from", box.in_ws("archive")}, {"to", box.in_ws("old")}}).contains("ok"));
  EXPECT_EQ(settled(note_at("old/week.md")), note_at("old/week.md"));

  ASSERT_TRUE(host.call("delete_file", {{"path", box.in_ws("old")}}).contains("ok"));
  const Json only_keep = {{"tasks", {keep}}, {"symbols", {keep}}, {"found", Json::array()}};
  EXPECT_EQ(settled(only_keep), only_keep);

  // Deleted by another program: the index keeps it (nothing watches the disk) until the tree
  // creates a file of that name.
  fs::remove(keep);
  ASSERT_TRUE(host.call("create_file", {{"path", keep}}).contains("ok"));
  const Json nothing = {{"tasks", Json::array()}, {"symbols", Json::array()}, {"found", Json::array()}};
  EXPECT_EQ(settled(nothing), nothing);
}

TEST(StructureCommands, SearchAnswersInItsShape) {
  Sandbox box;
  write_in(box, "guide.md", "# Setup Guide\nRun setup first.\n");
  const auto answers = box.run({
      request("search_workspace", {{"query", "SETUP"}}),
      request("search_workspace", {{"query", "   "}}),
  });
  const std::string path = box.in_ws("guide.md");
  EXPECT_EQ(answers.ok(0), Json::parse(R"({"query":"SETUP","matches":[
    {"kind":"symbol","path":")" + path + R"(","line_number":1,"line":"# Setup Guide","column_start":2,
     "column_end":7,"symbol_name":"Setup Guide","symbol_kind":"heading"},
    {"kind":"text","path":")" + path + R"(","line_number":1,"line":"# Setup Guide","column_start":2,"column_end":7},
    {"kind":"text","path":")" + path + R"(","line_number":2,"line":"Run setup first.","column_start":4,
     "column_end":9}],"truncated":false})"));
  EXPECT_EQ(answers.ok(1), Json::parse(R"({"query":"   ","matches":[],"truncated":false})"));
}

}  // namespace

namespace {

// A minified file of one 4 MB line: the answer carries a window of the line around the hit, not
// the line, and its columns still count bytes of the whole line.
TEST(StructureCommands, SearchShowsAWindowOfAVeryLongLine) {
  Sandbox box;
  const std::string chunk = "var a=function(b){return b+1};";
  std::string line;
  while (line.size() < 2'000'000) line += chunk;
  const std::size_t at = line.size();
  line += "needleFinder()";
  while (line.size() < 4'000'000) line += chunk;
  write_in(box, "bundle.min.js", line);
  const auto answers = box.run({request("search_workspace", {{"query", "NEEDLEFINDER"}})});
  const Json result = answers.ok(0);
  EXPECT_LT(result.dump().size(), 4000u);
  ASSERT_EQ(result.at("matches").size(), 1u);
  const Json& match = result.at("matches")[0];
  EXPECT_EQ(match.at("column_start"), at);
  EXPECT_EQ(match.at("column_end"), at + 12);
  const std::string text = match.at("line");
  EXPECT_TRUE(text.starts_with("\u2026") && text.ends_with("\u2026")) << text;
  EXPECT_NE(text.find("b+1};needleFinder()var a="), std::string::npos) << text;
}

}  // namespace
