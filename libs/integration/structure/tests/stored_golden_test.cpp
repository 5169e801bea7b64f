// The stored index files and search answers of a small fixed tree, byte for byte, against a
// recorded copy: the writers and readers of the index and of search may be made faster, but
// what they store and answer keeps its exact form.
//
// To record the copy again (only when a format change is intended):
//   MIVO_RECORD_GOLDEN=1 build/libs/integration/mivo_structure_tests --gtest_filter='StoredGolden.*'

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "mivo/model/json.hpp"
#include "mivo/model/store.hpp"
#include "structure/index.hpp"
#include "structure/search.hpp"
#include "golden_tree.hpp"

namespace mivo::structure {
namespace {

using testing::normalized_golden;
using testing::TempTree;
using testing::write_golden_fixture;

std::string golden_path() { return std::string(MIVO_STRUCTURE_TEST_DATA) + "/stored_golden.txt"; }

TEST(StoredGolden, StoredFilesAndAnswersKeepTheirBytes) {
  TempTree tree;
  ASSERT_TRUE(write_golden_fixture(tree));
  rebuild_workspace_index(tree.root());

  std::ostringstream out;
  out << "== manifest.json\n" << tree.read(".mivo/index/manifest.json") << "\n";
  out << "== cache.json\n" << tree.read(".mivo/tasks/cache.json") << "\n";
  for (const char* query : {"widget", "Widget", "unreachable_pub", "qzxv_no_such_word", "ünï", "istanbul", " widget",
                            "needle_here", "\"quotes\"", "e", "   "}) {
    out << "== search " << query << "\n" << write_pretty_record(run_workspace_search(tree.root(), query)) << "\n";
  }
  const std::string got = normalized_golden(out.str(), tree.root());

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
