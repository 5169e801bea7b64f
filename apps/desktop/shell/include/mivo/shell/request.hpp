// Reading the JSON text of one request from outside (the page's message, a headless input line)
// with a bound on nesting. The parser itself keeps its own stack, but copying, comparing and
// writing a value recurse once per level, so a value nested a few hundred thousand levels deep
// would overflow the thread's stack further along. Such a request is refused as a whole.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mivo::shell {

using Json = nlohmann::ordered_json;  // as in shell.hpp

// The stored files allow the same depth. The request's own object counts as the first level.
inline constexpr int kMaxRequestDepth = 127;

struct ParsedRequest {
  Json value;  // discarded when the text is not JSON
  bool too_deep = false;         // a value nested deeper than kMaxRequestDepth was met
  std::string deep_member;       // the top-level key it lay under
  std::string deep_argument;     // the key inside "args" it lay under, when it lay there

  bool is_json() const { return !value.is_discarded(); }
};

inline constexpr std::string_view kTooDeepText = "nesting deeper than 127 arrays and objects";

// Parses `text`, which must be one whole JSON text. Containers beyond the depth limit are skipped rather than built (the text is
// still read to its end, without recursion) and the first one is reported.
inline ParsedRequest parse_request(std::string_view text) {
  ParsedRequest out;
  // The parser takes a NUL byte for the end of the text and would run whatever stood before
  // it; JSON text never holds one, so such a text is not JSON at all.
  if (text.find('\0') != std::string_view::npos) {
    out.value = Json(Json::value_t::discarded);
    return out;
  }
  std::string top_key;
  auto bound = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::key:
        if (depth == 1) {
          top_key = parsed.get<std::string>();
        } else if (depth == 2 && !out.too_deep && top_key == "args") {
          out.deep_argument = parsed.get<std::string>();
        }
        return true;
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (depth < kMaxRequestDepth) return true;
        if (!out.too_deep) {
          out.too_deep = true;
          out.deep_member = top_key;
          if (top_key != "args") out.deep_argument.clear();
        }
        return false;
      default:
        return true;
    }
  };
  out.value = Json::parse(text, bound, /*allow_exceptions=*/false);
  if (!out.too_deep) out.deep_argument.clear();
  return out;
}

// The refusal of a request that nests too deeply: in an argument, the same text as any argument
// that cannot be read; elsewhere `fallback`, followed by the reason.
inline std::string too_deep_answer(const ParsedRequest& request, std::string_view cmd, std::string_view fallback) {
  if (request.deep_member == "args" && !request.deep_argument.empty() && !cmd.empty()) {
    return "invalid args `" + request.deep_argument + "` for command `" + std::string(cmd) +
           "`: " + std::string(kTooDeepText);
  }
  return std::string(fallback) + ": " + std::string(kTooDeepText);
}

}  // namespace mivo::shell
