// The index as the file commands patch it, against a build from scratch of the same tree: the
// tasks, the workspace symbols and the search hits must be the same, whatever the commands did
// to hidden names, the `.mivo` store, links to folders and links to files.
//
// One host runs the commands on the workspace; a second host opens a copy of the tree (without
// the store), whose index it therefore builds from scratch. Paths are compared relative to each
// workspace.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "headless_session.hpp"
#include "workspace_fixture.hpp"

namespace {

using mivo::testing::error_kind;
using mivo::testing::eventually;
using mivo::testing::HeadlessSession;
using mivo::testing::Json;
using mivo::testing::Sandbox;
using mivo::testing::write_bytes;
namespace fs = std::filesystem;

// Notes, a real folder with a note and a source file, hidden names, a file in the store, a link
// to a folder, a link to a file and a file with two names.
void make_fixture(const std::string& ws) {
  const auto write = [&](const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(ws + "/" + relative).parent_path());
    write_bytes(ws + "/" + relative, text);
  };
  write("notes/a.md", "# Note A\n- [ ] task a alpha\n");
  write("notes/b.md", "# Note B\n- [x] task b alpha\n");
  write("real/c.md", "# Real C\n- [ ] task c alpha\n");
  write("real/sub/d.rs", "fn delta_alpha() {}\n");
  write("top.md", "# Top\n- [ ] task top alpha\n");
  write(".scratch.md", "# Scratch\n- [ ] task scratch alpha\n");
  write(".hidden/h.md", "# Hidden\n- [ ] task h alpha\n");
  write(".mivo/x.md", "# Stored\n- [ ] task store alpha\n");
  fs::create_directory_symlink("real", ws + "/lnk");
  fs::create_symlink("notes/a.md", ws + "/alias.md");
  fs::create_hard_link(ws + "/top.md", ws + "/real/same.md");
}

// The tree without the store, links copied as links (they are relative, so they lead to the
// same places in the copy).
void copy_tree(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    if (entry.path().filename() == ".mivo") continue;
    fs::copy(entry.path(), to / entry.path().filename(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// Every text of `value` that starts with the workspace's path, with that path taken off.
void strip_root(Json& value, const std::string& ws) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.starts_with(ws + "/")) value = text.substr(ws.size() + 1);
  } else if (value.is_structured()) {
    for (Json& child : value) strip_root(child, ws);
  }
}

const std::vector<std::string> kQueries = {"alpha", "title", "job", "note"};

// What the index of the open workspace `ws` answers: the tasks, the workspace symbols and the
// search hits of a few queries, paths relative to `ws`.
Json index_view(HeadlessSession& host, const std::string& ws) {
  Json view = {{"tasks", host.call("get_tasks")}, {"symbols", host.call("get_workspace_symbols")}};
  for (const std::string& query : kQueries) view["search " + query] = host.call("search_workspace", {{"query", query}});
  strip_root(view, ws);
  return view;
}

// The same answers from a build from scratch of a copy of `ws`, made in `copy`.
Json rebuilt_view(HeadlessSession& host, const std::string& ws, const std::string& copy) {
  copy_tree(ws, copy);
  const Json opened = host.call("open_workspace", {{"path", copy}});
  if (!opened.contains("ok")) return opened;
  // The copy stays until the end of the test: its host may still be writing its index.
  return index_view(host, copy);
}

// The relative paths of the tasks of a view.
std::vector<std::string> task_paths(const Json& view) {
  std::vector<std::string> paths;
  for (const Json& task : view.at("tasks").at("ok")) paths.push_back(task.at("path"));
  return paths;
}

struct Step {
  std::string command;
  Json args;
};

std::string describe(const Step& step, const std::string& ws, const Json& answer) {
  Json args = step.args;
  strip_root(args, ws);
  if (args.contains("content")) args["content"] = "...";
  return step.command + " " + args.dump() + " -> " + (answer.contains("ok") ? "ok" : error_kind(answer.at("err")));
}

// Runs the steps on the open workspace `ws`; the list of what was done, one line each.
std::string run_steps(HeadlessSession& host, const std::string& ws, const std::vector<Step>& steps) {
  std::string done;
  for (const Step& step : steps) done += "  " + describe(step, ws, host.call(step.command, step.args)) + "\n";
  return done;
}

// The patched index once its queued re-indexes have run: the readers wait for those, within a
// bound; on a busy machine the answer is asked again until it shows them or patience runs out.
Json settled_view(HeadlessSession& host, const std::string& ws, const Json& expected) {
  Json view;
  eventually([&] {
    view = index_view(host, ws);
    return view == expected;
  });
  return view;
}

Step write_step(const std::string& path, const std::string& content) { return {"write_file", {{"path", path}, {"content", content}}}; }
Step create_step(const std::string& path) { return {"create_file", {{"path", path}}}; }
Step rename_step(const std::string& from, const std::string& to) { return {"rename_file", {{"from", from}, {"to", to}}}; }
Step delete_step(const std::string& path) { return {"delete_file", {{"path", path}}}; }

// What a user did through the tree, and what a build from scratch lists afterwards (relative
// paths of the tasks), which the patched index must list too.
TEST(IndexPatch, KnownCasesListWhatARebuildLists) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;  // command and relative paths
    std::vector<std::string> listed;  // task paths, in the index's order
  };
  const std::string text = "# Title\n- [ ] job alpha\n";
  const std::vector<Case> cases = {
      {"folder renamed to a hidden name", {{"rename", {"notes", ".archive"}}}, {"real/c.md", "real/same.md", "top.md"}},
      {"hidden file created and written", {{"create", {".draft.md"}}, {"write", {".draft.md"}}},
       {"alias.md", "notes/a.md", "notes/b.md", "real/c.md", "real/same.md", "top.md"}},
      {"file in the store written", {{"write", {".mivo/x.md"}}},
       {"alias.md", "notes/a.md", "notes/b.md", "real/c.md", "real/same.md", "top.md"}},
      {"file moved into a link to a folder", {{"rename", {"notes/a.md", "lnk/a.md"}}},
       {"notes/b.md", "real/a.md", "real/c.md", "real/same.md", "top.md"}},
      {"file written through a link to a folder", {{"write", {"lnk/c.md"}}},
       {"alias.md", "notes/a.md", "notes/b.md", "real/c.md", "real/same.md", "top.md"}},
      {"file written through a link to it", {{"write", {"alias.md"}}},
       {"alias.md", "notes/a.md", "notes/b.md", "real/c.md", "real/same.md", "top.md"}},
      {"file with a second name written", {{"write", {"top.md"}}},
       {"alias.md", "notes/a.md", "notes/b.md", "real/c.md", "real/same.md", "top.md"}},
      {"file with a second name written, then removed", {{"write", {"top.md"}}, {"delete", {"top.md"}}},
       {"alias.md", "notes/a.md", "notes/b.md", "real/c.md", "real/same.md"}},
      {"file written under another spelling of its path", {{"write", {"notes/./a.md"}}},
       {"alias.md", "notes/a.md", "notes/b.md", "real/c.md", "real/same.md", "top.md"}},
      {"target of a link deleted", {{"delete", {"notes/a.md"}}}, {"notes/b.md", "real/c.md", "real/same.md", "top.md"}},
      {"folder with the target of a link renamed", {{"rename", {"notes", "done"}}},
       {"done/a.md", "done/b.md", "real/c.md", "real/same.md", "top.md"}},
      {"target of a link made again", {{"delete", {"notes/a.md"}}, {"create", {"notes/a.md"}}, {"write", {"notes/a.md"}}},
       {"alias.md", "notes/a.md", "notes/b.md", "real/c.md", "real/same.md", "top.md"}},
      {"link to a folder removed after a file was moved through it",
       {{"rename", {"notes/b.md", "lnk/b.md"}}, {"delete", {"lnk"}}},
       {"alias.md", "notes/a.md", "real/b.md", "real/c.md", "real/same.md", "top.md"}},
  };
  Sandbox box;
  HeadlessSession host(box.env());
  HeadlessSession rebuild(box.env());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ws = box / ("case" + std::to_string(n));
    const std::string copy = box / ("copy" + std::to_string(n++));
    make_fixture(ws);
    ASSERT_TRUE(host.call("open_workspace", {{"path", ws}}).contains("ok"));
    index_view(host, ws);  // the first build is done
    std::vector<Step> steps;
    for (const auto& [command, paths] : c.steps) {
      const std::string first = ws + "/" + paths.at(0);
      if (command == "rename") steps.push_back(rename_step(first, ws + "/" + paths.at(1)));
      if (command == "create") steps.push_back(create_step(first));
      if (command == "write") steps.push_back(write_step(first, text));
      if (command == "delete") steps.push_back(delete_step(first));
    }
    const std::string done = run_steps(host, ws, steps);
    const Json expected = rebuilt_view(rebuild, ws, copy);
    EXPECT_EQ(task_paths(expected), c.listed) << "the build from scratch itself\n" << done;
    const Json patched = settled_view(host, ws, expected);
    EXPECT_EQ(task_paths(patched), c.listed) << done;
    EXPECT_EQ(patched, expected) << done;
  }
}

// Seeded random sequences of the file commands over the fixture; after each sequence the
// patched index must answer what a build from scratch answers.
TEST(IndexPatch, RandomFileCommandsGiveWhatARebuildGives) {
  const std::vector<std::string> files = {"notes/a.md",  "notes/b.md",   "notes/new.md", "real/c.md",  "lnk/a.md",
                                          "lnk/c.md",    "alias.md",     "top.md",       ".scratch.md", ".hidden/h.md",
                                          ".mivo/x.md",  "done/a.md",    ".archive/a.md", "real/sub/d.rs", "real/same.md",
                                          "lnk/same.md"};
  const std::vector<std::string> folders = {"notes", "real", "lnk", "done", ".archive", ".hidden", "real/sub",
                                            "lnk/sub", ".mivo/kept"};
  constexpr std::uint32_t kSequences = 60;
  Sandbox box;
  HeadlessSession host(box.env());
  HeadlessSession rebuild(box.env());
  for (std::uint32_t seed = 1; seed <= kSequences; ++seed) {
    std::mt19937 random(seed);
    // Plain modulo, not a distribution: the same steps from every standard library.
    const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    const std::string ws = box / ("seq" + std::to_string(seed));
    make_fixture(ws);
    ASSERT_TRUE(host.call("open_workspace", {{"path", ws}}).contains("ok"));
    index_view(host, ws);  // the first build is done
    std::vector<Step> steps;
    const std::uint32_t count = 20 + random() % 11;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t kind = random() % 20;
      const std::string content = "# Title " + std::to_string(i) + "\n- [ ] job " + std::to_string(i) + " alpha\n";
      if (kind < 7) {
        steps.push_back(write_step(ws + "/" + pick(files), content));
      } else if (kind < 10) {
        steps.push_back(create_step(ws + "/" + pick(files)));
      } else if (kind < 16) {
        const std::vector<std::string>& pool = kind < 13 ? files : folders;
        steps.push_back(rename_step(ws + "/" + pick(pool), ws + "/" + pick(pool)));
      } else {
        steps.push_back(delete_step(ws + "/" + pick(random() % 2 == 0 ? files : folders)));
      }
    }
    const std::string done = run_steps(host, ws, steps);
    const Json expected = rebuilt_view(rebuild, ws, box / ("copy" + std::to_string(seed)));
    const Json patched = settled_view(host, ws, expected);
    ASSERT_EQ(patched, expected) << "seed " << seed << ", steps:\n" << done;
  }
}

}  // namespace
