// The file and directory commands through the headless host, on a temporary workspace.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "headless_session.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace mivo::testing;

// No workspace is opened in this run, so every file command must stop at the workspace check
// before it looks at the path.
TEST(FileCommands, WithoutWorkspaceAnswerWorkspaceNotOpen) {
  Sandbox box;
  const std::string f = box.in_ws("a.txt");
  auto answers = box.run_plain({
      request("list_directory", {{"path", box.ws}}),
      request("read_file", {{"path", f}}),
      request("write_file", {{"path", f}, {"content", "x"}}),
      request("create_file", {{"path", f}}),
      request("create_directory", {{"path", f}}),
      request("rename_file", {{"from", f}, {"to", f}}),
      request("delete_file", {{"path", f}}),
  });
  // Answers are indexed by request position from 0, so i runs over the seven requests above.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(answers.err(i), Json::parse(R"({"kind":"WorkspaceNotOpen"})")) << i;
  // create_file and write_file were both sent for this path, so its absence shows that neither
  // wrote anything before refusing.
  EXPECT_FALSE(exists_no_follow(f));
}

// Every way out of the workspace is refused, and nothing outside is touched.
TEST(FileCommands, GuardRefusesEscapes) {
  Sandbox box;
  // ws2 sits beside the workspace under the same sandbox parent, so a guard that accepted any path
  // under that parent would let its paths through.
  fs::create_directories(box / "ws2");
  fs::create_directories(box / "outside");
  write_bytes(box / "ws2/a.txt", "sibling");
  write_bytes(box / "outside/secret.txt", "secret");
  write_bytes(box.in_ws("inside.txt"), "inside");
  // Both links live inside the workspace but lead out of it, so the guard has to judge where a
  // path resolves, not how it is spelled.
  fs::create_directory_symlink(box / "outside", box.in_ws("out"));
  fs::create_symlink(box / "outside/secret.txt", box.in_ws("secret-link.txt"));
  fs::create_directories(box.in_ws("sub"));
  fs::create_directories(box / "empty-bin");
  box.extra_env["PATH"] = box / "empty-bin";  // no opener is ever started here

  const std::string sibling = box / "ws2/a.txt";
  const std::string via_dir_link = box.in_ws("out/secret.txt");
  const std::string file_link = box.in_ws("secret-link.txt");
  // The spelling starts with the workspace path, yet the two .. segments climb from sub past the
  // root into outside.
  const std::string dotdot = box.in_ws("sub/../../outside/secret.txt");
  const std::string denied = "PermissionDenied";
  struct Case {
    Json request;
    std::string kind;
    std::string message_part;
  };
  // Refusals of existing targets name the resolved path (via_dir_link reports outside/secret.txt).
  // create_file and create_directory refuse any .. in the sent path with a traversal message, even
  // sub/../x.txt, which would stay inside. The last case is inside and missing, so it gets
  // PathNotFound rather than a refusal.
  const std::vector<Case> cases = {
      {request("read_file", {{"path", sibling}}), denied, "Path " + sibling + " is outside workspace " + box.ws},
      {request("read_file", {{"path", via_dir_link}}), denied, box / "outside/secret.txt"},
      {request("read_file", {{"path", file_link}}), denied, "is outside workspace"},
      {request("read_file", {{"path", dotdot}}), denied, "is outside workspace"},
      {request("list_directory", {{"path", box.in_ws("out")}}), denied, "is outside workspace"},
      {request("list_directory", {{"path", box / "ws2"}}), denied, "is outside workspace"},
      {request("write_file", {{"path", file_link}, {"content", "pwned"}}), denied, "is outside workspace"},
      {request("write_file", {{"path", via_dir_link}, {"content", "pwned"}}), denied, "is outside workspace"},
      {request("write_file", {{"path", box / "ws2/new.txt"}, {"content", "x"}}), denied, "is outside workspace"},
      {request("create_file", {{"path", box.in_ws("out/new.txt")}}), denied, box / "outside/new.txt"},
      {request("create_file", {{"path", box.in_ws("sub/../x.txt")}}), denied,
       "Path traversal not allowed: " + box.in_ws("sub/../x.txt")},
      {request("create_directory", {{"path", box.in_ws("out/newdir")}}), denied, "is outside workspace"},
      {request("create_directory", {{"path", box.in_ws("a/../../b")}}), denied, "Path traversal not allowed"},
      {request("rename_file", {{"from", sibling}, {"to", box.in_ws("stolen.txt")}}), denied, "is outside workspace"},
      {request("rename_file", {{"from", box.in_ws("inside.txt")}, {"to", box.in_ws("out/moved.txt")}}), denied,
       "is outside workspace"},
      {request("delete_file", {{"path", file_link}}), denied, "is outside workspace"},
      {request("delete_file", {{"path", via_dir_link}}), denied, "is outside workspace"},
      {request("get_file_metadata", {{"path", sibling}}), denied, "is outside workspace"},
      {request("read_file_base64", {{"path", file_link}}), denied, "is outside workspace"},
      {request("open_externally", {{"path", via_dir_link}}), denied, "is outside workspace"},
      {request("record_recent_file", {{"path", sibling}}), denied, "is outside workspace"},
      {request("read_file", {{"path", box.in_ws("missing.txt")}}), "PathNotFound", box.in_ws("missing.txt")},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto answers = box.run(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& answer = answers.answer(i);
    // An ok answer would mean the guard let the path through; ASSERT stops the loop there because
    // the checks below read the err member.
    ASSERT_TRUE(answer.contains("err")) << cases[i].request.dump() << " -> " << answer.dump();
    EXPECT_EQ(error_kind(answer["err"]), cases[i].kind) << cases[i].request.dump();
    EXPECT_NE(error_message(answer["err"]).find(cases[i].message_part), std::string::npos)
        << cases[i].request.dump() << " -> " << answer.dump();
  }
  // After all twenty-two requests, the files outside and in the sibling keep their bytes, so no
  // read, write, rename or delete reached them.
  EXPECT_EQ(read_bytes(box / "outside/secret.txt"), "secret");
  EXPECT_EQ(read_bytes(box / "ws2/a.txt"), "sibling");
  // The link itself survives, so the two delete_file calls that went through links removed
  // nothing.
  EXPECT_TRUE(exists_no_follow(file_link));
  // outside still holds only its one file: create_file, create_directory and rename added no
  // new.txt, newdir or moved.txt there.
  EXPECT_EQ(std::distance(fs::directory_iterator(box / "outside"), fs::directory_iterator{}), 1);
  EXPECT_FALSE(exists_no_follow(box / "ws2/new.txt"));
  // The refused rename left its source in place.
  EXPECT_TRUE(exists_no_follow(box.in_ws("inside.txt")));
}

// A ".." that stays inside the root is fine for commands on existing paths.
TEST(FileCommands, DotDotInsideTheRootReads) {
  // sub/../a.txt resolves to a.txt inside the root, so read_file accepts it. The same shape of
  // spelling is refused by the create commands in the test above.
  Sandbox box;
  fs::create_directories(box.in_ws("sub"));
  write_bytes(box.in_ws("a.txt"), "A");
  auto answers = box.run({request("read_file", {{"path", box.in_ws("sub/../a.txt")}})});
  EXPECT_EQ(answers.ok(0), "A");
}

// With the root gone, the guards cannot resolve it: IoError with the system's text.
TEST(FileCommands, RemovedRootFailsWithIoError) {
  Sandbox box;
  write_bytes(box.in_ws("a.txt"), "A");
  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  // The first index build runs in the background. get_tasks waits for its result, which is
  // written into .mivo afterwards, the task cache last: once the cache on disk is a built one
  // (the store's empty one says it was never built), the removal below does not race the
  // build's writes.
  ASSERT_TRUE(host.call("get_tasks").contains("ok"));
  ASSERT_TRUE(eventually([&] {
    // A missing or half-written file parses as discarded rather than an object, so the poll keeps
    // waiting instead of throwing.
    const Json cache = Json::parse(read_bytes(box.in_ws(".mivo/tasks/cache.json")), nullptr, false);
    return cache.is_object() && !cache.value("generated_at", "").empty();
  }));
  // Deleting the root path itself succeeds with a null ok and removes the whole workspace tree,
  // .mivo included.
  EXPECT_TRUE(host.call("delete_file", {{"path", box.ws}}).at("ok").is_null());
  // Each later command fails while resolving the removed root, so all three share this one error
  // object carrying the system's text.
  const Json gone = Json::parse(R"j({"kind":"IoError","message":"No such file or directory (os error 2)"})j");
  EXPECT_EQ(host.call("read_file", {{"path", box.in_ws("a.txt")}}).at("err"), gone);
  EXPECT_EQ(host.call("create_file", {{"path", box.in_ws("b.txt")}}).at("err"), gone);
  EXPECT_EQ(host.call("list_directory", {{"path", box.ws}}).at("err"), gone);
  // The root is really gone from disk, not just hidden from the host.
  EXPECT_FALSE(fs::exists(box.ws));
}

TEST(FileCommands, ListDirectoryOrderAndHiddenEntries) {
  Sandbox box;
  // Besides plain and dotted names, the two names with non-ASCII first letters check that the
  // case-folded ordering holds beyond ASCII.
  for (const char* file : {"b.txt", "A.md", ".git", ".mivo2", "\xC3\x89" "b", "\xC3\xA9" "a"})
    write_bytes(box.in_ws(file), "");
  for (const char* dir : {"zeta", "Beta", "target"}) fs::create_directories(box.in_ws(dir));
  fs::create_directory_symlink(box.in_ws("target"), box.in_ws("dir-link"));
  // broken points at a name that never exists, so the link cannot be followed to anything.
  fs::create_symlink(box.in_ws("nowhere"), box.in_ws("broken"));
  write_bytes(box.in_ws("zeta/inner.txt"), "");

  auto names = [](const Json& entries) {
    std::vector<std::string> out;
    // Directories get a trailing slash, so each expected list pins both the order and the kind of
    // every entry.
    for (const auto& e : entries) out.push_back(e["name"].get<std::string>() + (e["is_dir"].get<bool>() ? "/" : ""));
    return out;
  };
  auto answers = box.run({
      request("list_directory", {{"path", box.ws}}),
      request("list_directory", {{"path", box.ws}, {"show_hidden_files", true}}),
      request("list_directory", {{"path", box.ws + "/"}, {"show_hidden_files", false}}),
      request("list_directory", {{"path", box.in_ws("zeta")}}),
      request("list_directory", {{"path", box.in_ws("b.txt")}}),
      request("list_directory", {{"path", box.in_ws("nope")}}),
  });
  // Directories first; names compared lower-cased ("éa" before "éb" although "É" sorts before "é").
  const std::vector<std::string> visible = {"Beta/", "dir-link/", "target/", "zeta/", "A.md",
                                            "b.txt", "broken",    "\xC3\xA9" "a", "\xC3\x89" "b"};
  // Dotted names are left out by default. dir-link counts as a directory because it leads to one,
  // while broken, which leads nowhere, lists as a file.
  EXPECT_EQ(names(answers.ok(0)), visible);
  std::vector<std::string> with_hidden = {"Beta/", "dir-link/", "target/", "zeta/", ".git", ".mivo2"};
  // begin() + 4 skips the four directories. The files then follow the two dotted ones, which sort
  // first among files. .mivo2 is listed, so only some dotted names are ever hidden.
  with_hidden.insert(with_hidden.end(), visible.begin() + 4, visible.end());
  EXPECT_EQ(names(answers.ok(1)), with_hidden);
  // The entry path is the listed path as sent joined by one separator; children are absent.
  EXPECT_EQ(answers.ok(2)[0], Json::parse(R"({"name":"Beta","path":")" + box.ws + R"(/Beta","is_dir":true})"));
  // The listing is one level deep: zeta shows only inner.txt, with the entry path built from the
  // path as sent.
  EXPECT_EQ(answers.ok(3), Json::parse(R"([{"name":"inner.txt","path":")" + box.in_ws("zeta/inner.txt") +
                                       R"(","is_dir":false}])"));
  // A regular file is NotADirectory and a missing path is PathNotFound, each with the path as sent
  // as its message.
  EXPECT_EQ(answers.err(4), (Json{{"kind", "NotADirectory"}, {"message", box.in_ws("b.txt")}}));
  EXPECT_EQ(answers.err(5), (Json{{"kind", "PathNotFound"}, {"message", box.in_ws("nope")}}));
}

TEST(FileCommands, ReadFile) {
  Sandbox box;
  write_bytes(box.in_ws("text.txt"), "h\xC3\xA9llo\n");
  // These bytes are not valid UTF-8, so read_file must fail with the stream error below rather
  // than return altered text.
  write_bytes(box.in_ws("latin1.txt"), "caf\xE9");
  fs::create_directories(box.in_ws("dir"));
  // A FIFO with no writer: the answer below calls it not a regular file, so read_file checks the
  // file type and does not block waiting for a writer.
  ASSERT_EQ(::mkfifo(box.in_ws("pipe").c_str(), 0600), 0);
  auto answers = box.run({
      request("read_file", {{"path", box.in_ws("text.txt")}}),
      request("read_file", {{"path", box.in_ws("latin1.txt")}}),
      request("read_file", {{"path", box.in_ws("dir")}}),
      request("read_file", {{"path", box.in_ws("pipe")}}),  // must not wait for a writer
  });
  EXPECT_EQ(answers.ok(0), "h\xC3\xA9llo\n");
  EXPECT_EQ(answers.err(1), Json::parse(R"({"kind":"IoError","message":"stream did not contain valid UTF-8"})"));
  // Reading a directory answers NotADirectory with the path as its message, the same kind that
  // list_directory gives for a file.
  EXPECT_EQ(answers.err(2), (Json{{"kind", "NotADirectory"}, {"message", box.in_ws("dir")}}));
  EXPECT_EQ(answers.err(3), (Json{{"kind", "IoError"}, {"message", box.in_ws("pipe") + " is not a regular file"}}));
}

TEST(FileCommands, WriteFile) {
  Sandbox box;
  // The old content is longer than the new, so a stale tail would show if the write did not
  // replace the whole file.
  write_bytes(box.in_ws("old.txt"), "old content that is longer");
  fs::create_directories(box.in_ws("dir"));
  ASSERT_EQ(::mkfifo(box.in_ws("pipe").c_str(), 0600), 0);
  auto answers = box.run({
      request("write_file", {{"path", box.in_ws("new.txt")}, {"content", "n\xC3\xA9w"}}),
      request("write_file", {{"path", box.in_ws("old.txt")}, {"content", "short"}}),
      request("write_file", {{"path", box.in_ws("empty.txt")}, {"content", ""}}),
      request("write_file", {{"path", box.in_ws("no/such/dir/f.txt")}, {"content", "x"}}),
      request("write_file", {{"path", box.in_ws("dir")}, {"content", "x"}}),
      request("write_file", {{"path", box.in_ws("pipe")}, {"content", "x"}}),  // must not wait for a reader
      request("read_file", {{"path", box.in_ws("new.txt")}}),
  });
  // Creating a new file, shrinking an existing one and writing empty content all succeed with a
  // null ok.
  for (std::size_t i : {0, 1, 2}) EXPECT_TRUE(answers.ok(i).is_null()) << i;
  EXPECT_EQ(read_bytes(box.in_ws("new.txt")), "n\xC3\xA9w");
  EXPECT_EQ(read_bytes(box.in_ws("old.txt")), "short");
  EXPECT_EQ(read_bytes(box.in_ws("empty.txt")), "");
  // The message names the missing parent directory, not the file, and none of the missing
  // directories is created on the way.
  EXPECT_EQ(answers.err(3), (Json{{"kind", "PathNotFound"}, {"message", box.in_ws("no/such/dir")}}));
  EXPECT_FALSE(fs::exists(box.in_ws("no")));
  // Only the kind is checked for the directory target; its message is not pinned.
  EXPECT_EQ(error_kind(answers.err(4)), "IoError");
  EXPECT_EQ(answers.err(5), (Json{{"kind", "IoError"}, {"message", box.in_ws("pipe") + " is not a regular file"}}));
  // read_file in the same run, after the writes, returns the new bytes, so the host sees the
  // content it just wrote.
  EXPECT_EQ(answers.ok(6), "n\xC3\xA9w");
}

// Writes replace the file in one step: the permission bits stay, links inside the workspace
// are written through and stay links, and no temporary file is left behind.
TEST(FileCommands, WriteFileIsAtomicAndKeepsModeAndLinks) {
  Sandbox box;
  write_bytes(box.in_ws("script.sh"), "#!/bin/sh\n");
  // The unusual mode 0751 shows up if the replacing file came in with default permission bits.
  fs::permissions(box.in_ws("script.sh"), fs::perms(0751));
  fs::create_directories(box.in_ws("real"));
  write_bytes(box.in_ws("real/target.md"), "before");
  // The relative link resolves inside the workspace, so writing through it must change
  // real/target.md while alias.md stays a link.
  fs::create_symlink("real/target.md", box.in_ws("alias.md"));
  fs::create_symlink(box.in_ws("gone.md"), box.in_ws("dangling.md"));
  auto answers = box.run({
      request("write_file", {{"path", box.in_ws("script.sh")}, {"content", "#!/bin/sh\necho hi\n"}}),
      request("write_file", {{"path", box.in_ws("alias.md")}, {"content", "after"}}),
      request("write_file", {{"path", box.in_ws("dangling.md")}, {"content", "x"}}),
  });
  EXPECT_TRUE(answers.ok(0).is_null());
  EXPECT_EQ(read_bytes(box.in_ws("script.sh")), "#!/bin/sh\necho hi\n");
  // The mask drops the file-type bits, so only the permission bits are compared with 0751.
  EXPECT_EQ(static_cast<int>(fs::status(box.in_ws("script.sh")).permissions() & fs::perms::mask), 0751);

  EXPECT_TRUE(answers.ok(1).is_null());
  EXPECT_TRUE(fs::is_symlink(box.in_ws("alias.md")));
  EXPECT_EQ(read_bytes(box.in_ws("real/target.md")), "after");

  // A dangling link is not written through; nothing appears at its target.
  EXPECT_EQ(error_kind(answers.err(2)), "PathNotFound");
  EXPECT_FALSE(exists_no_follow(box.in_ws("gone.md")));

  std::vector<std::string> names;
  // The root holds only what the test made plus .mivo from the run, so no temporary file from the
  // replace is left behind.
  for (const auto& e : fs::directory_iterator(box.ws)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".mivo", "alias.md", "dangling.md", "real", "script.sh"}));
  // real holds only target.md, so writing through the link left no temporary file beside its
  // target either.
  EXPECT_EQ(std::distance(fs::directory_iterator(box.in_ws("real")), fs::directory_iterator{}), 1);
}

TEST(FileCommands, CreateFileAndDirectory) {
  Sandbox box;
  write_bytes(box.in_ws("exists.txt"), "keep");
  fs::create_directories(box.in_ws("dir"));
  // A link whose target is missing: both create commands must treat the link itself as an existing
  // name.
  fs::create_symlink(box.in_ws("target-of-dangling"), box.in_ws("dangling"));
  auto answers = box.run({
      request("create_file", {{"path", box.in_ws("a/b/c.txt")}}),
      request("create_file", {{"path", box.in_ws("exists.txt")}}),
      request("create_file", {{"path", box.in_ws("dangling")}}),
      request("create_directory", {{"path", box.in_ws("x/y/z")}}),
      request("create_directory", {{"path", box.in_ws("dir")}}),
      request("create_directory", {{"path", box.in_ws("exists.txt")}}),
      request("create_directory", {{"path", box.in_ws("dangling")}}),
      request("create_file", {{"path", box.in_ws("./dot.txt")}}),
  });
  // Every existing name, a dangling link included, answers this exact error, so neither command
  // overwrites an existing entry or follows a link to create its target.
  const Json exists_error = Json::parse(R"j({"kind":"IoError","message":"File exists (os error 17)"})j");
  EXPECT_TRUE(answers.ok(0).is_null());
  // create_file made the missing parents a and b and left c.txt empty.
  EXPECT_TRUE(fs::is_regular_file(box.in_ws("a/b/c.txt")));
  EXPECT_EQ(fs::file_size(box.in_ws("a/b/c.txt")), 0u);
  EXPECT_EQ(answers.err(1), exists_error);
  EXPECT_EQ(read_bytes(box.in_ws("exists.txt")), "keep");
  EXPECT_EQ(answers.err(2), exists_error);
  // The refused create_file on the dangling link did not create the link's target either.
  EXPECT_FALSE(exists_no_follow(box.in_ws("target-of-dangling")));
  EXPECT_TRUE(answers.ok(3).is_null());
  EXPECT_TRUE(fs::is_directory(box.in_ws("x/y/z")));
  // create_directory on an existing directory succeeds, but on an existing file or link it fails
  // below.
  EXPECT_TRUE(answers.ok(4).is_null());
  EXPECT_EQ(answers.err(5), exists_error);
  EXPECT_EQ(answers.err(6), exists_error);
  EXPECT_FALSE(exists_no_follow(box.in_ws("target-of-dangling")));
  // ./ is a single-dot segment, not .., so it passes the traversal check and the file lands in the
  // root.
  EXPECT_TRUE(answers.ok(7).is_null());
  EXPECT_TRUE(fs::exists(box.in_ws("dot.txt")));
}

TEST(FileCommands, RenameFile) {
  Sandbox box;
  write_bytes(box.in_ws("a.txt"), "A");
  write_bytes(box.in_ws("b.txt"), "B");
  write_bytes(box.in_ws("c.txt"), "C");
  fs::create_directories(box.in_ws("folder/inner"));
  write_bytes(box.in_ws("folder/inner/f.txt"), "F");
  fs::create_directories(box.in_ws("dest"));
  auto answers = box.run({
      request("rename_file", {{"from", box.in_ws("a.txt")}, {"to", box.in_ws("dest/a2.txt")}}),
      request("rename_file", {{"from", box.in_ws("b.txt")}, {"to", box.in_ws("c.txt")}}),
      request("rename_file", {{"from", box.in_ws("folder")}, {"to", box.in_ws("dest/folder")}}),
      request("rename_file", {{"from", box.in_ws("missing.txt")}, {"to", box.in_ws("nodir/x.txt")}}),
      request("rename_file", {{"from", box.in_ws("c.txt")}, {"to", box.in_ws("nodir/x.txt")}}),
  });
  EXPECT_TRUE(answers.ok(0).is_null());
  // Moving into another directory keeps the content and removes the source.
  EXPECT_EQ(read_bytes(box.in_ws("dest/a2.txt")), "A");
  EXPECT_FALSE(fs::exists(box.in_ws("a.txt")));
  EXPECT_TRUE(answers.ok(1).is_null());
  // Renaming onto an existing c.txt replaces it with b.txt's content.
  EXPECT_EQ(read_bytes(box.in_ws("c.txt")), "B");
  EXPECT_TRUE(answers.ok(2).is_null());
  // A whole directory moves with its nested contents.
  EXPECT_EQ(read_bytes(box.in_ws("dest/folder/inner/f.txt")), "F");
  // With both the source and the destination's parent missing, the missing source is reported
  // first.
  EXPECT_EQ(answers.err(3), (Json{{"kind", "PathNotFound"}, {"message", box.in_ws("missing.txt")}}));
  // With an existing source, the missing destination parent nodir is named and c.txt stays where
  // it was.
  EXPECT_EQ(answers.err(4), (Json{{"kind", "PathNotFound"}, {"message", box.in_ws("nodir")}}));
  EXPECT_TRUE(fs::exists(box.in_ws("c.txt")));
}

TEST(FileCommands, DeleteFile) {
  Sandbox box;
  write_bytes(box.in_ws("a.txt"), "A");
  fs::create_directories(box.in_ws("tree/deep"));
  write_bytes(box.in_ws("tree/deep/f.txt"), "F");
  fs::create_directories(box.in_ws("kept"));
  write_bytes(box.in_ws("kept/k.txt"), "K");
  fs::create_directory_symlink(box.in_ws("kept"), box.in_ws("kept-link"));
  // One link sits at the root and one inside tree, so both a direct delete and a recursive delete
  // must remove the link without following it.
  fs::create_directory_symlink(box.in_ws("kept"), box.in_ws("tree/link-into-kept"));
  auto answers = box.run({
      request("delete_file", {{"path", box.in_ws("a.txt")}}),
      request("delete_file", {{"path", box.in_ws("kept-link")}}),
      request("delete_file", {{"path", box.in_ws("tree")}}),
      request("delete_file", {{"path", box.in_ws("a.txt")}}),
  });
  // A file, a link and a non-empty tree are each deleted with a null ok.
  for (std::size_t i : {0, 1, 2}) EXPECT_TRUE(answers.ok(i).is_null()) << i;
  EXPECT_FALSE(exists_no_follow(box.in_ws("a.txt")));
  EXPECT_FALSE(exists_no_follow(box.in_ws("kept-link")));
  EXPECT_FALSE(exists_no_follow(box.in_ws("tree")));
  // Only links are removed, never what they point to.
  EXPECT_EQ(read_bytes(box.in_ws("kept/k.txt")), "K");
  // Deleting a.txt a second time answers PathNotFound rather than a quiet success.
  EXPECT_EQ(answers.err(3), (Json{{"kind", "PathNotFound"}, {"message", box.in_ws("a.txt")}}));
}

}  // namespace
