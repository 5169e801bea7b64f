#include "structure/index.hpp"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "mivo/model/app_error.hpp"
#include "mivo/model/beneath.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/json.hpp"
#include "mivo/model/paths.hpp"
#include "mivo/model/store.hpp"
#include "structure/tasks.hpp"

namespace mivo::structure {

namespace {

// ---- the lock around the two stored files ---------------------------------------------------

// Every load-modify-save of the manifest and the task cache (and the layout check, which writes
// missing defaults) happens under this one process-wide lock. Never destroyed, so detached
// index threads still running at exit never meet a dead mutex.
std::mutex& store_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

struct Stored {
  std::shared_ptr<const WorkspaceIndex> index;
  std::shared_ptr<const TaskCache> tasks;
  bool built() const { return !index->indexed_at.empty() && !tasks->generated_at.empty(); }
  // Built, and every task carries the version of its file. A task cache an earlier Mivo wrote
  // has no versions: it is not answered, so that every list can tie a change to the bytes it
  // was read from; the build that replaces it reads the markdown files again (see Reusable).
  bool answerable() const {
    return built() && std::ranges::all_of(tasks->items, [](const TaskItem& task) { return task.file_version.has_value(); });
  }
};

// Which version of a stored file a parsed copy came from. Every write replaces the file with a
// new one (a new inode), so an unchanged identity means unchanged content.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The current index and task cache of the workspace last used: what this process last read
// from disk, or what it last built or patched. A new state is published here first, under
// store_mutex(), and written to disk afterwards without that lock, so that commands reading
// the index never wait for a manifest of many megabytes to be serialised. While a published
// state is not yet on disk (`pending`) it is the one answered; once written, the identities of
// the files it became tell whether the disk has changed since (another process, a user).
struct CachedStore {
  std::string meta;
  FileIdentity index_identity;
  FileIdentity tasks_identity;
  Stored stored;
  std::uint64_t generation = 0;
  bool pending = false;
};

std::optional<CachedStore>& cached_store() {
  static auto* cache = new std::optional<CachedStore>;
  return *cache;
}

// Counts every change of cached_store(). Guarded by store_mutex().
std::uint64_t next_generation() {
  static std::uint64_t generation = 0;
  return ++generation;
}

// Remembers what was just read, with the identities taken before the read (so a change racing
// the read only causes one more read later).
void remember(const std::string& meta, std::optional<FileIdentity> index_identity,
              std::optional<FileIdentity> tasks_identity, const Stored& stored) {
  if (!index_identity || !tasks_identity) {
    cached_store().reset();
    return;
  }
  cached_store() = CachedStore{meta, *index_identity, *tasks_identity, stored, next_generation(), false};
}

// The generation of the state cached for `meta`, 0 when none is. Caller holds store_mutex().
std::uint64_t cached_generation(const std::string& meta) {
  const std::optional<CachedStore>& cache = cached_store();
  return cache && cache->meta == meta ? cache->generation : 0;
}

// A command reading the stored files from disk comes before a build's parsing: while one
// reads, the build's threads start no new file, so the read neither shares the cores with
// them nor waits behind their allocations (a manifest of a hundred megabytes reads in a
// fraction of the time). The build then goes on where it stopped.
struct ForegroundReads {
  std::mutex mutex;
  std::condition_variable done;
  std::atomic<int> count{0};
};

ForegroundReads& foreground_reads() {
  static auto* reads = new ForegroundReads;
  return *reads;
}

class ForegroundRead {
 public:
  ForegroundRead() { foreground_reads().count.fetch_add(1); }
  ~ForegroundRead() {
    ForegroundReads& reads = foreground_reads();
    {
      std::lock_guard lock(reads.mutex);
      reads.count.fetch_sub(1);
    }
    reads.done.notify_all();
  }
  ForegroundRead(const ForegroundRead&) = delete;
  ForegroundRead& operator=(const ForegroundRead&) = delete;
};

// Called by a build's threads between files.
void yield_to_foreground_reads() {
  ForegroundReads& reads = foreground_reads();
  if (reads.count.load() == 0) return;
  std::unique_lock lock(reads.mutex);
  reads.done.wait(lock, [&] { return reads.count.load() == 0; });
}

// Caller holds store_mutex().
Stored load_stored(const std::string& meta) {
  const std::optional<CachedStore>& cache = cached_store();
  if (cache && cache->meta == meta && cache->pending) return cache->stored;
  ensure_metadata_layout(meta);
  const std::optional<FileIdentity> index_identity = identity_of(index_manifest_path(meta));
  const std::optional<FileIdentity> tasks_identity = identity_of(task_cache_path(meta));
  if (cache && cache->meta == meta && index_identity == cache->index_identity &&
      tasks_identity == cache->tasks_identity)
    return cache->stored;
  Stored stored;
  {
    ForegroundRead reading;
    stored = Stored{std::make_shared<const WorkspaceIndex>(load_workspace_index(meta)),
                    std::make_shared<const TaskCache>(load_task_cache(meta))};
  }
  remember(meta, index_identity, tasks_identity, stored);
  return stored;
}

// Sorts both lists and stamps them; no lock needed.
Stored finish_lists(WorkspaceIndex index, TaskCache tasks) {
  sort_index_files(index.files);
  sort_task_items(tasks.items);
  // Kept for as long as the workspace is open: no spare room.
  index.files.shrink_to_fit();
  tasks.items.shrink_to_fit();
  index.version = 1;
  tasks.version = 1;
  index.indexed_at = utc_timestamp_now();
  tasks.generated_at = utc_timestamp_now();
  return Stored{std::make_shared<const WorkspaceIndex>(std::move(index)),
                std::make_shared<const TaskCache>(std::move(tasks))};
}

// Makes `stored` the current state of `meta`; answers its generation, for persist(). Caller
// holds store_mutex().
std::uint64_t publish(const std::string& meta, const Stored& stored) {
  const std::uint64_t generation = next_generation();
  cached_store() = CachedStore{meta, {}, {}, stored, generation, true};
  return generation;
}

// Serialises the writes of the two files, so that an older state never lands after a newer one.
std::mutex& write_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Writes a published state: the manifest, then the task cache. Called without store_mutex().
// A state that a newer one of the same workspace has replaced meanwhile is not written: the
// newer one's writer writes that. When writing fails, the cache is dropped (the next reader
// reads what the disk holds) and the error is thrown.
void persist(const std::string& meta, const Stored& stored, std::uint64_t generation) {
  std::lock_guard write_lock(write_mutex());
  {
    std::lock_guard lock(store_mutex());
    if (cached_generation(meta) > generation) return;
  }
  try {
    save_workspace_index(meta, *stored.index);
    save_task_cache(meta, *stored.tasks);
  } catch (...) {
    std::lock_guard lock(store_mutex());
    if (cached_generation(meta) == generation) cached_store().reset();
    throw;
  }
  const std::optional<FileIdentity> index_identity = identity_of(index_manifest_path(meta));
  const std::optional<FileIdentity> tasks_identity = identity_of(task_cache_path(meta));
  std::lock_guard lock(store_mutex());
  std::optional<CachedStore>& cache = cached_store();
  if (cache && cache->meta == meta && cache->generation == generation) {
    if (index_identity && tasks_identity) {
      cache->index_identity = *index_identity;
      cache->tasks_identity = *tasks_identity;
      cache->pending = false;
    } else {
      cache.reset();
    }
  }
}

// ---- rebuilds in flight ----------------------------------------------------------------------

// The roots with a rebuild running, so that a command finding the index unbuilt waits for the
// running build instead of walking and parsing the whole workspace a second time; and the
// roots with a rebuild handed to the index thread that may not have started yet.
struct BuildRegistry {
  std::mutex mutex;
  std::condition_variable finished;
  std::map<std::string, int> running;
  std::map<std::string, int> scheduled;
};

BuildRegistry& registry() {
  static auto* builds = new BuildRegistry;
  return *builds;
}

class RunningBuild {
 public:
  explicit RunningBuild(std::string root) : root_(std::move(root)) {
    std::lock_guard lock(registry().mutex);
    ++registry().running[root_];
  }
  ~RunningBuild() {
    std::lock_guard lock(registry().mutex);
    if (--registry().running[root_] == 0) registry().running.erase(root_);
    registry().finished.notify_all();
  }
  RunningBuild(const RunningBuild&) = delete;
  RunningBuild& operator=(const RunningBuild&) = delete;

 private:
  std::string root_;
};

// ---- reading one file --------------------------------------------------------------------------

std::uint64_t modified_millis(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;  // before 1970: clamped rather than failing the build
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace

std::optional<FileText> read_utf8_regular_file(const RootDir& root, const std::string& path) {
  // The type is checked before anything is opened: a named pipe or a device is never opened.
  std::optional<OpenedFile> opened = open_regular_beneath(root, path);
  if (!opened) return std::nullopt;
  const int fd = opened->fd.get();
  const struct stat& st = opened->st;
  FileText file;
  file.modified_millis = modified_millis(st);
  // Exactly the size the file had when opened: a file that grows meanwhile is read as it was,
  // one that shrinks as far as it goes.
  file.text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t size = 0;
  while (size < file.text.size()) {
    const ssize_t n = ::read(fd, file.text.data() + size, file.text.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  file.text.resize(size);
  if (!is_valid_utf8(file.text)) return std::nullopt;
  return file;
}

void cap_symbol_depth(std::vector<DocumentSymbol>& symbols, std::size_t levels) {
  if (levels == 0) {
    symbols.clear();
    return;
  }
  for (DocumentSymbol& symbol : symbols) cap_symbol_depth(symbol.children, levels - 1);
}

namespace {

struct Parsed {
  IndexedFile entry;
  std::vector<TaskItem> tasks;
};

IndexedFile make_entry(const std::string& root, const std::string& path, DocumentStructure structure,
                       std::uint64_t millis) {
  IndexedFile entry;
  entry.path = utf8_lossy(path);
  // The text its symbols carry, held once.
  if (!structure.symbols.empty() && structure.symbols.front().path == entry.path) entry.path = structure.symbols.front().path;
  entry.relative_path = relative_to_root(root, path);
  entry.modified_millis = millis;
  entry.text_searchable = true;
  entry.language = std::move(structure.language);
  entry.symbols = std::move(structure.symbols);
  cap_symbol_depth(entry.symbols, kMaxStoredSymbolDepth);
  return entry;
}

// The entry and tasks of one file, or nothing when it is not indexed (binary, not a regular
// file, unreadable, not UTF-8). A parse failure is thrown.
std::optional<Parsed> index_one(const RootDir& root, const std::string& path) {
  if (is_binary_path(path)) return std::nullopt;
  std::optional<FileText> file = read_utf8_regular_file(root, path);
  if (!file) return std::nullopt;
  DocumentStructure structure = parse_document_structure(utf8_lossy(path), file->text);
  Parsed parsed;
  parsed.tasks = std::move(structure.tasks);
  parsed.entry = make_entry(root.path(), path, std::move(structure), file->modified_millis);
  return parsed;
}

// A build that was told to stop; it unwinds without writing anything.
struct Stopped {};

bool stop_requested(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// The bytes of file text that the threads of one build hold at once. A file larger than the
// whole budget is read while no other is held, so a build holds at most max(budget, largest
// file) of text.
class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  void acquire(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= limit_; });
    used_ += bytes;
  }
  void release(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      used_ -= bytes;
    }
    freed_.notify_all();
  }

 private:
  const std::uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

constexpr std::uint64_t kBuildTextBudget = 64ull << 20;

// The threads one build or search uses: a few per core at most, never more than the cores.
std::size_t worker_count(std::size_t jobs, std::size_t jobs_per_thread) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({cores, std::size_t{8}, std::max<std::size_t>(1, jobs / jobs_per_thread)});
}

// What the last stored state of a workspace offers a new build: the entry and tasks of every
// file that has not changed since, so that opening a workspace again parses only what did.
//
// An entry is taken over when its file (not a link) still has the stored modification time
// and that time lies before the moment the stored manifest was written: a file changed in the
// same clock tick as the build that read it could keep its time, so one whose time is not
// older than the manifest is read again. When the task cache is older than the manifest (its
// write failed after the manifest's), the tasks are not trusted and markdown files are read
// again.
class Reusable {
 public:
  Reusable() = default;
  Reusable(Stored stored, std::int64_t manifest_mtime_ns, bool tasks_trusted)
      : stored_(std::move(stored)), manifest_mtime_ns_(manifest_mtime_ns), tasks_trusted_(tasks_trusted) {
    const std::vector<IndexedFile>& files = stored_.index->files;
    for (std::size_t i = 0; i < files.size(); ++i) entries_.emplace(files[i].path.view(), i);
    const std::vector<TaskItem>& items = stored_.tasks->items;
    for (std::size_t i = 0; i < items.size(); ++i) tasks_[items[i].path].push_back(i);
    // A path stored twice (hand-edited files) cannot be matched to one entry: none is reused.
    if (entries_.size() != files.size()) entries_.clear();
  }

  bool empty() const { return entries_.empty(); }
  const Stored& stored() const { return stored_; }
  std::size_t stored_count() const { return stored_.index->files.size(); }

  // The stored entry of `path`, if any.
  const IndexedFile* stored_entry(const std::string& path) const {
    // A name that is not UTF-8 shares its stored text with others: such files are read again.
    if (entries_.empty() || !is_valid_utf8(path)) return nullptr;
    const auto found = entries_.find(path);
    return found == entries_.end() ? nullptr : &stored_.index->files[found->second];
  }

  // The stored entry of `path` when the file is unchanged since it was stored.
  const IndexedFile* unchanged(const std::string& path) const {
    const IndexedFile* stored = stored_entry(path);
    if (stored == nullptr) return nullptr;
    const IndexedFile& entry = *stored;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (st.st_mtim.tv_sec < 0 || mtime_ns >= manifest_mtime_ns_ || modified_millis(st) != entry.modified_millis)
      return nullptr;
    if (!tasks_trusted_ && entry.language == "markdown") return nullptr;
    // Tasks stored without the version of their file (by an earlier Mivo) are read again, so
    // that every list can tie a change to the bytes it was read from.
    if (const auto found = tasks_.find(entry.path.view()); found != tasks_.end())
      for (const std::size_t i : found->second)
        if (!stored_.tasks->items[i].file_version) return nullptr;
    return &entry;
  }

  // True when a file read again gave what was stored for it.
  bool same_as_stored(const std::string& path, const Parsed& parsed) const {
    const IndexedFile* entry = stored_entry(path);
    if (entry == nullptr || !(*entry == parsed.entry)) return false;
    const auto found = tasks_.find(entry->path.view());
    const std::size_t count = found == tasks_.end() ? 0 : found->second.size();
    if (count != parsed.tasks.size()) return false;
    for (std::size_t k = 0; k < count; ++k)
      if (!(stored_.tasks->items[found->second[k]] == parsed.tasks[k])) return false;
    return true;
  }

  Parsed copy(const IndexedFile& entry) const {
    Parsed parsed;
    parsed.entry = entry;
    if (const auto found = tasks_.find(entry.path.view()); found != tasks_.end())
      for (const std::size_t i : found->second) parsed.tasks.push_back(stored_.tasks->items[i]);
    return parsed;
  }

 private:
  Stored stored_;
  std::int64_t manifest_mtime_ns_ = 0;
  bool tasks_trusted_ = false;
  std::unordered_map<std::string_view, std::size_t> entries_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> tasks_;
};

// The stored state a build of `meta` may take entries from; empty when there is none on disk.
Reusable reusable_state(const std::string& meta) {
  std::lock_guard lock(store_mutex());
  const Stored stored = load_stored(meta);
  const std::optional<CachedStore>& cache = cached_store();
  // Only a state that is on disk, as read: its manifest's own time is the reference.
  if (!stored.built() || !cache || cache->meta != meta || cache->pending || cache->stored.index != stored.index)
    return {};
  return Reusable(stored, cache->index_identity.mtime_ns, cache->tasks_identity.mtime_ns >= cache->index_identity.mtime_ns);
}

// ---- the unchanged workspace ---------------------------------------------------------------

// A read-only view of a whole file, mapped (a stored manifest can be a hundred megabytes, and
// only a small part of it is looked at here).
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    if (::fstat(fd, &st_) == 0 && S_ISREG(st_.st_mode) && st_.st_size > 0) {
      void* memory = ::mmap(nullptr, static_cast<std::size_t>(st_.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (memory != MAP_FAILED) {
        data_ = static_cast<const char*>(memory);
        size_ = static_cast<std::size_t>(st_.st_size);
        ::madvise(memory, size_, MADV_SEQUENTIAL);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view text() const { return {data_ == nullptr ? "" : data_, size_}; }
  std::int64_t mtime_ns() const {
    return static_cast<std::int64_t>(st_.st_mtim.tv_sec) * 1000000000 + st_.st_mtim.tv_nsec;
  }

 private:
  struct stat st_ {};
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Reads the JSON string whose opening quote is just before `at`, leaving `at` after its
// closing quote. False when there is none or it does not read as a string.
bool read_stored_string(std::string_view text, std::size_t& at, std::string& out) {
  if (at == 0) return false;
  std::size_t end = at;
  while (true) {
    end = text.find_first_of("\\\"", end);
    if (end == std::string_view::npos) return false;
    if (text[end] == '"') break;
    end += 2;  // an escape: the character after the backslash is never the closing quote
  }
  std::optional<std::string> read = try_read_record_text<std::string>(text.substr(at - 1, end + 2 - at));
  if (!read) return false;
  out = std::move(*read);
  at = end + 1;
  return true;
}

bool take(std::string_view text, std::size_t& at, std::string_view expected) {
  if (text.substr(at, expected.size()) != expected) return false;
  at += expected.size();
  return true;
}

// The path and modification time of every file in a stored manifest, read from its text as
// this program writes it, without reading the symbols; nothing when the text is not in that
// form, was never built, or does not end as a whole manifest does.
std::optional<std::unordered_map<std::string, std::uint64_t>> stored_file_times(std::string_view text) {
  std::size_t at = 0;
  std::string value;
  if (!take(text, at, "{\n  \"version\": 1,\n  \"indexed_at\": \"") || !read_stored_string(text, at, value) ||
      value.empty() || !take(text, at, ",\n  \"files\": ["))
    return std::nullopt;
  std::unordered_map<std::string, std::uint64_t> times;
  if (take(text, at, "]\n}")) return at == text.size() ? std::optional(std::move(times)) : std::nullopt;
  if (!text.ends_with("\n    }\n  ]\n}")) return std::nullopt;
  constexpr std::string_view kPath = "\n    {\n      \"path\": \"";
  std::string path;
  while (true) {
    // memmem skips ahead by the pattern; find() would stop at the start of every line.
    const void* hit = ::memmem(text.data() + at, text.size() - at, kPath.data(), kPath.size());
    if (hit == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + kPath.size();
    if (!read_stored_string(text, at, path) || !take(text, at, ",\n      \"relative_path\": \"") ||
        !read_stored_string(text, at, value) || !take(text, at, ",\n      \"modified_millis\": "))
      return std::nullopt;
    std::uint64_t millis = 0;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits < 19)
      millis = millis * 10 + static_cast<std::uint64_t>(text[at++] - '0');
    if (at == digits || !take(text, at, ",\n")) return std::nullopt;
    if (!times.emplace(std::move(path), millis).second) return std::nullopt;
  }
  return times;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// True when the stored manifest and task cache of `meta` are what a build of `paths` would
// write now (but for the build's time): every file the walk found that would be indexed is
// listed with its present modification time, that time lies before the manifest was written
// (see Reusable), and no other file is listed. Answers false whenever it cannot tell.
bool stored_state_is_current(const RootDir& root, const std::string& meta, const std::vector<std::string>& paths,
                             const std::atomic<bool>* stop) {
  {
    std::lock_guard lock(store_mutex());
    const std::optional<CachedStore>& cache = cached_store();
    if (cache && cache->meta == meta && cache->pending) return false;  // a newer state is not yet on disk
  }
  const MappedFile manifest(index_manifest_path(meta));
  const MappedFile tasks(task_cache_path(meta));
  // The task cache is written after the manifest; an older one is left from a failed write.
  std::size_t at = 0;
  std::string generated_at;
  if (tasks.mtime_ns() < manifest.mtime_ns() ||
      !take(tasks.text(), at, "{\n  \"version\": 1,\n  \"generated_at\": \"") ||
      !read_stored_string(tasks.text(), at, generated_at) || generated_at.empty() || !tasks.text().ends_with("\n}"))
    return false;
  // Every task carries the version of its file, unless an earlier Mivo wrote the cache. A key
  // in the stored text is never part of a string (a string's quotes are escaped).
  if (occurrences(tasks.text(), "\"line_number\": ") != occurrences(tasks.text(), "\"file_version\": ")) return false;
  const std::optional<std::unordered_map<std::string, std::uint64_t>> times = stored_file_times(manifest.text());
  if (!times) return false;
  const std::int64_t written_ns = manifest.mtime_ns();
  std::size_t met = 0;
  for (const std::string& path : paths) {
    if (stop_requested(stop)) return false;
    if (is_binary_path(path)) continue;
    if (!is_valid_utf8(path)) return false;
    const auto found = times->find(path);
    if (found == times->end()) {
      // Not stored: it must still be a file that is not indexed (not UTF-8, not regular).
      if (read_utf8_regular_file(root, path)) return false;
      continue;
    }
    ++met;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      // A link counts as its target, which must still lie beneath the root; a link made again
      // (pointed elsewhere) since the manifest was written has a newer time of its own.
      const std::int64_t link_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (link_ns >= written_ns) return false;
      std::optional<OpenedFile> opened = open_regular_beneath(root, path);
      if (!opened) return false;
      st = opened->st;
    } else if (!S_ISREG(st.st_mode)) {
      return false;
    }
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (st.st_mtim.tv_sec < 0 || mtime_ns >= written_ns || modified_millis(st) != found->second) return false;
  }
  return met == times->size();
}

// Indexes the paths on a small pool of threads; results keep the order of `paths`. Files that
// `reusable` holds unchanged are taken from it, not read; `reused` counts them. The first
// failure (in path order) is rethrown once every thread has stopped; so is Stopped when `stop`
// was set meanwhile.
std::vector<std::optional<Parsed>> index_all(const RootDir& root, const std::vector<std::string>& paths,
                                             const std::atomic<bool>* stop, const Reusable& reusable,
                                             std::vector<const IndexedFile*>& reused) {
  std::vector<std::optional<Parsed>> results(paths.size());
  std::vector<std::exception_ptr> errors(paths.size());
  reused.assign(paths.size(), nullptr);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  ByteBudget budget(kBuildTextBudget);
  auto work = [&] {
    while (!failed.load(std::memory_order_relaxed) && !stop_requested(stop)) {
      yield_to_foreground_reads();
      const std::size_t i = next.fetch_add(1);
      if (i >= paths.size()) return;
      if (const IndexedFile* entry = reusable.unchanged(paths[i])) {
        reused[i] = entry;
        continue;
      }
      struct stat st {};
      const std::uint64_t size =
          ::stat(paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
      budget.acquire(size);
      try {
        results[i] = index_one(root, paths[i]);
      } catch (...) {
        errors[i] = std::current_exception();
        failed = true;
      }
      budget.release(size);
    }
  };
  const std::size_t count = worker_count(paths.size(), 8);
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < count; ++t)
    threads.emplace_back([&] {
      ::pthread_setname_np(::pthread_self(), "mivo-index");
      work();
    });
  work();
  for (std::thread& thread : threads) thread.join();
  if (stop_requested(stop)) throw Stopped{};
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
  return results;
}

void walk_into(int parent, const std::string& dir, const std::string& name, bool include_hidden,
               UnlistableDir unlistable, bool top, std::vector<std::string>& out, const std::atomic<bool>* stop,
               std::vector<std::string>* links = nullptr);

// A whole build. When `stop` is set before the files are written, throws Stopped instead.
// Files unchanged since the stored state was written are taken from it; when every file is,
// and no other was stored, the stored state is the result and nothing is written. With
// `keep_current`, a stored state that its manifest's text alone shows to be current is kept
// without being loaded, and nothing is answered.
std::optional<Stored> build_from_disk(const std::string& root, const std::atomic<bool>* stop = nullptr,
                                      bool keep_current = false) {
  const std::string meta = metadata_dir(root);
  {
    std::lock_guard lock(store_mutex());
    ensure_metadata_layout(meta);
  }
  std::vector<std::string> paths;
  walk_into(-1, root, root, false, UnlistableDir::Skip, true, paths, stop);
  const RootDir root_dir = RootDir::open(root);
  if (keep_current && stored_state_is_current(root_dir, meta, paths, stop)) {
    if (stop_requested(stop)) throw Stopped{};
    return std::nullopt;
  }
  const Reusable reusable = reusable_state(meta);
  std::vector<const IndexedFile*> reused;
  std::vector<std::optional<Parsed>> results = index_all(root_dir, paths, stop, reusable, reused);
  // Every file indexed now is one stored as it is, and every stored one was met.
  std::size_t same_count = 0;
  bool anything_new = false;
  for (std::size_t i = 0; i < paths.size() && !reusable.empty(); ++i) {
    if (reused[i] != nullptr) {
      ++same_count;
    } else if (results[i]) {
      if (!reusable.same_as_stored(paths[i], *results[i])) anything_new = true;
      else ++same_count;
    }
  }
  if (!reusable.empty() && !anything_new && same_count == reusable.stored_count()) {
    if (stop_requested(stop)) throw Stopped{};
    return reusable.stored();
  }
  WorkspaceIndex index;
  TaskCache tasks;
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::optional<Parsed>& parsed = results[i];
    if (reused[i] != nullptr) parsed = reusable.copy(*reused[i]);
    if (!parsed) continue;
    index.files.push_back(std::move(parsed->entry));
    std::ranges::move(parsed->tasks, std::back_inserter(tasks.items));
  }
  const Stored stored = finish_lists(std::move(index), std::move(tasks));
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(store_mutex());
    if (stop_requested(stop)) throw Stopped{};
    generation = publish(meta, stored);
  }
  persist(meta, stored, generation);
  return stored;
}

// ---- walking ---------------------------------------------------------------------------------

struct DirEntry {
  std::string name;
  std::string key;  // the name lower-cased: the order within one directory
  unsigned char type = DT_UNKNOWN;
};

// Each folder is opened from its parent's descriptor without following a link, so a folder
// swapped for a link while the walk runs is never entered: what is listed stays inside. The
// links listed (those whose target is not a folder) are also added to `links`, when given.
void walk_into(int parent, const std::string& dir, const std::string& name, bool include_hidden,
               UnlistableDir unlistable, bool top, std::vector<std::string>& out, const std::atomic<bool>* stop,
               std::vector<std::string>* links) {
  if (stop_requested(stop)) throw Stopped{};
  // A folder whose path is too long for the system is unlistable as it would be by name: the
  // paths below it could not be used.
  const int fd = dir.size() >= PATH_MAX ? (errno = ENAMETOOLONG, -1)
                 : parent < 0 ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* handle = fd < 0 ? nullptr : ::fdopendir(fd);
  if (handle == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!top && unlistable == UnlistableDir::Skip) return;
    throw AppError::from_errno(err);
  }
  struct Closer {
    DIR* handle;
    ~Closer() { ::closedir(handle); }
  } closer{handle};
  std::vector<DirEntry> entries;
  while (const dirent* ent = ::readdir(handle)) {
    const std::string_view entry_name = ent->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (entry_name == ".mivo" || (entry_name.starts_with('.') && !include_hidden)) continue;
    entries.push_back({std::string(entry_name), lower_case(entry_name), ent->d_type});
  }
  // The full paths share the directory, so ordering by the lower-cased names is ordering by
  // the lower-cased paths.
  std::ranges::stable_sort(entries, {}, &DirEntry::key);

  for (const DirEntry& entry : entries) {
    std::string path = join_path(dir, entry.name);
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished while listing
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      walk_into(fd, path, entry.name, include_hidden, unlistable, false, out, stop, links);
    } else if (type == DT_LNK) {
      struct stat st {};
      if (::fstatat(fd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;  // never followed
      if (links != nullptr) links->push_back(path);
      out.push_back(std::move(path));
    } else {
      out.push_back(std::move(path));
    }
  }
}

// The components of a path: "" for the root directory first when absolute, then the names;
// empty and "." components dropped, except a leading "." of a relative path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  const bool absolute = path.starts_with('/');
  if (absolute) parts.emplace_back();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && (part != "." || (start == 0 && !absolute))) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::vector<std::string> walk_workspace(const std::string& dir, bool include_hidden, UnlistableDir unlistable) {
  std::vector<std::string> out;
  walk_into(-1, dir, dir, include_hidden, unlistable, true, out, nullptr);
  return out;
}

std::string relative_to_root(const std::string& root, const std::string& path) {
  const std::vector<std::string_view> base = components(root);
  const std::vector<std::string_view> full = components(path);
  if (base.size() > full.size() || !std::equal(base.begin(), base.end(), full.begin())) return utf8_lossy(path);
  std::string relative;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += full[i];
  }
  return utf8_lossy(relative);
}

IndexedFile build_indexed_file(const std::string& root, const std::string& path, const DocumentStructure& structure) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw AppError::from_errno(errno);
  return make_entry(root, path, structure, modified_millis(st));
}

void sort_index_files(std::vector<IndexedFile>& files) {
  std::ranges::stable_sort(files, {}, &IndexedFile::relative_path);
}

void sort_task_items(std::vector<TaskItem>& items) {
  std::ranges::stable_sort(items, [](const TaskItem& a, const TaskItem& b) {
    if (const int c = a.path.compare(b.path); c != 0) return c < 0;
    return a.line_number < b.line_number;
  });
}

void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

namespace {

// Gives the symbols texts of their own, in place of `old_path` and of their parents' names: see
// own_texts(WorkspaceIndex&).
void own_texts(std::vector<DocumentSymbol>& symbols, const SharedText& old_path, const SharedText& new_path) {
  SharedText old_parent;  // siblings share their parent's name, and so do their copies
  SharedText new_parent;
  for (DocumentSymbol& symbol : symbols) {
    symbol.path = symbol.path.shares(old_path) ? new_path : SharedText(symbol.path.view());
    if (symbol.parent_name) {
      if (!symbol.parent_name->shares(old_parent)) {
        old_parent = *symbol.parent_name;
        new_parent = SharedText(old_parent.view());
      }
      symbol.parent_name = new_parent;
    }
    own_texts(symbol.children, old_path, new_path);
  }
}

// A copy of an index shares its texts with the original. The copy that a patch makes replaces
// the original, whose memory is then freed, all but those texts: a few bytes on nearly every
// page, which keep all the pages in use. Given texts of its own, the copy lets the original go
// whole.
void own_texts(WorkspaceIndex& index) {
  for (IndexedFile& file : index.files) {
    const SharedText old_path = file.path;
    file.path = SharedText(old_path.view());
    own_texts(file.symbols, old_path, file.path);
  }
}

// Hands the free memory back when its scope ends, after everything declared below it is gone. A
// build frees far more than it keeps (file texts, the lists of every thread, the text of the
// manifest); handing the free memory back keeps a long-running process from holding on to it.
struct ReturnFreeMemoryAtEnd {
  ReturnFreeMemoryAtEnd() = default;
  ReturnFreeMemoryAtEnd(const ReturnFreeMemoryAtEnd&) = delete;
  ReturnFreeMemoryAtEnd& operator=(const ReturnFreeMemoryAtEnd&) = delete;
  ~ReturnFreeMemoryAtEnd() { return_free_memory(); }
};

}  // namespace

void rebuild_workspace_index(const std::string& root) {
  RunningBuild running(root);
  const ReturnFreeMemoryAtEnd trim;
  build_from_disk(root, nullptr, true);
}

bool rebuild_workspace_index(const std::string& root, const std::atomic<bool>& stop) {
  RunningBuild running(root);
  const ReturnFreeMemoryAtEnd trim;
  try {
    build_from_disk(root, &stop, true);
  } catch (const Stopped&) {
    return false;
  }
  return true;
}

namespace {

// The stored files, built first when never built: then a rebuild of the root that is already
// running is waited for rather than a second one started, and so is one that is scheduled
// unless `wait_for_scheduled` is false (for the index thread itself, which would wait for
// its own next job).
Stored ensure_stored(const std::string& root, bool wait_for_scheduled = true) {
  const std::string meta = metadata_dir(root);
  {
    // An index that exists is answered at once, even while a rebuild of it runs.
    std::lock_guard lock(store_mutex());
    Stored stored = load_stored(meta);
    if (stored.answerable()) return stored;
  }
  BuildRegistry& builds = registry();
  std::unique_lock wait_lock(builds.mutex);
  builds.finished.wait(wait_lock, [&] {
    return !builds.running.contains(root) && (!wait_for_scheduled || !builds.scheduled.contains(root));
  });
  Stored stored;
  {
    std::lock_guard lock(store_mutex());
    stored = load_stored(meta);
  }
  if (stored.answerable()) return stored;
  // Registered before the registry lock is released, so other callers wait for this build.
  ++builds.running[root];
  wait_lock.unlock();
  struct Release {
    BuildRegistry& builds;
    const std::string& root;
    ~Release() {
      std::lock_guard lock(builds.mutex);
      if (--builds.running[root] == 0) builds.running.erase(root);
      builds.finished.notify_all();
    }
  } release{builds, root};
  Stored built = *build_from_disk(root);
  return_free_memory();
  return built;
}

}  // namespace

void ensure_workspace_index(const std::string& root) { ensure_stored(root); }

void hold_scheduled_build(const std::string& root) {
  std::lock_guard lock(registry().mutex);
  ++registry().scheduled[root];
}

void release_scheduled_build(const std::string& root) {
  BuildRegistry& builds = registry();
  {
    std::lock_guard lock(builds.mutex);
    if (--builds.scheduled[root] <= 0) builds.scheduled.erase(root);
  }
  builds.finished.notify_all();
}

std::shared_ptr<const WorkspaceIndex> ensured_index(const std::string& root) { return ensure_stored(root).index; }

std::shared_ptr<const TaskCache> ensured_tasks(const std::string& root) { return ensure_stored(root).tasks; }

namespace {

std::string without_closing_slash(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// The resolved path `resolved`, then `last`, named as the walk of `root` names them: the root
// as given joined with the names below the resolved root. Nothing when it lies outside.
std::optional<std::string> as_walked(const std::string& root, const std::string& resolved_root,
                                     const std::string& resolved, std::string_view last) {
  const std::vector<std::string_view> base = components(resolved_root);
  const std::vector<std::string_view> full = components(resolved);
  if (base.size() > full.size() || !std::equal(base.begin(), base.end(), full.begin())) return std::nullopt;
  std::string name = root;
  for (std::size_t i = base.size(); i < full.size(); ++i) name = join_path(name, full[i]);
  if (!last.empty()) name = join_path(name, last);
  return without_closing_slash(std::move(name));
}

// True when `path` is `place` or lies below it.
bool at_or_below(std::string_view path, std::string_view place) {
  return path.starts_with(place) &&
         (path.size() == place.size() || place.ends_with('/') || path[place.size()] == '/');
}

}  // namespace

std::vector<std::string> index_names(const std::string& root, const std::string& path) {
  std::vector<std::string> names{without_closing_slash(path)};
  const std::optional<std::string> resolved_root = real_path(root);
  if (!resolved_root) return names;
  const auto add = [&](std::optional<std::string> name) {
    if (name && std::ranges::find(names, *name) == names.end()) names.push_back(std::move(*name));
  };
  const std::string trimmed = names.front();
  const std::size_t slash = trimmed.rfind('/');
  const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  if (!last.empty() && last != "." && last != "..")
    if (const std::optional<std::string> folder = real_path(parent)) add(as_walked(root, *resolved_root, *folder, last));
  if (const std::optional<std::string> target = real_path(trimmed)) add(as_walked(root, *resolved_root, *target, ""));
  return names;
}

void refresh_workspace_index(const std::string& root, const std::string& path) {
  refresh_workspace_index(root, std::vector<std::string>{path});
}

std::optional<FileId> file_with_other_names(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

void refresh_workspace_index(const std::string& root, const std::vector<std::string>& paths,
                             const std::vector<FileId>& shared) {
  // A rebuild of the root that is running now may have read these files before they were
  // written; patching after it has finished keeps its result from overwriting this one.
  {
    BuildRegistry& builds = registry();
    std::unique_lock wait_lock(builds.mutex);
    builds.finished.wait(wait_lock, [&] { return !builds.running.contains(root); });
  }
  const std::string meta = metadata_dir(root);
  // Every name under which the walk may meet what the paths name, each once, as the entries
  // carry it (a folder's without a closing "/").
  std::vector<std::string> places;
  for (const std::string& path : paths)
    for (std::string& name : index_names(root, path))
      if (std::ranges::find(places, name) == places.end()) places.push_back(std::move(name));
  std::vector<std::string> text_places;
  for (const std::string& place : places) text_places.push_back(utf8_lossy(place));
  std::vector<FileId> shared_files = shared;
  for (const std::string& path : paths)
    if (const std::optional<FileId> file = file_with_other_names(path);
        file && std::ranges::find(shared_files, *file) == shared_files.end())
      shared_files.push_back(*file);
  // The files are parsed and the lists copied and patched without the lock; the result is taken
  // only when nobody changed the index meanwhile, else the patch is made again on the newer one.
  std::vector<std::optional<Parsed>> parsed;
  std::set<std::string, std::less<>> again_texts;  // entries indexed again wherever they are
  bool parsed_once = false;
  while (true) {
    Stored current;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(store_mutex());
      current = load_stored(meta);
      generation = cached_generation(meta);
    }
    if (!current.built()) break;
    if (!parsed_once) {
      // What the full build would index now at those places, found by the build's own walk:
      // hidden names, the store, links to folders and folders that cannot be listed are left
      // out as the build leaves them out. Every link the walk lists is indexed again as well,
      // since what it shows is its target's, which any change may have replaced or removed;
      // so is every other name of a file with several.
      std::vector<std::string> listed;
      std::vector<std::string> links;
      walk_into(-1, root, root, false, UnlistableDir::Skip, true, listed, nullptr, &links);
      const std::unordered_set<std::string> link_set(links.begin(), links.end());
      const auto another_name = [&](const std::string& file) {
        struct stat st {};
        return !shared_files.empty() && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               std::ranges::find(shared_files, FileId{st.st_dev, st.st_ino}) != shared_files.end();
      };
      std::vector<std::string> files;
      for (std::string& file : listed) {
        if (std::ranges::any_of(places, [&](const std::string& place) { return at_or_below(file, place); })) {
          files.push_back(std::move(file));
        } else if (link_set.contains(file) || another_name(file)) {
          again_texts.insert(utf8_lossy(file));
          files.push_back(std::move(file));
        }
      }
      // Gone, not a regular file, binary or not UTF-8: the file simply has no entry any more.
      const RootDir dir = RootDir::open(root);
      std::vector<const IndexedFile*> unused;
      parsed = index_all(dir, files, nullptr, Reusable{}, unused);
      parsed_once = true;
    }
    // An entry of a patched place or of a file below it (a folder renamed or removed), or of a
    // file indexed again.
    const auto patched_entry = [&](std::string_view path) {
      return again_texts.contains(path) ||
             std::ranges::any_of(text_places, [&](const std::string& place) { return at_or_below(path, place); });
    };
    WorkspaceIndex index = *current.index;
    own_texts(index);
    TaskCache tasks = *current.tasks;
    std::erase_if(index.files, [&](const IndexedFile& f) { return patched_entry(f.path.view()); });
    std::erase_if(tasks.items, [&](const TaskItem& t) { return patched_entry(t.path); });
    for (const std::optional<Parsed>& file : parsed) {
      if (!file) continue;
      index.files.push_back(file->entry);
      tasks.items.insert(tasks.items.end(), file->tasks.begin(), file->tasks.end());
    }
    const Stored patched = finish_lists(std::move(index), std::move(tasks));
    std::uint64_t published = 0;
    {
      std::lock_guard lock(store_mutex());
      // Generation 0: what was read could not be kept (its files vanished while reading), so
      // there is nothing to compare with; the patch is taken as it is.
      if (generation == 0 || cached_generation(meta) == generation) published = publish(meta, patched);
    }
    if (published != 0) {
      persist(meta, patched, published);
      return;
    }
  }
  // Never built: a whole build reads these files as they are now.
  ensure_stored(root, false);
}

}  // namespace mivo::structure
