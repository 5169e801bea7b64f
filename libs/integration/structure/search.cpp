#include "structure/search.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "structure/index.hpp"
#include "structure/tasks.hpp"

namespace mivo::structure {

namespace {

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether paths lie inside the workspace once links are resolved; the root is resolved once
// per search. A root that cannot be resolved contains nothing.
class WorkspaceBounds {
 public:
  explicit WorkspaceBounds(const std::string& root) {
    if (char* resolved = ::realpath(root.c_str(), nullptr)) {
      root_ = resolved;
      std::free(resolved);
    }
  }

  bool contains(const std::string& path) const {
    if (!root_) return false;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    const std::string_view full = resolved;
    const bool inside = full == *root_ || (full.starts_with(*root_) && (root_->ends_with('/') || full[root_->size()] == '/'));
    std::free(resolved);
    return inside;
  }

 private:
  std::optional<std::string> root_;
};

// The hits of one file. Every symbol and, for a text-searchable file, every line is one item
// looked at in turn; `items[k]` is the item of match k, so the merge can tell whether anything
// was left to look at after the match that reached the limit.
struct FileHits {
  std::vector<SearchMatch> matches;
  std::vector<std::size_t> items;
  std::size_t total_items = 0;
};

void collect_symbol_refs(const std::vector<DocumentSymbol>& symbols, std::vector<const DocumentSymbol*>& out) {
  for (const DocumentSymbol& symbol : symbols) {
    out.push_back(&symbol);
    collect_symbol_refs(symbol.children, out);
  }
}

FileHits search_file(const IndexedFile& file, const std::string& query, const WorkspaceBounds& bounds) {
  FileHits hits;
  if (!bounds.contains(file.path)) return hits;
  const std::optional<FileText> read = read_utf8_regular_file(file.path);
  if (!read) return hits;
  const std::vector<std::string_view> lines = split_lines(read->text);

  std::vector<const DocumentSymbol*> symbols;
  collect_symbol_refs(file.symbols, symbols);
  hits.total_items = symbols.size() + (file.text_searchable ? lines.size() : 0);
  auto add = [&](SearchMatch match, std::size_t item) {
    match.path = file.path;
    hits.matches.push_back(std::move(match));
    hits.items.push_back(item);
  };

  std::size_t item = 0;
  for (const DocumentSymbol* symbol : symbols) {
    if (hits.matches.size() == kSearchMatchLimit) return hits;
    if (lower_case(symbol->name).find(query) != std::string::npos) {
      const std::uint32_t number = symbol->range.start.line;
      const std::size_t index = number == 0 ? 0 : number - 1;
      const std::string_view line = index < lines.size() ? lines[index] : std::string_view{};
      SearchMatch match{SearchMatchKind::Symbol, {}, number, {}, 0, 0, symbol->name, symbol->kind};
      if (const std::optional<LineHit> hit = find_in_line(line, query)) {
        match.line = line;
        match.column_start = hit->start;
        match.column_end = hit->end;
      } else {
        match.line = symbol->name;
        match.column_end = static_cast<std::uint32_t>(symbol->name.size());
      }
      add(std::move(match), item);
    }
    ++item;
  }
  if (!file.text_searchable) return hits;
  std::uint32_t number = 0;
  for (std::string_view line : lines) {
    ++number;
    if (hits.matches.size() == kSearchMatchLimit) return hits;
    if (const std::optional<LineHit> hit = find_in_line(line, query))
      add(SearchMatch{SearchMatchKind::Text, {}, number, std::string(line), hit->start, hit->end, {}, {}}, item);
    ++item;
  }
  return hits;
}

}  // namespace

std::optional<LineHit> find_in_line(std::string_view line, std::string_view lowered_query) {
  if (lowered_query.empty()) return LineHit{};
  thread_local std::string lowered;
  if (is_ascii(line)) {
    // Lower-casing ASCII keeps every byte in place.
    lowered.assign(line);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::size_t at = lowered.find(lowered_query);
    if (at == std::string::npos) return std::nullopt;
    return LineHit{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + lowered_query.size())};
  }
  // Elsewhere a character may grow or shrink when lower-cased: map the hit back to the bytes
  // of the characters that produced it.
  thread_local std::vector<std::uint32_t> origin;
  lowered = lower_case(line, &origin);
  const std::size_t at = lowered.find(lowered_query);
  if (at == std::string::npos) return std::nullopt;
  const std::uint32_t last = origin[at + lowered_query.size() - 1];
  return LineHit{origin[at], static_cast<std::uint32_t>(last + sequence_length_at(line, last))};
}

WorkspaceSearchResult run_workspace_search(const std::string& root, const std::string& query) {
  WorkspaceSearchResult result;
  result.query = query;
  if (trim_white_space(query).empty()) return result;

  const std::shared_ptr<const WorkspaceIndex> index = ensured_index(root);
  const std::string lowered_query = lower_case(query);
  const WorkspaceBounds bounds(root);
  const std::vector<IndexedFile>& files = index->files;
  const std::size_t count = files.size();

  // Files are searched in parallel but merged in index order. Once the files searched so far
  // without a gap hold the limit, no later file needs to be read.
  std::vector<FileHits> hits(count);
  std::vector<char> finished(count, 0);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> last_needed{std::numeric_limits<std::size_t>::max()};
  std::mutex progress;
  std::size_t contiguous = 0;
  std::size_t found = 0;
  auto work = [&] {
    while (true) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count || i > last_needed.load()) return;
      FileHits file_hits = search_file(files[i], lowered_query, bounds);
      std::lock_guard lock(progress);
      hits[i] = std::move(file_hits);
      finished[i] = 1;
      while (contiguous < count && finished[contiguous]) {
        found += hits[contiguous].matches.size();
        if (found >= kSearchMatchLimit && last_needed.load() == std::numeric_limits<std::size_t>::max())
          last_needed = contiguous;
        ++contiguous;
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t thread_count = std::min({cores, std::size_t{8}, count / 16 + 1});
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < thread_count; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();

  for (std::size_t i = 0; i < count; ++i) {
    if (result.matches.size() == kSearchMatchLimit) {
      result.truncated = true;  // another file was left
      break;
    }
    FileHits& file = hits[i];
    const std::size_t take = std::min(kSearchMatchLimit - result.matches.size(), file.matches.size());
    std::move(file.matches.begin(), file.matches.begin() + static_cast<std::ptrdiff_t>(take),
              std::back_inserter(result.matches));
    if (result.matches.size() == kSearchMatchLimit && take > 0 && file.items[take - 1] + 1 < file.total_items) {
      result.truncated = true;  // a symbol or line of this file was left
      break;
    }
  }
  return result;
}

}  // namespace mivo::structure
