#pragma once
// A small fixed tree for the byte-for-byte tests of what the index stores and answers: every
// kind of file the index meets, with modification times that do not change between runs.

#include <fcntl.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "temp_tree.hpp"

namespace mivo::structure::testing {

inline std::string long_line() {
  std::string line;
  for (int i = 0; i < 300; ++i) line += "filler_" + std::to_string(i) + " ";
  return "const wide = \"" + line + "needle_here " + line + "\";\n";
}

// Every kind of file the index meets: outlines of each language, markdown tasks, text without
// an outline, names that need escaping, lines the search cuts, files it must skip.
inline std::vector<std::pair<std::string, std::string>> golden_fixture() {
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

inline std::string normalized_golden(std::string text, const std::string& root) {
  for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at))
    text.replace(at, root.size(), "@ROOT@");
  static const std::regex stamp("\"(indexed_at|generated_at)\": \"[^\"]*\"");
  return std::regex_replace(text, stamp, "\"$1\": \"@TIME@\"");
}

// Writes the fixture into `tree` with fixed modification times; false when a time cannot be set.
inline bool write_golden_fixture(const TempTree& tree) {
  const std::vector<std::pair<std::string, std::string>> files = golden_fixture();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = tree.write(files[i].first, files[i].second);
    const struct timespec times[2] = {{1700000000 + static_cast<long>(i), 123456789},
                                      {1700000000 + static_cast<long>(i), 123456789}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return false;
  }
  return true;
}

}  // namespace mivo::structure::testing
