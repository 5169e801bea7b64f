// The headless host under hostile and heavy use: requests nested far too deeply, and many
// workspace opens and closes in a row.

#include <gtest/gtest.h>

#include <string>

#include "headless_session.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace mivo::testing;

// `levels` nested arrays ("[") or objects ("{") around `inner`.
std::string nested(char open, std::size_t levels, const std::string& inner = "1") {
  const bool array = open == '[';
  std::string text;
  text.reserve(levels * 6 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) text += array ? "[" : "{\"a\":";
  text += inner;
  text.append(levels, array ? ']' : '}');
  return text;
}

TEST(DeepRequests, AreRefusedWithoutHarmingTheHost) {
  Sandbox box;
  HeadlessSession host(box.env());
  const std::string too_deep = ": nesting deeper than 127 arrays and objects";
  struct Case {
    std::string line;
    Json want_id;
    std::string want_err;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"read_file","args":{"path":)" + nested('[', 300000) + "}}", 1,
       "invalid args `path` for command `read_file`" + too_deep},
      {R"({"id":2,"cmd":"update_app_settings","args":{"settings":)" + nested('{', 60000) + "}}", 2,
       "invalid args `settings` for command `update_app_settings`" + too_deep},
      // A key the command does not take is refused all the same: the request is never copied.
      {R"({"id":3,"cmd":"get_workspace_info","args":{"extra":)" + nested('[', 60000) + "}}", 3,
       "invalid args `extra` for command `get_workspace_info`" + too_deep},
      {R"({"cmd":"get_workspace_info","id":)" + nested('[', 300000) + "}", nullptr,
       "invalid request line" + too_deep},
      {R"({"id":5,"cmd":"get_workspace_info","args":{},"other":)" + nested('{', 60000) + "}", 5,
       "invalid request line" + too_deep},
      {R"({"id":6,"cmd":"read_file","args":)" + nested('[', 300000) + "}", 6, "invalid request line" + too_deep},
      // 127 levels in all are read as usual: the request, "args" and 125 arrays.
      {R"({"id":7,"cmd":"read_file","args":{"path":)" + nested('[', 125) + "}}", 7,
       "invalid args `path` for command `read_file`: invalid type: sequence, expected a string"},
      {R"({"id":8,"cmd":"read_file","args":{"path":)" + nested('[', 126) + "}}", 8,
       "invalid args `path` for command `read_file`" + too_deep},
  };
  for (const Case& c : cases) {
    const Json answer = host.call_raw(c.line);
    EXPECT_EQ(answer["id"], c.want_id) << c.want_err;
    EXPECT_EQ(answer.value("err", Json()), c.want_err);
  }
  // The host still answers as usual.
  EXPECT_EQ(host.call("get_workspace_info")["err"], Json::parse(R"({"kind":"WorkspaceNotOpen"})"));
}

}  // namespace
