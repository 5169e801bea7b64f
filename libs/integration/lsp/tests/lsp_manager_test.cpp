// The manager's configuration checks, the server for a path, and a fresh manager's snapshot.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lsp/lsp_manager.hpp"

namespace mivo::lsp {
namespace {

TEST(LspManagerConfig, ValidationAndLanguageMapping) {
  auto server = [](std::string id, std::string command, std::vector<LspLanguage> languages, bool enabled = true) {
    return LspServerConfig{id, id + " name", command, {}, languages, enabled};
  };
  auto error_of = [](std::vector<LspServerConfig> servers) {
    try {
      build_lsp_manager("/w", std::move(servers), 100, [](const LspSnapshot&) {});
      return std::string();
    } catch (const AppError& e) {
      return e.message();
    }
  };
  EXPECT_EQ(error_of({server(" \xE2\x80\x83", "c", {LspLanguage::TypeScript})}), "Language server id cannot be empty");
  EXPECT_EQ(error_of({server("a", " ", {LspLanguage::TypeScript})}), "Language server a has an empty command");
  EXPECT_EQ(error_of({server("first", "c", {}), server("", "c", {LspLanguage::TypeScript})}),
            "Language server first does not declare any languages");
  EXPECT_EQ(error_of({server(" a ", "c", {LspLanguage::TypeScript})}), "");

  // A later server takes a language from an earlier one; disabled servers take part.
  auto manager = build_lsp_manager(
      "/w", {server("A", "c", {LspLanguage::TypeScript, LspLanguage::JavaScript}), server("B", "c", {LspLanguage::TypeScript}, false)},
      100, [](const LspSnapshot&) {});
  EXPECT_EQ(server_for_path(*manager, "/w/x.ts")->config.id, "B");
  EXPECT_EQ(server_for_path(*manager, "/w/x.js")->config.id, "A");
  EXPECT_EQ(find_server_for_path(*manager, "/w/README"), nullptr);
  EXPECT_EQ(to_json(build_lsp_snapshot(manager->servers)).dump(),
            R"({"statuses":[{"server_id":"A","display_name":"A name","state":"stopped","languages":["typescript","javascript"]},)"
            R"({"server_id":"B","display_name":"B name","state":"unavailable","message":"Disabled in workspace settings",)"
            R"("languages":["typescript"]}]})");
  auto empty = build_lsp_manager("/w", {}, 100, [](const LspSnapshot&) {});
  EXPECT_EQ(to_json(build_lsp_snapshot(empty->servers)).dump(), "{}");
}

// The configured time-out is kept as it is; only a value too large to compute deadlines with
// is cut.
TEST(LspManagerConfig, RequestTimeOutIsKeptUnlessTooLargeToComputeWith) {
  constexpr std::uint64_t kLargest = 2147483647;  // about 24.8 days in milliseconds
  const struct {
    std::uint64_t configured;
    std::int64_t kept_ms;
  } cases[] = {
      {0, 0},
      {1, 1},
      {999, 999},
      {4000, 4000},
      {60000, 60000},
      {3600000, 3600000},
      {kLargest, static_cast<std::int64_t>(kLargest)},
      {kLargest + 1, static_cast<std::int64_t>(kLargest)},
      {std::uint64_t{1} << 63, static_cast<std::int64_t>(kLargest)},
      {UINT64_MAX, static_cast<std::int64_t>(kLargest)},
  };
  const LspServerConfig server{"typescript", "TS", "typescript-language-server", {}, {LspLanguage::TypeScript}, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    auto manager = build_lsp_manager("/w", {server}, c.configured, [](const LspSnapshot&) {});
    const std::chrono::milliseconds timeout = manager->servers.at("typescript")->request_timeout;
    EXPECT_EQ(timeout.count(), c.kept_ms);
    // A rename waits twice as long: no overflow there either.
    EXPECT_EQ(scaled_timeout(timeout, 2).count(), 2 * c.kept_ms);
  }
}

}  // namespace
}  // namespace mivo::lsp
