#include "structure/index.hpp"
#include "structure/index_schedule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "mivo/model/store.hpp"
#include "temp_tree.hpp"

namespace mivo::structure {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

std::vector<std::string> relative(const TempTree& tree, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(p.substr(tree.root().size() + 1));
  return out;
}

std::vector<std::string> relative_paths(const WorkspaceIndex& index) {
  std::vector<std::string> out;
  for (const IndexedFile& f : index.files) out.push_back(f.relative_path);
  return out;
}

TEST(Walk, OrderHiddenEntriesAndLinks) {
  TempTree outside;
  outside.write("secret/s.md", "x");
  TempTree tree;
  tree.write("B.md", "");
  tree.write("a.md", "");
  tree.write("sub/z.txt", "");
  tree.write("sub/Y.txt", "");
  tree.write(".hidden/h.md", "");
  tree.write(".env", "");
  tree.write(".mivo/index/manifest.json", "{}");
  tree.write("sub/.mivo/x", "");
  fs::create_directory_symlink(outside.root(), tree / "up");  // a link to a folder: skipped
  fs::create_directory_symlink(tree.root(), tree / "loop");   // would never end if followed
  fs::create_symlink(tree / "a.md", tree / "link.md");        // a link to a file: listed
  ::mkfifo((tree / "pipe").c_str(), 0600);                    // listed, never opened

  EXPECT_EQ(relative(tree, walk_workspace(tree.root(), false)),
            (std::vector<std::string>{"a.md", "B.md", "link.md", "pipe", "sub/Y.txt", "sub/z.txt"}));
  EXPECT_EQ(relative(tree, walk_workspace(tree.root(), true)),
            (std::vector<std::string>{".env", ".hidden/h.md", "a.md", "B.md", "link.md", "pipe", "sub/Y.txt",
                                      "sub/z.txt"}));
  EXPECT_THROW(walk_workspace(tree / "missing", false), AppError);
}

// A folder whose full path is longer than the system allows cannot be listed by its path, as
// an unreadable folder cannot, whatever the rights of the test's user.
TEST(Walk, UnlistableSubFolderIsSkippedWhenAsked) {
  TempTree tree;
  tree.write("a.md", "");
  tree.write("z.md", "");
  {
    const int top = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    int dir = top;
    const std::string name(200, 'd');
    for (int level = 0; level < 25; ++level) {
      ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
      const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(dir);
      dir = next;
      ASSERT_GE(dir, 0);
    }
    ::close(dir);
  }
  EXPECT_THROW(walk_workspace(tree.root(), false), AppError);
  EXPECT_EQ(relative(tree, walk_workspace(tree.root(), false, UnlistableDir::Skip)),
            (std::vector<std::string>{"a.md", "z.md"}));
  rebuild_workspace_index(tree.root());  // the index build goes on without the folder
  EXPECT_EQ(relative_paths(*ensured_index(tree.root())), (std::vector<std::string>{"a.md", "z.md"}));
  // Too deep for path-based removal: remove it level by level.
  const std::string remove = "rm -rf '" + tree.root() + "/" + std::string(200, 'd') + "'";
  EXPECT_EQ(std::system(remove.c_str()), 0);
}

TEST(Index, RelativePaths) {
  struct Case {
    std::string root, path, expected;
  };
  const std::vector<Case> cases = {
      {"/ws", "/ws/a/b.md", "a/b.md"},   {"/ws/", "/ws/a.md", "a.md"},     {"/ws", "/ws2/a.md", "/ws2/a.md"},
      {"/ws", "/ws//a/./b", "a/b"},      {"ws", "ws/a.md", "a.md"},        {"./ws", "./ws/a.md", "a.md"},
      {"/ws", "/ws", ""},                {"/ws/x", "/ws", "/ws"},
  };
  for (const Case& c : cases) EXPECT_EQ(relative_to_root(c.root, c.path), c.expected) << c.root << " " << c.path;
}

TEST(Index, RebuildIndexesTextFilesInByteOrder) {
  TempTree ws;
  ws.write("a.md", "# A\n- [ ] second\n");
  ws.write("B.md", "- [x] first\n");
  ws.write("src/lib.rs", "fn go() {}\n");
  ws.write("notes", "no extension\n");
  ws.write("image.png", "text in an image\n");
  ws.write("latin1.txt", std::string("caf\xe9\n"));
  ws.write(".hidden/h.md", "- [ ] hidden\n");
  rebuild_workspace_index(ws.root());

  const WorkspaceIndex index = load_workspace_index(metadata_dir(ws.root()));
  const TaskCache tasks = load_task_cache(metadata_dir(ws.root()));
  EXPECT_FALSE(index.indexed_at.empty());
  EXPECT_FALSE(tasks.generated_at.empty());
  ASSERT_EQ(relative_paths(index), (std::vector<std::string>{"B.md", "a.md", "notes", "src/lib.rs"}));
  const IndexedFile& notes = index.files[2];
  EXPECT_EQ(notes.path, ws / "notes");
  EXPECT_FALSE(notes.language.has_value());
  EXPECT_TRUE(notes.symbols.empty());
  EXPECT_TRUE(notes.text_searchable);
  EXPECT_EQ(index.files[3].language, "rust");
  ASSERT_EQ(index.files[3].symbols.size(), 1u);
  EXPECT_EQ(index.files[3].symbols[0].name, "go");

  ASSERT_EQ(tasks.items.size(), 2u);
  EXPECT_EQ(tasks.items[0].path, ws / "B.md");
  EXPECT_EQ(tasks.items[1].text, "second");
}

TEST(Index, TimesBefore1970CountAsZero) {
  TempTree ws;
  const std::string old = ws.write("old.md", "# Old\n");
  const timespec times[2] = {{-86400, 0}, {-86400, 0}};
  if (::utimensat(AT_FDCWD, old.c_str(), times, 0) != 0) GTEST_SKIP() << "file system refuses the time";
  const std::string recent = ws.write("new.md", "# New\n");
  rebuild_workspace_index(ws.root());
  const WorkspaceIndex index = *ensured_index(ws.root());
  ASSERT_EQ(index.files.size(), 2u);
  EXPECT_GT(index.files[0].modified_millis, 0u);
  EXPECT_EQ(index.files[1].modified_millis, 0u);
  EXPECT_EQ(build_indexed_file(ws.root(), old, {}).modified_millis, 0u);
}

TEST(Index, RefreshPatchesOneFile) {
  TempTree ws;
  const std::string a = ws.write("a.md", "- [ ] one\n");
  const std::string b = ws.write("b.md", "- [ ] keep\n");
  rebuild_workspace_index(ws.root());

  ws.write("a.md", "# Now\n- [x] one\n- [ ] two\n");
  refresh_workspace_index(ws.root(), a);
  TaskCache tasks = *ensured_tasks(ws.root());
  ASSERT_EQ(tasks.items.size(), 3u);
  EXPECT_EQ(tasks.items[0].lane, TaskLane::Done);
  EXPECT_EQ(tasks.items[2].text, "keep");
  EXPECT_EQ(ensured_index(ws.root())->files[0].symbols.at(0).name, "Now");

  // A hidden file stays out when refreshed, as the build leaves it out; a deleted one loses its
  // entry and tasks.
  const std::string hidden = ws.write(".notes/h.md", "- [ ] hidden\n");
  refresh_workspace_index(ws.root(), hidden);
  fs::remove(b);
  refresh_workspace_index(ws.root(), b);
  EXPECT_EQ(relative_paths(*ensured_index(ws.root())), (std::vector<std::string>{"a.md"}));
  tasks = *ensured_tasks(ws.root());
  ASSERT_EQ(tasks.items.size(), 2u);
  EXPECT_EQ(tasks.items[1].text, "two");
}

// The patched index holds texts of its own, so that the one it replaces is freed whole; within
// it, a file's symbols still share their path, and siblings their parent's name.
TEST(Index, PatchedIndexSharesNoTextWithTheOneItReplaces) {
  TempTree ws;
  const std::string a = ws.write("a.rs", "fn a() {}\n");
  ws.write("b.rs", "struct Holder;\nimpl Holder {\n    fn one() {}\n    fn two() {}\n}\n");
  rebuild_workspace_index(ws.root());
  const std::shared_ptr<const WorkspaceIndex> before = ensured_index(ws.root());
  refresh_workspace_index(ws.root(), a);
  const std::shared_ptr<const WorkspaceIndex> after = ensured_index(ws.root());
  ASSERT_NE(before.get(), after.get());
  ASSERT_EQ(after->files, before->files);
  const IndexedFile& old_b = before->files.at(1);
  const IndexedFile& new_b = after->files.at(1);
  const std::vector<DocumentSymbol>& methods = new_b.symbols.at(1).children;
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_FALSE(new_b.path.shares(old_b.path));
  EXPECT_FALSE(methods[0].parent_name->shares(*old_b.symbols.at(1).children.at(0).parent_name));
  EXPECT_TRUE(methods[0].path.shares(new_b.path));
  EXPECT_TRUE(methods[1].parent_name->shares(*methods[0].parent_name));
}

TEST(Index, EnsureBuildsOnlyWhenNeverBuilt) {
  TempTree ws;
  ws.write("a.md", "- [ ] a\n");
  EXPECT_EQ(ensured_tasks(ws.root())->items.size(), 1u);  // fresh: built on demand
  ws.write("b.md", "- [ ] b\n");
  EXPECT_EQ(ensured_tasks(ws.root())->items.size(), 1u);  // built: never compared with the disk
  // What is read is what is on disk, also after another writer replaced the manifest.
  WorkspaceIndex changed = *ensured_index(ws.root());
  changed.files.clear();
  save_workspace_index(metadata_dir(ws.root()), changed);
  EXPECT_TRUE(ensured_index(ws.root())->files.empty());
  // A refresh of an unbuilt index builds the whole index instead.
  TempTree fresh;
  const std::string x = fresh.write("x.md", "- [ ] x\n");
  fresh.write("y.md", "- [ ] y\n");
  refresh_workspace_index(fresh.root(), x);
  EXPECT_EQ(ensured_tasks(fresh.root())->items.size(), 2u);
}

// Builds and refreshes running at once: each refresh's change survives, and the stored files
// always parse.
TEST(Index, ConcurrentRefreshesAndRebuildsLoseNothing) {
  TempTree ws;
  for (int i = 0; i < 50; ++i) ws.write("old/" + std::to_string(i) + ".md", "# Old\n");
  rebuild_workspace_index(ws.root());
  std::vector<std::thread> threads;
  threads.emplace_back([&] { rebuild_workspace_index(ws.root()); });
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      const std::string path = ws.write("new/" + std::to_string(i) + ".md", "- [ ] task " + std::to_string(i) + "\n");
      refresh_workspace_index(ws.root(), path);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ensured_index(ws.root())->files.size(), 66u);
  EXPECT_EQ(ensured_tasks(ws.root())->items.size(), 16u);
  // The files are written after the lists are published: what lands on disk last is the newest.
  EXPECT_EQ(load_workspace_index(ws / ".mivo").files.size(), 66u);
  EXPECT_EQ(load_task_cache(ws / ".mivo").items.size(), 16u);
  // No temporary files are left beside the stored ones.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(ws / ".mivo/index")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A build told to stop writes nothing; the scheduled work lets the newest open win.
TEST(Index, StoppedBuildWritesNothing) {
  TempTree ws;
  for (int i = 0; i < 20; ++i) ws.write(std::to_string(i) + ".md", "- [ ] t\n");
  const std::atomic<bool> stop{true};
  EXPECT_FALSE(rebuild_workspace_index(ws.root(), stop));
  EXPECT_TRUE(load_workspace_index(ws / ".mivo").indexed_at.empty());

  TempTree other;
  other.write("o.md", "# O\n");
  for (int i = 0; i < 5; ++i) {
    schedule_full_rebuild(ws.root());
    schedule_full_rebuild(other.root());
  }
  wait_for_scheduled_index_work();
  const WorkspaceIndex built = load_workspace_index(other / ".mivo");
  ASSERT_EQ(built.files.size(), 1u);
  EXPECT_EQ(built.files[0].relative_path, "o.md");
}

// A command right after an open waits for the build the open scheduled (held as scheduled until
// it has run) and gets its index; nothing is published after it.
TEST(Index, CommandRightAfterOpenGetsTheScheduledBuild) {
  for (int round = 0; round < 5; ++round) {
    TempTree ws;
    for (int i = 0; i < 50; ++i) ws.write(std::to_string(i) + ".rs", "fn f() {}\n");
    schedule_full_rebuild(ws.root());
    const std::shared_ptr<const WorkspaceIndex> answered = ensured_index(ws.root());
    EXPECT_EQ(answered->files.size(), 50u);
    wait_for_scheduled_index_work();
    EXPECT_EQ(ensured_index(ws.root()).get(), answered.get()) << round;
  }
}

}  // namespace
}  // namespace mivo::structure

namespace mivo::structure {
namespace {

std::size_t symbol_depth(const std::vector<DocumentSymbol>& symbols) {
  std::size_t deepest = 0;
  for (const DocumentSymbol& symbol : symbols) deepest = std::max(deepest, 1 + symbol_depth(symbol.children));
  return deepest;
}

// Symbols nested deeper than the manifest can hold are cut at the limit, so the stored index
// always reads back instead of being judged damaged and rebuilt on every load.
TEST(Index, DeepSymbolsStayReadable) {
  for (const std::size_t levels : {kMaxStoredSymbolDepth, kMaxStoredSymbolDepth + 1, std::size_t{120}}) {
    SCOPED_TRACE(levels);
    TempTree tree;
    std::string json;
    for (std::size_t i = 0; i < levels; ++i) json += "{\"k\": ";
    json += "1";
    for (std::size_t i = 0; i < levels; ++i) json += "}";
    tree.write("deep.json", json);
    rebuild_workspace_index(tree.root());

    const std::string meta = metadata_dir(tree.root());
    const std::string written = tree.read(".mivo/index/manifest.json");
    const WorkspaceIndex index = load_workspace_index(meta);
    EXPECT_EQ(tree.read(".mivo/index/manifest.json"), written);  // not reset
    ASSERT_EQ(index.files.size(), 1u);
    EXPECT_FALSE(index.indexed_at.empty());
    EXPECT_EQ(symbol_depth(index.files[0].symbols), std::min(levels, kMaxStoredSymbolDepth));
  }
}

// A named pipe in the workspace is looked at, never opened: a writer blocked on it stays
// blocked (opening it would release the writer, and closing it kill the writer with SIGPIPE).
TEST(Index, NamedPipeWithBlockedWriterIsNotOpened) {
  TempTree tree;
  tree.write("a.md", "# A\n- [ ] task\n");
  const std::string fifo = tree / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("pipe.md", (tree / "link.md").c_str()), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // blocks until a reader opens the pipe
    if (fd < 0) ::_exit(2);
    const char text[] = "- [ ] from the pipe\n";
    ::_exit(::write(fd, text, sizeof text - 1) > 0 ? 0 : 3);
  }
  rebuild_workspace_index(tree.root());
  refresh_workspace_index(tree.root(), fifo);
  refresh_workspace_index(tree.root(), tree / "link.md");

  int status = 0;
  EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the writer was released";
  // Release it ourselves and let it finish normally.
  const int reader = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ::close(reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(relative_paths(load_workspace_index(metadata_dir(tree.root()))), std::vector<std::string>{"a.md"});
}

}  // namespace
}  // namespace mivo::structure

namespace mivo::structure {
namespace {

void set_mtime(const std::string& path, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The stored files with the build's own times left out.
struct Built {
  std::string manifest;
  std::string tasks;
  WorkspaceIndex index;
  TaskCache cache;
};

Built read_built(const TempTree& ws) {
  const std::string meta = metadata_dir(ws.root());
  Built built{ws.read(".mivo/index/manifest.json"), ws.read(".mivo/tasks/cache.json"), load_workspace_index(meta),
              load_task_cache(meta)};
  for (std::string* text : {&built.manifest, &built.tasks}) {
    for (const std::string& stamp : {built.index.indexed_at, built.cache.generated_at}) {
      if (const std::size_t at = text->find(stamp); !stamp.empty() && at != std::string::npos)
        text->replace(at, stamp.size(), "TIME");
    }
  }
  built.index.indexed_at.clear();
  built.cache.generated_at.clear();
  return built;
}

// Opening a workspace again takes over what is stored for unchanged files; what it stores is
// what a build from nothing stores, byte for byte, whatever changed meanwhile.
TEST(Index, RebuildOfAnOpenedWorkspaceStoresWhatAFullBuildStores) {
  const timespec past{::time(nullptr) - 1000, 0};
  const timespec future{::time(nullptr) + 1000, 0};
  struct Case {
    const char* change;
    std::function<void(TempTree&)> before;  // after the files are written, before the first build
    std::function<void(TempTree&)> apply;
  };
  const auto none = [](TempTree&) {};
  const std::vector<Case> cases = {
      {"nothing", none, none},
      {"rewritten with the same size in the clock tick of the last build",
       [&](TempTree& ws) { set_mtime(ws.write("racy.md", "- [ ] before\n"), future); },
       [&](TempTree& ws) { set_mtime(ws.write("racy.md", "- [x] after!\n"), future); }},
      {"edited", none, [](TempTree& ws) { ws.write("notes/a.md", "# A\n- [x] one\n"); }},
      {"added", none, [](TempTree& ws) { ws.write("new.py", "class New:\n    def m(self):\n        pass\n"); }},
      {"deleted", none, [](TempTree& ws) { fs::remove(ws / "src/lib.rs"); }},
      {"renamed", none, [](TempTree& ws) { fs::rename(ws / "tool.py", ws / "tool2.py"); }},
      {"made UTF-8 at the same time", none,
       [&](TempTree& ws) { set_mtime(ws.write("latin1.txt", "cafe\n"), past); }},
      {"link pointed elsewhere", none,
       [](TempTree& ws) {
         fs::remove(ws / "link.md");
         fs::create_symlink("notes/a.md", ws / "link.md");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    TempTree ws;
    for (const std::string& f : {ws.write("notes/a.md", "# A\n- [ ] one\n- [x] two\n"),
                                 ws.write("notes/keep.md", "## Keep\n- [ ] stays\n"),
                                 ws.write("src/lib.rs", "struct S;\nimpl S { fn go(&self) {} }\n"),
                                 ws.write("src/app.ts", "export class App { run(): void {} }\n"),
                                 ws.write("tool.py", "def main():\n    pass\n"), ws.write("plain", "no language\n"),
                                 ws.write("image.png", "not indexed\n"),
                                 ws.write("latin1.txt", std::string("caf\xe9\n"))})
      set_mtime(f, past);
    ASSERT_EQ(::symlink("notes/keep.md", (ws / "link.md").c_str()), 0);
    c.before(ws);
    rebuild_workspace_index(ws.root());
    const std::string manifest = index_manifest_path(metadata_dir(ws.root()));
    struct stat built {};
    ASSERT_EQ(::stat(manifest.c_str(), &built), 0);

    c.apply(ws);
    rebuild_workspace_index(ws.root());
    const Built reopened = read_built(ws);
    struct stat after {};
    ASSERT_EQ(::stat(manifest.c_str(), &after), 0);
    if (std::string_view(c.change) == "nothing") {  // nothing is written again
      EXPECT_EQ(after.st_ino, built.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, built.st_mtim.tv_nsec);
    }

    fs::remove_all(ws / ".mivo");
    rebuild_workspace_index(ws.root());
    const Built full = read_built(ws);
    EXPECT_EQ(reopened.manifest, full.manifest);
    EXPECT_EQ(reopened.tasks, full.tasks);
    EXPECT_EQ(reopened.index, full.index);
    EXPECT_EQ(reopened.cache, full.cache);
  }
}

}  // namespace
}  // namespace mivo::structure
