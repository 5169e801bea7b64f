// File metadata, base64 reads and opening outside the application, through the headless host.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "workspace_fixture.hpp"

namespace {

using namespace mivo::testing;

// Sets both access and modification time to `seconds` after the epoch, with zero nanoseconds. Flag
// 0 follows symlinks. A failed ASSERT here ends only this helper, while gtest still marks the
// calling test as failed.
void set_mtime(const std::string& path, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Every file holds the same five bytes, so `is_binary` and `mime_type` can only come from the
// name. The cases show that the extension is matched case-insensitively and only the last one
// counts (archive.tar.gz gives gzip), and that names with no extension or an unlisted one
// (Makefile, .bashrc, mod.mjs) fall back to application/octet-stream.
TEST(FileMetadata, DescribesFiles) {
  Sandbox box;
  struct Case {
    std::string name;
    std::string mime;
    bool binary;
  };
  const std::vector<Case> cases = {
      {"photo.PNG", "image/png", true},     {"drawing.svg", "image/svg+xml", false},
      {"Makefile", "application/octet-stream", false}, {"archive.tar.gz", "application/gzip", true},
      {"mod.mjs", "application/octet-stream", false},  {"notes.MD", "text/markdown", false},
      {"app.exe", "application/octet-stream", true},   {".bashrc", "application/octet-stream", false},
      {"data.sqlite3", "application/octet-stream", true}, {"page.htm", "text/html", false},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) {
    write_bytes(box.in_ws(c.name), "12345");
    set_mtime(box.in_ws(c.name), 951782400);  // 2000-02-29T00:00:00Z
    requests.push_back(request("get_file_metadata", {{"path", box.in_ws(c.name)}}));
  }
  // Answers come back indexed in request order, so `i` pairs each case with its answer.
  auto answers = box.run(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json expected = {{"name", cases[i].name},        {"path", box.in_ws(cases[i].name)},
                           {"size_bytes", 5},              {"mime_type", cases[i].mime},
                           {"last_modified", "2000-02-29T00:00:00Z"}, {"is_binary", cases[i].binary}};
    EXPECT_EQ(answers.ok(i), expected);
  }
}

TEST(FileMetadata, TimesLinksDirectoriesAndFailures) {
  Sandbox box;
  write_bytes(box.in_ws("old.txt"), "");
  // A time before the epoch is reported as the string "unknown", not as a negative date.
  set_mtime(box.in_ws("old.txt"), -86400);  // 1969
  write_bytes(box.in_ws("real.json"), "{}");
  // The relative target is resolved from the link's own directory, so it points at real.json
  // beside it.
  fs::create_symlink("real.json", box.in_ws("link.txt"));
  fs::create_directories(box.in_ws("folder.zip"));
  auto answers = box.run({
      request("get_file_metadata", {{"path", box.in_ws("old.txt")}}),
      request("get_file_metadata", {{"path", box.in_ws("link.txt")}}),
      request("get_file_metadata", {{"path", box.in_ws("folder.zip") + "/"}}),
      request("get_file_metadata", {{"path", box.in_ws("missing.txt")}}),
  });
  EXPECT_EQ(answers.ok(0)["last_modified"], "unknown");
  // The link's own name decides the type; its target gives the size.
  EXPECT_EQ(answers.ok(1)["mime_type"], "text/plain");
  EXPECT_EQ(answers.ok(1)["size_bytes"], 2);
  // The trailing slash is dropped from the reported name, and a directory still gets a type from
  // its name.
  EXPECT_EQ(answers.ok(2)["name"], "folder.zip");
  EXPECT_EQ(answers.ok(2)["mime_type"], "application/zip");
  EXPECT_EQ(answers.err(3), (Json{{"kind", "PathNotFound"}, {"message", box.in_ws("missing.txt")}}));

  // The same file sent through run_plain is refused by both commands with only the
  // WorkspaceNotOpen kind and no message field.
  auto closed = box.run_plain({request("get_file_metadata", {{"path", box.in_ws("old.txt")}}),
                               request("read_file_base64", {{"path", box.in_ws("old.txt")}})});
  EXPECT_EQ(closed.err(0), Json::parse(R"({"kind":"WorkspaceNotOpen"})"));
  EXPECT_EQ(closed.err(1), Json::parse(R"({"kind":"WorkspaceNotOpen"})"));
}

// Concatenates `times` copies, and gives an empty string when `times` is zero or negative.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ReadFileBase64, EncodesWholeFiles) {
  Sandbox box;
  struct Case {
    std::string bytes;
    std::string base64;
  };
  // Base64 pads to a multiple of four characters, so one leftover byte gives two '=' and two
  // leftover bytes give one. Worked example: 57 bytes make 19 groups of "xxx", each encoding to
  // "eHh4", which is 76 characters.
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\x00\xFF\xFE\x7F", 4), "AP/+fw=="},
      {std::string(57, 'x'), repeat("eHh4", 19)},  // no line breaks after 76 characters
  };
  std::vector<Json> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_bytes(box.in_ws("f" + std::to_string(i)), cases[i].bytes);
    requests.push_back(request("read_file_base64", {{"path", box.in_ws("f" + std::to_string(i))}}));
  }
  fs::create_directories(box.in_ws("dir"));
  // The FIFO is rejected with a message naming the path, while the directory gets the operating
  // system's error text.
  ASSERT_EQ(::mkfifo(box.in_ws("pipe").c_str(), 0600), 0);
  requests.push_back(request("read_file_base64", {{"path", box.in_ws("dir")}}));
  requests.push_back(request("read_file_base64", {{"path", box.in_ws("pipe")}}));
  requests.push_back(request("read_file_base64", {{"path", box.in_ws("missing")}}));
  auto answers = box.run(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers.ok(i), cases[i].base64) << i;
  const std::size_t n = cases.size();
  // The custom raw-string delimiter is needed because the message contains `)"`, which would end a
  // plain R"( literal early.
  EXPECT_EQ(answers.err(n), Json::parse(R"j({"kind":"IoError","message":"Is a directory (os error 21)"})j"));
  EXPECT_EQ(answers.err(n + 1), (Json{{"kind", "IoError"}, {"message", box.in_ws("pipe") + " is not a regular file"}}));
  EXPECT_EQ(answers.err(n + 2), (Json{{"kind", "PathNotFound"}, {"message", box.in_ws("missing")}}));
}

// A stand-in for xdg-open that records each call's arguments, one file per call.
class FakeOpener {
 public:
  // The script makes a hidden temp file per call, writes the argument count and then each argument
  // on its own line, and renames it to .done when finished. Readers therefore never see a
  // half-written call. Putting bin first on PATH lets this script shadow any other xdg-open for
  // hosts run after construction.
  explicit FakeOpener(Sandbox& box) : log_(box / "calls") {
    fs::create_directories(box / "bin");
    fs::create_directories(log_);
    const std::string script = box / "bin/xdg-open";
    write_bytes(script,
                "#!/bin/sh\n"
                "f=$(mktemp \"$MIVO_TEST_OPEN_LOG/.call.XXXXXX\")\n"
                "printf '%s\\n' \"$#\" \"$@\" > \"$f\"\n"
                "mv \"$f\" \"$f.done\"\n");
    // Without the execute bits the host could not start the script.
    fs::permissions(script, fs::perms(0755));
    box.extra_env["PATH"] = (box / "bin") + ":/usr/bin:/bin";
    box.extra_env["MIVO_TEST_OPEN_LOG"] = log_;
  }

  // Each call's argument count and arguments, one call a line, once `count` calls were seen.
  std::multiset<std::string> calls(std::size_t count) const {
    std::multiset<std::string> out;
    // Polls until at least `count` finished calls exist. The set is cleared on each pass so files
    // are not counted twice, and more than `count` may be returned.
    eventually([&] {
      out.clear();
      for (const auto& e : fs::directory_iterator(log_))
        if (e.path().extension() == ".done") out.insert(read_bytes(e.path().string()));
      return out.size() >= count;
    });
    return out;
  }

 private:
  std::string log_;
};

TEST(OpenExternally, StartsTheOpenerWithOneArgument) {
  Sandbox box;
  FakeOpener opener(box);
  // The name holds spaces, a semicolon, command substitution and both quote kinds, to show the
  // path never reaches a shell.
  const std::string odd = "a b;$(touch pwned)'\".txt";
  write_bytes(box.in_ws(odd), "");
  write_bytes(box.in_ws("doc.pdf"), "");
  auto answers = box.run({
      request("open_externally", {{"path", "  HTTPS://Example.com/A?b=1&c=2  "}}),
      request("open_externally", {{"path", "mailto:someone@example.com"}}),
      request("open_externally", {{"path", "\t" + box.in_ws("doc.pdf") + " \n"}}),
      request("open_externally", {{"path", box.in_ws(odd)}}),
      request("open_externally", {{"path", " \t "}}),
      request("open_externally", {{"path", "file://" + box.in_ws("doc.pdf")}}),
      request("open_externally", {{"path", "/etc/passwd"}}),
      request("open_externally", {{"path", "ftp://example.com"}}),
  });
  for (std::size_t i : {0, 1, 2, 3}) EXPECT_TRUE(answers.ok(i).is_null()) << answers.answer(i);
  EXPECT_EQ(answers.err(4), Json::parse(R"({"kind":"PermissionDenied","message":"External target cannot be empty"})"));
  EXPECT_EQ(error_kind(answers.err(5)), "PathNotFound");  // not a link: checked as a path
  EXPECT_EQ(error_kind(answers.err(6)), "PermissionDenied");
  EXPECT_EQ(error_kind(answers.err(7)), "PathNotFound");

  // The leading "1" in each entry proves exactly one argument, even for the odd name.
  const std::multiset<std::string> expected = {
      "1\nHTTPS://Example.com/A?b=1&c=2\n",
      "1\nmailto:someone@example.com\n",
      "1\n" + box.in_ws("doc.pdf") + "\n",
      "1\n" + box.in_ws(odd) + "\n",
  };
  EXPECT_EQ(opener.calls(4), expected);
  // Both the workspace and the sandbox root are checked, since a shell could have run in either
  // directory.
  EXPECT_FALSE(fs::exists(box.in_ws("pwned")));
  EXPECT_FALSE(fs::exists(box / "pwned"));
}

TEST(OpenExternally, NeedsWorkspaceAndOpener) {
  Sandbox box;
  auto closed = box.run_plain({request("open_externally", {{"path", "https://example.com"}})});
  EXPECT_EQ(closed.err(0), Json::parse(R"({"kind":"WorkspaceNotOpen"})"));

  fs::create_directories(box / "empty-bin");
  // PATH holds only an empty directory, so starting the opener fails with the operating system's
  // not-found error.
  box.extra_env["PATH"] = box / "empty-bin";
  auto missing = box.run({request("open_externally", {{"path", "https://example.com"}})});
  EXPECT_EQ(missing.err(0), Json::parse(R"j({"kind":"IoError","message":"No such file or directory (os error 2)"})j"));
}

}  // namespace
