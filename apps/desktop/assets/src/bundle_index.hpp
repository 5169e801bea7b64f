#pragma once

// Shared between the runtime and the generated bundle_index.cpp.

#include <cstddef>
#include <span>
#include <string_view>

namespace mivo::assets::detail {

struct Record {
  std::string_view path;
  std::size_t offset;  // into blob()
  std::size_t size;    // compressed
  std::size_t uncompressed_size;
};

struct Range {
  std::size_t offset;
  std::size_t size;
};

std::span<const Record> records();
std::span<const std::string_view> script_digests();
std::string_view blob();
Range icon();

}  // namespace mivo::assets::detail
