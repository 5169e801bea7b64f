#include "structure/search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mivo/model/fsutil.hpp"
#include "structure/index.hpp"
#include "structure/tasks.hpp"
#include "temp_tree.hpp"

namespace mivo::structure {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

TEST(SearchLine, ColumnsAreBytesOfTheLineAsOnDisk) {
  struct Case {
    std::string line, query;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> span;
  };
  const std::vector<Case> cases = {
      {"Hello World", "world", std::pair{6u, 11u}},
      {"Hello World", " wor", std::pair{5u, 9u}},
      {"HelloWorld", " wor", std::nullopt},
      {"abc abc", "bc", std::pair{1u, 3u}},  // the first occurrence
      {"Grüße aus KÖLN", "köln", std::pair{12u, 17u}},
      // The Kelvin sign (3 bytes) lowers to "k" (1 byte): columns still name its 3 bytes.
      {"x\u212Ay", "ky", std::pair{1u, 5u}},
      // "İ" (2 bytes) lowers to "i" and a combining dot (3 bytes).
      {"\u0130stanbul ok", "ok", std::pair{10u, 12u}},
      {"\u0130stanbul", "i", std::pair{0u, 2u}},
      // "ẞ" (3 bytes) lowers to "ß" (2 bytes); a hit after it keeps the original offsets.
      {"\u1E9E ab", "ab", std::pair{4u, 6u}},
  };
  for (const Case& c : cases) {
    const auto hit = find_in_line(c.line, lower_case(c.query));
    ASSERT_EQ(hit.has_value(), c.span.has_value()) << c.line << " / " << c.query;
    if (hit) {
      EXPECT_EQ(std::pair(hit->start, hit->end), *c.span) << c.line << " / " << c.query;
    }
  }
}

// A long line shows a window around its hit; the columns still count bytes of the whole line.
TEST(SearchLine, LongLinesShowAWindowAroundTheHit) {
  const std::string cut = "\u2026";
  const std::string long_ascii = std::string(3000, 'a') + "HIT" + std::string(3000, 'b');
  std::string accented;
  for (int i = 0; i < 1500; ++i) accented += "\u00e9\u20acx";  // two- and three-byte characters
  struct Case {
    std::string name, line;
    LineHit hit;
    bool front_cut, back_cut;
  };
  const std::vector<Case> cases = {
      {"short", "a HIT b", {2, 5}, false, false},
      {"exactly the window", std::string(kSearchLineWindow - 3, 'x') + "HIT", {997, 1000}, false, false},
      {"hit in the middle", long_ascii, {3000, 3003}, true, true},
      {"hit near the start", long_ascii.substr(2700), {300, 303}, false, true},
      {"hit just past the window", long_ascii.substr(1900), {1100, 1103}, true, true},
      {"long hit near the start", long_ascii, {1000, 4000}, false, true},
      {"hit at the end", long_ascii.substr(0, 3003), {3000, 3003}, true, false},
      {"hit longer than the window", long_ascii, {4000, 5500}, true, true},
      {"cut inside characters", accented + "HIT" + accented, {9000, 9003}, true, true},
      {"hit after a character", accented, {3605, 3606}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = search_line_text(c.line, c.hit);
    if (c.line.size() <= kSearchLineWindow) {
      EXPECT_EQ(text, c.line);
      continue;
    }
    EXPECT_TRUE(is_valid_utf8(text));
    const bool front = text.starts_with(cut);
    const bool back = text.ends_with(cut);
    EXPECT_EQ(front, c.front_cut);
    EXPECT_EQ(back, c.back_cut);
    const std::string window = text.substr(front ? cut.size() : 0, text.size() - (front + back) * cut.size());
    EXPECT_LE(window.size(), std::max<std::size_t>(kSearchLineWindow, 2 * (c.hit.end - c.hit.start) + 400));
    // The window is the line's own bytes around the hit; a window cut at the front is shorter
    // than the hit's column.
    const std::size_t begin = front ? c.line.rfind(window, c.hit.start) : 0;
    ASSERT_NE(begin, std::string::npos);
    EXPECT_EQ(c.line.compare(begin, window.size(), window), 0);
    EXPECT_LE(begin + window.size(), c.line.size());
    EXPECT_GE(begin + window.size(), c.hit.end);
    if (front) {
      EXPECT_GE(c.hit.start, text.size());
    }
  }
}

std::vector<std::string> describe(const WorkspaceSearchResult& result, const std::string& root) {
  std::vector<std::string> out;
  for (const SearchMatch& m : result.matches) {
    out.push_back((m.kind == SearchMatchKind::Symbol ? "symbol " : "text ") + m.path.substr(root.size() + 1) + ":" +
                  std::to_string(m.line_number) + " [" + std::to_string(m.column_start) + "," +
                  std::to_string(m.column_end) + ") " + m.line);
  }
  return out;
}

TEST(Search, SymbolsThenLinesPerFile) {
  TempTree ws;
  ws.write("doc.md", "intro\n# Parse Notes\nwe parse here\n");
  ws.write("src/lib.rs", "fn\nparse_all() {}\n// PARSE\n");
  ws.write("plain", "Parse me\r\nnothing\n");
  ws.write("gone.md", "parse\n");
  rebuild_workspace_index(ws.root());
  fs::remove(ws / "gone.md");  // deleted since indexing: skipped quietly

  const WorkspaceSearchResult result = run_workspace_search(ws.root(), "PARSE");
  EXPECT_EQ(result.query, "PARSE");
  EXPECT_FALSE(result.truncated);
  EXPECT_EQ(describe(result, ws.root()), (std::vector<std::string>{
                                             "symbol doc.md:2 [2,7) # Parse Notes",
                                             "text doc.md:2 [2,7) # Parse Notes",
                                             "text doc.md:3 [3,8) we parse here",
                                             "text plain:1 [0,5) Parse me",
                                             // The name sits on a later line than the symbol starts.
                                             "symbol src/lib.rs:1 [0,9) parse_all",
                                             "text src/lib.rs:2 [0,5) parse_all() {}",
                                             "text src/lib.rs:3 [3,8) // PARSE",
                                         }));
  EXPECT_EQ(result.matches[0].symbol_name, "Parse Notes");
  EXPECT_EQ(result.matches[0].symbol_kind, SymbolKind::Heading);
  EXPECT_FALSE(result.matches[1].symbol_name.has_value());
}

TEST(Search, BlankQueryDoesNotTouchTheIndex) {
  TempTree ws;
  ws.write("a.md", "   \n");
  const WorkspaceSearchResult result = run_workspace_search(ws.root(), "  \t");
  EXPECT_EQ(result.query, "  \t");
  EXPECT_TRUE(result.matches.empty());
  EXPECT_FALSE(result.truncated);
  EXPECT_FALSE(fs::exists(ws / ".mivo"));
}

// The limit of 500 and `truncated`: true exactly when something was left to look at after
// the 500th match.
TEST(Search, LimitAndTruncated) {
  auto lines = [](int count, const std::string& extra = "") {
    std::string text;
    for (int i = 0; i < count; ++i) text += "hit " + std::to_string(i) + "\n";
    return text + extra;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t matches;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"600 lines in one file", {{"a.txt", lines(600)}}, 500, true},
      {"exactly 500, the last line", {{"a.txt", lines(500)}}, 500, false},
      {"500 and one more line", {{"a.txt", lines(500, "miss\n")}}, 500, true},
      {"500 and another file", {{"a.txt", lines(500)}, {"b.txt", "miss\n"}}, 500, true},
      {"split over files", {{"a.txt", lines(300)}, {"b.txt", lines(200)}}, 500, false},
      {"many small files", {{"a.txt", lines(499)}, {"b.txt", lines(2)}, {"c.txt", lines(1)}}, 500, true},
      {"symbols count too", {{"a.md", "# hit\n" + lines(499)}}, 500, true},
  };
  for (const Case& c : cases) {
    TempTree ws;
    for (const auto& [name, text] : c.files) ws.write(name, text);
    const WorkspaceSearchResult result = run_workspace_search(ws.root(), "HIT");
    EXPECT_EQ(result.matches.size(), c.matches) << c.name;
    EXPECT_EQ(result.truncated, c.truncated) << c.name;
  }
}

TEST(Search, ManyFilesKeepIndexOrder) {
  TempTree ws;
  for (int i = 0; i < 300; ++i) ws.write("f" + std::to_string(1000 + i) + ".txt", "x\nneedle\n");
  const WorkspaceSearchResult result = run_workspace_search(ws.root(), "needle");
  ASSERT_EQ(result.matches.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(result.matches[static_cast<std::size_t>(i)].path, ws / ("f" + std::to_string(1000 + i) + ".txt"));
}

// Files are read in pieces of 1 MiB: lines that straddle a piece, "\r\n" split across two,
// a line longer than a piece and a last line without an ending are all found as whole lines.
TEST(Search, LinesAcrossReadPiecesAreWhole) {
  constexpr std::size_t kPiece = 1 << 20;
  std::string text;
  auto pad_to = [&](std::size_t offset) { text.append(offset - text.size(), 'x'); };
  const std::string seam = "\nNeedle at the seam\r";  // "\r" ends the first piece, "\n" starts the next
  pad_to(kPiece - seam.size());
  text += seam + "\n";
  text += "x " + std::string(kPiece + kPiece / 2, 'y') + " needle in a long line\n";
  text += "middle needle\r\n";
  text += "tail NEEDLE";
  TempTree ws;
  ws.write("big.txt", text);
  const WorkspaceSearchResult result = run_workspace_search(ws.root(), "needle");

  // The reference: the whole text split into lines at once.
  std::vector<std::string> want;
  std::uint32_t number = 0;
  for (std::string_view line : split_lines(text)) {
    ++number;
    if (const auto hit = find_in_line(line, "needle"))
      want.push_back(std::to_string(number) + ":" + std::to_string(hit->start) + ":" + search_line_text(line, *hit));
  }
  std::vector<std::string> got;
  for (const SearchMatch& m : result.matches)
    got.push_back(std::to_string(m.line_number) + ":" + std::to_string(m.column_start) + ":" + m.line);
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(result.matches[0].line, "Needle at the seam");
}

// A file that is not UTF-8 gives nothing, also when its bad byte comes after enough matches.
TEST(Search, BadByteAfterTheMatchesSkipsTheFile) {
  TempTree ws;
  std::string text;
  for (int i = 0; i < 600; ++i) text += "hit\n";
  ws.write("a.txt", text);
  rebuild_workspace_index(ws.root());
  ws.write("a.txt", text + std::string(2 * (1 << 20), 'z') + "\xff\n");
  EXPECT_TRUE(run_workspace_search(ws.root(), "hit").matches.empty());
}

}  // namespace
}  // namespace mivo::structure

namespace mivo::structure {
namespace {

// Text is searched in whole runs of lines where it is ASCII and line by line elsewhere; both
// must give what splitting the file into lines and searching each would.
TEST(Search, WholeTextAgreesWithLineByLine) {
  const std::vector<std::string> texts = {
      "alpha Beta\nbeta beta BETA\n\nlast Beta",
      "crlf beta\r\nmid\rbeta\r\n\r\nbeta\r",
      "ab\nc abc\nABC",
      "beta",
      "\n\n\nbeta\n",
      "x\u212Ay Kelvin\nplain ky\n\u0130stanbul beta\nbeta again\n",
      "under_score Under_Score_2\nunder_scor\n",
      std::string(5000, 'b') + "eta\n" + std::string(70, 'x') + "BETA",
      "ascii beta\r\n\u00fcmlaut BETA\r\nmore beta\n\u00fc\nend \u00fc beta",
      "\u00e9\r\nbeta \u00e9 beta\nbeta\r",
  };
  const std::vector<std::string> queries = {"beta", "BETA", "b", "a\nb", "abc", "ky", "k", "under_score", "i", "x",
                                            "eta\nx", "\u0130", "betabeta"};
  for (std::size_t t = 0; t < texts.size(); ++t) {
    TempTree ws;
    ws.write("f.txt", texts[t]);
    for (const std::string& query : queries) {
      std::vector<std::string> want;
      std::uint32_t number = 0;
      for (std::string_view line : split_lines(texts[t])) {
        ++number;
        if (want.size() == kSearchMatchLimit) break;
        if (const auto hit = find_in_line(line, lower_case(query)))
          want.push_back(std::to_string(number) + ":" + std::to_string(hit->start) + "-" + std::to_string(hit->end) +
                         ":" + search_line_text(line, *hit));
      }
      std::vector<std::string> got;
      for (const SearchMatch& m : run_workspace_search(ws.root(), query).matches)
        got.push_back(std::to_string(m.line_number) + ":" + std::to_string(m.column_start) + "-" +
                      std::to_string(m.column_end) + ":" + m.line);
      EXPECT_EQ(got, want) << "text " << t << ", query " << query;
    }
  }
}

}  // namespace
}  // namespace mivo::structure
