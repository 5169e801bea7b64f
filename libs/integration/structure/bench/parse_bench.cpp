// Tree-sitter parsing alone, of the files an index build of the same folder parses: the
// reference that the build's CPU is measured against.
//
//   mivo_parse_bench FOLDER
//
// Walks FOLDER as the index does (hidden entries and .mivo left out), skips binary extensions
// and text that is not UTF-8, and parses every file with an outline language on one thread,
// with one parser per grammar and the plain heap: no symbols, no tasks, no manifest. Prints the
// files and bytes parsed and the CPU time taken.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <tree_sitter/api.h>

#include "mivo/model/fsutil.hpp"
#include "mivo/model/paths.hpp"
#include "structure/index.hpp"
#include "structure/outline.hpp"

namespace {

bool read_whole(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[1 << 16];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return n == 0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using mivo::structure::OutlineLanguage;
  if (argc != 2) {
    std::fprintf(stderr, "usage: mivo_parse_bench FOLDER\n");
    return 2;
  }
  // Indexed by OutlineLanguage.
  std::array<TSParser*, 8> parsers{};
  for (std::size_t i = 0; i < parsers.size(); ++i) {
    parsers[i] = ts_parser_new();
    ts_parser_set_language(parsers[i], mivo::structure::outline_grammar(static_cast<OutlineLanguage>(i)));
  }
  const std::vector<std::string> paths =
      mivo::structure::walk_workspace(argv[1], false, mivo::structure::UnlistableDir::Skip);
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::string text;
  for (const std::string& path : paths) {
    if (mivo::is_binary_path(path)) continue;
    const OutlineLanguage language = mivo::structure::outline_language_for_path(path);
    if (language == OutlineLanguage::None) continue;
    if (!read_whole(path, text) || !mivo::is_valid_utf8(text)) continue;
    TSParser* parser = parsers[static_cast<std::size_t>(language)];
    TSTree* tree = ts_parser_parse_string_encoding(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()),
                                                   TSInputEncodingUTF8);
    if (tree != nullptr) ts_tree_delete(tree);
    ++files;
    bytes += text.size();
  }
  for (TSParser* parser : parsers) ts_parser_delete(parser);
  std::printf("{\"files\": %zu, \"bytes\": %zu, \"cpu\": %.3f}\n", files, bytes, cpu_seconds());
  return 0;
}
