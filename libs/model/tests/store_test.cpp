/*
 * Tests the on-disk store against real temporary folders. It covers atomic writes and their
 * handling of permissions and links, text reads and their error mapping, and the .mivo metadata
 * layout created on first open. It covers the read-or-reset rule, where a damaged stored file is
 * replaced by its default and the damaged bytes are kept beside it as .corrupt, and streamed
 * manifest writes. It also covers the recent lists and how the configuration folder is chosen from
 * environment variables. Errors are compared as whole AppError values, so kind and message, often
 * the system's text for an errno from os_error_message, must both match.
 */
#include "mivo/model/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "mivo/model/fsutil.hpp"
#include "model_test_support.hpp"
#include "mivo_test/temp_dir.hpp"

namespace mivo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Lists the names directly in dir, sorted because directory_iterator has no set order; tests use
// it to show that no temporary or extra file is left.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}


// ---- atomic writes and text reads ----------------------------------------------------------

TEST(WriteFileAtomic, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir tmp;
  write_file_atomic(tmp / "f.json", "first");
  write_file_atomic(tmp / "f.json", "second");
  EXPECT_EQ(read_bytes(tmp / "f.json"), "second");
  // Only f.json remains, so nothing used during either of the two writes is left in the folder.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"f.json"});
}

TEST(WriteFileAtomic, PermissionBits) {
  TempDir tmp;
  // umask 027 clears group write and all bits for others, so a file made with 0666 comes out as
  // 0640. The old mask is put back right after the write so later tests are not affected.
  const mode_t saved = ::umask(027);
  write_file_atomic(tmp / "new.txt", "x");
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 less the umask

  ::chmod((tmp / "new.txt").c_str(), 0604);
  // 0604 differs from what the umask would give a new file, so seeing 0604 afterwards shows the
  // existing bits were carried over.
  write_file_atomic(tmp / "new.txt", "y");
  ASSERT_EQ(::stat((tmp / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);  // an existing file keeps its bits
}

TEST(WriteFileAtomic, WritesThroughSymbolicLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  write_bytes(tmp / "real/target.txt", "old");
  fs::create_symlink("real/target.txt", tmp / "link1");  // relative to the link's folder
  fs::create_symlink(tmp / "link1", tmp / "link2");      // a chain
  // The write follows link2 to link1 and then to real/target.txt. Both links must still be links
  // afterwards, and nothing extra may appear in real.
  write_file_atomic(tmp / "link2", "new");
  EXPECT_TRUE(fs::is_symlink(tmp / "link1"));
  EXPECT_TRUE(fs::is_symlink(tmp / "link2"));
  EXPECT_EQ(read_bytes(tmp / "real/target.txt"), "new");
  EXPECT_EQ(entries(tmp / "real"), std::vector<std::string>{"target.txt"});
}

TEST(WriteFileAtomic, Failures) {
  TempDir tmp;
  fs::create_directories(tmp / "dir");
  // A missing parent folder maps to PathNotFound, while a path that is a directory maps to
  // IoError; neither leaves a file behind.
  EXPECT_EQ(error_of([&] { write_file_atomic(tmp / "missing/f.json", "x"); }),
            AppError(ErrorKind::PathNotFound, os_error_message(ENOENT)));
  EXPECT_EQ(error_of([&] { write_file_atomic(tmp / "dir", "x"); }),
            AppError(ErrorKind::IoError, os_error_message(EISDIR)));
  EXPECT_TRUE(fs::is_empty(tmp / "dir"));
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"dir"});
}

TEST(ReadTextFile, ErrorsAreMapped) {
  TempDir tmp;
  fs::create_directories(tmp / "dir");
  write_bytes(tmp / "latin1.txt", "caf\xE9");
  // A directory gives IoError with the EISDIR text, bytes that are not UTF-8 give IoError with a
  // fixed message, and a missing file gives PathNotFound.
  EXPECT_EQ(error_of([&] { read_text_file(tmp / "dir"); }), AppError(ErrorKind::IoError, os_error_message(EISDIR)));
  EXPECT_EQ(error_of([&] { read_text_file(tmp / "latin1.txt"); }),
            AppError(ErrorKind::IoError, "stream did not contain valid UTF-8"));
  EXPECT_EQ(error_of([&] { read_text_file(tmp / "nope"); }),
            AppError(ErrorKind::PathNotFound, os_error_message(ENOENT)));
}

// ---- the workspace layout -------------------------------------------------------------------

TEST(Layout, OpeningAnEmptyFolderCreatesEveryDefault) {
  TempDir tmp;
  // Opening an empty folder creates .mivo and returns the defaults: a 4000 ms time-out, the
  // default servers, and dark theme at size 13.
  const LoadedWorkspace loaded = load_workspace_state(tmp.path());
  EXPECT_EQ(loaded.root, tmp.path());
  EXPECT_EQ(loaded.request_timeout_ms, 4000u);
  EXPECT_EQ(loaded.servers, default_lsp_servers());
  EXPECT_EQ(loaded.settings, (WorkspaceSettings{Theme::Dark, 13, false}));

  const std::string meta = tmp / ".mivo";
  // cache and previews are created as empty folders, and index and tasks hold their default files.
  EXPECT_EQ(entries(meta), (std::vector<std::string>{"cache", "index", "metadata-version.json", "previews",
                                                      "recent.json", "session.json", "tasks", "workspace.json"}));
  EXPECT_TRUE(fs::is_empty(meta + "/cache"));
  EXPECT_TRUE(fs::is_empty(meta + "/previews"));
  const std::map<std::string, std::string> expected = {
      {"metadata-version.json", "{\n  \"schema_version\": 1\n}"},
      {"session.json", "{\n  \"version\": 1,\n  \"open_tabs\": [],\n  \"active_tab\": null\n}"},
      {"recent.json", "{\n  \"version\": 1,\n  \"items\": []\n}"},
      {"index/manifest.json", "{\n  \"version\": 1,\n  \"indexed_at\": \"\",\n  \"files\": []\n}"},
      {"tasks/cache.json", "{\n  \"version\": 1,\n  \"generated_at\": \"\",\n  \"items\": []\n}"},
      {"workspace.json", kDefaultWorkspaceJson},
  };
  for (const auto& [name, text] : expected) EXPECT_EQ(read_bytes(meta + "/" + name), text) << name;
  // The same 25-byte count as the records test, checked here on the file as stored.
  EXPECT_EQ(read_bytes(meta + "/metadata-version.json").size(), 25u);
}

TEST(Layout, ExistingFilesAreNotTouchedAndMissingOnesReturn) {
  TempDir tmp;
  const std::string meta = tmp / ".mivo";
  // The first call creates the layout. The files are then overwritten, replaced or removed, so the
  // second call must fill only the gaps.
  ensure_metadata_layout(meta);
  write_bytes(meta + "/session.json", "not even json");
  write_bytes(meta + "/metadata-version.json", "{\"schema_version\": 9}");
  fs::remove(meta + "/workspace.json");
  fs::remove_all(meta + "/tasks");

  ensure_metadata_layout(meta);
  // Existing content stays even when it is not JSON or carries another schema version, because the
  // layout step does not read the files.
  EXPECT_EQ(read_bytes(meta + "/session.json"), "not even json");
  EXPECT_EQ(read_bytes(meta + "/metadata-version.json"), "{\"schema_version\": 9}");
  EXPECT_EQ(read_bytes(meta + "/workspace.json"), kDefaultWorkspaceJson);
  EXPECT_TRUE(fs::exists(meta + "/tasks/cache.json"));
}

TEST(Layout, OpeningSomethingThatIsNoFolder) {
  TempDir tmp;
  write_bytes(tmp / "file", "x");
  // A plain file gives NotADirectory and a missing path gives PathNotFound, each naming the given
  // path, and nothing is created beside them.
  EXPECT_EQ(error_of([&] { load_workspace_state(tmp / "file"); }), AppError(ErrorKind::NotADirectory, tmp / "file"));
  EXPECT_EQ(error_of([&] { load_workspace_state(tmp / "missing"); }),
            AppError(ErrorKind::PathNotFound, tmp / "missing"));
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"file"});
}

TEST(Layout, WorkspaceJsonThatIsADirectoryFailsWithTheSystemText) {
  TempDir tmp;
  fs::create_directories(tmp / ".mivo/workspace.json");
  // A read that fails is an error, not damage: the load reports EISDIR and the directory is
  // neither replaced nor moved aside.
  EXPECT_EQ(error_of([&] { load_workspace_state(tmp.path()); }),
            AppError(ErrorKind::IoError, os_error_message(EISDIR)));
  EXPECT_TRUE(fs::is_directory(tmp / ".mivo/workspace.json"));
}

// ---- read-or-reset -------------------------------------------------------------------------

TEST(ReadOrReset, DamagedFilesAreReplacedAndTheirBytesKept) {
  // Syntax errors, missing fields, a bad enum, a second document, a byte-order mark, a duplicate
  // key and empty text all count as damage.
  const std::vector<std::string> damaged = {
      "{",
      "{\"version\": 1}",                                                            // no settings
      "{\"version\": 1, \"settings\": {\"theme\": \"Dark\", \"font_size\": 13}}",   // bad enum
      "{\"version\": 1, \"settings\": {\"theme\": \"dark\", \"font_size\": 13}} {}",  // second document
      "\xEF\xBB\xBF{\"version\": 1, \"settings\": {\"theme\": \"dark\", \"font_size\": 13}}",  // BOM
      "{\"version\": 1, \"version\": 1, \"settings\": {\"theme\": \"dark\", \"font_size\": 13}}",
      "",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    // Each case gets a fresh folder, so a .corrupt copy left by one case cannot satisfy the next.
    TempDir tmp;
    const std::string meta = tmp / ".mivo";
    ensure_metadata_layout(meta);
    write_bytes(meta + "/workspace.json", text);
    EXPECT_EQ(load_workspace_config(meta), default_workspace_config());
    EXPECT_EQ(read_bytes(meta + "/workspace.json"), kDefaultWorkspaceJson);
    EXPECT_EQ(read_bytes(meta + "/workspace.json.corrupt"), text);
  }
}

TEST(ReadOrReset, TheNextDamageReplacesTheKeptCopy) {
  TempDir tmp;
  const std::string path = tmp / "recent.json";
  write_bytes(path, "first damage");
  // A damaged recent.json reads as the default passed in. The second damage overwrites the first
  // .corrupt copy, so only the latest damaged bytes are kept.
  EXPECT_EQ(load_recent_list(path, RecentList{}), RecentList{});
  write_bytes(path, "{\"version\": 1, \"items\": [{\"path\": \"/a\"}]}");  // items lack last_opened
  EXPECT_EQ(load_recent_list(path, RecentList{}), RecentList{});
  EXPECT_EQ(read_bytes(path), "{\n  \"version\": 1,\n  \"items\": []\n}");
  EXPECT_EQ(read_bytes(path + ".corrupt"), "{\"version\": 1, \"items\": [{\"path\": \"/a\"}]}");
}

TEST(ReadOrReset, ValidFilesAreReadAsTheyStand) {
  TempDir tmp;
  const std::string meta = tmp / ".mivo";
  ensure_metadata_layout(meta);
  const std::string text =
      "{\"version\": 7, \"settings\": {\"theme\": \"light\", \"font_size\": 0}, \"extra\": 1} \r\n\t";
  write_bytes(meta + "/workspace.json", text);
  const WorkspaceConfig config = load_workspace_config(meta);
  EXPECT_EQ(config.version, 7u);
  EXPECT_EQ(config.settings, (WorkspaceSettings{Theme::Light, 0, false}));
  EXPECT_EQ(config.lsp, default_lsp_settings());
  EXPECT_EQ(read_bytes(meta + "/workspace.json"), text);
  EXPECT_FALSE(fs::exists(meta + "/workspace.json.corrupt"));

  // An unknown session key is read past and gone after the next save.
  write_bytes(meta + "/session.json", "{\"version\": 1, \"open_tabs\": [\"/w/a.md\"], \"zoom\": 2}");
  const SessionState session = load_session(meta);
  EXPECT_EQ(session.open_tabs, std::vector<std::string>{"/w/a.md"});
  // Saving writes only known fields, so zoom is dropped and the layout becomes pretty.
  write_session_file(session_path(meta), session);
  EXPECT_EQ(read_bytes(meta + "/session.json"),
            "{\n  \"version\": 1,\n  \"open_tabs\": [\n    \"/w/a.md\"\n  ],\n  \"active_tab\": null\n}");
}

TEST(ReadOrReset, UnreadableFilesAreErrorsAndStayUntouched) {
  TempDir tmp;
  const std::string meta = tmp / ".mivo";
  ensure_metadata_layout(meta);
  // Invalid UTF-8 is an error, not damage: the file is neither reset nor copied to .corrupt.
  write_bytes(meta + "/session.json", "{\"open_tabs\": [\"caf\xE9\"]}");
  EXPECT_EQ(error_of([&] { load_session(meta); }), AppError(ErrorKind::IoError, "stream did not contain valid UTF-8"));
  EXPECT_EQ(read_bytes(meta + "/session.json"), "{\"open_tabs\": [\"caf\xE9\"]}");
  EXPECT_FALSE(fs::exists(meta + "/session.json.corrupt"));
}

// The manifest is read by the fast reader; what it leaves still follows the rule: bytes that
// are not UTF-8 fail the read wherever they stand, a damaged text is reset and kept.
TEST(ReadOrReset, TheManifestKeepsTheRuleOfEveryStoredFile) {
  TempDir tmp;
  const std::string meta = tmp / ".mivo";
  ensure_metadata_layout(meta);
  const std::string manifest = meta + "/index/manifest.json";
  // Bad bytes are placed at the very start, inside a value after valid structure, and in the array
  // form, so every stage of the fast reader is checked.
  for (const std::string& text : {std::string("{\xff"), std::string("{\"version\": 1, \"indexed_at\": \"\", \"files\": [], \"x\": \"\xC3\"}"),
                                  std::string("[1, \"\", [], \"\xE9\"]")}) {
    write_bytes(manifest, text);
    EXPECT_EQ(error_of([&] { load_workspace_index(meta); }),
              AppError(ErrorKind::IoError, "stream did not contain valid UTF-8"));
    EXPECT_EQ(read_bytes(manifest), text);
  }
  // The bytes are valid UTF-8, but the file entry lacks required fields, so the text is damaged:
  // it is reset and kept as .corrupt.
  const std::string damaged = "{\"version\": 1, \"indexed_at\": \"t\", \"files\": [{\"path\": \"é\"}]}";
  write_bytes(manifest, damaged);
  EXPECT_EQ(load_workspace_index(meta), WorkspaceIndex{});
  EXPECT_EQ(read_bytes(manifest), "{\n  \"version\": 1,\n  \"indexed_at\": \"\",\n  \"files\": []\n}");
  EXPECT_EQ(read_bytes(manifest + ".corrupt"), damaged);
  // A form the fast reader leaves to the document reader still reads.
  write_bytes(manifest, "[2, \"t\", [[\"/w/a\", \"a\", 5, true, null, [[\"f\", {\"function\": null}, \"/w/a\", [[1, 0], [2, 0]]]]]]]");
  const WorkspaceIndex read = load_workspace_index(meta);
  EXPECT_EQ(read.version, 2u);
  ASSERT_EQ(read.files.size(), 1u);
  EXPECT_EQ(read.files[0].symbols.at(0).kind, SymbolKind::Function);
}

// A manifest larger than one written piece goes to disk as it is made, with the very bytes of
// the whole-text writer; one that fails to encode half-way leaves the stored file as it was.
TEST(StoreWrite, ALargeManifestIsWrittenInPiecesWithTheSameBytes) {
  TempDir tmp;
  const std::string meta = tmp / ".mivo";
  ensure_metadata_layout(meta);
  WorkspaceIndex index{1, "2026-01-02T03:04:05Z", {}};
  // Builds 400 files of 20 symbols, each symbol with one child. The paths hold a quote and the
  // names a tab and non-ASCII text, so escaping is exercised throughout the streamed output.
  for (int f = 0; f < 400; ++f) {
    IndexedFile file{"/w/dir/f\"" + std::to_string(f) + ".rs", "dir/f" + std::to_string(f) + ".rs", 1700000000123u + f,
                     true, f % 3 == 0 ? std::nullopt : std::optional<std::string>("rust"), {}};
    for (int s = 0; s < 20; ++s) {
      DocumentSymbol symbol{"name_\u00e9\t" + std::to_string(s), SymbolKind::Method, file.path,
                            {{static_cast<std::uint32_t>(s + 1), 4}, {static_cast<std::uint32_t>(s + 2), 0}}, "Owner", {}};
      symbol.children.push_back(DocumentSymbol{"inner", SymbolKind::Function, file.path, {{1, 0}, {1, 5}}, symbol.name, {}});
      file.symbols.push_back(std::move(symbol));
    }
    index.files.push_back(std::move(file));
  }
  const std::string whole = write_pretty_record(index);
  // 3 << 20 is 3,145,728 bytes; the text must be larger than that for the piece-by-piece write the
  // test is about.
  ASSERT_GT(whole.size(), std::size_t{3} << 20);
  save_workspace_index(meta, index);
  EXPECT_EQ(read_bytes(meta + "/index/manifest.json"), whole);

  // Bytes that are not UTF-8 in the last file stop the encoding after megabytes were written.
  WorkspaceIndex broken = index;
  broken.files.back().symbols.back().name = "bad \xff";
  EXPECT_EQ(error_of([&] { save_workspace_index(meta, broken); })->kind(), ErrorKind::SerializationError);
  // After the failed save the old manifest is byte-for-byte intact, and the index folder holds
  // nothing else.
  EXPECT_EQ(read_bytes(meta + "/index/manifest.json"), whole);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(meta + "/index")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"manifest.json"});
}

TEST(ReadOrReset, MissingFolderFailsWhenTheDefaultIsWritten) {
  TempDir tmp;
  const AppError not_found(ErrorKind::PathNotFound, os_error_message(ENOENT));
  // Each load writes its default when the file is missing, so a missing folder surfaces as
  // PathNotFound at that write, and no folder is created.
  EXPECT_EQ(error_of([&] { load_workspace_index(tmp / ".mivo"); }), not_found);
  EXPECT_EQ(error_of([&] { load_task_cache(tmp / ".mivo"); }), not_found);
  EXPECT_EQ(error_of([&] { load_app_settings(tmp / "config"); }), not_found);
  EXPECT_EQ(error_of([&] { load_recent_workspaces(tmp / "config"); }), not_found);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(ReadOrReset, AppSettings) {
  TempDir tmp;
  const std::string path = tmp / "settings.json";
  // A missing settings.json is created with the default and the default is returned.
  EXPECT_EQ(load_app_settings(tmp.path()), (AppSettings{1, Theme::System}));
  EXPECT_EQ(read_bytes(path), "{\n  \"version\": 1,\n  \"theme\": \"system\"\n}");

  // Valid text with an unknown key is read and left on disk exactly as written.
  write_bytes(path, "{\"version\": 2, \"theme\": \"dark\", \"font\": \"x\"}");
  EXPECT_EQ(load_app_settings(tmp.path()), (AppSettings{2, Theme::Dark}));
  EXPECT_EQ(read_bytes(path), "{\"version\": 2, \"theme\": \"dark\", \"font\": \"x\"}");

  // Text without a theme is damaged, so the load falls back to the default settings.
  write_bytes(path, "{\"version\": 1}");
  EXPECT_EQ(load_app_settings(tmp.path()), (AppSettings{1, Theme::System}));

  // Writes the pretty form with the version and theme given.
  write_app_settings_file(path, 7, Theme::Light);
  EXPECT_EQ(read_bytes(path), "{\n  \"version\": 7,\n  \"theme\": \"light\"\n}");
}

// ---- recent lists --------------------------------------------------------------------------

RecentList list_of(const std::vector<std::string>& paths) {
  RecentList list;
  // Every item gets the same old timestamp, so a push shows which item got a fresh time.
  for (const auto& p : paths) list.items.push_back({p, "2020-01-01T00:00:00Z"});
  return list;
}

std::vector<std::string> paths_of(const RecentList& list) {
  std::vector<std::string> out;
  for (const auto& item : list.items) out.push_back(item.path);
  return out;
}

TEST(RecentList, PushRules) {
  struct Case {
    std::string name;
    std::vector<std::string> before;
    std::string pushed;
    std::size_t limit;
    std::vector<std::string> after;
  };
  // Paths compare as exact strings. Every earlier copy of the pushed path is removed, and the
  // limit then trims from the oldest end.
  const std::vector<Case> cases = {
      {"into an empty list", {}, "/a", 20, {"/a"}},
      {"third moves to the front", {"/a", "/b", "/c", "/d"}, "/c", 20, {"/c", "/a", "/b", "/d"}},
      {"every duplicate goes", {"/a", "/b", "/a"}, "/a", 20, {"/a", "/b"}},
      {"trailing slash is another path", {"/w/"}, "/w", 20, {"/w", "/w/"}},
      {"the oldest falls off", {"/1", "/2", "/3"}, "/4", 3, {"/4", "/1", "/2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecentList list = list_of(c.before);
    // version is set to 3 so the test can show that a push leaves it unchanged.
    list.version = 3;
    push_recent_item(list, c.pushed, c.limit);
    EXPECT_EQ(paths_of(list), c.after);
    EXPECT_EQ(list.version, 3u);
    // Only the pushed item is stamped anew; items that were moved keep their old time.
    EXPECT_NE(list.items.front().last_opened, "2020-01-01T00:00:00Z");
    for (std::size_t i = 1; i < list.items.size(); ++i) EXPECT_EQ(list.items[i].last_opened, "2020-01-01T00:00:00Z");
  }
}

TEST(RecentList, PushRecentWorkspaceCreatesTheFolderAndKeepsTwenty) {
  TempDir tmp;
  const std::string config = tmp / "deep/config/mivo";
  // 21 pushes with a limit of 20 drop the first path, /w/1. The deep config folder is created on
  // the way.
  for (int i = 1; i <= 21; ++i) push_recent_workspace(config, "/w/" + std::to_string(i));
  const RecentList stored = load_recent_workspaces(config);
  ASSERT_EQ(stored.items.size(), 20u);
  EXPECT_EQ(stored.items.front().path, "/w/21");
  EXPECT_EQ(stored.items.back().path, "/w/2");
}

TEST(RecentList, ReadingNeverShortensButTheNextPushDoes) {
  TempDir tmp;
  const std::string meta = tmp / ".mivo";
  ensure_metadata_layout(meta);
  std::vector<std::string> many;
  for (int i = 0; i < 45; ++i) many.push_back("/f" + std::to_string(i));
  write_recent_list_file(recent_files_path(meta), list_of(many));
  // Reading keeps all 45 items. The next push trims the list to 40, and that trimmed list is what
  // gets stored.
  EXPECT_EQ(load_recent_files(meta).items.size(), 45u);
  const RecentList pushed = push_recent_file(meta, "/new");
  EXPECT_EQ(pushed.items.size(), 40u);
  EXPECT_EQ(load_recent_files(meta), pushed);
}

// ---- the configuration directory -----------------------------------------------------------

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records only the variables that are set; an absent one has no entry in saved_, so TearDown
    // unsets it again.
    for (const char* name : kNames)
      if (const char* value = std::getenv(name)) saved_[name] = value;
  }
  void TearDown() override {
    for (const char* name : kNames) {
      if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
      else ::unsetenv(name);
    }
  }
  // A null value unsets the variable rather than setting it to empty text.
  static void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }

  static constexpr const char* kNames[] = {"XDG_CONFIG_HOME", "HOME", "USERPROFILE"};
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigDirTest, EnvironmentRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* profile;
    std::optional<std::string> dir;  // none: "Home directory is not set"
  };
  // A non-empty XDG_CONFIG_HOME wins, with a trailing slash not doubled. An empty one counts as
  // unset. HOME comes next, then USERPROFILE, each with .config/mivo appended. With none usable
  // the call fails.
  const std::vector<Case> cases = {
      {"/tmp/x", "/home/u", "/p", "/tmp/x/mivo"},
      {"/tmp/x/", nullptr, nullptr, "/tmp/x/mivo"},
      {"", "/home/u", nullptr, "/home/u/.config/mivo"},
      {nullptr, "/home/u/", nullptr, "/home/u/.config/mivo"},
      {nullptr, nullptr, "/c/users/u", "/c/users/u/.config/mivo"},
      {"", nullptr, nullptr, std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    set("USERPROFILE", c.profile);
    if (c.dir) {
      EXPECT_EQ(app_config_dir(), *c.dir);
    } else {
      // With no usable variable the failure is IoError with this fixed message.
      EXPECT_EQ(error_of([] { app_config_dir(); }), AppError(ErrorKind::IoError, "Home directory is not set"));
    }
  }
}

}  // namespace
}  // namespace mivo
