// The cost of turning a references answer into locations with previews: one 16 MB file in a
// workspace and 2,000 locations spread over it, converted as get_lsp_references converts them.
//
//   mivo_preview_bench [locations] [megabytes]      (default 2000 16)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lsp/convert.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // atoi returns 0 for text that is not a number, and max raises that, or any negative value, to
  // 1.
  const int locations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 16;

  // mkdtemp fills in the X's inside base's own buffer; canonical then resolves links, so the file
  // URIs and the root passed to the conversion share one resolved prefix.
  std::string base = (fs::temp_directory_path() / "mivo-preview-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return 1;
  base = fs::canonical(base).string();
  const std::string file = base + "/big.ts";
  std::size_t lines = 0;
  {
    std::ofstream out(file, std::ios::binary);
    const std::string line = "  export const value_of_some_length = compute(1, 2, 3); // padding\n";
    // Whole 67-byte lines are written until the size reaches the requested MiB; for 16 that is
    // 250,407 lines.
    for (std::size_t size = 0; size < megabytes * 1024 * 1024; size += line.size(), ++lines) out << line;
  }
  mivo::Json answer = mivo::Json::array();
  for (int i = 0; i < locations; ++i) {
    const std::size_t line = (lines - 1) * static_cast<std::size_t>(i) / static_cast<std::size_t>(locations);
    answer.push_back({{"uri", "file://" + file},
                      {"range", {{"start", {{"line", line}, {"character", 2}}}, {"end", {{"line", line}, {"character", 8}}}}}});
  }
  // Only the conversion is timed, including the single cached read of the big file for previews.
  const auto start = std::chrono::steady_clock::now();
  const auto converted = mivo::lsp::convert_references(answer, base);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::size_t previews = 0;
  for (const auto& location : converted) previews += location.preview.has_value();
  std::printf("references: %d locations in one %zu MB file (%zu lines)\n", locations, megabytes, lines);
  std::printf("conversion with previews: %.1f ms (%zu previews)\n", ms, previews);
  std::error_code ec;
  fs::remove_all(base, ec);
  // The exit code fails unless every location got a preview, which makes the run a correctness
  // check as well as a timing.
  return previews == converted.size() ? 0 : 1;
}
