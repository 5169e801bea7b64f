/*
 * Checks the embedded bundle against the web build's output directory and the project icon, both
 * named by build-time macros. Each entry must decode to its file byte for byte, entries must be
 * sorted, lookup must be exact and each script must have its digest. Broken streams must throw.
 * Digests are recomputed here with GLib's SHA-256 and base64.
 */
#include "mivo/assets.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

std::string sha256_digest(const std::string& content) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(content.data()), static_cast<gssize>(content.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(checksum, digest, &len);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, len);
  std::string entry = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return entry;
}

// The build output the bundle was made from, by web path.
std::map<std::string, std::string> build_output() {
  const fs::path root = MIVO_UI_OUT_DIR;
  std::map<std::string, std::string> files;
  // Keys take the bundle's form: "/" plus the path relative to the output root with "/"
  // separators, e.g. "/assets/x.js".
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files["/" + e.path().lexically_relative(root).generic_string()] = read_file(e.path());
  }
  return files;
}

TEST(Assets, HoldsExactlyTheBuildOutput) {
  const auto expected = build_output();
  // An empty output directory would let the equality below pass with an empty bundle.
  ASSERT_FALSE(expected.empty());

  std::map<std::string, std::string> actual;
  for (const auto& entry : mivo::assets::entries()) {
    const std::string content = mivo::assets::decompress(entry);
    EXPECT_EQ(content.size(), entry.size) << entry.path;
    actual[std::string(entry.path)] = content;
  }
  EXPECT_EQ(actual, expected);

  const auto list = mivo::assets::entries();
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.path < b.path; }));
}

TEST(Assets, PageDocumentAndIconsArePresent) {
  for (const char* path : {"/index.html", "/mivo.svg", "/favicon.png", "/favicon.ico"}) {
    EXPECT_NE(mivo::assets::find(path), nullptr) << path;
  }
  const std::string index = mivo::assets::decompress(*mivo::assets::find("/index.html"));
  EXPECT_NE(index.find("<title>Mivo</title>"), std::string::npos);
  EXPECT_NE(index.find("id=\"root\""), std::string::npos);
}

TEST(Assets, LookupIsExact) {
  const auto* index = mivo::assets::find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  // Case changes, a missing or extra slash, a shortened extension, trailing space, the bare root
  // and the empty path must all miss: no normalisation is done.
  for (const char* path : {"/INDEX.html", "/Index.html", "index.html", "/index.htm", "/index.html/", "/index.html ",
                           "//index.html", "/", ""}) {
    EXPECT_EQ(mivo::assets::find(path), nullptr) << '"' << path << '"';
  }
  // Every entry is found by its own path, and only itself.
  for (const auto& entry : mivo::assets::entries()) EXPECT_EQ(mivo::assets::find(entry.path), &entry);
}

TEST(Assets, ScriptDigestsCoverEveryScript) {
  std::vector<std::string> expected;
  for (const auto& entry : mivo::assets::entries()) {
    if (is_script(entry.path)) expected.push_back(sha256_digest(mivo::assets::decompress(entry)));
  }
  ASSERT_FALSE(expected.empty());

  std::vector<std::string> actual(mivo::assets::script_digests().begin(), mivo::assets::script_digests().end());
  for (const auto& digest : actual) {
    // 53 = 8 for "'sha256-", 44 base64 characters for 32 bytes (ending in one '=' pad) and the
    // closing quote.
    EXPECT_EQ(digest.size(), 53u) << digest;
    EXPECT_TRUE(digest.starts_with("'sha256-") && digest.ends_with("='")) << digest;
  }
  // Both sides are sorted, so only the same digests with the same counts are required, in any
  // order.
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
}

TEST(Assets, WindowIconIsTheProjectIcon) {
  const std::string icon = read_file(MIVO_WINDOW_ICON);
  ASSERT_FALSE(icon.empty());
  EXPECT_EQ(mivo::assets::window_icon_png(), icon);
}

TEST(Assets, BrokenStreamThrows) {
  const auto* index = mivo::assets::find("/index.html");
  ASSERT_NE(index, nullptr);
  // The test entries below view this copy and the local strings, which all outlive the loop.
  const std::string stored(index->compressed);

  // The four cases are a non-Brotli stream, a stream cut in half, and the intact stream with a
  // size one too large or too small. decompress must check both the decoder's result and the
  // decoded length.
  const std::string garbage = "\xff\xff\xff\xff not brotli";
  const std::string truncated = stored.substr(0, stored.size() / 2);
  const mivo::assets::Entry cases[] = {
      {"/garbage", garbage, 16},
      {"/truncated", truncated, index->size},
      {"/too-short", stored, index->size + 1},  // stream ends before the promised size
      {"/too-long", stored, index->size - 1},   // stream holds more than the promised size
  };
  for (const auto& entry : cases) {
    EXPECT_THROW(mivo::assets::decompress(entry), std::runtime_error) << entry.path;
  }
}

}  // namespace
