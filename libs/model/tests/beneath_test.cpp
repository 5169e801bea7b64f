#include "mivo/model/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "mivo_test/temp_dir.hpp"

namespace mivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// The kind of failure reading a path beneath the root gives, or "" for the content.
std::string read_outcome(const RootDir& root, const std::string& path, std::string& content) {
  try {
    content = read_regular_beneath(root, path);
    return "";
  } catch (const AppError& e) {
    return kind_name(e.kind());
  }
}

// Links that stay inside are followed, relative or absolute, through folders too; everything
// that leads out (a link, an absolute target, "..") is refused as outside.
TEST(Beneath, LinksInsideWorkAndEscapesFail) {
  TempDir tmp;
  const std::string ws = tmp / "ws";
  fs::create_directories(ws + "/sub/deeper");
  fs::create_directories(tmp / "outside");
  write_bytes(ws + "/a.txt", "inside");
  write_bytes(tmp / "outside/s.txt", "outside");
  fs::create_symlink("a.txt", ws + "/rel-link");
  fs::create_symlink(ws + "/a.txt", ws + "/abs-link");
  fs::create_symlink(ws + "/sub", ws + "/abs-dir");
  fs::create_symlink("../a.txt", ws + "/sub/up-link");
  fs::create_symlink("rel-link", ws + "/chain");
  fs::create_symlink(tmp / "outside/s.txt", ws + "/out-abs");
  fs::create_symlink("../outside/s.txt", ws + "/out-rel");
  fs::create_symlink(tmp / "outside", ws + "/out-dir");
  fs::create_symlink("loop-b", ws + "/loop-a");
  fs::create_symlink("loop-a", ws + "/loop-b");
  write_bytes(ws + "/sub/deeper/b.txt", "b");
  ASSERT_EQ(::mkfifo((ws + "/pipe").c_str(), 0644), 0);

  const RootDir root = RootDir::open(ws);
  struct Case {
    std::string path;
    std::string outcome;  // "" for the content "inside" (or "b")
  };
  const std::vector<Case> cases = {
      {ws + "/a.txt", ""},
      {ws + "/rel-link", ""},
      {ws + "/abs-link", ""},
      {ws + "/chain", ""},
      {ws + "/sub/up-link", ""},
      {ws + "/abs-dir/deeper/b.txt", ""},
      {ws + "/sub/deeper/../../a.txt", ""},
      {ws + "/sub/../../ws/a.txt", ""},
      {"ws/a.txt", "PermissionDenied"},  // relative to the test's working directory, not below
      {ws + "/out-abs", "PermissionDenied"},
      {ws + "/out-rel", "PermissionDenied"},
      {ws + "/out-dir/s.txt", "PermissionDenied"},
      {ws + "/../outside/s.txt", "PermissionDenied"},
      {tmp / "outside/s.txt", "PermissionDenied"},
      {ws + "/loop-a", "IoError"},
      {ws + "/missing", "PathNotFound"},
      {ws + "/pipe", "IoError"},
      {ws + "/sub", "IoError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string content;
    EXPECT_EQ(read_outcome(root, c.path, content), c.outcome);
    if (c.outcome.empty()) {
      EXPECT_TRUE(content == "inside" || content == "b") << content;
    }
  }
  EXPECT_FALSE(open_regular_beneath(root, ws + "/pipe").has_value());
  EXPECT_FALSE(open_regular_beneath(root, ws + "/out-abs").has_value());
  EXPECT_TRUE(open_regular_beneath(root, ws + "/abs-link").has_value());
}

// The parent and name of an entry: a link is followed to its final target only when asked,
// and a target outside is refused.
TEST(Beneath, ParentAndNameFollowLinksWhenAsked) {
  TempDir tmp;
  const std::string ws = tmp / "ws";
  fs::create_directories(ws + "/sub");
  fs::create_directories(tmp / "outside");
  write_bytes(ws + "/sub/f.md", "f");
  fs::create_symlink("sub/f.md", ws + "/link");
  fs::create_symlink(ws + "/link", ws + "/link2");
  fs::create_symlink(tmp / "outside/x", ws + "/out");
  const RootDir root = RootDir::open(ws);

  auto name_in = [&](const std::string& path, bool follow) {
    const ParentAndName entry = open_parent_beneath(root, path, follow);
    struct stat dir {};
    struct stat sub {};
    ::fstat(entry.dir.get(), &dir);
    ::stat((ws + "/sub").c_str(), &sub);
    return (dir.st_ino == sub.st_ino ? "sub/" : "") + entry.name;
  };
  EXPECT_EQ(name_in(ws + "/link2", true), "sub/f.md");
  EXPECT_EQ(name_in(ws + "/link2", false), "link2");
  EXPECT_EQ(name_in(ws + "/sub/new.md", true), "sub/new.md");
  EXPECT_TRUE(open_parent_beneath(root, ws + "/sub/", false).trailing_slash);
  EXPECT_THROW(open_parent_beneath(root, ws + "/out", true), AppError);
  EXPECT_EQ(name_in(ws + "/out", false), "out");
}

}  // namespace
}  // namespace mivo
