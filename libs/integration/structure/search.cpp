#include "structure/search.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mivo/model/app_error.hpp"
#include "mivo/model/beneath.hpp"
#include "mivo/model/fsutil.hpp"
#include "structure/index.hpp"
#include "structure/tasks.hpp"

namespace mivo::structure {

namespace {

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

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

// The bytes a search thread reads files into, kept from one file to the next: no allocation
// and no clearing per file. A thread has one LineStream open at a time. The memory comes from
// the heap: mapped afresh for every search, its pages would be faulted in and unmapped again
// each time, which made a warm search of a large tree about 12% slower. What the heap keeps
// after a search is reused by the next one.
class ReadBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

  // Makes room for at least `size` bytes, keeping the first `kept`.
  void grow(std::size_t size, std::size_t kept) {
    if (size <= size_) return;
    std::unique_ptr<char[]> bigger(new char[size]);  // left uninitialised: only read bytes are used
    if (kept > 0) std::memcpy(bigger.get(), data_.get(), kept);
    data_ = std::move(bigger);
    size_ = size;
  }

  static ReadBuffer& of_this_thread() {
    thread_local ReadBuffer buffer;
    return buffer;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// The lines of a regular file, read in pieces: it holds one buffer of kChunk bytes (the
// thread's, reused), more only while a single line is longer than that. Lines end at "\n", a
// "\r" before it dropped, as split_lines cuts them. Reads no further than the size the file had
// when opened.
class LineStream {
 public:
  static constexpr std::size_t kChunk = 1 << 20;

  // Nothing for a path that is not a regular file beneath the root (links that stay inside
  // followed) or cannot be opened. A named pipe or a device is never opened.
  static std::optional<LineStream> open(const RootDir& root, const std::string& path) {
    std::optional<OpenedFile> opened = open_regular_beneath(root, path);
    if (!opened) return std::nullopt;
    LineStream stream(opened->fd.release());
    stream.remaining_ = static_cast<std::uint64_t>(opened->st.st_size);
    return stream;
  }

  LineStream(LineStream&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        buffer_(other.buffer_),
        begin_(other.begin_),
        end_(other.end_),
        remaining_(other.remaining_),
        failed_(other.failed_) {}
  LineStream& operator=(LineStream&&) = delete;
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;
  ~LineStream() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The next run of whole lines: up to and including the last "\n" read so far, or at the end of
  // the file the unfinished last line. False at the end of the file or after a read error
  // (then failed()).
  bool next_block(std::string_view& block) {
    std::size_t scanned = begin_;
    while (true) {
      const char* data = buffer_.data();
      if (scanned < end_) {
        const void* nl = ::memrchr(data + scanned, '\n', end_ - scanned);
        if (nl != nullptr) {
          const std::size_t after = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
          block = std::string_view(data + begin_, after - begin_);
          begin_ = after;
          return true;
        }
      }
      scanned = end_;
      if (failed_) return false;
      if (remaining_ == 0) {
        if (begin_ == end_) return false;
        block = std::string_view(data + begin_, end_ - begin_);  // the last line, without "\n"
        begin_ = end_;
        return true;
      }
      fill(scanned);
    }
  }

  bool failed() const { return failed_; }

 private:
  explicit LineStream(int fd) : fd_(fd), buffer_(ReadBuffer::of_this_thread()) {}

  // Keeps the unfinished line, moved to the front, and reads more after it.
  void fill(std::size_t& scanned) {
    const std::size_t kept = end_ - begin_;
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, kept);
      scanned -= begin_;
      begin_ = 0;
      end_ = kept;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kChunk));
    if (buffer_.size() < kept + want) {
      // A line longer than the buffer: grow it by doubling, but never past what is left to read
      // (nor below one chunk).
      const std::size_t most = kept + static_cast<std::size_t>(remaining_);
      buffer_.grow(std::max({kept + want, std::min(buffer_.size() * 2, most), kChunk}), kept);
    }
    while (true) {
      const ssize_t n = ::read(fd_, buffer_.data() + end_, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed_ = true;
      } else if (n == 0) {
        remaining_ = 0;  // the file shrank meanwhile
      } else {
        end_ += static_cast<std::size_t>(n);
        remaining_ -= static_cast<std::uint64_t>(n);
      }
      return;
    }
  }

  int fd_ = -1;
  ReadBuffer& buffer_;
  std::size_t begin_ = 0;  // the start of the line not yet handed out
  std::size_t end_ = 0;    // the end of the bytes read
  std::uint64_t remaining_ = 0;
  bool failed_ = false;
};

// Calls `each(line)` for every line of a block from next_block(): lines end at "\n", a "\r"
// before it dropped; a block without a final "\n" is one last line.
template <typename Each>
void for_each_line(std::string_view block, Each&& each) {
  std::size_t begin = 0;
  while (begin < block.size()) {
    const void* nl = std::memchr(block.data() + begin, '\n', block.size() - begin);
    if (nl == nullptr) {
      each(block.substr(begin));
      return;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - block.data());
    std::size_t length = at - begin;
    if (length > 0 && block[at - 1] == '\r') --length;
    each(block.substr(begin, length));
    begin = at + 1;
  }
}

// How many lines a block holds.
std::size_t count_lines(std::string_view block) {
  if (block.empty()) return 0;
  const auto newlines = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
  return newlines + (block.back() == '\n' ? 0 : 1);
}

bool ascii_only(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t high = 0;
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    high |= (w[0] | w[1] | w[2] | w[3]);
    p += 32;
    n -= 32;
  }
  if ((high & 0x8080808080808080ull) != 0) return false;
  for (; n > 0; --n, ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

// The offset of the first byte at or after `from` that is not ASCII, or npos.
std::size_t first_non_ascii(std::string_view text, std::size_t from) {
  const char* data = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time: the high bits of a block are one instruction away.
  for (; i + 16 <= text.size(); i += 16) {
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i))));
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    if (const std::uint64_t high = w & 0x8080808080808080ull; high != 0)
      return i + static_cast<std::size_t>(__builtin_ctzll(high)) / 8;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(data[i]) >= 0x80) return i;
  return std::string_view::npos;
}

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// How often a byte turns up in source text, roughly (0: rare). The query is looked for by its
// rarest byte, so that few places need a closer look.
int byte_commonness(unsigned char c) {
  static constexpr std::string_view kByCommonness =
      "xzqjKVBYWGHFUPMLDCONSRIATE9876543210|\\@&#$%!?`~^*+<>[]{}-/'\",.;:()=_kvbywgfpmhucdlrsnioate \t";
  const std::size_t at = kByCommonness.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

// Finds a lower-cased ASCII query (no line breaks in it) in ASCII text, letters compared
// without case: the offset of the first occurrence at or after `from`, or npos.
class FoldedFinder {
 public:
  explicit FoldedFinder(std::string_view lowered) : query_(lowered) {
    if (query_.empty()) return;
    int best = 1 << 30;
    for (std::size_t i = 0; i < query_.size(); ++i) {
      const auto c = static_cast<unsigned char>(query_[i]);
      const bool letter = c >= 'a' && c <= 'z';
      const int score = byte_commonness(c) + (letter ? byte_commonness(static_cast<unsigned char>(c - 'a' + 'A')) : 0);
      if (score < best) {
        best = score;
        rare_at_ = i;
      }
    }
    const auto c = static_cast<unsigned char>(query_[rare_at_]);
    lower_ = static_cast<char>(c);
    upper_ = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  }

  std::size_t find(std::string_view text, std::size_t from) const {
    const std::size_t m = query_.size();
    if (m == 0) return from <= text.size() ? from : std::string_view::npos;
    if (text.size() < m || from > text.size() - m) return std::string_view::npos;
    // Positions of the rare byte that leave room for the whole query around it.
    const char* data = text.data();
    std::size_t p = from + rare_at_;
    const std::size_t last = text.size() - m + rare_at_;  // inclusive
#if defined(__SSE2__)
    const __m128i lo = _mm_set1_epi8(lower_);
    const __m128i up = _mm_set1_epi8(upper_);
    while (p + 16 <= last + 1) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lo), _mm_cmpeq_epi8(block, up))));
      while (mask != 0) {
        const std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(mask)) - rare_at_;
        if (matches_at(data + at)) return at;
        mask &= mask - 1;
      }
      p += 16;
    }
#endif
    for (; p <= last; ++p) {
      if (data[p] != lower_ && data[p] != upper_) continue;
      if (matches_at(data + p - rare_at_)) return p - rare_at_;
    }
    return std::string_view::npos;
  }

 private:
  bool matches_at(const char* at) const {
    for (std::size_t k = 0; k < query_.size(); ++k)
      if (fold_ascii(at[k]) != query_[k]) return false;
    return true;
  }

  std::string_view query_;
  std::size_t rare_at_ = 0;
  char lower_ = 0;
  char upper_ = 0;
};

FileHits search_file(const IndexedFile& file, const std::string& query, const RootDir& root) {
  FileHits hits;
  const bool query_ascii = is_ascii(query);
  const FoldedFinder finder(query);
  // The symbols whose names match come first; their lines are filled in as the file streams by.
  std::vector<const DocumentSymbol*> symbols;
  collect_symbol_refs(file.symbols, symbols);
  struct Wanted {
    std::size_t line_index;
    std::size_t match;
  };
  std::vector<Wanted> wanted;
  std::size_t item = 0;
  for (const DocumentSymbol* symbol : symbols) {
    if (hits.matches.size() == kSearchMatchLimit) break;
    // An ASCII name is compared in place; others are lower-cased first.
    const bool name_matches = is_ascii(symbol->name) ? query_ascii && finder.find(symbol->name, 0) != std::string_view::npos
                                                     : lower_case(symbol->name).find(query) != std::string::npos;
    if (name_matches) {
      const std::uint32_t number = symbol->range.start.line;
      // Until its line is found the match shows the name; a line that no longer exists is empty
      // and so never holds the query.
      hits.matches.push_back(SearchMatch{SearchMatchKind::Symbol, file.path.str(), number, symbol->name, 0,
                                         static_cast<std::uint32_t>(symbol->name.size()), symbol->name,
                                         symbol->kind});
      hits.items.push_back(item);
      wanted.push_back({number == 0 ? 0 : number - 1, hits.matches.size() - 1});
    }
    ++item;
  }
  // Nothing to show from this file whatever its text holds.
  if (wanted.empty() && !file.text_searchable) return {};
  std::ranges::stable_sort(wanted, {}, &Wanted::line_index);

  // Opened beneath the root: a file that lies outside (or a link leading out) is skipped.
  std::optional<LineStream> stream = LineStream::open(root, file.path.str());
  if (!stream) return {};

  // One pass over the file: it must be UTF-8 throughout (a file that is not gives nothing at
  // all), lines of matching symbols are taken, and text matches are collected up to the limit.
  // Text that is all ASCII is searched as a whole, without splitting it into lines, and only
  // the lines around hits are cut out; other text goes line by line.
  const bool whole_blocks = wanted.empty() && query.find_first_of("\r\n") == std::string::npos;
  const bool search_blocks = whole_blocks && query_ascii && !query.empty();
  std::vector<SearchMatch> text;
  std::vector<std::size_t> text_items;
  std::size_t next_wanted = 0;
  std::size_t index = 0;  // lines before the current block
  auto collecting = [&] { return file.text_searchable && hits.matches.size() + text.size() < kSearchMatchLimit; };
  auto add_text = [&](std::string_view line, std::size_t line_index, LineHit hit) {
    text.push_back(SearchMatch{SearchMatchKind::Text, file.path.str(), static_cast<std::uint32_t>(line_index + 1),
                               search_line_text(line, hit), hit.start, hit.end, {}, {}});
    text_items.push_back(symbols.size() + line_index);
  };
  // The lines of an ASCII stretch of whole lines: lower-casing ASCII moves no byte, so hits are
  // found in place (a query with other characters cannot occur here at all), and only the
  // lines holding them are cut out.
  auto search_ascii = [&](std::string_view region) {
    std::size_t counted = 0;  // the offset up to which lines are counted into `index`
    std::size_t from = 0;
    while (search_blocks && from < region.size() && collecting()) {
      const std::size_t at = finder.find(region, from);
      if (at == std::string_view::npos) break;
      const void* before = ::memrchr(region.data() + from, '\n', at - from);
      const std::size_t line_start =
          before == nullptr ? from : static_cast<std::size_t>(static_cast<const char*>(before) - region.data()) + 1;
      const void* nl = std::memchr(region.data() + at, '\n', region.size() - at);
      const std::size_t line_end =
          nl == nullptr ? region.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - region.data());
      index += static_cast<std::size_t>(std::count(region.data() + counted, region.data() + line_start, '\n'));
      counted = line_start;
      std::size_t length = line_end - line_start;
      if (nl != nullptr && length > 0 && region[line_end - 1] == '\r') --length;
      const auto column = static_cast<std::uint32_t>(at - line_start);
      add_text(region.substr(line_start, length), index, LineHit{column, column + static_cast<std::uint32_t>(query.size())});
      from = line_end + 1;
    }
    index += count_lines(region.substr(counted));
  };
  std::string_view block;
  while (stream->next_block(block)) {
    if (whole_blocks) {
      // ASCII stretches are searched whole; a line with other bytes is checked to be UTF-8 and
      // searched on its own.
      std::size_t pos = 0;
      while (pos < block.size()) {
        const std::size_t high = first_non_ascii(block, pos);
        std::size_t line_start = block.size();
        if (high != std::string_view::npos) {
          const void* before = ::memrchr(block.data() + pos, '\n', high - pos);
          line_start =
              before == nullptr ? pos : static_cast<std::size_t>(static_cast<const char*>(before) - block.data()) + 1;
        }
        if (line_start > pos) search_ascii(block.substr(pos, line_start - pos));
        if (high == std::string_view::npos) break;
        const void* nl = std::memchr(block.data() + high, '\n', block.size() - high);
        const std::size_t line_end =
            nl == nullptr ? block.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - block.data());
        std::string_view line = block.substr(line_start, line_end - line_start);
        if (!is_valid_utf8(line)) return {};
        if (nl != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (collecting()) {
          if (const std::optional<LineHit> hit = find_in_line(line, query)) add_text(line, index, *hit);
        }
        ++index;
        pos = line_end + 1;
      }
      continue;
    }
    if (!ascii_only(block) && !is_valid_utf8(block)) return {};
    for_each_line(block, [&](std::string_view line) {
      for (; next_wanted < wanted.size() && wanted[next_wanted].line_index == index; ++next_wanted) {
        SearchMatch& match = hits.matches[wanted[next_wanted].match];
        if (const std::optional<LineHit> hit = find_in_line(line, query)) {
          match.line = search_line_text(line, *hit);
          match.column_start = hit->start;
          match.column_end = hit->end;
        }
      }
      if (collecting()) {
        if (const std::optional<LineHit> hit = find_in_line(line, query)) add_text(line, index, *hit);
      }
      ++index;
    });
  }
  if (stream->failed()) return {};
  hits.total_items = symbols.size() + (file.text_searchable ? index : 0);
  std::ranges::move(text, std::back_inserter(hits.matches));
  std::ranges::move(text_items, std::back_inserter(hits.items));
  return hits;
}

// A case-insensitive search of a lower-cased query in ASCII text, in place.
std::size_t find_ascii_folded(std::string_view text, std::string_view lowered_query) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto at = std::search(text.begin(), text.end(), lowered_query.begin(), lowered_query.end(),
                              [&](char a, char b) { return fold(a) == b; });
  return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

}  // namespace

std::optional<LineHit> find_in_line(std::string_view line, std::string_view lowered_query) {
  if (lowered_query.empty()) return LineHit{};
  if (is_ascii(line)) {
    // Lower-casing ASCII keeps every byte in place, so the line is searched as it is. A query
    // with other characters cannot occur in it.
    const std::size_t at = find_ascii_folded(line, lowered_query);
    if (at == std::string_view::npos) return std::nullopt;
    return LineHit{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + lowered_query.size())};
  }
  // Elsewhere a character may grow or shrink when lower-cased: map the hit back to the bytes
  // of the characters that produced it (worked out only for a line that holds the query).
  if (lower_case(line).find(lowered_query) == std::string::npos) return std::nullopt;
  std::vector<std::uint32_t> origin;
  const std::string lowered = lower_case(line, &origin);
  const std::size_t at = lowered.find(lowered_query);
  const std::uint32_t last = origin[at + lowered_query.size() - 1];
  return LineHit{origin[at], static_cast<std::uint32_t>(last + sequence_length_at(line, last))};
}

std::string search_line_text(std::string_view line, LineHit hit) {
  if (line.size() <= kSearchLineWindow) return std::string(line);
  static constexpr std::size_t kLead = 200;
  static constexpr std::string_view kCut = "\u2026";
  auto back_to_character = [&](std::size_t at) {
    while (at > 0 && at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  const std::size_t start = std::min<std::size_t>(hit.start, line.size());
  const std::size_t hit_end = std::clamp<std::size_t>(hit.end, start, line.size());
  auto end_from = [&](std::size_t begin) {
    const std::size_t end = begin + kSearchLineWindow;
    return end >= line.size() ? line.size() : std::max(hit_end, back_to_character(end));
  };
  auto shown_size = [&](std::size_t begin, std::size_t end) {
    return (begin > 0 ? kCut.size() : 0) + (end - begin) + (end < line.size() ? kCut.size() : 0);
  };
  // Cut at the front only where the text shown stays shorter than the hit's column: that is how
  // the page tells a window from a line.
  std::size_t begin = start > kLead ? back_to_character(start - kLead) : 0;
  std::size_t end = end_from(begin);
  if (begin > 0 && shown_size(begin, end) >= start) {
    begin = 0;
    end = end_from(0);
  }
  std::string text;
  text.reserve(shown_size(begin, end));
  if (begin > 0) text += kCut;
  text += line.substr(begin, end - begin);
  if (end < line.size()) text += kCut;
  return text;
}

WorkspaceSearchResult run_workspace_search(const std::string& root, const std::string& query) {
  WorkspaceSearchResult result;
  result.query = query;
  if (trim_white_space(query).empty()) return result;

  const std::shared_ptr<const WorkspaceIndex> index = ensured_index(root);
  const std::string lowered_query = lower_case(query);
  std::optional<RootDir> root_dir;
  try {
    root_dir.emplace(RootDir::open(root));
  } catch (const AppError&) {
    return result;  // a root that cannot be opened holds nothing to search
  }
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
      FileHits file_hits = search_file(files[i], lowered_query, *root_dir);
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
