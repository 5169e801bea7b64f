// The stored index files and search answers of a small fixed tree, byte for byte, against a
// recorded copy: the writers and readers of the index and of search may be made faster, but
// what they store and answer keeps its exact form.
//
// To record the copy again (only when a format change is intended):
//   MIVO_RECORD_GOLDEN=1 build/libs/integration/mivo_structure_tests --gtest_filter='StoredGolden.*'

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mivo/model/json.hpp"
#include "mivo/model/store.hpp"
#include "structure/index.hpp"
#include "structure/search.hpp"
#include "temp_tree.hpp"

namespace mivo::structure {
namespace {

using testing::TempTree;

std::string long_line() {
  std::string line;
  for (int i = 0; i < 300; ++i) line += "filler_" + std::to_string(i) + " ";
  return "const wide = \"" + line + "needle_here " + line + "\";\n";
}

// Every kind of file the index meets: outlines of each language, markdown tasks, text without
// an outline, names that need escaping, lines the search cuts, files it must skip.
std::vector<std::pair<std::string, std::string>> fixture() {
  return {
      {"src/lib.rs",
       "//! Crate.\nmod inner {\n    pub struct Widget { size: u32 }\n    impl Widget {\n        pub fn new() -> Self "
       "{ Widget { size: 0 } }\n        fn grow(&mut self) {}\n    }\n    trait Shape { fn area(&self) -> f64; }\n    "
       "impl Shape for Widget { fn area(&self) -> f64 { 1.0 } }\n}\npub(crate) fn unreachable_pub_helper() {}\nenum "
       "Kind { A, B }\n"},
      {"src/app.ts",
       "export class Panel {\n  open(): void {}\n  close = () => {};\n}\ninterface Props { x: number }\nexport const "
       "render = () => null;\nfunction helper(a: string) { return a; }\n"},
      {"src/view.tsx", "export function View() { return <div>Widget</div>; }\n"},
      {"scripts/tool.py", "class Runner:\n    def run(self):\n        pass\n\ndef main():\n    Runner().run()\n"},
      {"scripts/old.js", "function legacy() {}\nconst x = function () {};\n"},
      {"docs/Guide.md",
       "# Guide\r\n\r\nIntro with Ünïcödé and İstanbul.\r\n\r\n## Setup\r\n\r\n- [ ] install the widget\r\n- [x] read "
       "\"quotes\" and \\backslashes\\\r\n\r\nSub title\r\n---------\r\n\r\n### Deep `code` heading\r\n"},
      {"docs/a.md", "Title\n=====\n\n* [ ] lower-case a first in the walk\n"},
      {"config/settings.json", "{\n  \"name\": \"widget\",\n  \"nested\": {\"inner\": [1, 2], \"tab\\there\": true}\n}\n"},
      {"config/ci.yml", "jobs:\n  build:\n    steps:\n      - run: make widget\nflow: {a: 1, b: 2}\n"},
      {"Makefile", "all:\n\techo widget\n"},
      {"notes/plain.txt", "Widget in plain text\nwidget again\nWIDGET LOUD\n"},
      {"notes/wide.js", long_line()},
      {"notes/no_newline.txt", "last line without a newline widget"},
      {"image.png", "Widget but binary by name\n"},
      {"bad.txt", std::string("widget \xff\xfe not utf-8\n")},
      {".hidden/secret.md", "# Hidden widget\n"},
      {"weird/na\"me\\x.md", "# Quoted \"name\"\n"},
  };
}

std::string normalized(std::string text, const std::string& root) {
  for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
    text.replace(at, root.size(), "@ROOT@");
  static const std::regex stamp("\"(indexed_at|generated_at)\": \"[^\"]*\"");
  return std::regex_replace(text, stamp, "\"$1\": \"@TIME@\"");
}

std::string golden_path() { return std::string(MIVO_STRUCTURE_TEST_DATA) + "/stored_golden.txt"; }

TEST(StoredGolden, StoredFilesAndAnswersKeepTheirBytes) {
  TempTree tree;
  const std::vector<std::pair<std::string, std::string>> files = fixture();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = tree.write(files[i].first, files[i].second);
    const struct timespec times[2] = {{1700000000 + static_cast<long>(i), 123456789},
                                      {1700000000 + static_cast<long>(i), 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  rebuild_workspace_index(tree.root());

  std::ostringstream out;
  out << "== manifest.json\n" << tree.read(".mivo/index/manifest.json") << "\n";
  out << "== cache.json\n" << tree.read(".mivo/tasks/cache.json") << "\n";
  for (const char* query : {"widget", "Widget", "unreachable_pub", "qzxv_no_such_word", "ünï", "istanbul", " widget",
                            "needle_here", "\"quotes\"", "e", "   "}) {
    out << "== search " << query << "\n" << write_pretty_record(run_workspace_search(tree.root(), query)) << "\n";
  }
  const std::string got = normalized(out.str(), tree.root());

  if (std::getenv("MIVO_RECORD_GOLDEN") != nullptr) {
    std::ofstream(golden_path(), std::ios::binary) << got;
    GTEST_SKIP() << "recorded " << golden_path();
  }
  std::ifstream in(golden_path(), std::ios::binary);
  ASSERT_TRUE(in) << golden_path();
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared line by line first, so that a difference shows where it is.
  std::istringstream got_lines(got), expected_lines(expected);
  std::string a, b;
  for (int line = 1; std::getline(expected_lines, b); ++line) {
    ASSERT_TRUE(std::getline(got_lines, a)) << "ends early at line " << line;
    ASSERT_EQ(a, b) << "line " << line;
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace mivo::structure
