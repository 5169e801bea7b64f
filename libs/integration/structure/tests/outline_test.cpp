/*
 * Tests how source text becomes an outline of named symbols and, for Markdown only, a list of
 * tasks, checked by rendering each symbol tree into compact text and comparing it with expected
 * strings. A parameterized table covers one sample per language, and further tests cover picking
 * the language from the file extension, Markdown heading rules, cleaning of symbol names and the
 * accepted grammar version range. The remaining tests cover the depth limit on very deep data,
 * parsing from several threads at once, a parse that outgrows its per-thread arena, and reading an
 * outline from a file on disk with its error kinds.
 */
#include "structure/outline.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "structure/parse_arena.hpp"

namespace mivo::structure {
namespace {

// A symbol tree written compactly: "kind name @sl:sc-el:ec" per symbol, children indented
// by two spaces under their parent, parent names checked separately.
void render(const std::vector<DocumentSymbol>& symbols, const std::optional<std::string>& parent, int depth,
            std::string& out) {
  // The names are read by the kind's numeric value, so their order must match the order of the
  // kind enumeration.
  static const char* kinds[] = {"function", "class", "struct", "method", "heading", "section"};
  for (const DocumentSymbol& s : symbols) {
    // Parent names are checked here rather than printed: a top-level symbol must have none, and
    // each child must carry its enclosing symbol's name.
    EXPECT_EQ(s.parent_name, parent) << "parent of " << s.name;
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
    out += std::string(kinds[static_cast<int>(s.kind)]) + " " + s.name + " @" + std::to_string(s.range.start.line) +
           ":" + std::to_string(s.range.start.column) + "-" + std::to_string(s.range.end.line) + ":" +
           std::to_string(s.range.end.column) + "\n";
    // The symbol's own name becomes the parent expected of its children, and each extra level adds
    // two spaces of indentation.
    render(s.children, s.name, depth + 1, out);
  }
}

// The path only selects the language by its extension; the text is never read from disk.
std::string outline_of(std::string_view path, std::string_view text) {
  std::string out;
  render(parse_document_structure(path, text).symbols, std::nullopt, 0, out);
  return out;
}

// The label names the instantiated test, the path picks the grammar, and expected is the rendered
// tree.
struct OutlineCase {
  const char* label;
  const char* path;
  const char* text;
  const char* expected;
};

class OutlineTable : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(OutlineTable, BuildsTheSymbolTree) {
  const OutlineCase& c = GetParam();
  EXPECT_EQ(outline_of(c.path, c.text), c.expected);
}

// In the Rust case a fn nested under an impl is listed as a method even inside another method, but
// one inside a nested mod is a function again. In the JSON case an empty key still yields a
// section with an empty name, and arrays add no level of their own.
const OutlineCase kCases[] = {
    {"rust", "/w/lib.rs",
     "struct Point { x: i32 }\n"
     "impl<T> Show for Wrapper<T> {\n"
     "    fn show(&self) {\n"
     "        fn helper() {}\n"
     "        mod inner { fn free() {} }\n"
     "    }\n"
     "}\n"
     "impl Point { fn new() -> Self { todo!() } }\n"
     "trait Draw { fn draw(&self) {} }\n"
     "enum Color { Red }\n"
     "fn main() {}\n",
     "struct Point @1:0-1:23\n"
     "section impl Show for Wrapper<T> @2:0-7:1\n"
     "  method show @3:4-6:5\n"
     "    method helper @4:8-4:22\n"
     "    section inner @5:8-5:34\n"
     "      function free @5:20-5:32\n"
     "section impl Point @8:0-8:43\n"
     "  method new @8:13-8:41\n"
     "section Draw @9:0-9:32\n"
     "  method draw @9:13-9:30\n"
     "section Color @10:0-10:18\n"
     "function main @11:0-11:12\n"},
    {"typescript", "/w/a.ts",
     "interface Shape { area(): number; }\n"
     "export class Box<T> {\n"
     "  open(): void {}\n"
     "}\n"
     "const add = (a: number) => a;\n"
     "const n = 1;\n"
     "function outer() {\n"
     "  const k = class { inner() {} };\n"
     "}\n"
     "type Id = string;\n"
     "declare module 'm' { function f(): void; }\n",
     "section Shape @1:0-1:35\n"
     "  method area @1:18-1:32\n"
     "class Box @2:7-4:1\n"
     "  method open @3:2-3:17\n"
     "function add @5:6-5:28\n"
     "function outer @7:0-9:1\n"
     "  method inner @8:20-8:30\n"
     "section Id @10:0-10:17\n"
     "section m @11:8-11:42\n"
     "  function f @11:21-11:40\n"},
    {"tsx", "/w/App.TSX",
     "export function App() {\n"
     "  const onClick = function () {};\n"
     "  return <div onClick={onClick}>hi</div>;\n"
     "}\n",
     "function App @1:7-4:1\n"
     "  function onClick @2:8-2:32\n"},
    {"javascript", "/w/a.jsx",
     "class A { m() {} }\n"
     "function* gen() {}\n"
     "let f = () => <b/>, g = 2;\n",
     "class A @1:0-1:18\n"
     "  method m @1:10-1:16\n"
     "function gen @2:0-2:18\n"
     "function f @3:4-3:18\n"},
    {"python", "/w/a.py",
     "class A:\n"
     "    def m(self):\n"
     "        def inner():\n"
     "            pass\n"
     "def f():\n"
     "    class B:\n"
     "        @staticmethod\n"
     "        def g():\n"
     "            pass\n",
     "class A @1:0-4:16\n"
     "  method m @2:4-4:16\n"
     "    function inner @3:8-4:16\n"
     "function f @5:0-9:16\n"
     "  class B @6:4-9:16\n"
     "    method g @8:8-9:16\n"},
    {"json", "/w/a.json",
     "{\"a\": {\"b\": 1}, \"\": [ {\"c\": true} ]}",
     "section a @1:1-1:14\n"
     "  section b @1:7-1:13\n"
     "section  @1:16-1:35\n"
     "  section c @1:23-1:32\n"},
    {"yaml", "/w/a.yml",
     "top:\n"
     "  'inner': 1\n"
     "  list:\n"
     "    - x: {y: 2}\n"
     "\"q\": z\n",
     "section top @1:0-4:15\n"
     "  section inner @2:2-2:12\n"
     "  section list @3:2-4:15\n"
     "    section x @4:6-4:15\n"
     "      section y @4:10-4:14\n"
     "section q @5:0-5:6\n"},
    {"markdown", "/w/README.md",
     "# Title\n"
     "### Deep\n"
     "## Second ##\n"
     "```\n"
     "# In fence\n"
     "```\n"
     "Setext\n"
     "===\n",
     "heading Title @1:0-1:7\n"
     "  heading Deep @2:0-2:8\n"
     "  heading Second @3:0-3:12\n"
     "heading In fence @5:0-5:10\n"
     "heading Setext @7:0-7:6\n"},
};

// Each instantiated test is named after its case's label, so a failure names the language that
// broke.
INSTANTIATE_TEST_SUITE_P(Languages, OutlineTable, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(Outline, LanguageByExtension) {
  // Extensions match regardless of case. A bare ".md" file name gets no language, and neither does
  // a directory's extension ("dir.rs/file").
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a.rs", "rust"},         {"A.RS", "rust"},         {"x.mts", "typescript"}, {"x.cts", "typescript"},
      {"x.tsx", "typescript"},  {"x.cjs", "javascript"},  {"x.pyw", "python"},     {"d/N.MD", "markdown"},
      {"x.markdown", "markdown"}, {"x.jsonc", "json"},    {"x.yaml", "yaml"},      {"Makefile", std::nullopt},
      {"x.txt", std::nullopt},  {"/w/.md", std::nullopt}, {"dir.rs/file", std::nullopt},
  };
  for (const auto& [path, language] : cases) {
    // One text holding Rust code, a heading and a task is used for every path, so any recognized
    // language would find something in it.
    const DocumentStructure s = parse_document_structure(path, "fn main() {}\n# H\n- [ ] t\n");
    EXPECT_EQ(s.language, language) << path;
    if (!language) {
      // Without a language, neither symbols nor tasks are collected.
      EXPECT_TRUE(s.symbols.empty() && s.tasks.empty()) << path;
    }
  }
  // Both .tsx and .ts report the language "typescript", but only .tsx selects the Tsx grammar;
  // .jsx is parsed with the JavaScript one.
  EXPECT_EQ(outline_language_for_path("a.tsx"), OutlineLanguage::Tsx);
  EXPECT_EQ(outline_language_for_path("a.jsx"), OutlineLanguage::JavaScript);
}

TEST(Outline, MarkdownCollectsTasksAndOnlyMarkdownDoes) {
  const std::string text = "# Plan\n- [ ] one\n  - [x] two\n";
  const DocumentStructure md = parse_document_structure("/w/p.md", text);
  ASSERT_EQ(md.tasks.size(), 2u);
  // Line numbers count from 1, and the indented "- [x] two" on the third line still counts as a
  // task.
  EXPECT_EQ(md.tasks[1].line_number, 3u);
  EXPECT_EQ(md.tasks[1].path, "/w/p.md");
  // The same text parsed as Python yields no tasks.
  EXPECT_TRUE(parse_document_structure("/w/p.py", text).tasks.empty());
}

// Heading rules: name and line of every heading found, in line order, flattened.
TEST(Outline, MarkdownHeadingRules) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // "#word" counts as a heading without a space, but "##" alone and seven hashes do not. Up to
  // three leading spaces move the start column, e.g. 3 for "   # Indented  ", while trailing
  // spaces stay inside the range (end 15). A setext underline needs at least three dashes and no
  // inner spaces. A deeper heading nests under the last shallower one, so "## B" after "### C" is
  // C's sibling under A. Carriage returns are left out of the columns.
  const Case cases[] = {
      {"#word\n", "heading word @1:0-1:5\n"},
      {"## Title ##\n", "heading Title @1:0-1:11\n"},
      {"##\n", ""},
      {"####### seven\n", ""},
      {"   # Indented  \n", "heading Indented @1:3-1:15\n"},
      {"##\n===\n", "heading ## @1:0-1:2\n"},
      {"Text\n--\n", ""},
      {"Text\n---\nafter\n", "heading Text @1:0-1:4\n"},
      {"\n===\n", ""},
      {"  Title  \n  ==  =\n", ""},
      {"  Title  \n ==== \n", "heading Title @1:0-1:9\n"},
      {"# A\n### C\n## B\n# D\n",
       "heading A @1:0-1:3\n  heading C @2:0-2:5\n  heading B @3:0-3:4\nheading D @4:0-4:3\n"},
      {"# A\r\n## B\r\nSet\r\n---\r\n",
       "heading A @1:0-1:3\n  heading B @2:0-2:4\n  heading Set @3:0-3:3\n"},
      {"# No final break\r", "heading No final break @1:0-1:17\n"},
  };
  // Every text is parsed as a Markdown file.
  for (const Case& c : cases) EXPECT_EQ(outline_of("/w/h.md", c.text), c.expected) << c.text;
}

TEST(Outline, CleanSymbolName) {
  // Surrounding whitespace and the three quote characters are stripped from both ends.
  EXPECT_EQ(clean_symbol_name("  \"'`name`'\"  "), "name");
  // The single quotes go first, so the inner double quotes survive: "'\"x\"'" gives "\"x\"".
  EXPECT_EQ(clean_symbol_name("'\"x\"'"), "\"x\"");  // quotes are stripped in a fixed order
  // Non-ASCII whitespace (no-break and ideographic spaces) is stripped as well, and the result may
  // be empty.
  EXPECT_EQ(clean_symbol_name("\u00a0\"\"\u3000"), "");
}

TEST(Outline, GrammarVersionOutsideTheSupportedRangeFails) {
  // Versions 13 to 15 inclusive are accepted; anything above fails with the exact message checked
  // below.
  EXPECT_NO_THROW(check_grammar_abi_version(13));
  EXPECT_NO_THROW(check_grammar_abi_version(15));
  try {
    check_grammar_abi_version(16);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e, AppError(ErrorKind::Unknown,
                          "Failed to load parser: Incompatible language version 16. Expected minimum 13, maximum 15"));
  }
}

// Deeply nested data must neither overflow the stack while walking nor produce trees that
// later code would recurse into without bound: symbols below the depth limit are left out.
TEST(Outline, DeepNestingIsWalkedWithoutRecursion) {
  // Each JSON level opens an object and an array, and each YAML level a flow mapping. With 100000
  // levels a recursive walk would exhaust the stack.
  constexpr int kLevels = 100000;
  std::string json;
  std::string yaml;
  for (int i = 0; i < kLevels; ++i) {
    json += "{\"k\": [";
    yaml += "{k: ";
  }
  json += "1";
  yaml += "1";
  for (int i = 0; i < kLevels; ++i) {
    json += "]}";
    yaml += "}";
  }
  for (const auto& [path, text] : {std::pair{"/w/deep.json", &json}, std::pair{"/w/deep.yaml", &yaml}}) {
    const DocumentStructure s = parse_document_structure(path, *text);
    std::size_t depth = 0;
    const std::vector<DocumentSymbol>* level = &s.symbols;
    // The walk follows the single child down iteratively. Arrays add no symbol, so each level is
    // one "k" until the cut at 128 levels.
    while (!level->empty()) {
      ASSERT_EQ(level->size(), 1u) << path;
      EXPECT_EQ(level->front().name, "k");
      ++depth;
      level = &level->front().children;
    }
    EXPECT_EQ(depth, 128u) << path;
  }
}

TEST(Outline, ParsesFromSeveralThreadsAtOnce) {
  const std::string text = "class A:\n    def m(self):\n        pass\n";
  const std::string expected = outline_of("/w/a.py", text);
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  // Eight threads each parse 50 times, alternating Markdown and Python, so any parser state that
  // threads shared would corrupt some outlines.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      int good = 0;
      for (int i = 0; i < 50; ++i) {
        std::string out;
        render(parse_document_structure(i % 2 ? "/w/a.py" : "/w/a.md", text).symbols, std::nullopt, 0, out);
        // Only the Python rounds are compared with the expected outline; Markdown rounds just have
        // to finish.
        if (i % 2 == 0 || out == expected) ++good;
      }
      ok[static_cast<std::size_t>(t)] = good;
    });
  for (auto& th : threads) th.join();
  for (int good : ok) EXPECT_EQ(good, 50);
}

// A parse too large for its arena goes on in heap memory; the outline is the same either way,
// and the next parse on the thread starts clean.
TEST(Outline, ParseThatOutgrowsItsArenaGivesTheSameOutline) {
  std::string text;
  // About 3000 impl blocks make a tree large enough to overflow the smaller arena limits tried
  // below.
  for (int i = 0; i < 3000; ++i)
    text += "impl Item" + std::to_string(i) + " {\n    fn run(&self) -> u32 { let v = vec![1, 2, 3]; v.len() as u32 }\n}\n";
  const std::string markdown = "# Top\n- [ ] task\n## Sub\n";
  const std::string expected = outline_of("/w/a.rs", text);
  const std::string expected_markdown = outline_of("/w/a.md", markdown);
  // A limit of 0 sends every parse to heap memory from the start, while 1 << 20 (1 MiB) lets the
  // Rust parse spill over partway through.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1} << 20}) {
    set_parse_arena_limit(limit);
    EXPECT_EQ(outline_of("/w/a.rs", text), expected) << limit;
    EXPECT_EQ(outline_of("/w/a.md", markdown), expected_markdown) << limit;
  }
  // The default limit is restored so later parses on this thread use the normal arena, and the
  // next parse shows the thread starts clean after the spill.
  set_parse_arena_limit(kParseArenaLimit);
  EXPECT_EQ(outline_of("/w/a.rs", text), expected);
}

TEST(Outline, ReadDocumentOutline) {
  // The process id in the folder name keeps test processes running at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("mivo-outline-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "a.py").string();
  const std::string bad = (dir / "b.txt").string();
  std::ofstream(good) << "def f():\n    pass\n";
  // The bytes 0xFF 0xFE are not valid UTF-8.
  std::ofstream(bad) << "\xff\xfe";
  const auto symbols = read_document_outline(good);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].path, good);
  try {
    read_document_outline(bad);  // unknown extension, but the content is still checked
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e, AppError(ErrorKind::IoError, "stream did not contain valid UTF-8"));
  }
  try {
    read_document_outline((dir / "missing.rs").string());
    FAIL();
  } catch (const AppError& e) {
    // A missing file is reported by kind alone; the message is not checked.
    EXPECT_EQ(e.kind(), ErrorKind::PathNotFound);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mivo::structure
