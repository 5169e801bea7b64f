#pragma once

// The page's files, built into the binary at build time: each stored
// Brotli-compressed and looked up by its exact path in the page's origin.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace mivo::assets {

struct Entry {
  std::string_view path;        // "/index.html", "/assets/index-1a2b3c4d.js", ...
  std::string_view compressed;  // Brotli stream
  std::size_t size;             // uncompressed size in bytes
};

// The entry with exactly this path (byte for byte, case-sensitive), or nullptr.
// Constant time; safe from any thread.
const Entry* find(std::string_view path);

// Every entry, sorted by path.
std::span<const Entry> entries();

// "'sha256-<base64>'" for every script (.js/.mjs) of the bundle, duplicates kept.
std::span<const std::string_view> script_digests();

// The entry's content. Throws std::runtime_error when the stored stream is broken
// or does not decode to exactly `size` bytes.
std::string decompress(const Entry& entry);

// The PNG bytes of the 32x32 window icon.
std::string_view window_icon_png();

}  // namespace mivo::assets
