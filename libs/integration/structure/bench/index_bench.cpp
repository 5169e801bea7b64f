// Index and search throughput on a generated workspace.
//
//   mivo_index_bench [files]     (default 20000)
//
// Writes a tree of mixed-language files into a temporary folder, builds the workspace index,
// runs a few searches and prints files and megabytes per second. The folder is removed at the
// end unless MIVO_BENCH_KEEP is set.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mivo/model/store.hpp"
#include "structure/index.hpp"
#include "structure/search.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds eight blocks in the style of the extension, each naming its identifiers "i_k", so names
// differ across files and blocks. For example, i=12 with "py" gives classes Model12_0 through
// Model12_7. Any extension without its own branch, such as "txt", gets plain lines.
std::string source_for(int i, const std::string& ext) {
  const std::string n = std::to_string(i);
  std::string text;
  for (int k = 0; k < 8; ++k) {
    const std::string id = n + "_" + std::to_string(k);
    if (ext == "rs") {
      text += "pub struct Item" + id + " { value: u32 }\nimpl Item" + id + " {\n    pub fn compute_" + id +
              "(&self) -> u32 {\n        // add the numbers together\n        self.value * 2 + 1\n    }\n}\n\n";
    } else if (ext == "ts" || ext == "tsx") {
      text += "export class Widget" + id + " {\n  render(): string {\n    return `widget " + id +
              "`;\n  }\n}\nconst helper" + id + " = (x: number) => x + 1;\n\n";
    } else if (ext == "js") {
      text += "function handler" + id + "(event) {\n  // handle the event quickly\n  return event.value + " + n +
              ";\n}\n\n";
    } else if (ext == "py") {
      text += "class Model" + id + ":\n    def predict(self, x):\n        # simple linear model\n        return x * " +
              n + "\n\n";
    } else if (ext == "md") {
      text += "## Section " + id + "\n\nSome prose about the section and its numbers.\n\n- [ ] review part " + id +
              "\n- [x] draft part " + id + "\n\n";
    } else if (ext == "json") {
      // The first block opens the object and each later one starts with a comma. The eighth block
      // (k==7) closes it, so the file holds one well-formed JSON object.
      text += (k == 0 ? "{\n" : ",\n") + std::string("  \"key") + id + "\": {\"name\": \"value " + id +
              "\", \"count\": " + n + "}";
      if (k == 7) text += "\n}\n";
    } else if (ext == "yaml") {
      text += "service" + id + ":\n  image: registry/app:" + n + "\n  replicas: 3\n";
    } else {
      text += "plain text line " + id + " with nothing special in it at all\n";
    }
  }
  return text;
}

// Measured on the steady clock, so a change of the system clock during a run does not skew the
// figures.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi answers 0 for text that is not a number, so such an argument gets the usage message just
  // as a negative count does.
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: mivo_index_bench [files]\n");
    return 2;
  }
  // mkdtemp replaces the six X's in place, so the pattern must be a writable buffer; the folder's
  // real name is then read back from it.
  std::string pattern = (fs::temp_directory_path() / "mivo-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string root = pattern;

  static const char* kExtensions[] = {"rs", "ts", "tsx", "js", "py", "md", "json", "yaml", "txt"};
  std::uintmax_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const std::string ext = kExtensions[i % 9];
    // Files cycle through the nine extensions, with fifty to a mod folder and ten mod folders to a
    // pkg folder. For example, i=1234 has 1234 % 9 = 1, giving "ts", and is written to
    // pkg2/mod4/file1234.ts.
    const fs::path dir = fs::path(root) / ("pkg" + std::to_string(i / 500)) / ("mod" + std::to_string(i / 50 % 10));
    fs::create_directories(dir);
    const std::string text = source_for(i, ext);
    std::ofstream(dir / ("file" + std::to_string(i) + "." + ext), std::ios::binary) << text;
    // The byte count is that of the generated text, which binary mode writes unchanged, so the
    // megabyte rates below rest on it.
    bytes += text.size();
  }
  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("generated %d files, %.1f MB in %s\n", count, mb, root.c_str());

  auto start = Clock::now();
  mivo::structure::rebuild_workspace_index(root);
  double elapsed = seconds_since(start);
  std::printf("index build: %.2f s, %.0f files/s, %.1f MB/s\n", elapsed, count / elapsed, mb / elapsed);

  // What a fresh process pays before its first search: the manifest read from disk.
  start = Clock::now();
  const mivo::WorkspaceIndex loaded = mivo::load_workspace_index(mivo::metadata_dir(root));
  elapsed = seconds_since(start);
  std::printf("index load from disk: %.2f s for a manifest of %.1f MB (%zu files)\n", elapsed,
              static_cast<double>(fs::file_size(fs::path(root) / ".mivo/index/manifest.json")) / (1024.0 * 1024.0),
              loaded.files.size());

  // The walk of the whole tree, which a patch makes to find what the build would index.
  start = Clock::now();
  // Hidden entries are left out (false), as in the build's own walk.
  const std::size_t walked = mivo::structure::walk_workspace(root, false).size();
  elapsed = seconds_since(start);
  std::printf("walk of the tree: %.3f s (%zu files)\n", elapsed, walked);

  // A save's patch: the stored index loaded, one file's entries replaced, both files written.
  const std::string saved = (fs::path(root) / "pkg0" / "mod0" / "file5.md").string();
  // The text for index count+1 carries different ids, so the saved file's content differs from
  // what was indexed.
  std::ofstream(saved, std::ios::binary) << source_for(count + 1, "md");
  start = Clock::now();
  mivo::structure::refresh_workspace_index(root, saved);
  elapsed = seconds_since(start);
  std::printf("patch of one saved file: %.3f s\n", elapsed);

  // The queries are a symbol name, an upper-case form of a markdown heading word, text found
  // nowhere, and a single letter that most lines hold.
  for (const char* query : {"compute_1", "SECTION", "no such text anywhere", "e"}) {
    start = Clock::now();
    const mivo::WorkspaceSearchResult result = mivo::structure::run_workspace_search(root, query);
    elapsed = seconds_since(start);
    std::printf("search %-24s %3zu matches%s  %.3f s", ("\"" + std::string(query) + "\"").c_str(),
                result.matches.size(), result.truncated ? " (truncated)" : "            ", elapsed);
    // Rates against the whole tree are printed only for searches that were not truncated.
    if (!result.truncated) std::printf(", %.0f files/s, %.1f MB/s", count / elapsed, mb / elapsed);
    std::printf("\n");
  }

  // Any value keeps the tree, even an empty one, since only the variable's presence is tested.
  if (std::getenv("MIVO_BENCH_KEEP") != nullptr) return 0;  // keep the tree for a closer look
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing, so the exit status stays 0.
  fs::remove_all(root, ec);
  return 0;
}
