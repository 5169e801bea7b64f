#include "structure/parse_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tree_sitter/api.h>

// Under AddressSanitizer the leak checker must look inside the arena's chunks: they are mapped,
// not taken from malloc, and a parse still under way at exit holds the only pointers to what a
// grammar's scanner allocated from the heap.
#if defined(__SANITIZE_ADDRESS__)
#define MIVO_ARENA_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIVO_ARENA_ROOTS 1
#endif
#endif
#ifdef MIVO_ARENA_ROOTS
#include <sanitizer/lsan_interface.h>
#endif

namespace mivo::structure {

namespace {

// Every block starts 16 bytes after its header (which holds the size asked for), so blocks
// keep malloc's alignment.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kFirstChunk = std::size_t{2} << 20;
constexpr std::size_t kLargestChunk = std::size_t{64} << 20;
// What a thread keeps between files: the largest chunk up to this size. Larger ones, needed
// only for large files, go back to the system at once.
constexpr std::size_t kKeptChunk = std::size_t{4} << 20;

std::atomic<std::size_t> g_limit{kParseArenaLimit};

std::size_t round_up(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

[[noreturn]] void out_of_memory(std::size_t n) {
  std::fprintf(stderr, "mivo: the parser failed to allocate %zu bytes\n", n);
  std::abort();
}

struct Chunk {
  char* begin;
  std::size_t size;
};

char* map_chunk(std::size_t size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Large pages where the system offers them: a parse touches its chunk from end to end, and a
  // fault per 4 KiB page costs more than the parse's own work in some virtual machines.
  ::madvise(memory, size, MADV_HUGEPAGE);
#ifdef MIVO_ARENA_ROOTS
  __lsan_register_root_region(memory, size);
#endif
  return static_cast<char*>(memory);
}

void unmap_chunk(const Chunk& c) {
#ifdef MIVO_ARENA_ROOTS
  __lsan_unregister_root_region(c.begin, c.size);
#endif
  ::munmap(c.begin, c.size);
}

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (const Chunk& c : chunks_) unmap_chunk(c);
  }

  int depth = 0;
  bool spilled = false;
  std::size_t limit = kParseArenaLimit;

  // Nothing when the block would take the arena past its limit (or the system has no memory
  // to give): then the caller takes the heap.
  void* allocate(std::size_t n) {
    const std::size_t need = kHeader + round_up(n);
    if (need < n || static_cast<std::size_t>(end_ - cursor_) < need) {
      if (!add_chunk(need)) return nullptr;
    }
    char* block = cursor_ + kHeader;
    std::memcpy(cursor_, &n, sizeof n);
    cursor_ += need;
    last_ = block;
    return block;
  }

  bool owns(const void* p) const {
    const char* c = static_cast<const char*>(p);
    for (const Chunk& chunk : chunks_)
      if (c >= chunk.begin && c < chunk.begin + chunk.size) return true;
    return false;
  }

  static std::size_t size_of(const void* block) {
    std::size_t n = 0;
    std::memcpy(&n, static_cast<const char*>(block) - kHeader, sizeof n);
    return n;
  }

  // Grows or shrinks the newest block where it lies; false for any other block or when the
  // current chunk has no room.
  bool resize_in_place(void* block, std::size_t n) {
    if (block != last_) return false;
    char* b = static_cast<char*>(block);
    const std::size_t rounded = round_up(n);
    if (rounded < n || static_cast<std::size_t>(end_ - b) < rounded) return false;
    std::memcpy(b - kHeader, &n, sizeof n);
    cursor_ = b + rounded;
    return true;
  }

  // Only the newest block gives its room back; the rest waits for reset().
  void release(void* block) {
    if (block != last_) return;
    cursor_ = static_cast<char*>(block) - kHeader;
    last_ = nullptr;
  }

  // Drops every block. Keeps one chunk for the next file.
  void reset() {
    std::size_t keep = chunks_.size();
    for (std::size_t i = 0; i < chunks_.size(); ++i)
      if (chunks_[i].size <= kKeptChunk && (keep == chunks_.size() || chunks_[i].size > chunks_[keep].size)) keep = i;
    std::vector<Chunk> kept;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      if (i == keep)
        kept.push_back(chunks_[i]);
      else
        unmap_chunk(chunks_[i]);
    }
    chunks_ = std::move(kept);
    total_ = chunks_.empty() ? 0 : chunks_.front().size;
    cursor_ = chunks_.empty() ? nullptr : chunks_.front().begin;
    end_ = chunks_.empty() ? nullptr : cursor_ + chunks_.front().size;
    last_ = nullptr;
    spilled = false;
  }

 private:
  bool add_chunk(std::size_t need) {
    std::size_t size = chunks_.empty() ? kFirstChunk : std::min(kLargestChunk, chunks_.back().size * 2);
    size = std::max(size, (need + kFirstChunk - 1) & ~(kFirstChunk - 1));
    if (size < need || total_ + size > limit) return false;
    char* memory = map_chunk(size);
    if (memory == nullptr) return false;
    chunks_.push_back({memory, size});
    total_ += size;
    cursor_ = static_cast<char*>(memory);
    end_ = cursor_ + size;
    last_ = nullptr;
    return true;
  }

  std::vector<Chunk> chunks_;
  std::size_t total_ = 0;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  char* last_ = nullptr;
};

thread_local Arena t_arena;

void* heap_malloc(std::size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr && n > 0) out_of_memory(n);
  return p;
}

void* ts_arena_malloc(std::size_t n) {
  Arena& arena = t_arena;
  if (arena.depth > 0) {
    if (void* p = arena.allocate(n)) return p;
    arena.spilled = true;
  }
  return heap_malloc(n);
}

void* ts_arena_calloc(std::size_t count, std::size_t size) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) out_of_memory(SIZE_MAX);
  Arena& arena = t_arena;
  if (arena.depth > 0) {
    if (void* p = arena.allocate(n)) {
      std::memset(p, 0, n);
      return p;
    }
    arena.spilled = true;
  }
  void* p = std::calloc(count, size);
  if (p == nullptr && n > 0) out_of_memory(n);
  return p;
}

void* ts_arena_realloc(void* p, std::size_t n) {
  if (p == nullptr) return ts_arena_malloc(n);
  Arena& arena = t_arena;
  if (arena.depth > 0 && arena.owns(p)) {
    if (arena.resize_in_place(p, n)) return p;
    void* moved = ts_arena_malloc(n);
    std::memcpy(moved, p, std::min(n, Arena::size_of(p)));
    return moved;
  }
  void* moved = std::realloc(p, n);
  if (moved == nullptr && n > 0) out_of_memory(n);
  return moved;
}

void ts_arena_free(void* p) {
  if (p == nullptr) return;
  Arena& arena = t_arena;
  if (arena.depth > 0 && arena.owns(p)) {
    arena.release(p);
    return;
  }
  std::free(p);
}

}  // namespace

void install_parse_allocator() { ts_set_allocator(ts_arena_malloc, ts_arena_calloc, ts_arena_realloc, ts_arena_free); }

void set_parse_arena_limit(std::size_t bytes) { g_limit = bytes; }

ParseArenaScope::ParseArenaScope() {
  Arena& arena = t_arena;
  if (arena.depth++ == 0) arena.limit = g_limit.load();
}

ParseArenaScope::~ParseArenaScope() {
  Arena& arena = t_arena;
  if (--arena.depth == 0) arena.reset();
}

bool ParseArenaScope::spilled() const { return t_arena.spilled; }

}  // namespace mivo::structure
