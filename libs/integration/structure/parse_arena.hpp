#pragma once
// Memory for tree-sitter while one file is parsed.
//
// A parse makes hundreds of thousands of small allocations (subtrees, stack nodes, arrays) and
// frees nearly all of them when its tree is deleted. While a ParseArenaScope is alive on a
// thread, tree-sitter's allocations on that thread are carved from a per-thread arena instead:
// an allocation is a pointer bump, a free is nothing (or a step back for the newest block), and
// the whole lot is dropped at once when the scope ends. Everything tree-sitter allocated inside
// the scope must be finished with by then: parser, tree and cursors are made and dropped inside.
//
// The arena holds at most kParseArenaLimit bytes (unless changed) for one file; allocations beyond that go to
// the heap (spilled() tells), and then the objects must be deleted the usual way before the
// scope ends. Outside a scope tree-sitter allocates from the heap as before. The allocator is
// installed once per process by install_parse_allocator(), before tree-sitter is first used.

#include <cstddef>

namespace mivo::structure {

inline constexpr std::size_t kParseArenaLimit = std::size_t{256} << 20;

void install_parse_allocator();

// Changes the limit for the scopes that start afterwards (tests use small ones to make parses
// spill to the heap).
void set_parse_arena_limit(std::size_t bytes);

class ParseArenaScope {
 public:
  ParseArenaScope();
  ~ParseArenaScope();
  ParseArenaScope(const ParseArenaScope&) = delete;
  ParseArenaScope& operator=(const ParseArenaScope&) = delete;

  // True when some allocation of this scope went to the heap.
  bool spilled() const;
};

}  // namespace mivo::structure
