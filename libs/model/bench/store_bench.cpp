// Reading stored files with many keys (not a test): mivo_store_bench [keys]. Prints the time
// of the stored-file reader and of the document reader for a workspace configuration with
// that many unknown keys, once beside the record's own keys and once inside a value that is
// passed over. Both should grow in proportion to the number of keys.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "mivo/model/json.hpp"
#include "mivo/model/records.hpp"

namespace {

template <class F>
double seconds(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::atoi(argv[1]) : 160000;
  const std::string head =
      "{\n  \"version\": 1,\n  \"settings\": {\"theme\": \"dark\", \"font_size\": 13, \"show_hidden_files\": false}";
  std::string beside = head;
  for (int i = 0; i < keys; ++i) beside += ",\n  \"k" + std::to_string(i) + "\": " + std::to_string(i);
  beside += "\n}";
  std::string inside = head + ",\n  \"extra\": {";
  for (int i = 0; i < keys; ++i) inside += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  inside += "}\n}";
  for (const auto& [name, stored] : {std::pair{"beside the record's keys", &beside}, std::pair{"inside a passed-over value", &inside}}) {
    const std::string* text = stored;  // a plain variable: lambdas cannot capture a structured binding everywhere
    const double fast = seconds([&] { (void)mivo::read_record_text<mivo::WorkspaceConfig>(*text); });
    const double document = seconds([&] { (void)mivo::read_record_document<mivo::WorkspaceConfig>(*text); });
    std::printf("%d keys %s: stored-file reader %.3f s, document reader %.3f s\n", keys, name, fast, document);
  }
  return 0;
}
