// The workspace-symbols answer is written straight from the index; the flattened and sorted
// records, written by the document writer, are the reference it must equal byte for byte. The
// answer of a small fixed tree is also kept as a recorded copy; to record it again (only when a
// format change is intended):
//   MIVO_RECORD_GOLDEN=1 build/apps/desktop/mivo_desktop_tests --gtest_filter='WorkspaceSymbols.*'

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../commands/structure.hpp"
#include "mivo/model/records.hpp"
#include "structure/index.hpp"
#include "structure/tests/golden_tree.hpp"

namespace {

using namespace mivo;

DocumentSymbol symbol(const std::string& name, const std::string& path, std::uint32_t line, std::uint32_t column,
                      std::vector<DocumentSymbol> children = {}) {
  DocumentSymbol s{name, SymbolKind::Function, path, {{line, column}, {line + 3, 1}}, std::nullopt, std::move(children)};
  for (DocumentSymbol& child : s.children) child.parent_name = name;
  return s;
}

IndexedFile file(const std::string& path, std::vector<DocumentSymbol> symbols) {
  return IndexedFile{path, path.substr(3), 1, true, "rust", std::move(symbols)};
}

std::string reference(const WorkspaceIndex& index) {
  return write_compact(to_json(desktop::commands::collect_workspace_symbols(index)));
}

TEST(WorkspaceSymbols, TextEqualsTheFlattenedAndSortedRecords) {
  // A class with methods out of line order, ties on the position broken by name, odd names,
  // a deep chain, a file without symbols.
  DocumentSymbol deep = symbol("d5", "/w/b.rs", 50, 0);
  for (int level = 4; level >= 1; --level) deep = symbol("d" + std::to_string(level), "/w/b.rs", 10 * level, 0, {deep});
  WorkspaceIndex built;
  built.indexed_at = "t";
  built.files = {
      file("/w/a.rs", {symbol("Outer \"q\" é 日本", "/w/a.rs", 1, 0,
                              {symbol("zeta", "/w/a.rs", 9, 4), symbol("beta", "/w/a.rs", 5, 4),
                               symbol("alpha", "/w/a.rs", 5, 4)}),
                       symbol("same", "/w/a.rs", 5, 4)}),
      file("/w/a.txt", {}),
      file("/w/b.rs", {deep, symbol("tail", "/w/b.rs", 1, 7)}),
  };
  built.files[2].symbols[0].kind = SymbolKind::Section;

  // The same with what only a hand-edited or racing index holds: one path twice (a refresh
  // that saw another spelling), symbols whose path is not their file's, files out of order.
  WorkspaceIndex odd = built;
  odd.files.push_back(file("/w/a.rs", {symbol("later", "/w/a.rs", 2, 0)}));
  odd.files.push_back(file("/w/0.rs", {symbol("elsewhere", "/w/z.rs", 1, 0), symbol("first", "/w/0.rs", 3, 0)}));

  for (const WorkspaceIndex& index : {built, odd, WorkspaceIndex{}}) {
    EXPECT_EQ(desktop::commands::write_workspace_symbols(index), reference(index));
  }
  // The answer keeps the flattened form: every symbol once, each with its subtree.
  const Json answer = Json::parse(desktop::commands::write_workspace_symbols(built));
  ASSERT_EQ(answer.size(), 11u);
  EXPECT_EQ(answer[0]["name"], "Outer \"q\" é 日本");
  EXPECT_EQ(answer[0]["children"].size(), 3u);
  EXPECT_EQ(answer[1]["name"], "alpha");
  EXPECT_EQ(answer[2]["name"], "beta");
  EXPECT_EQ(answer[3]["name"], "same");
}

TEST(WorkspaceSymbols, TextThatIsNotUtf8IsRefusedAsTheWriterRefusesIt) {
  WorkspaceIndex index;
  index.files = {file("/w/a.rs", {symbol("bad \xff", "/w/a.rs", 1, 0)})};
  EXPECT_THROW((void)write_compact(to_json(desktop::commands::collect_workspace_symbols(index))), AppError);
  EXPECT_THROW((void)desktop::commands::write_workspace_symbols(index), AppError);
}

// The answer of a freshly built index and of the same index read back from its stored file:
// the same bytes, and those of the recorded copy.
TEST(WorkspaceSymbols, AnswerOfABuiltAndOfAStoredIndexKeepsItsBytes) {
  structure::testing::TempTree tree;
  ASSERT_TRUE(structure::testing::write_golden_fixture(tree));
  structure::rebuild_workspace_index(tree.root());
  const std::string built = desktop::commands::write_workspace_symbols(*structure::ensured_index(tree.root()));
  // The manifest put back as a new file: the next command reads it from disk.
  const std::string manifest = tree / ".mivo/index/manifest.json";
  const std::string copy = manifest + ".copy";
  mivo::testing::write_bytes(copy, tree.read(".mivo/index/manifest.json"));
  ASSERT_EQ(std::rename(copy.c_str(), manifest.c_str()), 0);
  const std::string stored = desktop::commands::write_workspace_symbols(*structure::ensured_index(tree.root()));
  EXPECT_EQ(stored, built);

  const std::string got = structure::testing::normalized_golden(built, tree.root());
  const std::string golden = std::string(MIVO_DESKTOP_TEST_DATA) + "/workspace_symbols_golden.json";
  if (std::getenv("MIVO_RECORD_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << got;
    GTEST_SKIP() << "recorded " << golden;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  EXPECT_EQ(got, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace
