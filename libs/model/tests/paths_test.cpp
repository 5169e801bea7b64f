/*
 * Tests the path helpers against a real temporary tree: ensure_inside_workspace for existing
 * paths, ensure_creatable_inside_workspace for paths yet to be made, then path_display,
 * rename_path, the extension lookups, the civil-time conversion and UTF-8 validation. GuardTest's
 * SetUp builds a workspace, a sibling whose name shares the root's prefix, an outside folder, and
 * three symbolic links. run feeds a table of GuardCase rows through one guard and compares the
 * caught AppError, or its absence, with the expected one. Errors compare by value, so both kind
 * and full message text must match.
 */
#include "mivo/model/paths.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "mivo/model/fsutil.hpp"
#include "model_test_support.hpp"
#include "mivo_test/temp_dir.hpp"

namespace mivo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;
using testing::write_bytes;

// One row of a guard table; name and path only label a failure through SCOPED_TRACE.
struct GuardCase {
  std::string name;
  std::string path;
  std::optional<AppError> expected;  // none: the path passes
};

// tmp/ws            the workspace, with a/file.txt
// tmp/ws2/x.txt     a sibling whose name starts like the root's
// tmp/outside/secret.txt
// ws/link_out -> tmp/outside, ws/link_in -> a, ws/dangling -> ws/nothing
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "ws/a");
    fs::create_directories(tmp / "ws2");
    fs::create_directories(tmp / "outside");
    write_bytes(tmp / "ws/a/file.txt", "x");
    write_bytes(tmp / "ws2/x.txt", "x");
    write_bytes(tmp / "outside/secret.txt", "x");
    // link_out has an absolute target outside the root. link_in has a relative target read from ws
    // itself. dangling names a path that is never created.
    fs::create_directory_symlink(tmp / "outside", ws + "/link_out");
    fs::create_directory_symlink("a", ws + "/link_in");
    fs::create_symlink(ws + "/nothing", ws + "/dangling");
  }

  // Builds the refusal the guards must raise. resolved is the path after links and dot-dot are
  // resolved, which is why the outside-link rows name the target under outside rather than the
  // link itself.
  static AppError outside(const std::string& resolved, const std::string& root) {
    return AppError(ErrorKind::PermissionDenied, "Path " + resolved + " is outside workspace " + root);
  }

  // Takes the guard as a plain function pointer so one loop serves both guards; the guard gets the
  // root first and the path under test second.
  void run(const std::vector<GuardCase>& cases, void (*guard)(const std::string&, const std::string&),
           const std::string& root) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ": " + c.path);
      EXPECT_EQ(error_of([&] { guard(root, c.path); }), c.expected);
    }
  }

  TempDir tmp;
  // Initialised from tmp, so it must stay declared after tmp; members are built in declaration
  // order.
  std::string ws = tmp / "ws";
};

// tmp/ws2 begins with the same characters as tmp/ws, so a plain string-prefix test would accept
// it. The rows expect a refusal, so containment must be decided by whole path components.
TEST_F(GuardTest, ExistingPathGuard) {
  const auto not_found = [](const std::string& p) { return AppError(ErrorKind::PathNotFound, p); };
  // Missing files and dangling links give PathNotFound carrying the path as given, while escapes
  // carry the resolved path. An empty path is treated as missing.
  run(
      {
          {"the root itself", ws, std::nullopt},
          {"root with trailing slash", ws + "/", std::nullopt},
          {"a file inside", ws + "/a/file.txt", std::nullopt},
          {"through a link that stays inside", ws + "/link_in/file.txt", std::nullopt},
          {"dot-dot that resolves inside", ws + "/a/../a/file.txt", std::nullopt},
          {"link pointing outside", ws + "/link_out", outside(tmp / "outside", ws)},
          {"file behind an outside link", ws + "/link_out/secret.txt", outside(tmp / "outside/secret.txt", ws)},
          {"dot-dot into a sibling", ws + "/../ws2/x.txt", outside(tmp / "ws2/x.txt", ws)},
          {"sibling sharing the root's prefix", tmp / "ws2", outside(tmp / "ws2", ws)},
          {"parent of the root", tmp.path(), outside(tmp.path(), ws)},
          {"missing file", ws + "/a/missing.txt", not_found(ws + "/a/missing.txt")},
          {"dangling link", ws + "/dangling", not_found(ws + "/dangling")},
          {"empty path", "", not_found("")},
      },
      ensure_inside_workspace, ws);
}

TEST_F(GuardTest, RootGivenThroughALinkIsResolved) {
  fs::create_directory_symlink(ws, tmp / "ws_link");
  // The root is passed as tmp/ws_link, yet the outside error names ws. So the root itself is
  // resolved before paths are compared against it and before it appears in messages.
  run({{"file inside", ws + "/a/file.txt", std::nullopt},
       {"file through the link", tmp / "ws_link/a/file.txt", std::nullopt},
       {"outside", tmp / "ws2/x.txt", outside(tmp / "ws2/x.txt", ws)}},
      ensure_inside_workspace, tmp / "ws_link");
}

TEST_F(GuardTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  ScopedCwd cwd(ws);
  // Relative rows are read against ws, which ScopedCwd makes the working directory for this scope.
  run({{"relative file", "a/file.txt", std::nullopt},
       {"dot", ".", std::nullopt},
       {"relative escape", "../ws2/x.txt", outside(tmp / "ws2/x.txt", ws)}},
      ensure_inside_workspace, ws);
  // The creation guard accepts relative paths whose folders do not exist yet. It still follows the
  // existing link_out and refuses, reporting the link's resolved target with the missing tail
  // new.txt appended.
  run({{"new relative path", "new/dir/file.txt", std::nullopt},
       {"bare new name", "file2.txt", std::nullopt},
       {"relative through an outside link", "link_out/new.txt", outside(tmp / "outside/new.txt", ws)}},
      ensure_creatable_inside_workspace, ws);
}

TEST_F(GuardTest, CreationGuard) {
  const auto traversal = [](const std::string& p) {
    return AppError(ErrorKind::PermissionDenied, "Path traversal not allowed: " + p);
  };
  // Any .. component is refused before resolution, even when it would land inside. Missing parts
  // are allowed, but the deepest existing ancestor is resolved through links and the rest
  // appended, so link_out/new/deep.txt is reported under outside. A path whose only existing
  // ancestor is the file-system root is refused as outside.
  run(
      {
          {"several missing levels", ws + "/a/b/c.txt", std::nullopt},
          {"an existing file", ws + "/a/file.txt", std::nullopt},
          {"dot components", ws + "/./a/./new.txt", std::nullopt},
          {"dangling link counts as missing", ws + "/dangling", std::nullopt},
          {"dot-dot is refused outright", ws + "/a/../../x", traversal(ws + "/a/../../x")},
          {"dot-dot even when it stays inside", ws + "/a/../b", traversal(ws + "/a/../b")},
          {"existing ancestor links outside", ws + "/link_out/new/deep.txt", outside(tmp / "outside/new/deep.txt", ws)},
          {"sibling sharing the root's prefix", tmp / "ws2/new.txt", outside(tmp / "ws2/new.txt", ws)},
          {"walk up to the file-system root", "/mivo-no-such-dir/x", outside("/mivo-no-such-dir/x", ws)},
      },
      ensure_creatable_inside_workspace, ws);
}

TEST_F(GuardTest, RemovedRootFailsBothGuardsWithIoError) {
  const std::string gone = tmp / "gone";
  // The root tmp/gone is never created, so both guards fail while resolving the root itself. That
  // failure is IoError with the system's ENOENT text, not the PathNotFound used for a missing path
  // under test.
  const AppError expected(ErrorKind::IoError, os_error_message(ENOENT));
  EXPECT_EQ(error_of([&] { ensure_inside_workspace(gone, ws); }), expected);
  EXPECT_EQ(error_of([&] { ensure_creatable_inside_workspace(gone, gone + "/x"); }), expected);
}

TEST(PathDisplay, ReplacesInvalidUtf8) {
  EXPECT_EQ(path_display("/w/caf\xC3\xA9"), "/w/caf\xC3\xA9");
  // Each invalid byte becomes one replacement sequence, and the valid bytes around it are kept as
  // they are.
  EXPECT_EQ(path_display("/w/a\xFF" "b"), "/w/a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement; a lone continuation byte is another.
  EXPECT_EQ(path_display("\xE2\x82" "x\x80"), "\xEF\xBF\xBD" "x\xEF\xBF\xBD");
  // An encoded surrogate gives one replacement per byte, three in all, whereas the truncated
  // sequence above gives only one.
  EXPECT_EQ(path_display("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(RenamePath, MovesReplacesAndCreatesParents) {
  TempDir tmp;
  write_bytes(tmp / "a.txt", "new");
  write_bytes(tmp / "b.txt", "old");
  // The destination already exists and is replaced: b.txt ends up with a.txt's content and a.txt
  // is gone.
  rename_path(tmp / "a.txt", tmp / "b.txt");
  EXPECT_FALSE(fs::exists(tmp / "a.txt"));
  EXPECT_EQ(testing::read_bytes(tmp / "b.txt"), "new");

  fs::create_directories(tmp / "dir/sub");
  // The missing parents x/y are created, and the directory moves along with its sub folder.
  rename_path(tmp / "dir", tmp / "x/y/moved");
  EXPECT_TRUE(fs::is_directory(tmp / "x/y/moved/sub"));
}

TEST(RenamePath, MissingSourceFailsBeforeAnythingIsCreated) {
  TempDir tmp;
  // The source is checked first, so the error names the source and none of the new/dir parents are
  // made.
  EXPECT_EQ(error_of([&] { rename_path(tmp / "missing", tmp / "new/dir/to"); }),
            AppError(ErrorKind::PathNotFound, tmp / "missing"));
  EXPECT_FALSE(fs::exists(tmp / "new"));
}

TEST(Extensions, BinaryAndLanguage) {
  struct Case {
    std::string path;
    bool binary;
    std::optional<LspLanguage> language;
  };
  // Matching ignores case (JPG, SQLite3, MTS) and uses only the last dot-suffix of the final name
  // (archive.tar.gz, types.d.ts). A name that is only a dot-suffix, like .gitignore or .png, or
  // that ends in a dot, counts as having none. A dot in a folder name does not count either.
  const std::vector<Case> cases = {
      {"Photo.JPG", true, std::nullopt},
      {"DATA.SQLite3", true, std::nullopt},
      {"/w/archive.tar.gz", true, std::nullopt},
      {"font.woff2", true, std::nullopt},
      {"lib.dylib", true, std::nullopt},
      {"notes.md", false, std::nullopt},
      {"Makefile", false, std::nullopt},
      {".gitignore", false, std::nullopt},
      {"/w/.png", false, std::nullopt},
      {"name.", false, std::nullopt},
      {"dir.png/readme", false, std::nullopt},
      {"index.MTS", false, LspLanguage::TypeScript},
      {"types.d.ts", false, LspLanguage::TypeScript},
      {"a.cts", false, LspLanguage::TypeScript},
      {"App.tsx", false, LspLanguage::TypeScriptReact},
      {"main.js", false, LspLanguage::JavaScript},
      {"x.mjs", false, LspLanguage::JavaScript},
      {"x.cjs", false, LspLanguage::JavaScript},
      {"App.jsx", false, LspLanguage::JavaScriptReact},
      {"style.css", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_binary_path(c.path), c.binary);
    EXPECT_EQ(lsp_language_for_path(c.path), c.language);
  }
  EXPECT_TRUE(is_binary_extension("sqlite"));
  EXPECT_FALSE(is_binary_extension("PNG"));  // callers lower-case first
}

TEST(CivilTime, KnownDates) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  // The cases cover the epoch, the last second of a day, the leap-year rule for century years, and
  // the step from four-digit to five-digit years, which must be printed in full rather than padded
  // or cut.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},   // 2000 is a leap year
      {4107542399, "2100-02-28T23:59:59Z"},  // 2100 is not
      {1772874300, "2026-03-07T09:05:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.seconds), c.text) << c.seconds;
  // Adding 3 h 4 min 5 s to midnight must split back into hour 3, minute 4, second 5 of the same
  // day.
  EXPECT_EQ(civil_from_unix_seconds(951782400 + 3 * 3600 + 4 * 60 + 5), (CivilTime{2000, 2, 29, 3, 4, 5}));
  // Far-off values finish at once rather than counting year by year.
  EXPECT_EQ(civil_from_unix_seconds(UINT64_MAX).second, UINT64_MAX % 60);
}

TEST(CivilTime, NowHasTheFixedForm) {
  // Only the shape is checked, because the value depends on the clock.
  EXPECT_TRUE(std::regex_match(utc_timestamp_now(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
}

}  // namespace
}  // namespace mivo

namespace mivo {
namespace {

// ASCII is stepped over a word at a time: bad and good sequences on either side of a word's
// edge, and at the very end, are still told apart.
TEST(Utf8, ValidityAcrossWordEdges) {
  const std::string pad = "abcdefg";  // 7 bytes: the next character straddles the first word
  // Valid and invalid sequences are placed at several offsets around the padding. The 64-byte
  // ASCII runs leave the last sequence after whole words, so only the handling of the tail sees
  // it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {pad + "h" + "ijklmnop", true},
      {pad + "\u00e9" + pad + pad, true},
      {pad + pad + pad + "\u20ac", true},
      {pad + "\xff" + pad + pad, false},
      {pad + pad + "x\xc3", false},                 // cut short at the end
      {pad + "\xc0\xaf" + pad, false},              // overlong
      {pad + "\xed\xa0\x80" + pad, false},          // a surrogate
      {std::string(64, 'a') + "\x80", false},
      {std::string(64, 'a') + "\xf0\x9f\x98\x80", true},
  };
  // The failure message prints the size rather than the text, which stays readable when the text
  // holds invalid bytes.
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text.size();
}

}  // namespace
}  // namespace mivo
