// The dispatcher's bindings and answers, through the headless host.

#include <gtest/gtest.h>

#include "headless_client.hpp"

namespace {

using mivo::testing::Json;
using mivo::testing::request;
using mivo::testing::run_headless;

// Nothing in this run opens a workspace, so each of the three commands that need one answers the
// same kind-only error object instead of a result.
TEST(Dispatcher, WorkspaceCommandsWithoutWorkspaceAnswerWorkspaceNotOpen) {
  auto run = run_headless({
      request("get_workspace_info"),
      request("get_tasks"),
      request("search_workspace", {{"query", "x"}}),
  });
  // Ids count from 1 in the order the requests were sent; the streamed id names whichever request
  // gave a different answer.
  for (long id : {1, 2, 3}) EXPECT_EQ(run.err(id), Json::parse(R"({"kind":"WorkspaceNotOpen"})")) << id;
}

// Failures found before a handler runs are answered as plain text.
TEST(Dispatcher, BridgeFailuresArePlainText) {
  // Each case pairs a request with words its plain-text error must contain, so the wording can
  // change around them without breaking the test.
  struct Case {
    Json request;
    std::vector<std::string> mentions;
  };
  // Get_Workspace_Info differs from a real command only in letter case and is still not found, so
  // command names are matched case-sensitively.
  const std::vector<Case> cases = {
      {request("no_such_command"), {"no_such_command", "not found"}},
      {request("Get_Workspace_Info"), {"Get_Workspace_Info", "not found"}},
      {request("open_workspace"), {"open_workspace", "missing required key path"}},
      {request("open_workspace", {{"path", 5}}), {"`path`", "open_workspace"}},
      {request("list_directory", {{"path", "/tmp"}, {"show_hidden_files", "yes"}}), {"show_hidden_files"}},
      // The first argument that cannot be bound stops the command.
      {request("rename_file", {{"to", 1}}), {"missing required key from"}},
      {request("resize_terminal", {{"terminal_id", 1}, {"cols", 70000}, {"rows", 10}}), {"`cols`"}},
      {request("write_terminal", {{"terminal_id", -1}, {"data", ""}}), {"`terminal_id`"}},
      {request("update_workspace_settings", {{"settings", {{"theme", "Dark"}, {"font_size", 13}}}}),
       {"`settings`"}},
      {request("update_task", {{"update", {{"path", "/a.md"}, {"line_number", 1}, {"checked", true}}}}),
       {"`update`", "update_task"}},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto run = run_headless(requests);
  // Case i went out as request id i + 1. A non-string error would mean binding passed and a
  // handler answered, so ASSERT stops there rather than search a non-string.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& err = run.err(static_cast<long>(i + 1));
    ASSERT_TRUE(err.is_string()) << cases[i].request.dump() << " -> " << err.dump();
    for (const auto& word : cases[i].mentions)
      EXPECT_NE(err.get<std::string>().find(word), std::string::npos) << err << " lacks " << word;
  }
}

TEST(Dispatcher, OptionalArgumentsTakeAbsentAndNull) {
  // Absent or null optional arguments bind; the handler then answers with an AppError object.
  auto run = run_headless({
      request("list_directory", {{"path", "/tmp"}}),
      request("list_directory", {{"path", "/tmp"}, {"show_hidden_files", nullptr}}),
      request("get_workspace_files", {{"include_hidden_files", nullptr}}),
      request("create_terminal"),
  });
  // An object error shows binding passed and the handler itself answered; a binding failure would
  // be a plain string, as in the test above.
  for (long id : {1, 2, 3, 4}) EXPECT_TRUE(run.err(id).is_object()) << run.err(id);
}

TEST(Dispatcher, TerminalIdsThatNameNoSessionAreUnknown) {
  auto run = run_headless({request("write_terminal", {{"terminal_id", 7}, {"data", "ls\n"}})});
  // No create_terminal ran first, so id 7 names no session and the handler echoes that id in an
  // Unknown error.
  EXPECT_EQ(run.err(1), Json::parse(R"({"kind":"Unknown","message":"Terminal session 7 is not available"})"));
}

TEST(Dispatcher, EveryAsyncCallGetsItsOwnAnswer) {
  std::vector<Json> requests;
  for (int i = 0; i < 20; ++i) requests.push_back(request("search_workspace", {{"query", std::to_string(i)}}));
  auto run = run_headless(requests);
  // The answer set and the recorded order must each hold twenty entries, one per request, so no
  // concurrent call is dropped or answered twice.
  EXPECT_EQ(run.answers.size(), 20u);
  EXPECT_EQ(run.order.size(), 20u);
}

}  // namespace
