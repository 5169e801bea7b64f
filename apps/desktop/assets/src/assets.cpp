/*
 * Serves the page files compiled into the binary. The generated index gives records of byte ranges
 * in one blob, and a table built once on first use turns them into entries and a path map. Lookups
 * and listings read that table, and content is decoded on demand by Brotli's one-shot decoder into
 * a buffer of the recorded size.
 */
#include "mivo/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "bundle_index.hpp"

namespace mivo::assets {
namespace {

struct Table {
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, const Entry*> by_path;
};

Table build_table() {
  Table table;
  const std::string_view blob = detail::blob();
  const auto records = detail::records();
  table.entries.reserve(records.size());
  for (const auto& r : records) {
    // compressed is a view into the blob, so substr copies no bytes.
    table.entries.push_back(Entry{r.path, blob.substr(r.offset, r.size), r.uncompressed_size});
  }
  table.by_path.reserve(table.entries.size());
  // The map's values point into entries; moving the table out keeps the vector's buffer, so they
  // stay valid.
  for (const auto& e : table.entries) table.by_path.emplace(e.path, &e);
  return table;
}

// Built on first use; static initialisation makes that thread-safe.
const Table& table() {
  static const Table instance = build_table();
  return instance;
}

}  // namespace

const Entry* find(std::string_view path) {
  const auto& map = table().by_path;
  const auto it = map.find(path);
  return it == map.end() ? nullptr : it->second;
}

std::span<const Entry> entries() { return table().entries; }

std::span<const std::string_view> script_digests() { return detail::script_digests(); }

std::string decompress(const Entry& entry) {
  std::string out(entry.size, '\0');
  // decoded goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // longer than size fails and a shorter one leaves decoded below size.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(entry.compressed.size(),
                                              reinterpret_cast<const std::uint8_t*>(entry.compressed.data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
    throw std::runtime_error("corrupt bundle entry " + std::string(entry.path));
  }
  return out;
}

std::string_view window_icon_png() {
  const auto range = detail::icon();
  return detail::blob().substr(range.offset, range.size);
}

}  // namespace mivo::assets
