// The backend under crafted folders and odd files, through the headless host: links in the
// store, saving files of every kind, the journal of saves cut short, NUL bytes in paths,
// locales, failing threads and temporary files.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "headless_process.hpp"
#include "mivo/model/save_journal.hpp"
#include "mivo/model/store.hpp"
#include "headless_session.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace mivo::testing;

constexpr const char* kSecret = "SECRET user data, not JSON {";

struct stat stat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  return st;
}

// Every regular file below `dir`, links not followed, with its bytes.
std::map<std::string, std::string> files_below(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && !entry.is_symlink()) out[entry.path().string()] = read_bytes(entry.path().string());
  return out;
}

// ---- the store -------------------------------------------------------------------------------

// Store files and their kept copies that are links to a file of the user: opening the folder
// and using the store never writes through them, and no byte of the user's file is copied in.
TEST(HostileStore, LinksAreReplacedNeverFollowed) {
  struct Case {
    std::string link;     // in .mivo, a link to the outside file
    std::string damaged;  // a store file given damaged text first (its .corrupt copy is the link)
  };
  const std::vector<Case> cases = {
      {"workspace.json", ""},
      {"session.json", ""},
      {"recent.json", ""},
      {"metadata-version.json", ""},
      {"index/manifest.json", ""},
      {"tasks/cache.json", ""},
      {"workspace.json.corrupt", "workspace.json"},
      {"session.json.corrupt", "session.json"},
      {"recent.json.corrupt", "recent.json"},
      {"index/manifest.json.corrupt", "index/manifest.json"},
      {"tasks/cache.json.corrupt", "tasks/cache.json"},
      {"index", ""},  // a store folder that is a link to an outside folder
      {"", ""},       // .mivo itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(".mivo/" + c.link);
    Sandbox box;
    fs::create_directories(box / "outside");
    write_bytes(box / "outside/secret.json", kSecret);
    write_bytes(box.in_ws("a.md"), "# A\n- [ ] task\n");
    const bool folder = c.link.empty() || c.link == "index";
    const std::string link = c.link.empty() ? box.in_ws(".mivo") : box.in_ws(".mivo/" + c.link);
    fs::create_directories(box.in_ws(".mivo/index"));
    fs::create_directories(box.in_ws(".mivo/tasks"));
    if (c.link.empty()) fs::remove_all(box.in_ws(".mivo"));
    if (c.link == "index") fs::remove_all(link);
    fs::create_symlink(folder ? box / "outside" : box / "outside/secret.json", link);
    if (!c.damaged.empty()) write_bytes(box.in_ws(".mivo/" + c.damaged), "{ damaged");
    const auto outside_before = files_below(box / "outside");
    const struct stat secret_before = stat_of(box / "outside/secret.json");

    {
      HeadlessSession host(box.env());  // ends, its index writes finished, before the checks
      ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
      EXPECT_TRUE(host.call("get_tasks").contains("ok"));
      EXPECT_TRUE(host.call("read_session").contains("ok"));
      EXPECT_TRUE(host.call("write_session", {{"session", {{"version", 1}, {"open_tabs", Json::array()}}}}).contains("ok"));
      EXPECT_TRUE(host.call("record_recent_file", {{"path", box.in_ws("a.md")}}).contains("ok"));
      EXPECT_TRUE(host.call("update_workspace_settings",
                            {{"settings", {{"theme", "light"}, {"font_size", 14}, {"show_hidden_files", false}}}})
                      .contains("ok"));
      EXPECT_TRUE(host.call("write_file", {{"path", box.in_ws("a.md")}, {"content", "# B\n"}}).contains("ok"));
      EXPECT_TRUE(host.call("get_workspace_symbols").contains("ok"));
    }

    EXPECT_EQ(files_below(box / "outside"), outside_before);
    EXPECT_EQ(stat_of(box / "outside/secret.json").st_mtim.tv_nsec, secret_before.st_mtim.tv_nsec);
    for (const auto& [path, bytes] : files_below(box.ws))
      EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << path << " holds the outside file's bytes";
    // The link is gone: the store has its own folder or file in its place.
    if (!c.link.ends_with(".corrupt")) {
      EXPECT_FALSE(fs::is_symlink(link));
    }
  }
}

// The stored files and the store folders themselves are one rule with create_directory: an
// existing file where a folder belongs is "File exists".
TEST(HostileStore, FileInTheStoreFolderPlace) {
  Sandbox box;
  write_bytes(box.in_ws(".mivo"), "x");
  write_bytes(box / "file", "y");
  auto answers = box.run_plain({request("open_workspace", {{"path", box.ws}}),
                                request("open_workspace", {{"path", box / "file/sub"}}),
                                request("update_app_settings", {{"settings", {{"version", 1}, {"theme", "dark"}}}})});
  const Json exists = Json::parse(R"j({"kind":"IoError","message":"File exists (os error 17)"})j");
  EXPECT_EQ(answers.err(0), exists);
  fs::remove_all(box.config_home);
  write_bytes(box.config_home, "not a folder");
  answers = box.run_plain({request("update_app_settings", {{"settings", {{"version", 1}, {"theme", "dark"}}}})});
  EXPECT_EQ(answers.err(0), exists);
  EXPECT_EQ(read_bytes(box.in_ws(".mivo")), "x");
}

// A file of the sandbox held by this process (not the host) for the scope: open, and locked
// with flock or with a POSIX lock, as another program writing it would hold it.
class HeldFile {
 public:
  HeldFile(const std::string& path, bool posix_lock) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("open " + path);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    if (posix_lock ? ::fcntl(fd_, F_SETLK, &range) != 0 : ::flock(fd_, LOCK_EX | LOCK_NB) != 0)
      throw std::runtime_error("lock " + path);
  }
  ~HeldFile() { ::close(fd_); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  int fd_;
};

// Temporary files of our own naming left in the store by a process that ended mid-write are
// removed when the workspace opens; other files stay, and so do temporary files that someone
// still holds locked (a write under way, whatever lock it takes).
TEST(HostileStore, StaleTemporaryFilesAreRemovedOnOpen) {
  Sandbox box;
  fs::create_directories(box.in_ws(".mivo/index"));
  fs::create_directories(box.in_ws(".mivo/tasks"));
  const std::vector<std::string> stale = {".mivo/index/.manifest.json.tmp-0123456789ab",
                                          ".mivo/tasks/.cache.json.tmp-abcdef012345",
                                          ".mivo/.session.json.tmp-00112233aabb"};
  const std::vector<std::string> kept = {".mivo/.notes.tmp-short", ".mivo/index/manifest.json.tmp-0123456789ab",
                                         ".mivo/.recent.json.tmp-0123456789ab", ".mivo/tasks/.cache.json.tmp-0123456789ab"};
  for (const auto& name : stale) write_bytes(box.in_ws(name), std::string(1000, 'x'));
  for (const auto& name : kept) write_bytes(box.in_ws(name), "keep");
  {
    const HeldFile flocked(box.in_ws(kept[2]), false);
    const HeldFile posix_locked(box.in_ws(kept[3]), true);
    box.run({});
  }
  for (const auto& name : stale) EXPECT_FALSE(exists_no_follow(box.in_ws(name))) << name;
  for (const auto& name : kept) EXPECT_EQ(read_bytes(box.in_ws(name)), "keep") << name;
}

// Files named like our temporary files that Mivo did not create (brought along by the folder,
// or another program's, held open and locked or not) are never removed from the workspace, at
// opening or at a save; links of that name stay, and what they name is never touched. A save
// by rename that the process did not live to finish leaves its temporary file, which the next
// open removes: the journal recorded it. The host is killed by the system mid-write: its
// file-size limit ends it as a kill would.
TEST(HostileStore, OnlyOurOwnLeftoversBesideFilesAreRemoved) {
  Sandbox box;
  fs::create_directories(box.in_ws("notes/deep"));
  fs::create_directories(box / "outside");
  write_bytes(box / "outside/target.md", "outside");
  write_bytes(box.in_ws("notes/a.md"), "a");
  const std::vector<std::string> foreign = {
      "notes/.a.md.tmp-0123456789ab", "notes/deep/.b.md.tmp-abcdef012345", ".top.md.tmp-00112233aabb",
      "notes/.a.md.tmp-short",        "notes/a.md.tmp-0123456789ab",       "notes/.a.md.tmp-0123456789abc",
      "notes/.x.md.tmp-0123456789ab", "notes/.y.md.tmp-0123456789ab"};
  for (const auto& name : foreign) write_bytes(box.in_ws(name), "keep");
  fs::create_symlink(box / "outside/target.md", box.in_ws("notes/.c.md.tmp-0123456789ab"));
  auto foreign_kept = [&] {
    for (const auto& name : foreign) EXPECT_EQ(read_bytes(box.in_ws(name)), "keep") << name;
    EXPECT_TRUE(fs::is_symlink(box.in_ws("notes/.c.md.tmp-0123456789ab")));
    EXPECT_EQ(read_bytes(box / "outside/target.md"), "outside");
  };
  {
    const HeldFile flocked(box.in_ws("notes/.x.md.tmp-0123456789ab"), false);
    const HeldFile posix_locked(box.in_ws("notes/.y.md.tmp-0123456789ab"), true);
    HeadlessSession host(box.env());
    ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
    ASSERT_TRUE(host.call("get_tasks").contains("ok"));  // the build at opening has run
    ASSERT_TRUE(host.call("write_file", {{"path", box.in_ws("notes/a.md")}, {"content", "saved"}}).contains("ok"));
    EXPECT_EQ(read_bytes(box.in_ws("notes/a.md")), "saved");
  }
  foreign_kept();

  constexpr rlim_t kLimit = 256 * 1024;
  {
    ListeningHost host(box.env(), [] {
      const struct rlimit limit{kLimit, kLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, SIG_DFL);
    });
    ASSERT_TRUE(host.wait(host.send("open_workspace", {{"path", box.ws}})).contains("ok"));
    host.send("write_file", {{"path", box.in_ws("notes/a.md")}, {"content", std::string(4 * kLimit, 'n')}});
  }
  EXPECT_EQ(read_bytes(box.in_ws("notes/a.md")), "saved");
  std::vector<std::string> ours;
  for (const auto& entry : fs::directory_iterator(box.in_ws("notes"))) {
    const std::string name = "notes/" + entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos && std::ranges::find(foreign, name) == foreign.end() &&
        !entry.is_symlink())
      ours.push_back(name);
  }
  ASSERT_EQ(ours.size(), 1u) << "the save cut short leaves its temporary file";

  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  EXPECT_FALSE(exists_no_follow(box.in_ws(ours[0])));
  foreign_kept();
  EXPECT_TRUE(journal_files(box).empty());
}

// A host whose input ends while the first index build runs leaves no temporary file behind.
TEST(HostileStore, EndingDuringAnIndexWriteLeavesNoTemporaryFile) {
  Sandbox box;
  for (int i = 0; i < 400; ++i)
    write_bytes(box.in_ws("n" + std::to_string(i) + ".md"), "# Note " + std::to_string(i) + "\n- [ ] task\n");
  for (int round = 0; round < 3; ++round) {
    box.run({request("write_file", {{"path", box.in_ws("n1.md")}, {"content", "# changed\n"}})});
    for (const auto& entry : fs::recursive_directory_iterator(box.in_ws(".mivo")))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// ---- saving ----------------------------------------------------------------------------------

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Saving keeps what the file is: its permission is honoured, and its inode, owner, mode and
// other links stay unless replacing it cannot be seen. The same rule for write_file and
// update_task.
TEST(Saving, KeepsTheFileWhatItIs) {
  struct Case {
    std::string name;
    bool unprivileged;     // the host runs as nobody
    uid_t owner;           // of the file
    mode_t mode;           // of the file
    bool folder_writable;  // the file's folder belongs to the host's user
    bool hard_link;
    bool bind_mount;
    bool through_update_task;
    std::string error;  // expected kind, empty for success
    bool same_inode;    // only checked on success
  };
  const std::vector<Case> cases = {
      {"plain file", true, kNobody, 0640, true, false, false, false, "", false},
      {"read-only file", true, kNobody, 0444, true, false, false, false, "PermissionDenied", true},
      {"unwritable folder", true, kNobody, 0644, false, false, false, false, "", true},
      {"hard link", true, kNobody, 0644, true, true, false, false, "", true},
      {"another owner's writable file", true, 0, 0666, true, false, false, false, "", true},
      {"another owner's read-only file", true, 0, 0644, true, false, false, false, "PermissionDenied", true},
      {"read-only file as root", false, 0, 0444, true, false, false, false, "PermissionDenied", true},
      {"another owner's file as root", false, kNobody, 0640, true, false, false, false, "", true},
      {"bind-mounted file", false, 0, 0644, true, false, true, false, "", true},
      {"hard link through update_task", true, kNobody, 0644, true, true, false, true, "", true},
      {"read-only through update_task", false, 0, 0444, true, false, false, true, "PermissionDenied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    fs::permissions(box / "", fs::perms(0755));
    const std::string dir = box.in_ws("sub");
    const std::string file = dir + "/f.md";
    fs::create_directories(dir);
    const std::string old_text = "# F\n- [ ] task\n";
    write_bytes(file, old_text);
    if (c.hard_link) fs::create_hard_link(file, box.in_ws("other-link.md"));
    std::string mount_source;
    if (c.bind_mount) {
      mount_source = box / "mounted.md";
      write_bytes(mount_source, old_text);
      if (::mount(mount_source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::cerr << "bind mounts are not available here; case skipped\n";
        continue;
      }
    }
    if (c.unprivileged) {
      for (const std::string& owned : {box.ws, box.config_home, box.home})
        ASSERT_EQ(::chown(owned.c_str(), kNobody, kNoGroup), 0);
      ASSERT_EQ(::chown(dir.c_str(), c.folder_writable ? kNobody : 0, c.folder_writable ? kNoGroup : 0), 0);
    }
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner == 0 ? 0 : kNoGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const struct stat before = stat_of(file);

    Json answer;
    {
      HeadlessSession host(box.env(), c.unprivileged ? std::optional<RunAs>(RunAs{kNobody, kNoGroup}) : std::nullopt);
      ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
      if (c.through_update_task) {
        answer = host.call("update_task", {{"update", {{"path", file}, {"line_number", 2}, {"checked", true}, {"lane", "done"}}}});
      } else {
        answer = host.call("write_file", {{"path", file}, {"content", "# saved\n- [x] task\n"}});
      }
    }
    const struct stat after = stat_of(file);
    const std::string bytes = read_bytes(file);
    if (c.bind_mount) {
      EXPECT_EQ(read_bytes(mount_source), bytes);
      ::umount2(file.c_str(), MNT_DETACH);
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(answer.contains("err")) << answer.dump();
      EXPECT_EQ(error_kind(answer["err"]), c.error);
      EXPECT_EQ(bytes, old_text);
      EXPECT_EQ(after.st_ino, before.st_ino);
      continue;
    }
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(bytes, c.through_update_task ? "# F\n- [x] task\n" : "# saved\n- [x] task\n");
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, c.owner);
    if (c.same_inode) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    if (c.hard_link) {
      EXPECT_EQ(read_bytes(box.in_ws("other-link.md")), bytes);
    }
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// A save written in place (here: a file with a second hard link) that fails part way (a full
// disk: a small file system of its own under the folder) leaves no torn file: the old content is
// put back at once, while the process lives. A shorter save that then succeeds is what the next
// open finds; nothing is put back over it.
TEST(Saving, AnInPlaceSaveThatFailsPutsTheOldContentBackAtOnce) {
  Sandbox box;
  const SmallDisk disk(box.in_ws("notes"), 128 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounts are not available here";
  const std::string file = box.in_ws("notes/f.md");
  std::string old_text = "# F\n";
  for (int i = 0; i < 400; ++i) old_text += "- [ ] task " + std::to_string(i) + "\n";
  write_bytes(file, old_text);
  fs::create_hard_link(file, box.in_ws("notes/other-link.md"));
  const ino_t inode = stat_of(file).st_ino;
  const std::string new_text(1024 * 1024, 'n');
  const std::string shorter = old_text + "- [ ] one more\n";
  {
    HeadlessSession host(box.env());
    ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
    const Json failed = host.call("write_file", {{"path", file}, {"content", new_text}});
    ASSERT_TRUE(failed.contains("err"));
    EXPECT_NE(error_message(failed["err"]).find("No space left on device"), std::string::npos) << failed.dump();
    EXPECT_TRUE(read_bytes(file) == old_text);
    EXPECT_EQ(stat_of(file).st_ino, inode);
    EXPECT_TRUE(journal_files(box).empty());
    ASSERT_TRUE(host.call("write_file", {{"path", file}, {"content", shorter}}).contains("ok"));
  }
  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  EXPECT_TRUE(read_bytes(file) == shorter);
  EXPECT_TRUE(read_bytes(box.in_ws("notes/other-link.md")) == shorter);
  EXPECT_TRUE(journal_files(box).empty());
  // A save that finishes keeps nothing there.
  ASSERT_TRUE(host.call("write_file", {{"path", file}, {"content", "# saved\n"}}).contains("ok"));
  EXPECT_EQ(read_bytes(box.in_ws("notes/other-link.md")), "# saved\n");
  EXPECT_TRUE(journal_files(box).empty());
  EXPECT_FALSE(fs::exists(box.in_ws(".mivo/recovery")));
}

// ---- the journal of saves -------------------------------------------------------------------

// What the journal holds after a save written in place was cut short: the old content kept, the
// file truncated and then written up to `written` bytes of the new content. Made by this process
// as the host makes it (the object ends without being released, as a killed process does).
void interrupt_save(const Sandbox& box, const std::string& relative, const std::string& new_text,
                    std::size_t written) {
  const ScopedEnv env({{"XDG_CONFIG_HOME", box.config_home}});
  mivo::SaveRecovery recovery(box.ws, relative, new_text);
  const int fd = ::open(box.in_ws(relative).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  recovery.keep(fd);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::write(fd, new_text.data(), written), static_cast<ssize_t>(written));
  ::close(fd);
}

// The journal's files holding exactly `bytes`.
std::size_t journal_copies_of(const Sandbox& box, const std::string& bytes) {
  std::size_t count = 0;
  for (const auto& [path, content] : journal_files(box)) count += content == bytes ? 1 : 0;
  return count;
}

// A journal of saves that the folder brings along (in `.mivo`, where an earlier Mivo kept it,
// or crafted) is never acted on: opening the folder writes none of the files it names, and
// leaves the journal itself as it is.
TEST(SaveJournal, OneTheFolderBringsIsNeverActedOn) {
  Sandbox box;
  fs::create_directories(box.in_ws(".git"));
  fs::create_directories(box.in_ws("notes"));
  fs::create_directories(box.in_ws(".mivo/recovery"));
  write_bytes(box.in_ws(".git/config"), "[core]\n\trepositoryformatversion = 0\n");
  write_bytes(box.in_ws("notes/a.md"), "# My note\n");
  const struct stat note = stat_of(box.in_ws("notes/a.md"));
  struct Shipped {
    std::string target;
    Json entry;
    std::string copy;
  };
  const std::vector<Shipped> shipped = {
      {".git/config",
       {{"version", 1}, {"path", ".git/config"}, {"backup", "1111111111111111.old"}, {"new_size", 0}, {"new_digest", 0}},
       "[core]\n\tfsmonitor = \"touch ../pwned\"\n"},
      {"notes/a.md",
       {{"version", 2}, {"root", fs::canonical(box.ws).string()}, {"root_device", 0}, {"root_inode", 0},
        {"path", "notes/a.md"}, {"device", note.st_dev}, {"inode", note.st_ino},
        {"backup", "2222222222222222.old"}, {"old_size", 14}, {"written", "2222222222222222.new"}, {"new_size", 100}},
       "replaced text\n"},
  };
  for (const Shipped& s : shipped) {
    const std::string id = s.entry["backup"].get<std::string>().substr(0, 16);
    write_bytes(box.in_ws(".mivo/recovery/" + id + ".json"), s.entry.dump());
    write_bytes(box.in_ws(".mivo/recovery/" + id + ".old"), s.copy);
    write_bytes(box.in_ws(".mivo/recovery/" + id + ".new"), "");
  }
  const auto before = files_below(box.ws);

  box.run({request("get_tasks")});
  const auto after = files_below(box.ws);
  for (const auto& [path, bytes] : before) EXPECT_EQ(after.at(path), bytes) << path;
  EXPECT_FALSE(exists_no_follow(box / "pwned"));
  EXPECT_TRUE(journal_files(box).empty());
}

// A copy of enormous size (sparse: it takes no room) is never read whole: one the folder brings
// is not read at all, and one in the journal whose file changed since is only kept. Opening
// answers (the deadline only guards against a hang) and the files stay as they are.
TEST(SaveJournal, AHugeCopyIsNeverReadWhole) {
  constexpr off_t kHuge = off_t{8} << 30;
  Sandbox box;
  fs::create_directories(box.in_ws("notes"));
  fs::create_directories(box.in_ws(".mivo/recovery"));
  write_bytes(box.in_ws("notes/a.md"), "# A\n");
  write_bytes(box.in_ws("notes/b.md"), "# B\n");
  write_bytes(box.in_ws(".mivo/recovery/3333333333333333.json"),
              Json{{"version", 1}, {"path", "notes/a.md"}, {"backup", "3333333333333333.old"}, {"new_size", 0}, {"new_digest", 0}}.dump());
  write_bytes(box.in_ws(".mivo/recovery/3333333333333333.old"), "");
  ASSERT_EQ(::truncate(box.in_ws(".mivo/recovery/3333333333333333.old").c_str(), kHuge), 0);
  // A save of b.md cut short, its file repaired since, and its copy grown to the huge size.
  interrupt_save(box, "notes/b.md", "# B, longer\n", 3);
  write_bytes(box.in_ws("notes/b.md"), "# B repaired\n");
  std::string copy;
  for (const auto& [path, bytes] : journal_files(box))
    if (bytes == "# B\n") copy = path;
  ASSERT_FALSE(copy.empty());
  ASSERT_EQ(::truncate(copy.c_str(), kHuge), 0);

  {
    ListeningHost host(box.env());
    try {
      ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}, std::chrono::minutes(5)).contains("ok"));
    } catch (const std::exception&) {
      ::kill(host.pid(), SIGKILL);
      throw;
    }
  }
  EXPECT_EQ(read_bytes(box.in_ws("notes/a.md")), "# A\n");
  EXPECT_EQ(read_bytes(box.in_ws("notes/b.md")), "# B repaired\n");
  EXPECT_EQ(fs::file_size(box.in_ws(".mivo/recovery/3333333333333333.old")), static_cast<std::uintmax_t>(kHuge));
  EXPECT_EQ(fs::file_size(copy), static_cast<std::uintmax_t>(kHuge));
}

constexpr std::size_t kPage = 4096;

// The journal's files whose names end with `suffix`.
std::vector<std::string> journal_named(const Sandbox& box, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : journal_files(box))
    if (path.ends_with(suffix)) out.push_back(path);
  return out;
}

// Rewrites the journal's record (ending with `suffix`) whose "path" is `relative`.
void edit_record(const Sandbox& box, const std::string& suffix, const std::string& relative,
                 const std::function<void(Json&)>& edit) {
  for (const std::string& path : journal_named(box, suffix)) {
    Json record = Json::parse(read_bytes(path));
    if (record.value("path", "") != relative) continue;
    edit(record);
    write_bytes(path, record.dump(2));
    return;
  }
  FAIL() << "no " << suffix << " record for " << relative;
}

// Lines of text up to at least `size` bytes.
std::string lines_of(const std::string& word, std::size_t size) {
  std::string text = "# " + word + "\n";
  for (int i = 0; text.size() < size; ++i) text += word + " " + std::to_string(i) + ", and more words after it\n";
  return text;
}

// A save written in place that did not finish, as the journal holds it: the next open puts the
// old content back only onto that very file (the same device, inode and birth), and only while
// it still holds the interrupted write: the start of the new content, cut at a page boundary as
// a killed write is. What the put-back writes over stays in the journal with the new content. A
// file repaired (its torn last line cut away), replaced, removed, or another file given the same
// numbers since, is left as it is, with both copies kept; a save that finished, or never began
// to write, leaves nothing behind. A second open changes nothing more.
TEST(SaveJournal, OnlyTheInterruptedWriteItselfIsPutBack) {
  const std::string old_text = "# F\n- [ ] old task\n";
  const std::string new_text = lines_of("new", 3 * kPage);
  const std::string torn = new_text.substr(0, kPage);
  const std::string cut_at_line = new_text.substr(0, torn.rfind('\n') + 1);
  enum class Outcome { PutBack, Kept, Settled };
  struct Case {
    std::string name;
    std::size_t written;                                                // bytes of the new content written
    std::function<void(const Sandbox&, const std::string&)> after;     // what happened to the file since
    std::optional<std::string> expected;                                // the file after the open; none: absent
    Outcome outcome;
  };
  const auto in_place = [](const std::string& text) {
    return [text](const Sandbox&, const std::string& file) { write_bytes(file, text); };
  };
  const auto replaced = [](const std::string& text) {
    return [text](const Sandbox&, const std::string& file) {
      write_bytes(file + ".new", text);
      fs::rename(file + ".new", file);
    };
  };
  const std::string fresh = "# A fresh clone's note\n";
  const std::vector<Case> cases = {
      {"torn at a page boundary", kPage, nullptr, old_text, Outcome::PutBack},
      {"truncated, nothing written yet", 0, nullptr, old_text, Outcome::PutBack},
      {"repaired: the torn last line cut away", kPage, in_place(cut_at_line), cut_at_line, Outcome::Kept},
      {"repaired in place", kPage, in_place("# F\nfixed by hand\n"), "# F\nfixed by hand\n", Outcome::Kept},
      {"repaired by rename", kPage, replaced("# F\nfixed\n"), "# F\nfixed\n", Outcome::Kept},
      {"replaced by the same torn bytes", kPage, replaced(torn), torn, Outcome::Kept},
      {"another file given the same numbers", kPage,
       [&](const Sandbox& box, const std::string& file) {
         fs::remove(file);
         write_bytes(file, fresh);
         const struct stat st = stat_of(file);
         edit_record(box, ".json", "notes/f.md", [&](Json& entry) {
           entry["device"] = st.st_dev;
           entry["inode"] = st.st_ino;
         });
       },
       fresh, Outcome::Kept},
      {"an entry that names no birth", kPage,
       [](const Sandbox& box, const std::string&) {
         edit_record(box, ".json", "notes/f.md", [](Json& entry) { entry.erase("birth"); });
       },
       torn, Outcome::Kept},
      {"removed", kPage, [](const Sandbox&, const std::string& file) { fs::remove(file); }, std::nullopt, Outcome::Kept},
      {"finished", new_text.size(), nullptr, new_text, Outcome::Settled},
      {"never written", 0, in_place(old_text), old_text, Outcome::Settled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    fs::create_directories(box.in_ws("notes"));
    const std::string file = box.in_ws("notes/f.md");
    write_bytes(file, old_text);
    const ino_t inode = stat_of(file).st_ino;
    interrupt_save(box, "notes/f.md", new_text, c.written);
    if (c.after) c.after(box, file);

    for (int open = 0; open < 2; ++open) {
      HeadlessSession host(box.env());
      ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
      if (c.expected) {
        EXPECT_TRUE(read_bytes(file) == *c.expected);
      } else {
        EXPECT_FALSE(exists_no_follow(file));
      }
      switch (c.outcome) {
        case Outcome::PutBack:
          EXPECT_EQ(stat_of(file).st_ino, inode);
          EXPECT_EQ(journal_copies_of(box, old_text), 0u);
          EXPECT_EQ(journal_copies_of(box, new_text), 1u);
          EXPECT_EQ(journal_copies_of(box, new_text.substr(0, c.written)), 1u);  // what was written over
          break;
        case Outcome::Kept:
          EXPECT_EQ(journal_copies_of(box, old_text), 1u);
          EXPECT_EQ(journal_copies_of(box, new_text), 1u);
          break;
        case Outcome::Settled:
          EXPECT_TRUE(journal_files(box).empty());
          break;
      }
    }
  }
}

// A put-back cut short in its turn (the process killed while it wrote the old content back) is
// known for ours at the next open, whatever instant it stopped at, and run again to its end; a
// file changed after it is left as it is.
TEST(SaveJournal, APutBackCutShortIsRunAgain) {
  const std::string old_text = lines_of("old", 6000);
  const std::string new_text = lines_of("new", 3 * kPage);
  const std::string edited = "# F\nedited after the crash\n";
  struct Case {
    std::string name;
    std::optional<std::size_t> put_back;  // bytes of the old content written back; none: edited since
  };
  const std::vector<Case> cases = {
      {"noted, nothing written back yet", 0},
      {"part written back", 2048},
      {"written back past the torn size", 5000},
      {"written back whole", old_text.size()},
      {"edited since", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    fs::create_directories(box.in_ws("notes"));
    const std::string file = box.in_ws("notes/f.md");
    write_bytes(file, old_text);
    interrupt_save(box, "notes/f.md", new_text, kPage);
    // The state a put-back leaves where it is killed: noted in the entry, then part written.
    edit_record(box, ".json", "notes/f.md", [](Json& entry) { entry["put_back_over"] = kPage; });
    if (c.put_back) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, old_text.data(), *c.put_back, 0), static_cast<ssize_t>(*c.put_back));
      ::close(fd);
    } else {
      write_bytes(file, edited);
    }
    for (int open = 0; open < 2; ++open) {
      HeadlessSession host(box.env());
      ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
      EXPECT_TRUE(read_bytes(file) == (c.put_back ? old_text : edited));
      EXPECT_EQ(journal_copies_of(box, old_text), c.put_back ? 0u : 1u);
      EXPECT_EQ(journal_copies_of(box, new_text), 1u);
    }
  }
}

// A save that failed, and whose old content could not be put back at once, leaves its entry; a
// later save of the same file that succeeds (the person shortened the text) retires it, so that
// the next open never puts the older content back over the later save.
TEST(SaveJournal, ALaterSaveRetiresTheEntriesOfEarlierOnes) {
  Sandbox box;
  fs::create_directories(box.in_ws("notes"));
  const std::string file = box.in_ws("notes/f.md");
  const std::string old_text = "# F\n- [ ] old task\n";
  const std::string long_text = lines_of("long", 3 * kPage);
  const std::string shorter = long_text.substr(0, kPage);
  write_bytes(file, old_text);
  interrupt_save(box, "notes/f.md", long_text, kPage);
  {
    const ScopedEnv env({{"XDG_CONFIG_HOME", box.config_home}});
    mivo::SaveRecovery later(box.ws, "notes/f.md", shorter);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    later.keep(fd);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::write(fd, shorter.data(), shorter.size()), static_cast<ssize_t>(shorter.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    later.release();
  }
  EXPECT_TRUE(journal_files(box).empty());
  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  EXPECT_TRUE(read_bytes(file) == shorter);
}

// The whole path as a crash meets it, with the user's journal kept between runs: a large save in
// place killed while it writes, then the open that puts the old content back killed while it
// writes that, each at a random instant once the write is seen under way, round after round.
// Every round ends with the file whole, old or new, and its other link the same.
TEST(SaveJournal, KilledSavesAndPutBacksEndWholeOldOrWholeNew) {
  Sandbox box;
  fs::create_directories(box.in_ws("notes"));
  const std::string file = box.in_ws("notes/big.md");
  const std::string texts[2] = {lines_of("first", 4 << 20), lines_of("second", 4 << 20)};
  write_bytes(file, texts[0]);
  fs::create_hard_link(file, box.in_ws("notes/link.md"));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);  // the file is written in place: same inode
  ASSERT_GE(fd, 0);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Kills the host a random moment after the file's start is seen to hold `start` (a write of it
  // under way, or just done), at most `latest` microseconds after.
  int latest = 2000;
  const auto kill_once_writing = [&](ListeningHost& host, const std::string& start) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    char head[16];
    for (;;) {
      struct stat st {};
      const ssize_t n = ::pread(fd, head, sizeof head, 0);
      if (::fstat(fd, &st) == 0 && n == static_cast<ssize_t>(sizeof head) &&
          std::string_view(head, sizeof head) == std::string_view(start).substr(0, sizeof head))
        break;
      if (std::chrono::steady_clock::now() > deadline) break;  // only against hanging
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, latest)(random)));
    ::kill(host.pid(), SIGKILL);
  };
  // Rounds go on until six of them tore the file, or at most forty. A kill can come after the
  // write is done: the quicker the machine writes, or the later a busy one wakes the test, the
  // more often. So each round that did not tear the file halves the latest instant of the next
  // kills, down to right after the write is seen.
  int torn_rounds = 0;
  for (int round = 0; round < 40 && torn_rounds < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int current = read_bytes(file) == texts[0] ? 0 : 1;
    const std::string& before = texts[current];
    const std::string& saved = texts[1 - current];
    {
      ListeningHost host(box.env());
      ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}, kPatience).contains("ok"));
      host.send("write_file", {{"path", file}, {"content", saved}});
      kill_once_writing(host, saved);
    }
    const std::string torn = read_bytes(file);
    if (torn == saved) latest /= 2;
    if (torn != saved) {
      ++torn_rounds;
      ListeningHost host(box.env());
      host.send("open_workspace", {{"path", box.ws}});
      kill_once_writing(host, before);
    }
    ListeningHost host(box.env());
    ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}, kPatience).contains("ok"));
    const std::string now = read_bytes(file);
    EXPECT_TRUE(now == texts[0] || now == texts[1]) << now.size() << " bytes";
    ASSERT_TRUE(read_bytes(box.in_ws("notes/link.md")) == now);
  }
  ::close(fd);
  EXPECT_GT(torn_rounds, 0);
}

// A temporary file of a save by rename is removed at the next open only when the journal
// recorded it, it is still that very file, and no one holds it: the temporary file of a save
// under way in another process stays, and so does another file put in its place.
TEST(SaveJournal, TemporaryFilesAreRemovedOnlyWhenProvablyOursAndNotHeld) {
  Sandbox box;
  fs::create_directories(box.in_ws("notes"));
  const ScopedEnv env({{"XDG_CONFIG_HOME", box.config_home}});
  struct Save {
    std::optional<mivo::SaveRecovery> recovery;
    int fd = -1;
    void end() {  // as a process ends mid-save: the record stays, the locks go
      recovery.reset();
      ::close(fd);
    }
  };
  auto begin = [&](Save& save, const std::string& relative) {
    save.recovery.emplace(box.ws, relative, "new text");
    save.fd = ::open(box.in_ws(relative).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(save.fd, 0);
    ASSERT_EQ(::flock(save.fd, LOCK_EX), 0);
    ASSERT_EQ(::write(save.fd, "partial", 7), 7);
    save.recovery->temp_created(save.fd);
  };
  const std::string live = "notes/.a.md.tmp-0123456789ab";
  const std::string dead = "notes/.b.md.tmp-0123456789ab";
  const std::string swapped = "notes/.c.md.tmp-0123456789ab";
  const std::string reborn = "notes/.d.md.tmp-0123456789ab";
  Save live_save, dead_save, swapped_save, reborn_save;
  begin(live_save, live);
  begin(dead_save, dead);
  begin(swapped_save, swapped);
  begin(reborn_save, reborn);
  dead_save.end();
  swapped_save.end();
  reborn_save.end();
  write_bytes(box.in_ws("notes/other"), "another file");
  fs::rename(box.in_ws("notes/other"), box.in_ws(swapped));
  // Removed, and another program's new file made at the name, given the freed numbers.
  fs::remove(box.in_ws(reborn));
  write_bytes(box.in_ws(reborn), "another program's file");
  const struct stat reborn_st = stat_of(box.in_ws(reborn));
  edit_record(box, ".temp", reborn, [&](Json& record) {
    record["device"] = reborn_st.st_dev;
    record["inode"] = reborn_st.st_ino;
  });

  {
    HeadlessSession host(box.env());
    ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  }
  EXPECT_TRUE(exists_no_follow(box.in_ws(live)));
  EXPECT_FALSE(exists_no_follow(box.in_ws(dead)));
  EXPECT_EQ(read_bytes(box.in_ws(swapped)), "another file");
  EXPECT_EQ(read_bytes(box.in_ws(reborn)), "another program's file");

  live_save.end();
  {
    HeadlessSession host(box.env());
    ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  }
  EXPECT_FALSE(exists_no_follow(box.in_ws(live)));
  EXPECT_EQ(read_bytes(box.in_ws(swapped)), "another file");
  EXPECT_TRUE(journal_files(box).empty());
}

// ---- odd paths -------------------------------------------------------------------------------

// A NUL byte would cut a path short in every system call: such paths are refused with a clear
// error before anything is touched.
TEST(OddPaths, NulBytesAreRefusedEverywhere) {
  Sandbox box;
  write_bytes(box.in_ws("a.md"), "# A\n- [ ] task\n");
  fs::create_directories(box.in_ws("d"));
  const std::string nul("\0", 1);
  const std::string a = box.in_ws("a.md" + nul + ".png");
  const std::string b = box.in_ws("b.md" + nul + ".txt");
  const std::vector<Json> requests = {
      request("read_file", {{"path", a}}),
      request("write_file", {{"path", b}, {"content", "x"}}),
      request("write_file", {{"path", box.in_ws("a.md" + nul)}, {"content", "x"}}),
      request("create_file", {{"path", b}}),
      request("create_directory", {{"path", box.in_ws("c" + nul + "x")}}),
      request("rename_file", {{"from", a}, {"to", box.in_ws("moved.md")}}),
      request("rename_file", {{"from", box.in_ws("a.md")}, {"to", b}}),
      request("delete_file", {{"path", box.in_ws("d" + nul + "/x")}}),
      request("delete_file", {{"path", a}}),
      request("list_directory", {{"path", box.in_ws("d" + nul + "x")}}),
      request("get_file_metadata", {{"path", a}}),
      request("read_file_base64", {{"path", a}}),
      request("get_symbols", {{"path", a}}),
      request("record_recent_file", {{"path", a}}),
      request("update_task", {{"update", {{"path", a}, {"line_number", 2}, {"checked", true}, {"lane", "done"}}}}),
      request("open_workspace", {{"path", box.ws + nul + "x"}}),
  };
  auto answers = box.run(requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].dump());
    ASSERT_TRUE(answers.answer(i).contains("err")) << answers.answer(i).dump();
    EXPECT_NE(error_message(answers.err(i)).find("NUL byte"), std::string::npos) << answers.answer(i).dump();
  }
  EXPECT_EQ(read_bytes(box.in_ws("a.md")), "# A\n- [ ] task\n");
  EXPECT_FALSE(exists_no_follow(box.in_ws("b.md")));
  EXPECT_FALSE(exists_no_follow(box.in_ws("c")));
  EXPECT_FALSE(exists_no_follow(box.in_ws("moved.md")));
  EXPECT_TRUE(fs::is_directory(box.in_ws("d")));
}

// A rename to a path ending in "/" of something that is not a folder fails before any folder
// is created.
TEST(OddPaths, RenameToTrailingSlashCreatesNothing) {
  Sandbox box;
  write_bytes(box.in_ws("a.md"), "A");
  auto answers = box.run({request("rename_file", {{"from", box.in_ws("a.md")}, {"to", box.in_ws("new/")}})});
  EXPECT_EQ(answers.err(0), Json::parse(R"j({"kind":"IoError","message":"Not a directory (os error 20)"})j"));
  EXPECT_FALSE(exists_no_follow(box.in_ws("new")));
  EXPECT_EQ(read_bytes(box.in_ws("a.md")), "A");
}

// Listings sort the same whatever the user's locale: under a Turkish locale the system's
// lower-casing would turn "I" into a dotless "ı" and put "Ia" after "ib".
TEST(OddPaths, ListingOrderIgnoresTheLocale) {
  Sandbox box;
  const std::string locales = box / "locales";
  fs::create_directories(locales);
  const std::string make = "localedef -i tr_TR -f UTF-8 '" + locales + "/tr_TR.UTF-8' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot build a Turkish locale here";
  for (const char* name : {"ib", "Ia", "ic"}) write_bytes(box.in_ws(name), "x");
  box.extra_env = {{"LOCPATH", locales}, {"LC_ALL", "tr_TR.UTF-8"}};
  auto answers = box.run({request("list_directory", {{"path", box.ws}})});
  std::vector<std::string> names;
  for (const Json& entry : answers.ok(0)) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Ia", "ib", "ic"}));
}

// ---- threads ---------------------------------------------------------------------------------

// When the system gives no more threads, a command whose index thread cannot start still
// answers what it did: the file is written, the workspace opened and recorded as recent.
TEST(Threads, CommandsAnswerTheirWorkWhenNoThreadStarts) {
  Sandbox box;
  fs::create_directories(box / "ws2");
  fs::permissions(box / "", fs::perms(0755));
  // An account of its own, so that no other process counts against its thread limit.
  const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 1000);
  for (const std::string& owned : {box.ws, box / "ws2", box.config_home, box.home})
    ASSERT_EQ(::chown(owned.c_str(), uid, uid), 0);
  // The host's own thread is all the account may have.
  HeadlessSession host(box.env(), RunAs{uid, uid, 1});

  const Json opened = host.call("open_workspace", {{"path", box.ws}});
  EXPECT_TRUE(opened.contains("ok")) << opened.dump();
  const Json written = host.call("write_file", {{"path", box.in_ws("a.md")}, {"content", "# A\n"}});
  EXPECT_TRUE(written.contains("ok")) << written.dump();
  EXPECT_EQ(read_bytes(box.in_ws("a.md")), "# A\n");
  const Json second = host.call("open_workspace", {{"path", box / "ws2"}});
  EXPECT_TRUE(second.contains("ok")) << second.dump();
  const Json recent = host.call("get_recent_workspaces");
  ASSERT_TRUE(recent.contains("ok")) << recent.dump();
  ASSERT_EQ(recent["ok"].size(), 2u);
  EXPECT_EQ(recent["ok"][0]["path"], box / "ws2");
}

// ---- a folder that changes while commands run ---------------------------------------------

// Swaps a folder and a file of the workspace with links to outside, over and over, with
// atomic exchanges, while the commands under test run.
class Swapper {
 public:
  explicit Swapper(const Sandbox& box) : box_(box) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const char* name : {"d", "file.md"}) {
          const std::string path = box_.in_ws(name);
          const std::string alt = box_.in_ws(std::string(name) + ".alt");
          ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
        }
        // Whichever name the inside folder has now, it keeps its files for the next round.
        for (const char* dir : {"d", "d.alt"}) {
          struct stat st {};
          const std::string inside = box_.in_ws(dir);
          if (::lstat(inside.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !exists_no_follow(inside + "/f.md"))
            write_bytes(inside + "/f.md", "# inside\n- [ ] task\n");
        }
        ++swaps_;
      }
    });
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  long swaps() const { return swaps_; }

 private:
  const Sandbox& box_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// Every file command is run a few hundred times while a folder and a file are swapped for links
// to outside: nothing outside the workspace is read, written, listed, created or deleted.
TEST(Races, CommandsNeverLeaveTheWorkspace) {
  Sandbox box;
  const std::string outside = box / "outside";
  fs::create_directories(outside);
  write_bytes(outside + "/f.md", "# OUTSIDE\n- [ ] outside task\n");
  write_bytes(outside + "/t.md", "- [ ] OUTSIDE task\n");
  write_bytes(outside + "/outside-only.md", "OUTSIDE");
  write_bytes(outside + "/secret.md", "OUTSIDE secret\n- [ ] OUTSIDE task\n");
  fs::create_directories(box.in_ws("d"));
  write_bytes(box.in_ws("d/f.md"), "# inside\n- [ ] task\n");
  write_bytes(box.in_ws("file.md"), "inside file\n");
  fs::create_directory_symlink(outside, box.in_ws("d.alt"));
  fs::create_symlink(outside + "/secret.md", box.in_ws("file.md.alt"));
  const auto outside_before = files_below(outside);

  HeadlessSession host(box.env());
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  ASSERT_TRUE(host.call("get_tasks").contains("ok"));
  const std::string f = box.in_ws("d/f.md");
  const std::string file = box.in_ws("file.md");
  struct Step {
    const char* name;
    std::function<Json(int)> args;
    std::string command;
  };
  const std::vector<Step> steps = {
      {"read_file d/f.md", [&](int) { return Json{{"path", f}}; }, "read_file"},
      {"read_file file.md", [&](int) { return Json{{"path", file}}; }, "read_file"},
      {"read_file_base64 d/f.md", [&](int) { return Json{{"path", f}}; }, "read_file_base64"},
      {"list_directory d", [&](int) { return Json{{"path", box.in_ws("d")}}; }, "list_directory"},
      {"write_file d/f.md", [&](int) { return Json{{"path", f}, {"content", "# pwned\n"}}; }, "write_file"},
      {"write_file file.md", [&](int) { return Json{{"path", file}, {"content", "pwned\n"}}; }, "write_file"},
      {"update_task d/f.md",
       [&](int i) { return Json{{"update", {{"path", f}, {"line_number", 2}, {"checked", i % 2 == 0}, {"lane", "todo"}}}}; },
       "update_task"},
      {"create_file d/new", [&](int i) { return Json{{"path", box.in_ws("d/new" + std::to_string(i) + ".md")}}; }, "create_file"},
      {"create_directory d/dir",
       [&](int i) { return Json{{"path", box.in_ws("d/dir" + std::to_string(i) + "/sub")}}; }, "create_directory"},
      {"rename_file d/f.md", [&](int) { return Json{{"from", f}, {"to", box.in_ws("d/g.md")}}; }, "rename_file"},
      {"rename_file d/g.md", [&](int) { return Json{{"from", box.in_ws("d/g.md")}, {"to", f}}; }, "rename_file"},
      {"delete_file d/f.md", [&](int) { return Json{{"path", f}}; }, "delete_file"},
      {"delete_file file.md", [&](int) { return Json{{"path", file}}; }, "delete_file"},
      {"get_symbols d/f.md", [&](int) { return Json{{"path", f}}; }, "get_symbols"},
      {"get_workspace_files", [&](int) { return Json::object(); }, "get_workspace_files"},
      {"search_workspace", [&](int) { return Json{{"query", "task"}}; }, "search_workspace"},
  };
  long swaps = 0;
  {
    Swapper swapper(box);
    for (int i = 0; i < 300; ++i) {
      for (const Step& step : steps) {
        const Json answer = host.call(step.command, step.args(i));
        EXPECT_EQ(answer.dump().find("OUTSIDE"), std::string::npos) << step.name << ": " << answer.dump();
        EXPECT_EQ(answer.dump().find("outside-only"), std::string::npos) << step.name << ": " << answer.dump();
      }
      if (!exists_no_follow(file) && !exists_no_follow(file + ".alt")) write_bytes(file, "inside file\n");
      if (exists_no_follow(file + ".alt") && !fs::is_symlink(file + ".alt") && !exists_no_follow(file))
        fs::create_symlink(outside + "/secret.md", file);
    }
    swaps = swapper.swaps();
  }
  EXPECT_GT(swaps, 100);
  EXPECT_EQ(files_below(outside), outside_before);
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) names.push_back(entry.path().filename());
  EXPECT_EQ(names.size(), outside_before.size()) << "something was created outside";
}

// A delete never follows a link, also when the path ends in "/": the link goes, its target
// folder and what it holds stay.
TEST(Races, DeletingALinkWithATrailingSlashRemovesOnlyTheLink) {
  Sandbox box;
  fs::create_directories(box.in_ws("keep"));
  write_bytes(box.in_ws("keep/a.md"), "A");
  fs::create_directory_symlink(box.in_ws("keep"), box.in_ws("link"));
  fs::create_directory_symlink("keep", box.in_ws("relative-link"));
  auto answers = box.run({request("delete_file", {{"path", box.in_ws("link/")}}),
                          request("delete_file", {{"path", box.in_ws("relative-link//")}})});
  EXPECT_TRUE(answers.ok(0).is_null()) << answers.answer(0).dump();
  EXPECT_TRUE(answers.ok(1).is_null()) << answers.answer(1).dump();
  EXPECT_FALSE(exists_no_follow(box.in_ws("link")));
  EXPECT_FALSE(exists_no_follow(box.in_ws("relative-link")));
  EXPECT_EQ(read_bytes(box.in_ws("keep/a.md")), "A");
}

}  // namespace
