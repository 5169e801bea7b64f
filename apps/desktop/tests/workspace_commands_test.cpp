// The workspace, settings, recent-list and session commands through the headless host.

#include <gtest/gtest.h>

#include "workspace_fixture.hpp"

namespace {

using namespace mivo::testing;

// The whole error answer for any command that needs an open workspace; it carries no message, so
// tests compare it as a complete object.
const Json kNotOpen = Json::parse(R"({"kind":"WorkspaceNotOpen"})");

// The settings a newly opened workspace reports; a partial update is filled from these, which is
// why a missing show_hidden_files later reads as false.
Json default_settings() { return Json::parse(R"({"theme":"dark","font_size":13,"show_hidden_files":false})"); }

// Keeps the answer's order, so tests can assert newest-first ordering by comparing plain path
// lists.
std::vector<std::string> paths_of(const Json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item["path"].get<std::string>());
  return out;
}

// run_plain opens nothing first, so index 0 is the very first request and the info query before
// any open must fail.
TEST(WorkspaceCommands, OpenGetAndClose) {
  Sandbox box;
  write_bytes(box / "file.txt", "");
  const std::string missing = box / "missing";
  // The order matters: two failed opens come between two successful info queries, so answer 5
  // proves that a failed open does not replace or close the open workspace.
  auto answers = box.run_plain({
      request("get_workspace_info"),
      request("open_workspace", {{"path", box.ws + "/"}}),
      request("get_workspace_info"),
      request("open_workspace", {{"path", missing}}),
      request("open_workspace", {{"path", box / "file.txt"}}),
      request("get_workspace_info"),  // the failed opens left the workspace as it was
      request("close_workspace"),
      request("close_workspace"),
      request("get_workspace_info"),
  });
  EXPECT_EQ(answers.err(0), kNotOpen);
  const Json info = {{"path", box.ws + "/"}, {"settings", default_settings()}};  // stored exactly as sent
  EXPECT_EQ(answers.ok(1), info);
  EXPECT_EQ(answers.ok(2), info);
  // Both failure messages carry the path exactly as sent, which lets the test build them from the
  // same strings.
  EXPECT_EQ(answers.err(3), (Json{{"kind", "PathNotFound"}, {"message", missing}}));
  EXPECT_EQ(answers.err(4), (Json{{"kind", "NotADirectory"}, {"message", box / "file.txt"}}));
  EXPECT_EQ(answers.ok(5), info);
  // Closing twice succeeds both times with null, so close does not require an open workspace.
  EXPECT_TRUE(answers.ok(6).is_null());
  EXPECT_TRUE(answers.ok(7).is_null());
  EXPECT_EQ(answers.err(8), kNotOpen);

  // The store was laid out, and nothing was created for the failed opens.
  for (const char* entry : {"index/manifest.json", "tasks/cache.json", "cache", "previews", "metadata-version.json",
                            "workspace.json", "session.json", "recent.json"})
    EXPECT_TRUE(fs::exists(box.in_ws(std::string(".mivo/") + entry))) << entry;
  // A failed open must not create the missing folder, nor a store in the sandbox root beside ws.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(box / ".mivo"));
}

// run opens ws before the caller's requests, so answer 0 is the update and the store already
// exists.
TEST(WorkspaceCommands, UpdateWorkspaceSettings) {
  Sandbox box;
  const Json dark_big = Json::parse(R"({"theme":"light","font_size":18})");
  // The settings sent lack show_hidden_files, so the answer shows the merge: sent keys win and the
  // missing key comes from the defaults.
  auto answers = box.run({
      request("update_workspace_settings", {{"settings", dark_big}}),
      request("get_workspace_info"),
  });
  const Json answered = Json::parse(R"({"theme":"light","font_size":18,"show_hidden_files":false})");
  EXPECT_EQ(answers.ok(0), answered);
  EXPECT_EQ(answers.ok(1)["settings"], answered);
  // The stored file also holds keys that no command here reports, such as "lsp", so a settings
  // update must keep them.
  Json stored = Json::parse(read_bytes(box.in_ws(".mivo/workspace.json")));
  EXPECT_EQ(stored["settings"], answered);
  EXPECT_TRUE(stored.contains("lsp"));

  // The next open reads the stored settings; a deleted workspace.json is written afresh.
  fs::remove(box.in_ws(".mivo/workspace.json"));
  // A second process opens the workspace again; because workspace.json was deleted, the open has
  // to write it afresh, with version 1.
  auto again = box.run({
      request("update_workspace_settings", {{"settings", {{"theme", "system"}, {"font_size", 11},
                                                           {"show_hidden_files", true}}}}),
  });
  EXPECT_EQ(again.ok(0), Json::parse(R"({"theme":"system","font_size":11,"show_hidden_files":true})"));
  stored = Json::parse(read_bytes(box.in_ws(".mivo/workspace.json")));
  EXPECT_EQ(stored["settings"], again.ok(0));
  EXPECT_EQ(stored["version"], 1);

  // Without an open workspace, the update is refused before anything is read or written.
  auto without = box.run_plain({request("update_workspace_settings", {{"settings", dark_big}})});
  EXPECT_EQ(without.err(0), kNotOpen);
}

// The configuration directory follows XDG_CONFIG_HOME, then HOME, then USERPROFILE.
TEST(SettingsCommands, ConfigurationDirectoryFromEnvironment) {
  // run_headless is given no environment map here, so the host sees the process environment that
  // ScopedEnv sets; the settings are restored at the end of each loop pass.
  Sandbox box;
  const Json light = Json::parse(R"({"version":1,"theme":"light"})");
  struct Case {
    std::optional<std::string> xdg, home, profile;
    std::string expected_file;  // empty: no directory can be found
  };
  // The second case shows that an empty XDG_CONFIG_HOME counts as unset and falls through to HOME;
  // the last case unsets all three.
  const std::vector<Case> cases = {
      {box / "xdg", box / "h1", std::nullopt, box / "xdg/mivo/settings.json"},
      {"", box / "h2", std::nullopt, box / "h2/.config/mivo/settings.json"},
      {std::nullopt, std::nullopt, box / "profile", box / "profile/.config/mivo/settings.json"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}, {"USERPROFILE", c.profile}});
    auto run = run_headless({
        request("update_app_settings", {{"settings", light}}),
        request("get_app_settings"),
        request("get_recent_workspaces"),
        request("remove_recent_workspace", {{"path", "/x"}}),
        request("record_recent_workspace", {{"path", "/x"}}),
    });
    // With no directory, every one of the five commands fails with the same IoError; run uses raw
    // request ids, which start at 1.
    if (c.expected_file.empty()) {
      for (long id = 1; id <= 5; ++id)
        EXPECT_EQ(run.err(id), Json::parse(R"({"kind":"IoError","message":"Home directory is not set"})")) << id;
    } else {
      // Raw id 1 is the update and id 2 is the read, so both the write and a later read must
      // return exactly what was sent.
      EXPECT_EQ(run.ok(1), light) << c.expected_file;
      EXPECT_EQ(run.ok(2), light) << c.expected_file;
      EXPECT_TRUE(fs::exists(c.expected_file)) << c.expected_file;
    }
  }
}

// Each run_plain is its own process, so each later step checks what an earlier run left on disk.
TEST(SettingsCommands, AppSettingsAcrossRuns) {
  Sandbox box;
  const std::string file = box.config_dir() + "/settings.json";
  // Before anything created the directory, reading fails and creates nothing.
  auto first = box.run_plain({request("get_app_settings"), request("get_recent_workspaces")});
  // A read before the configuration folder exists reports PathNotFound and must not create the
  // folder.
  EXPECT_EQ(error_kind(first.err(0)), "PathNotFound");
  EXPECT_EQ(error_kind(first.err(1)), "PathNotFound");
  EXPECT_FALSE(fs::exists(box.config_dir()));

  // A version other than 1 is accepted and kept as sent.
  auto second = box.run_plain({request("update_app_settings", {{"settings", {{"version", 7}, {"theme", "light"}}}})});
  EXPECT_EQ(second.ok(0), Json::parse(R"({"version":7,"theme":"light"})"));
  auto third = box.run_plain({request("get_app_settings")});
  EXPECT_EQ(third.ok(0), Json::parse(R"({"version":7,"theme":"light"})"));
  // The file is written with two-space indentation, keys in the order sent, and no final newline.
  EXPECT_EQ(read_bytes(file), "{\n  \"version\": 7,\n  \"theme\": \"light\"\n}");

  // A file with unknown keys is answered as read and left alone; a damaged one is reset.
  const std::string extra = "{\"version\": 2, \"theme\": \"dark\", \"accent\": \"red\"}";
  // The unknown "accent" key is left out of the answer but stays in the file, because a read with
  // valid content never rewrites.
  write_bytes(file, extra);
  auto fourth = box.run_plain({request("get_app_settings")});
  EXPECT_EQ(fourth.ok(0), Json::parse(R"({"version":2,"theme":"dark"})"));
  EXPECT_EQ(read_bytes(file), extra);

  // Three damaged forms: a missing theme, truncated JSON, and a theme in the wrong case. Each is
  // answered as version 1 with theme "system", and that value is written back.
  for (const char* damaged : {"{\"version\": 1}", "{", "{\"version\": 1, \"theme\": \"Dark\"}"}) {
    write_bytes(file, damaged);
    auto run = box.run_plain({request("get_app_settings")});
    EXPECT_EQ(run.ok(0), Json::parse(R"({"version":1,"theme":"system"})")) << damaged;
    EXPECT_EQ(Json::parse(read_bytes(file)), run.ok(0)) << damaged;
  }

  // An update without a version is refused with a plain text error, not a kinded object.
  auto bad = box.run_plain({request("update_app_settings", {{"settings", {{"theme", "light"}}}})});
  EXPECT_TRUE(bad.err(0).is_string());
}

TEST(RecentCommands, RecentWorkspacesAcrossRuns) {
  Sandbox box;
  for (const char* name : {"w1", "w2"}) fs::create_directories(box / name);
  // open_workspace records recents too, and a path that does not exist is still accepted. The
  // trailing slash keeps w1/ as a separate entry from w1.
  auto first = box.run_plain({
      request("open_workspace", {{"path", box / "w1"}}),
      request("open_workspace", {{"path", box / "w2"}}),
      request("record_recent_workspace", {{"path", "/not/there"}}),
      request("record_recent_workspace", {{"path", box / "w1"}}),
      request("record_recent_workspace", {{"path", box / "w1/"}}),  // a different entry
  });
  EXPECT_TRUE(first.ok(2).is_null());
  auto second = box.run_plain({
      request("get_recent_workspaces"),
      request("remove_recent_workspace", {{"path", box / "w2"}}),
      request("remove_recent_workspace", {{"path", "/never/listed"}}),
  });
  // Traced: the opens list w1, then w2; /not/there goes in front; re-recording w1 moves it to the
  // front without a duplicate; w1/ then goes first.
  EXPECT_EQ(paths_of(second.ok(0)), (std::vector<std::string>{box / "w1/", box / "w1", "/not/there", box / "w2"}));
  // Every entry carries a last_opened text of fixed width, 20 characters.
  for (const auto& item : second.ok(0)) EXPECT_EQ(item["last_opened"].get<std::string>().size(), 20u) << item;
  // A remove answers the list left afterwards; removing a path that was never listed answers the
  // same list unchanged.
  EXPECT_EQ(paths_of(second.ok(1)), (std::vector<std::string>{box / "w1/", box / "w1", "/not/there"}));
  EXPECT_EQ(second.ok(2), second.ok(1));

  // At most 20 workspaces are kept, newest first.
  std::vector<Json> pushes;
  // Twenty-one new paths push out every earlier entry as well as /p0, since only 20 are kept.
  for (int i = 0; i < 21; ++i) pushes.push_back(request("record_recent_workspace", {{"path", "/p" + std::to_string(i)}}));
  pushes.push_back(request("get_recent_workspaces"));
  auto third = box.run_plain(pushes);
  // Index 21 is the get_recent_workspaces that follows the 21 records.
  const std::vector<std::string> kept = paths_of(third.ok(21));
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), "/p20");
  EXPECT_EQ(kept.back(), "/p1");
}

// Recent files are kept per workspace, up to 40, and only for existing paths inside it.
TEST(RecentCommands, RecentFiles) {
  Sandbox box;
  std::vector<Json> requests;
  // Requests 0 to 40 record f0 to f40; the next four, at indexes 41 to 44, test a repeat, a
  // directory, an outside path and a missing path.
  for (int i = 0; i < 41; ++i) {
    write_bytes(box.in_ws("f" + std::to_string(i)), "");
    requests.push_back(request("record_recent_file", {{"path", box.in_ws("f" + std::to_string(i))}}));
  }
  fs::create_directories(box.in_ws("dir"));
  fs::create_directories(box / "outside");
  requests.push_back(request("record_recent_file", {{"path", box.in_ws("f40")}}));  // again: stays one item
  requests.push_back(request("record_recent_file", {{"path", box.in_ws("dir")}}));
  requests.push_back(request("record_recent_file", {{"path", box / "outside"}}));
  requests.push_back(request("record_recent_file", {{"path", box.in_ws("missing")}}));
  requests.push_back(request("get_recent_files"));
  auto answers = box.run(requests);

  // Traced: after 41 records the list is f40 down to f1; re-recording f40 leaves it first; the
  // directory then goes in front and pushes f1 out, so f2 is last.
  const std::vector<std::string> list = paths_of(answers.ok(45));
  ASSERT_EQ(list.size(), 40u);
  EXPECT_EQ(list[0], box.in_ws("dir"));
  EXPECT_EQ(list[1], box.in_ws("f40"));
  EXPECT_EQ(list[2], box.in_ws("f39"));
  EXPECT_EQ(list.back(), box.in_ws("f2"));  // f0 dropped at the 41st, f1 by the directory
  // A successful record answers the updated list, so answer 42 equals the final get.
  EXPECT_EQ(answers.ok(42), answers.ok(45));
  // A path outside the workspace is refused as PermissionDenied, even though it exists.
  EXPECT_EQ(error_kind(answers.err(43)), "PermissionDenied");
  EXPECT_EQ(answers.err(44), (Json{{"kind", "PathNotFound"}, {"message", box.in_ws("missing")}}));

  // run_plain opens nothing, so both recent-file commands are refused.
  auto closed = box.run_plain({request("get_recent_files"), request("record_recent_file", {{"path", box.ws}})});
  EXPECT_EQ(closed.err(0), kNotOpen);
  EXPECT_EQ(closed.err(1), kNotOpen);
}

TEST(SessionCommands, RoundTripAndReset) {
  Sandbox box;
  // The session holds a version other than 1, tabs outside the workspace and fractional scroll
  // positions; the host must store and return all of it unchanged.
  const Json session = Json::parse(R"({"version":3,"open_tabs":["/elsewhere/a.ts","/x/b.md"],
      "active_tab":"/x/b.md","scroll_positions":[{"path":"/x/b.md","top":120.5},{"path":"/elsewhere/a.ts","top":0.0}]})");
  auto answers = box.run({
      request("read_session"),
      request("write_session", {{"session", session}}),
      request("read_session"),
      request("write_session", {{"session", {{"open_tabs", Json::array()}}}}),
  });
  // The default session: version 1, no tabs, and a null active tab.
  const Json empty = Json::parse(R"({"version":1,"open_tabs":[],"active_tab":null})");
  EXPECT_EQ(answers.ok(0), empty);
  EXPECT_TRUE(answers.ok(1).is_null());
  EXPECT_EQ(answers.ok(2), session);  // kept as written: paths outside, version 3
  // A session without version or active_tab is refused with a text error, and the stored file
  // keeps the earlier session.
  EXPECT_TRUE(answers.err(3).is_string());
  EXPECT_EQ(Json::parse(read_bytes(box.in_ws(".mivo/session.json"))), session);

  // A file removed while the workspace is open reads as the default session, written anew.
  auto removed = box.run({request("delete_file", {{"path", box.in_ws(".mivo/session.json")}}), request("read_session")});
  EXPECT_EQ(removed.ok(1), empty);
  EXPECT_EQ(Json::parse(read_bytes(box.in_ws(".mivo/session.json"))), empty);

  // Damaged files read as the default session and are overwritten with it.
  for (const char* damaged : {"not json", R"({"open_tabs":[],"active_tab":null})"}) {
    write_bytes(box.in_ws(".mivo/session.json"), damaged);
    auto run = box.run({request("read_session")});
    EXPECT_EQ(run.ok(0), empty) << damaged;
    EXPECT_EQ(Json::parse(read_bytes(box.in_ws(".mivo/session.json"))), empty) << damaged;
  }

  // Nothing is opened here, so reading and writing the session are both refused.
  auto closed = box.run_plain({request("read_session"), request("write_session", {{"session", session}})});
  EXPECT_EQ(closed.err(0), kNotOpen);
  EXPECT_EQ(closed.err(1), kNotOpen);
}

}  // namespace
