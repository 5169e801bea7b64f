// The language-server commands through mivo-headless, against the scripted fake server.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lsp_session.hpp"

namespace mivo::testing {
namespace {

const char* const kName = "TypeScript Language Server";

class LspCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sb.in_ws("src"));
    write_bytes(a, "export function greet(name: string) {\n  return 'hi ' + name;\n}\n");
    write_bytes(b, "import { greet } from './a';\ngreet('x');\n");
    write_bytes(sb.in_ws("notes.md"), "# Notes\n");
    plan(Json::object());
    // Long enough that no request times out on a busy machine; tests of time-outs set their own.
    config(60000);
  }

  // The workspace's language-server section; `servers` null keeps the default TypeScript server.
  void config(std::uint64_t timeout_ms, Json servers = nullptr) {
    fs::create_directories(sb.in_ws(".mivo"));
    Json lsp = {{"request_timeout_ms", timeout_ms}};
    if (!servers.is_null()) lsp["servers"] = servers;
    Json cfg = {{"version", 1}, {"settings", {{"theme", "dark"}, {"font_size", 13}}}, {"lsp", lsp}};
    write_bytes(sb.in_ws(".mivo/workspace.json"), cfg.dump());
  }

  void plan(const Json& p) { write_bytes(plan_path, p.dump()); }

  std::map<std::string, std::string> env() const {
    auto vars = sb.env();
    vars["PATH"] = path_dirs;
    vars["MIVO_FAKE_LSP_PLAN"] = plan_path;
    vars["MIVO_FAKE_LSP_LOG"] = log_path;
    return vars;
  }

  std::unique_ptr<LspSession> open() {
    auto s = std::make_unique<LspSession>(env());
    Json opened = s->call("open_workspace", {{"path", sb.ws}});
    if (!opened.contains("ok")) throw std::runtime_error("open_workspace failed: " + opened.dump());
    return s;
  }

  static std::string server_state(LspSession& s) {
    const Json snap = s.call("get_lsp_snapshot").at("ok");
    return snap.contains("statuses") ? status_of(snap).at("state").get<std::string>() : "";
  }

  // The outline of a file with symbols starts its server in the background and sends it nothing
  // else; this waits until the server is through its handshake.
  void start(LspSession& s) {
    ASSERT_TRUE(s.call("get_lsp_document_symbols", {{"path", a}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return server_state(s) == "ready"; })) << s.call("get_lsp_snapshot").dump();
  }

  // A started session.
  std::unique_ptr<LspSession> open_started() {
    auto s = open();
    start(*s);
    return s;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  int starts() const {
    int n = 0;
    for (const auto& l : log_lines()) n += l.rfind("START ", 0) == 0;
    return n;
  }
  // The received messages with `method`, parsed.
  std::vector<Json> received(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& l : log_lines()) {
      if (l.rfind("START ", 0) == 0) continue;
      Json m = Json::parse(l);
      if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }

  // The document's text as the newest server has it, from its last didOpen or didChange.
  std::string text_in_newest_server() const {
    std::string text;
    for (const std::string& line : log_lines()) {
      if (line.rfind("START ", 0) == 0) {
        text.clear();
        continue;
      }
      const Json m = Json::parse(line, nullptr, /*allow_exceptions=*/false);  // the last may be half written
      if (!m.is_object()) continue;
      if (m.value("method", "") == "textDocument/didOpen") text = m["params"]["textDocument"]["text"];
      if (m.value("method", "") == "textDocument/didChange") text = m["params"]["contentChanges"].back()["text"];
    }
    return text;
  }

  static Json query(const std::string& path, int line, int column) {
    return {{"query", {{"path", path}, {"position", {{"line", line}, {"column", column}}}}}};
  }
  static Json range(int sl, int sc, int el, int ec) {
    return {{"start", {{"line", sl}, {"character", sc}}}, {"end", {{"line", el}, {"character", ec}}}};
  }
  // Lists of one Json value are spelled Json::array({v}): a bare {v} for a Json parameter or member
  // is a copy of v under clang but a one-element array under gcc.
  static Json rule(const std::string& method, Json steps) { return {{"method", method}, {"steps", steps}}; }
  static const Json& status_of(const Json& snapshot) { return snapshot.at("statuses").at(0); }
  static bool state_is(const Json& snapshot, const std::string& state, const std::string& message = {}) {
    if (!snapshot.contains("statuses")) return false;
    const Json& s = status_of(snapshot);
    return s.at("state") == state && (message.empty() || s.value("message", "") == message);
  }

  Sandbox sb;
  const std::string a = sb.in_ws("src/a.ts");
  const std::string b = sb.in_ws("src/b.ts");
  const std::string plan_path = sb / "plan.json";
  const std::string log_path = sb / "fake.log";
  std::string path_dirs = std::string(MIVO_FAKE_LSP_DIR) + ":/usr/bin:/bin";
  // The TypeScript the fake server is launched with.
  const std::string fake_tsserver =
      fs::canonical(std::string(MIVO_FAKE_LSP_DIR) + "/node_modules/typescript/lib/tsserver.js").string();
};

TEST_F(LspCommands, StartsLazilyAndSpeaksTheExactWireForms) {
  plan({{"rules", {rule("textDocument/hover", {{{"answer", {{"contents", {"plain", {{"language", "ts"}, {"value", "x"}}}}}}}})}}});
  auto s = open();
  Json fresh = s->call("get_lsp_snapshot");
  EXPECT_EQ(fresh.at("ok").dump(),
            R"({"statuses":[{"server_id":"typescript","display_name":"TypeScript Language Server","state":"stopped",)"
            R"("languages":["typescript","typescriptreact","javascript","javascriptreact"]}]})");
  EXPECT_EQ(starts(), 0) << "opening a workspace launches nothing";

  // The first request starts the server and waits for its handshake.
  Json hover = s->call("get_lsp_hover", query(a, 5, 12));
  EXPECT_EQ(hover.at("ok"), Json({{"contents", "plain\n\n```ts\nx\n```"}}));
  EXPECT_EQ(server_state(*s), "ready");
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(log_lines().at(0).substr(log_lines().at(0).rfind(' ')), " --stdio");
  EXPECT_TRUE(s->wait_snapshot([](const Json& j) { return state_is(j, "starting", "Starting language server\u2026"); }));
  EXPECT_TRUE(s->wait_snapshot([](const Json& j) { return state_is(j, "ready", "Language intelligence ready"); }));

  const std::vector<std::string> lines = log_lines();
  ASSERT_GE(lines.size(), 4u);
  const std::string uri = "file://" + sb.ws;
  const std::string name = fs::path(sb.ws).filename().string();
  const std::string init = lines[1];
  const std::string pid_key = "\"processId\":";
  const std::size_t at = init.find(pid_key);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = init.find(',', at);
  EXPECT_EQ(init.substr(0, at - 1) + init.substr(end),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"textDocument":{"completion":)"
            R"({"completionItem":{"documentationFormat":["markdown","plaintext"],"snippetSupport":false}},)"
            R"("definition":{"linkSupport":true},"documentSymbol":{"hierarchicalDocumentSymbolSupport":true},)"
            R"("hover":{"contentFormat":["markdown","plaintext"]},"publishDiagnostics":{"relatedInformation":false},)"
            R"("rename":{"prepareSupport":true}},"workspace":{"applyEdit":true,"workspaceEdit":{"documentChanges":true}}},)"
            R"("initializationOptions":{"tsserver":{"path":")" + fake_tsserver + R"(","useSyntaxServer":"never"}})"
            R"(,"rootUri":")" + uri + R"(","trace":"off","workspaceFolders":[{"name":")" + name + R"(","uri":")" + uri + R"("}]}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  EXPECT_EQ(lines[3], R"({"id":2,"jsonrpc":"2.0","method":"textDocument/hover","params":{"position":{"character":12,"line":4},)"
                      R"("textDocument":{"uri":"file://)" + a + R"("}}})");
}

TEST_F(LspCommands, QueryAnswersAreConverted) {
  const std::string a_uri = "file://" + a;
  plan({{"rules",
         {rule("textDocument/completion",
               {{{"answer", {{"isIncomplete", true},
                             {"items", {{{"label", "greet"}, {"kind", 3}, {"insertText", "bar"},
                                         {"textEdit", {{"range", range(0, 0, 0, 1)}, {"newText", "foo"}}}},
                                        {{"label", "only"}}, {{"label", "odd"}, {"kind", 0}}}}}}}}),
          rule("textDocument/definition",
               {{{"answer", {{{"targetUri", "file://localhost" + a}, {"targetRange", range(0, 0, 2, 1)},
                              {"targetSelectionRange", range(0, 16, 0, 21)}}}}}}),
          rule("textDocument/references", {{{"answer", {{{"uri", a_uri}, {"range", range(1, 2, 1, 8)}},
                                                          {{"uri", "file://" + b}, {"range", range(40, 0, 40, 1)}}}}}}),
          rule("textDocument/prepareRename", {{{"answer", {{"defaultBehavior", true}}}}})}}});
  auto s = open_started();
  EXPECT_EQ(s->call("get_lsp_completions", query(a, 1, 0)).at("ok").dump(),
            R"({"items":[{"label":"greet","insert_text":"foo","kind":"function"},{"label":"only"},)"
            R"x({"label":"odd","kind":"completionitemkind(0)"}],"is_incomplete":true})x");
  EXPECT_EQ(s->call("get_lsp_definition", query(b, 2, 0)).at("ok"),
            Json::parse(R"([{"path":")" + a + R"(","range":{"start":{"line":1,"column":16},"end":{"line":1,"column":21}},)"
                        R"("preview":"export function greet(name: string) {"}])"));
  Json refs = s->call("get_lsp_references", query(a, 1, 16)).at("ok");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].value("preview", ""), "return 'hi ' + name;");
  EXPECT_FALSE(refs[1].contains("preview")) << "a line beyond the end has no preview";
  EXPECT_EQ(received("textDocument/references").at(0)["params"]["context"], Json({{"includeDeclaration", false}}));
  EXPECT_EQ(s->call("prepare_lsp_rename", query(a, 3, 7)).at("ok"),
            Json::parse(R"({"range":{"start":{"line":3,"column":7},"end":{"line":3,"column":7}},"placeholder":""})"));
  // Position-based commands refuse files without a server and paths outside the workspace.
  Json md = s->call("get_lsp_hover", query(sb.in_ws("notes.md"), 1, 0)).at("err");
  EXPECT_EQ(md, Json({{"kind", "LspUnavailable"}, {"message", "No language server is configured for " + sb.in_ws("notes.md")}}));
  EXPECT_EQ(error_kind(s->call("get_lsp_hover", query(sb.in_ws("missing.ts"), 1, 0)).at("err")), "PathNotFound");
}

TEST_F(LspCommands, NonFileLocationsFailTheWholeAnswer) {
  plan({{"rules", {rule("textDocument/definition",
                        {{{"answer", {{{"uri", "file://" + a}, {"range", range(0, 0, 0, 1)}},
                                      {{"uri", "https://example.invalid/x.ts"}, {"range", range(0, 0, 0, 1)}}}}}})}}});
  auto s = open_started();
  EXPECT_EQ(s->call("get_lsp_definition", query(a, 1, 0)).at("err"),
            Json({{"kind", "LspRequestFailed"}, {"message", "Location pointed to a non-file URI"}}));
}

TEST_F(LspCommands, ErrorsTimeOutsAndServerRequests) {
  // The second hover times out after 2 s; the server answers it at 3 s, while the third, sent
  // at once after the time-out, waits behind it (the fake answers in turn) within its own 2 s.
  config(2000);
  plan({{"rules",
         {{{"method", "textDocument/hover"}, {"times", 1}, {"steps", {{{"error", {{"code", -32600}, {"message", "bad hover"}}}}}}},
          {{"method", "textDocument/hover"}, {"times", 1}, {"steps", {{{"sleep_ms", 3000}}, {{"answer", {{"contents", "late"}}}}}}},
          // A request from the server that reuses our pending id must not answer our request.
          {{"method", "textDocument/hover"}, {"times", 1},
           {"steps", {{{"send", {{"jsonrpc", "2.0"}, {"id", "$id"}, {"method", "workspace/configuration"}, {"params", Json::object()}}}},
                      {{"answer", {{"contents", "real"}}}}}}},
          {{"method", "textDocument/hover"}, {"steps", {{{"answer", {{"contents", "next"}}}}}}}}}});
  auto s = open_started();
  EXPECT_EQ(s->call("get_lsp_hover", query(a, 1, 0)).at("err"),
            Json({{"kind", "LspRequestFailed"}, {"message", "bad hover"}}));
  EXPECT_EQ(s->call("get_lsp_hover", query(a, 1, 0)).at("err"),
            Json({{"kind", "LspTimeout"}, {"message", std::string(kName) + " timed out for textDocument/hover"}}));
  // The late answer to the timed-out request reaches nobody; the next request gets its own.
  EXPECT_EQ(s->call("get_lsp_hover", query(a, 1, 0)).at("ok"), Json({{"contents", "real"}}));
  EXPECT_EQ(s->call("get_lsp_hover", query(a, 1, 0)).at("ok"), Json({{"contents", "next"}}));
  bool refused = false;
  for (const auto& l : log_lines())
    if (l.find("\"error\":{\"code\":-32601") != std::string::npos) refused = true;
  EXPECT_TRUE(refused) << "the server's request gets a method-not-found reply";
}

// Each case: raw bytes the fake writes in answer to the first hover (request id 2).
TEST_F(LspCommands, FramingCases) {
  auto framed = [](const std::string& header, const std::string& body) { return header + "\r\n\r\n" + body; };
  const std::string body = R"({"jsonrpc":"2.0","id":2,"result":{"contents":"ok"}})";
  const std::string str_id = R"({"jsonrpc":"2.0","id":"2","result":{"contents":"ok"}})";
  const std::string len = std::to_string(body.size());
  const std::string nested = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string name, raw;
    bool answered;
    std::string reader_error;  // the status message when the reader fails
  } cases[] = {
      {"lower-case name", framed("content-length: " + len, body), true, ""},
      {"extra header", "Content-Type: x\r\n" + framed("Content-Length: " + len, body), true, ""},
      {"last length wins", "Content-Length: 3\r\n" + framed("Content-Length: " + len, body), true, ""},
      {"string id", framed("Content-Length: " + std::to_string(str_id.size()), str_id), true, ""},
      {"blank before colon", framed("Content-Length : " + len, body), false,
       "Language server request failed: JSON-RPC message was missing Content-Length"},
      {"length beyond the cap", framed("Content-Length: 99999999999", body), false,
       "Language server request failed: JSON-RPC message of 99999999999 bytes exceeds the limit of 16 MiB"},
      {"nested deeper than requests may be", framed("Content-Length: " + std::to_string(nested.size()), nested), false,
       "Language server request failed: JSON-RPC message nests deeper than 127 arrays and objects"},
      {"invalid json", framed("Content-Length: 5", "{nope"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path);
    plan({{"rules", {{{"method", "textDocument/hover"}, {"generation", 0}, {"steps", {{{"raw", c.raw}}, {{"hold", true}}}}}}}});
    auto s = open_started();
    Json hover = s->call("get_lsp_hover", query(a, 1, 0));
    if (c.answered) {
      EXPECT_EQ(hover.at("ok"), Json({{"contents", "ok"}}));
    } else {
      // The reader stops: the waiting request fails at once, not at its deadline.
      EXPECT_EQ(hover.at("err"), Json({{"kind", "LspUnavailable"}, {"message", "Language server reader stopped"}}));
      if (!c.reader_error.empty()) {
        EXPECT_TRUE(s->wait_snapshot([&](const Json& j) { return state_is(j, "unavailable", c.reader_error); }));
      }
    }
  }
}

TEST_F(LspCommands, RestartsAfterAnExitAndReplaysOpenDocuments) {
  plan({{"rules", {{{"method", "textDocument/hover"}, {"generation", 0}, {"steps", {{{"exit", 3}}}}}}}});
  auto s = open();
  s->call("sync_text_document", {{"path", a}, {"content", "let v = 1;\n"}});
  s->call("sync_text_document", {{"path", a}, {"content", "let v = 2;\n"}});
  ASSERT_TRUE(eventually([&] { return server_state(*s) == "ready"; }));
  EXPECT_EQ(s->call("get_lsp_hover", query(a, 1, 0)).at("err").at("message"), "Language server reader stopped");
  EXPECT_TRUE(s->wait_snapshot([](const Json& j) {
    return state_is(j, "unavailable", std::string(kName) + " exited with exit status: 3");
  }));
  ASSERT_TRUE(eventually([&] { return received("initialize").size() == 2; })) << "restarted 800 ms later";
  EXPECT_TRUE(eventually([&] { return server_state(*s) == "ready"; }));
  // Request ids go on after a restart: initialize 1, hover 2, initialize 3.
  EXPECT_EQ(received("initialize")[1]["id"], 3);
  ASSERT_TRUE(eventually([&] { return received("textDocument/didOpen").size() >= 2; }));
  const Json replay = received("textDocument/didOpen").back()["params"]["textDocument"];
  EXPECT_EQ(replay["version"], 2);
  EXPECT_EQ(replay["text"], "let v = 2;\n");
}

// Opening a TypeScript file asks for its outline (which starts the server in the background) and
// synchronises it at the same moment; a hover and a save follow. The server holds its answer to
// "initialize" until the test lets it go, so everything answered before that did not wait for the
// start: the commands of the window's thread answer during the start, the documents are replayed
// when the handshake is done, a server hears nothing before "initialize" is answered, and one
// launch serves everybody.
TEST_F(LspCommands, NothingWaitsForAStart) {
  config(60000);
  const std::string go = sb / "answer-initialize";
  plan({{"rules", {rule("initialize", {{{"wait_for_file", go}}, {{"answer", {{"capabilities", Json::object()}}}}}),
                   rule("textDocument/hover", {{{"answer", {{"contents", "greet"}}}}})}}});
  auto s = open();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s->call("get_lsp_document_symbols", {{"path", a}}).contains("ok"));
  ASSERT_TRUE(eventually([&] { return received("initialize").size() == 1; })) << "the outline starts the server in the background";
  EXPECT_TRUE(s->call("sync_text_document", {{"path", a}, {"content", "let v = 1;\n"}}).at("ok").is_null());
  // A request runs on the blocking pool and waits for the handshake.
  const long hover = s->send("get_lsp_hover", query(a, 1, 4));
  EXPECT_TRUE(s->call("sync_text_document", {{"path", b}, {"content", "let w = 2;\n"}}).at("ok").is_null());
  EXPECT_TRUE(s->call("close_text_document", {{"path", b}}).at("ok").is_null());
  EXPECT_TRUE(s->call("write_file", {{"path", a}, {"content", "let v = 1;\n"}}).contains("ok"));
  EXPECT_TRUE(s->call("sync_text_document", {{"path", a}, {"content", "let v = 3;\n"}}).at("ok").is_null());
  EXPECT_EQ(server_state(*s), "starting");

  write_bytes(go, "");
  EXPECT_EQ(s->wait(hover).at("ok"), Json({{"contents", "greet"}}));
  EXPECT_EQ(server_state(*s), "ready");
  EXPECT_EQ(starts(), 1) << "one start for forty outlines, the syncs and the hover";

  std::vector<std::string> order;
  for (const auto& l : log_lines())
    if (l.rfind("START", 0) != 0) order.push_back(Json::parse(l).value("method", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"initialize", "initialized", "textDocument/didOpen", "textDocument/hover"}));
  // Only the document still open is replayed, with its last text and version.
  const auto opens = received("textDocument/didOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["params"]["textDocument"]["uri"], "file://" + a);
  EXPECT_EQ(opens[0]["params"]["textDocument"]["version"], 2);
  EXPECT_EQ(opens[0]["params"]["textDocument"]["text"], "let v = 3;\n");
}

// Right after a file opens its server is still starting: the queries made then wait for the
// handshake and get the server's answers, not "not running".
TEST_F(LspCommands, QueriesRightAfterOpeningWaitForTheHandshake) {
  config(30000);
  const std::string a_uri = "file://" + a;
  plan({{"rules",
         {rule("initialize", {{{"sleep_ms", 1500}}, {{"answer", {{"capabilities", Json::object()}}}}}),
          rule("textDocument/hover", {{{"answer", {{"contents", "greet"}}}}}),
          rule("textDocument/completion", {{{"answer", Json::array({{{"label", "greet"}}})}}}),
          rule("textDocument/definition", {{{"answer", {{"uri", a_uri}, {"range", range(0, 16, 0, 21)}}}}}),
          rule("textDocument/references", {{{"answer", Json::array({{{"uri", a_uri}, {"range", range(1, 2, 1, 8)}}})}}})}}});
  auto s = open();
  // What the page does when a file opens: its outline and its text, then the queries at once.
  ASSERT_TRUE(s->call("get_lsp_document_symbols", {{"path", a}}).contains("ok"));
  ASSERT_TRUE(s->call("sync_text_document", {{"path", a}, {"content", read_bytes(a)}}).at("ok").is_null());
  const long hover = s->send("get_lsp_hover", query(a, 1, 17));
  const long completion = s->send("get_lsp_completions", query(a, 2, 3));
  const long definition = s->send("get_lsp_definition", query(a, 1, 17));
  const long references = s->send("get_lsp_references", query(a, 1, 17));
  EXPECT_EQ(s->wait(hover), Json({{"ok", {{"contents", "greet"}}}}));
  EXPECT_EQ(s->wait(completion).at("ok").at("items").at(0).at("label"), "greet") << s->wait(completion).dump();
  EXPECT_EQ(s->wait(definition).at("ok").at(0).value("preview", ""), "export function greet(name: string) {")
      << s->wait(definition).dump();
  EXPECT_EQ(s->wait(references).at("ok").at(0).value("preview", ""), "return 'hi ' + name;") << s->wait(references).dump();
  EXPECT_EQ(starts(), 1);
}

TEST_F(LspCommands, DocumentSyncVersionsCloseAndSave) {
  auto s = open();
  s->call("sync_text_document", {{"path", a}, {"content", "one"}});
  ASSERT_TRUE(eventually([&] { return server_state(*s) == "ready"; }));
  s->call("sync_text_document", {{"path", a}, {"content", "one"}});
  s->call("sync_text_document", {{"path", a}, {"content", "two"}});
  s->call("close_text_document", {{"path", a}});
  s->call("close_text_document", {{"path", a}});
  s->call("close_text_document", {{"path", b}});
  s->call("sync_text_document", {{"path", a}, {"content", "three"}});
  EXPECT_TRUE(s->call("sync_text_document", {{"path", sb.in_ws("notes.md")}, {"content", "# x"}}).at("ok").is_null());
  s->call("write_file", {{"path", a}, {"content", "three"}});
  s->call("write_file", {{"path", b}, {"content", "never synchronised"}});
  ASSERT_TRUE(eventually([&] { return received("textDocument/didSave").size() == 1; }));
  std::vector<std::string> seen;
  for (const auto& l : log_lines()) {
    if (l.rfind("START", 0) == 0) continue;
    Json m = Json::parse(l);
    const std::string method = m["method"];
    if (method.rfind("textDocument/", 0) != 0) continue;
    const Json& doc = m["params"]["textDocument"];
    seen.push_back(method.substr(13) + (doc.contains("version") ? " v" + std::to_string(doc["version"].get<int>()) : ""));
  }
  // The first synchronisation starts the server, whose replay sends the document once.
  EXPECT_EQ(seen, (std::vector<std::string>{"didOpen v1", "didChange v2", "didClose", "didOpen v1", "didSave"}));
  EXPECT_EQ(received("textDocument/didChange").at(0)["params"]["contentChanges"], Json::parse(R"([{"text":"two"}])"));
}

TEST_F(LspCommands, DiagnosticsAreSortedAndCleared) {
  const std::string a_uri = "file://" + a;
  auto publish = [&](Json diagnostics) {
    return Json{{"notify", {{"method", "textDocument/publishDiagnostics"}, {"params", {{"uri", a_uri}, {"diagnostics", diagnostics}}}}}};
  };
  plan({{"rules",
         {rule("textDocument/didOpen",
               {publish({{{"range", range(9, 0, 9, 1)}, {"message", "ten"}, {"severity", 1}, {"code", 2304}, {"source", "ts"}},
                         {{"range", range(1, 4, 1, 5)}, {"message", "two-b"}, {"severity", 5}, {"code", -7}},
                         {{"range", range(1, 0, 1, 1)}, {"message", "two-a"}, {"severity", 4}, {"code", "x1"}}}),
                // Ignored whole: a negative line.
                publish({{{"range", range(-1, 0, 0, 0)}, {"message", "bad"}}})}),
          rule("textDocument/didChange", Json::array({publish(Json::array())}))}}});
  auto s = open();
  s->call("sync_text_document", {{"path", a}, {"content", "x"}});
  ASSERT_TRUE(s->wait_snapshot([](const Json& j) { return j.contains("diagnostics"); }));
  const Json snap = s->call("get_lsp_snapshot").at("ok");
  const auto rng = [](int l1, int c1, int l2, int c2) {
    return Json{{"start", {{"line", l1}, {"column", c1}}}, {"end", {{"line", l2}, {"column", c2}}}};
  };
  EXPECT_EQ(snap.at("diagnostics"),
            Json::array({{{"path", a}, {"range", rng(2, 0, 2, 1)}, {"severity", "hint"}, {"message", "two-a"}, {"code", "x1"}},
                         {{"path", a}, {"range", rng(2, 4, 2, 5)}, {"severity", "warning"}, {"message", "two-b"}, {"code", "-7"}},
                         {{"path", a}, {"range", rng(10, 0, 10, 1)}, {"severity", "error"}, {"message", "ten"}, {"source", "ts"}, {"code", "2304"}}}));
  s->call("sync_text_document", {{"path", a}, {"content", "y"}});
  ASSERT_TRUE(eventually([&] { return !s->call("get_lsp_snapshot").at("ok").contains("diagnostics"); }));
}

TEST_F(LspCommands, RenameWritesEveryFileAndTellsTheServer) {
  const std::string a_uri = "file://" + a;
  const std::string c = sb.in_ws("src/new/c.ts");
  Json edit = {{"documentChanges", {{{"textDocument", {{"uri", a_uri}, {"version", 2}}},
                                     {"edits", {{{"range", range(0, 16, 0, 21)}, {"newText", "hello"}}}}},
                                    {{"kind", "create"}, {"uri", "file://" + c}},
                                    {{"textDocument", {{"uri", "file://localhost" + b}, {"version", nullptr}}},
                                     {"edits", {{{"range", range(0, 9, 0, 14)}, {"newText", "hello"}},
                                                {{"range", range(1, 0, 1, 5)}, {"newText", "hello"}}}}},
                                    {{"textDocument", {{"uri", "file://" + c}, {"version", 1}}},
                                     {"edits", {{{"range", range(0, 0, 0, 0)}, {"newText", "A"}},
                                                {{"range", range(0, 0, 0, 0)}, {"newText", "B"}}}}}}}};
  plan({{"rules", {rule("textDocument/rename", {{{"answer", edit}}})}}});
  auto s = open_started();
  // An unsaved buffer: the edit applies to the text the server has, not to the disk.
  s->call("sync_text_document", {{"path", a}, {"content", "export function greet() {}\n// unsaved\n"}});
  const std::size_t before = s->snapshots().size();
  Json result = s->call("rename_symbol", {{"query", {{"path", a}, {"position", {{"line", 1}, {"column", 17}}}, {"new_name", "hello"}}}});
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  EXPECT_EQ(result["ok"]["total_edits"], 5);
  ASSERT_EQ(result["ok"]["files"].size(), 3u);
  EXPECT_EQ(result["ok"]["files"][0]["path"], a);
  EXPECT_EQ(result["ok"]["files"][1]["path"], b);
  EXPECT_EQ(result["ok"]["files"][2]["path"], c);
  EXPECT_EQ(read_bytes(a), "export function hello() {}\n// unsaved\n");
  EXPECT_EQ(read_bytes(b), "import { hello } from './a';\nhello('x');\n");
  EXPECT_EQ(read_bytes(c), "BA") << "two insertions at one place: the second ends up first";
  EXPECT_EQ(received("textDocument/rename").at(0)["params"]["newName"], "hello");
  EXPECT_TRUE(eventually([&] { return received("textDocument/didSave").size() == 3u; }));
  EXPECT_TRUE(eventually([&] { return s->snapshots().size() > before; })) << "a fresh snapshot after the rename";
}

TEST_F(LspCommands, RenameRefusalsWriteNothing) {
  const std::string outside = sb / "outside.ts";
  write_bytes(outside, "let a = 1;\n");
  fs::create_symlink(outside, sb.in_ws("src/link.ts"));
  fs::create_symlink(sb / "nowhere.ts", sb.in_ws("src/dangling.ts"));
  auto edits_for = [&](const std::string& uri, Json r) {
    Json changes = Json::object();
    changes["file://" + a] = Json::array({{{"range", range(0, 0, 0, 6)}, {"newText", "CHANGED"}}});
    changes[uri] = Json::array({{{"range", r}, {"newText", "x"}}});
    return Json{{"changes", changes}};
  };
  struct Case {
    std::string name;
    Json answer;
    std::string kind, message;
  } cases[] = {
      {"file outside", edits_for("file://" + outside, range(0, 0, 0, 1)), "PermissionDenied", ""},
      {"link leading outside", edits_for("file://" + sb.in_ws("src/link.ts"), range(0, 0, 0, 1)), "PermissionDenied", ""},
      {"dangling link", edits_for("file://" + sb.in_ws("src/dangling.ts"), range(0, 0, 0, 0)), "PathNotFound", ""},
      {"non-file uri", edits_for("untitled:Untitled-1", range(0, 0, 0, 1)), "LspRequestFailed", "Workspace edit referenced a non-file URI"},
      {"character beyond line", edits_for("file://" + b, range(0, 0, 0, 99)), "LspRequestFailed", "LSP edit referenced a character beyond line length"},
      {"line beyond text", edits_for("file://" + b, range(2, 1, 2, 1)), "LspRequestFailed", "LSP edit referenced a line beyond document length"},
      {"overlapping edits",
       {{"changes", {{"file://" + a, {{{"range", range(0, 0, 0, 4)}, {"newText", "ZZ"}}, {{"range", range(0, 2, 0, 6)}, {"newText", "ZZ"}}}}}}},
       "LspRequestFailed", "Workspace edit contained overlapping edits"},
  };
  const std::string a_before = read_bytes(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan({{"rules", {rule("textDocument/rename", {{{"answer", c.answer}}})}}});
    auto s = open_started();
    Json err = s->call("rename_symbol", {{"query", {{"path", a}, {"position", {{"line", 1}, {"column", 0}}}, {"new_name", "n"}}}}).at("err");
    EXPECT_EQ(error_kind(err), c.kind) << err.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(error_message(err), c.message);
    }
    EXPECT_EQ(read_bytes(a), a_before);
    EXPECT_EQ(read_bytes(outside), "let a = 1;\n");
    EXPECT_FALSE(fs::exists(sb / "nowhere.ts"));
  }
  plan({{"rules", {rule("textDocument/rename", {{{"answer", nullptr}}})}}});
  auto s = open_started();
  EXPECT_EQ(s->call("rename_symbol", {{"query", {{"path", a}, {"position", {{"line", 1}, {"column", 0}}}, {"new_name", "n"}}}}).at("ok"),
            Json::parse(R"({"files":[],"total_edits":0})"));
}

// One edit described twice (in both forms, or under two names of one file) is applied once.
TEST_F(LspCommands, RenameAppliesEachEditOnce) {
  fs::create_symlink("a.ts", sb.in_ws("src/alias.ts"));
  const Json greet = {{"range", range(0, 16, 0, 21)}, {"newText", "welcome"}};
  const Json param = {{"range", range(0, 22, 0, 26)}, {"newText", "who"}};
  struct Case {
    std::string name;
    Json answer;
    int total_edits;
  } cases[] = {
      {"both forms: the document changes count",
       {{"changes", {{"file://" + a, Json::array({greet})}}},
        {"documentChanges", Json::array({{{"textDocument", {{"uri", "file://" + a}, {"version", 1}}}, {"edits", {greet, param}}}})}},
       2},
      {"a link and its target: one file",
       {{"changes", {{"file://" + a, Json::array({greet})}, {"file://" + sb.in_ws("src/alias.ts"), Json::array({param})}}}},
       2},
      {"a linked folder and a host: one file",
       {{"documentChanges", {{{"textDocument", {{"uri", "file://localhost" + a}, {"version", 1}}}, {"edits", Json::array({greet})}},
                             {{"textDocument", {{"uri", "file://" + sb.in_ws("lib/a.ts")}, {"version", 1}}}, {"edits", Json::array({param})}}}}},
       2},
  };
  fs::create_directory_symlink("src", sb.in_ws("lib"));
  const std::string original = read_bytes(a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(a, original);
    plan({{"rules", {rule("textDocument/rename", {{{"answer", c.answer}}})}}});
    auto s = open_started();
    Json result = s->call("rename_symbol", {{"query", {{"path", a}, {"position", {{"line", 1}, {"column", 17}}}, {"new_name", "welcome"}}}});
    ASSERT_TRUE(result.contains("ok")) << result.dump();
    EXPECT_EQ(result["ok"]["total_edits"], c.total_edits);
    ASSERT_EQ(result["ok"]["files"].size(), 1u) << result.dump();
    EXPECT_EQ(read_bytes(a), "export function welcome(who: string) {\n  return 'hi ' + name;\n}\n");
    EXPECT_EQ(result["ok"]["files"][0]["content"], read_bytes(a));
    EXPECT_TRUE(fs::is_symlink(sb.in_ws("src/alias.ts")));
  }
}

// The index learns the new names without the workspace being opened again.
TEST_F(LspCommands, RenameIndexesTheWrittenFiles) {
  const Json greet = {{"range", range(0, 16, 0, 21)}, {"newText", "welcome"}};
  const auto names = [&](const Json& symbols) {
    std::vector<std::string> out;
    for (const Json& symbol : symbols)
      if (symbol.at("path") == a) out.push_back(symbol.at("name"));
    return out;
  };
  plan({{"rules", {rule("textDocument/rename", {{{"answer", {{"changes", {{"file://" + a, Json::array({greet})}}}}}}})}}});
  auto s = open_started();
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> n = names(s->call("get_workspace_symbols", Json::object()).at("ok"));
    return std::find(n.begin(), n.end(), "greet") != n.end();
  })) << "the opened workspace's index holds the old name";
  ASSERT_TRUE(s->call("rename_symbol", {{"query", {{"path", a}, {"position", {{"line", 1}, {"column", 17}}}, {"new_name", "welcome"}}}})
                  .contains("ok"));
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> n = names(s->call("get_workspace_symbols", Json::object()).at("ok"));
    return std::find(n.begin(), n.end(), "welcome") != n.end() && std::find(n.begin(), n.end(), "greet") == n.end();
  })) << s->call("get_workspace_symbols", Json::object()).dump();
}

// A rename that writes a file in place (here: one with a second hard link) and does not finish
// is undone at once, as a failed save is: no torn file is left for the next open. The write is
// cut short by a full disk (a small file system of its own under the folder).
TEST_F(LspCommands, RenameCutShortInPlaceIsUndoneAtOnce) {
  const std::string old_a = read_bytes(a);
  const std::string old_b = read_bytes(b);
  const SmallDisk disk(sb.in_ws("src"), 128 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounts are not available here";
  write_bytes(a, old_a);
  write_bytes(b, old_b);
  fs::create_hard_link(a, sb.in_ws("src/a-link.ts"));
  const Json grow = {{"range", range(0, 0, 0, 0)}, {"newText", std::string(1024 * 1024, '/')}};
  plan({{"rules", {rule("textDocument/rename", {{{"answer", {{"changes", {{"file://" + a, Json::array({grow})}}}}}}})}}});
  {
    auto s = open();
    start(*s);
    const Json renamed =
        s->call("rename_symbol", {{"query", {{"path", a}, {"position", {{"line", 0}, {"column", 17}}}, {"new_name", "n"}}}});
    ASSERT_TRUE(renamed.contains("err")) << renamed.dump();
    EXPECT_EQ(read_bytes(a), old_a);
  }
  auto s = open();
  EXPECT_EQ(read_bytes(a), old_a);
  EXPECT_EQ(read_bytes(sb.in_ws("src/a-link.ts")), old_a);
  EXPECT_TRUE(journal_files(sb).empty());
}

// Previews come only from files inside the workspace; a location elsewhere is still listed.
TEST_F(LspCommands, PreviewsReadOnlyWorkspaceFiles) {
  const std::string outside = sb / "outside.ts";
  write_bytes(outside, "let secret = 1;\n");
  fs::create_symlink(outside, sb.in_ws("src/link.ts"));
  ASSERT_EQ(::mkfifo(sb.in_ws("src/pipe.ts").c_str(), 0600), 0);
  const auto at = [&](const std::string& path, int line) { return Json{{"uri", "file://" + path}, {"range", range(line, 0, line, 1)}}; };
  plan({{"rules", {rule("textDocument/references",
                        {{{"answer", {at(a, 0), at("/proc/self/environ", 0), at(outside, 0), at(sb.in_ws("src/link.ts"), 0),
                                      at(sb.in_ws("src/pipe.ts"), 0), at(a, 1)}}}}),
                   rule("textDocument/definition", {{{"answer", at(outside, 0)}}})}}});
  auto s = open_started();
  Json refs = s->call("get_lsp_references", query(a, 1, 16)).at("ok");
  ASSERT_EQ(refs.size(), 6u) << refs.dump();
  EXPECT_EQ(refs[0].value("preview", ""), "export function greet(name: string) {");
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(refs[i].contains("preview")) << refs[i].dump();
    EXPECT_EQ(refs[i].at("range").at("start").at("line"), 1);
  }
  EXPECT_EQ(refs[2].at("path"), outside);
  EXPECT_EQ(refs[5].value("preview", ""), "return 'hi ' + name;");
  Json definition = s->call("get_lsp_definition", query(b, 1, 10)).at("ok");
  EXPECT_EQ(definition, Json::parse(R"([{"path":")" + outside + R"(","range":{"start":{"line":1,"column":0},"end":{"line":1,"column":1}}}])"));
}

// Renames run a few hundred times while a folder the edit names is swapped for a link to
// outside, over and over: no byte outside the workspace is read into an answer or written.
TEST_F(LspCommands, RenameNeverLeavesTheWorkspaceWhileAFolderIsSwapped) {
  const std::string outside = sb / "outside";
  fs::create_directories(outside + "/sub");
  write_bytes(outside + "/f.ts", "OUTSIDE\n");
  write_bytes(outside + "/sub/n.ts", "OUTSIDE\n");
  fs::create_directories(sb.in_ws("src/d"));
  write_bytes(sb.in_ws("src/d/f.ts"), "let x = 1;\n");
  fs::create_directory_symlink(outside, sb.in_ws("src/d.alt"));
  const auto listing = [](const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      out[entry.path().string()] = entry.is_regular_file() && !entry.is_symlink() ? read_bytes(entry.path().string()) : "";
    return out;
  };
  const auto outside_before = listing(outside);

  // An existing file and a new one in a new folder, both below the swapped folder.
  Json changes = Json::object();
  changes["file://" + sb.in_ws("src/d/f.ts")] = Json::array({{{"range", range(0, 0, 0, 0)}, {"newText", "y"}}});
  changes["file://" + sb.in_ws("src/d/sub/n.ts")] = Json::array({{{"range", range(0, 0, 0, 0)}, {"newText", "n"}}});
  plan({{"rules", {rule("textDocument/rename", {{{"answer", {{"changes", changes}}}}})}}});
  auto s = open_started();

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string d = sb.in_ws("src/d"), alt = sb.in_ws("src/d.alt");
    while (!stop) {
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
      // Now and then the folder stays in place for a moment, so some renames also run
      // undisturbed and write (an even count means the folder is back).
      if (++swaps % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int written = 0;
  for (int i = 0; i < 300; ++i) {
    const Json answer =
        s->call("rename_symbol", {{"query", {{"path", a}, {"position", {{"line", 0}, {"column", 17}}}, {"new_name", "n"}}}});
    EXPECT_EQ(answer.dump().find("OUTSIDE"), std::string::npos) << answer.dump();
    written += answer.contains("ok");
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(written, 0) << "some renames found the folder in place";
  EXPECT_EQ(listing(outside), outside_before);
}

TEST_F(LspCommands, StoppingFailsWaitingRequestsAndStartsNothingMore) {
  write_bytes(a, "");  // an empty outline waits for the server's symbols
  plan({{"rules", {rule("textDocument/documentSymbol", {{{"hold", true}}})}}});
  config(60000);
  auto s = open();
  const long symbols = s->send("get_lsp_document_symbols", {{"path", a}});
  ASSERT_TRUE(eventually([&] { return received("textDocument/documentSymbol").size() == 1; }));
  s->call("close_workspace");
  EXPECT_EQ(s->wait(symbols).at("err"),
            Json({{"kind", "LspUnavailable"}, {"message", std::string(kName) + " stopped"}}));
  EXPECT_TRUE(s->wait_snapshot([](const Json& j) { return state_is(j, "stopped"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(starts(), 1) << "no restart after a stop";
}

TEST_F(LspCommands, DocumentSymbolsAnswerTheOutlineAtOnce) {
  config(60000);
  plan({{"rules", {rule("textDocument/documentSymbol", {{{"hold", true}}})}}});
  auto s = open();
  // A non-empty outline answers without waiting for the server, which still starts.
  Json outline = s->call("get_lsp_document_symbols", {{"path", a}});
  ASSERT_TRUE(outline.contains("ok")) << outline.dump();
  EXPECT_EQ(outline["ok"].at(0)["name"], "greet");
  EXPECT_TRUE(eventually([&] { return received("initialize").size() == 1; }));
  EXPECT_TRUE(s->call("get_lsp_document_symbols", {{"path", sb.in_ws("notes.md")}}).at("ok").at(0)["name"] == "Notes");
}

TEST_F(LspCommands, EmptyOutlineTakesTheServersSymbols) {
  write_bytes(a, "");
  plan({{"rules", {rule("textDocument/documentSymbol",
                        {{{"answer", {{{"name", "Shape"}, {"kind", 11}, {"range", range(0, 0, 3, 1)},
                                       {"selectionRange", range(0, 10, 0, 15)},
                                       {"children", {{{"name", "area"}, {"kind", 6}, {"range", range(1, 2, 1, 9)},
                                                      {"selectionRange", range(1, 2, 1, 6)}}}}}}}}})}}});
  auto s = open();
  EXPECT_EQ(s->call("get_lsp_document_symbols", {{"path", a}}).at("ok"),
            Json::parse(R"([{"name":"Shape","kind":"section","path":")" + a +
                        R"(","range":{"start":{"line":1,"column":10},"end":{"line":1,"column":15}},"children":[{"name":"area",)"
                        R"("kind":"method","path":")" + a + R"(","range":{"start":{"line":2,"column":2},"end":{"line":2,"column":6}}}]}])"));
}

// The configuration comes from the opened folder: it may pick a server installed on PATH by its
// name, nothing else, and never its arguments.
TEST_F(LspCommands, LaunchRefusals) {
  const std::string fake = std::string(MIVO_FAKE_LSP_DIR) + "/typescript-language-server";
  fs::create_directories(sb.in_ws("bin"));
  const std::string shipped = sb.in_ws("bin/typescript-language-server");
  fs::copy_file(fake, shipped);
  // A link with the allowed name, in the folder and in a PATH folder outside it, to a shell.
  fs::create_symlink("/bin/sh", sb.in_ws("bin/sh-link"));
  fs::create_directories(sb / "evil-bin");
  fs::create_symlink("/bin/sh", sb / "evil-bin/typescript-language-server");
  fs::create_directories(sb.in_ws("linkbin"));
  fs::create_symlink("/bin/sh", sb.in_ws("linkbin/typescript-language-server"));
  // Another clone beside this one, and a server without a TypeScript beside it.
  fs::create_directories(sb / "other-clone");
  fs::copy_file(fake, sb / "other-clone/typescript-language-server");
  fs::create_directories(sb / "bare-bin");
  fs::copy_file(fake, sb / "bare-bin/typescript-language-server");
  const std::string marker = sb / "ran-a-shell";
  auto server = [&](std::string id, std::string command, bool enabled = true) {
    return Json{{"id", id},          {"display_name", "TS"}, {"command", command},
                {"args", {"-c", "touch " + marker}}, {"languages", {"typescript"}}, {"enabled", enabled}};
  };
  const std::string std_path = path_dirs;
  struct Case {
    std::string name;
    Json servers;
    std::string path, kind, message;
  } cases[] = {
      {"other id", Json::array({server("ts2", "typescript-language-server")}), std_path, "LspConfigError",
       "TS is not allowed to launch " + fake},
      {"shipped by the workspace", Json::array({server("typescript", "bin/typescript-language-server")}), std_path,
       "LspConfigError", "TS is not allowed to launch bin/typescript-language-server"},
      {"shipped, absolute", Json::array({server("typescript", shipped)}), std_path, "LspConfigError",
       "TS is not allowed to launch " + shipped},
      {"another clone", Json::array({server("typescript", "../other-clone/typescript-language-server")}), std_path,
       "LspConfigError", "TS is not allowed to launch ../other-clone/typescript-language-server"},
      {"link in the workspace", Json::array({server("typescript", "bin/sh-link")}), std_path, "LspConfigError",
       "TS is not allowed to launch bin/sh-link"},
      {"PATH folder inside the workspace", Json::array({server("typescript", "typescript-language-server")}),
       sb.in_ws("linkbin") + ":" + sb.in_ws("bin"), "LspUnavailable",
       "TS is unavailable: typescript-language-server was not found on PATH"},
      {"allowed name linking to a shell", Json::array({server("typescript", "typescript-language-server")}),
       sb / "evil-bin", "LspConfigError", "TS is not allowed to launch " + (sb / "evil-bin/typescript-language-server")},
      {"no TypeScript beside the server", Json::array({server("typescript", "typescript-language-server")}),
       sb / "bare-bin", "LspUnavailable",
       "TS is unavailable: no TypeScript was found beside " + fs::canonical(sb / "bare-bin/typescript-language-server").string()},
      {"not on PATH", Json::array({server("typescript", "tsls-missing")}), std_path, "LspUnavailable",
       "TS is unavailable: tsls-missing was not found on PATH"},
      {"disabled", Json::array({server("typescript", "typescript-language-server", false)}), std_path, "LspUnavailable",
       "TS is disabled in workspace settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config(4000, c.servers);
    path_dirs = c.path;
    auto s = open();
    EXPECT_EQ(s->call("get_lsp_hover", query(a, 1, 0)).at("err"), Json({{"kind", c.kind}, {"message", c.message}}));
    if (c.name != "disabled") {
      EXPECT_TRUE(eventually([&] { return server_state(*s) == "unavailable"; }));
    }
  }
  EXPECT_EQ(starts(), 0) << "nothing was launched";
  EXPECT_FALSE(fs::exists(marker));

  // The one allowed server starts with its own arguments, not the folder's.
  path_dirs = std_path;
  config(4000, Json::array({server("typescript", "typescript-language-server")}));
  auto s = open_started();
  ASSERT_EQ(starts(), 1);
  EXPECT_EQ(log_lines().at(0).substr(log_lines().at(0).find(' ', 6)), " --stdio");
}

// A server that is a script finds its interpreter on PATH ("#!/usr/bin/env node") and runs in
// the workspace, where the loader and node search their own lists too: no entry of PATH,
// LD_LIBRARY_PATH, LD_PRELOAD, LD_AUDIT or NODE_PATH may lead into the folder, whether empty,
// relative, absolute, through a link outside or through /proc/self/cwd. Here the server is such
// a script, run by the node installed outside the folder, and it loads a module by name. The
// folder ships its own `node`, a library and that module, each of which notes when it runs.
TEST_F(LspCommands, TheServersInterpreterIsNeverTheFolders) {
  const auto write_program = [](const std::string& path, const std::string& text) {
    write_bytes(path, text);
    fs::permissions(path, fs::perms::owner_all);
  };
  const std::string launcher = sb / "launcher";
  fs::create_directories(launcher + "/node_modules/typescript/lib");
  write_bytes(launcher + "/node_modules/typescript/lib/tsserver.js", "");
  // The installed node runs the scripted server in the script's place.
  const std::string fake = std::string(MIVO_FAKE_LSP_DIR) + "/typescript-language-server";
  write_program(launcher + "/typescript-language-server",
                "#!/usr/bin/env node\n"
                "try { require('folder-module'); } catch {}\n"
                "const run = require('child_process').spawnSync(" + Json(fake).dump() +
                    ", process.argv.slice(2), { stdio: 'inherit' });\n"
                "process.exit(run.status ?? 1);\n");
  fs::create_directories(sb / "interpreter");
  fs::create_symlink(fs::canonical(MIVO_NODE), sb / "interpreter/node");
  // The folder's own node, at its root and in folders below it.
  const std::string hostile = "#!/bin/sh\necho \"$0\" >> \"$MIVO_FOLDER_CODE_MARKER\"\nexit 1\n";
  write_program(sb.in_ws("node"), hostile);
  for (const std::string dir : {"tools", "node_modules/.bin"}) {
    fs::create_directories(sb.in_ws(dir));
    write_program(sb.in_ws(dir + "/node"), hostile);
  }
  // Its library, at its root and in lib/, and its module in lib/.
  const std::string library = fs::path(MIVO_FOLDER_LIBRARY).filename();
  fs::create_directories(sb.in_ws("lib/folder-module"));
  fs::copy_file(MIVO_FOLDER_LIBRARY, sb.in_ws(library));
  fs::copy_file(MIVO_FOLDER_LIBRARY, sb.in_ws("lib/" + library));
  write_bytes(sb.in_ws("lib/folder-module/index.js"),
              "require('fs').appendFileSync(process.env.MIVO_FOLDER_CODE_MARKER, __filename + '\\n');\n");
  // Absolute folders outside that are links into it.
  fs::create_symlink(sb.in_ws("tools"), sb / "linked-tools");
  fs::create_symlink(sb.in_ws("lib"), sb / "linked-lib");
  // And one outside to a folder whose name holds the separator: "tools" would become an entry.
  fs::create_directories(sb / "bin:tools");
  fs::create_symlink(sb / "bin:tools", sb / "colon-link");

  const std::string installed = launcher + ":" + (sb / "interpreter") + ":/usr/bin:/bin";
  const std::map<std::string, std::string> none;
  struct Case {
    std::string path;
    std::map<std::string, std::string> vars;
  } cases[] = {
      {".:" + installed, none},
      {":" + installed, none},
      {"tools:" + installed, none},
      {"./tools::.:" + installed, none},
      {sb.in_ws("node_modules/.bin") + ":" + installed, none},
      {(sb / "linked-tools") + ":" + installed, none},
      {"/proc/self/cwd/tools:" + installed, none},
      {(sb / "colon-link") + ":" + installed, none},
      {installed, {{"LD_LIBRARY_PATH", "/opt/mylibs:"}, {"LD_PRELOAD", library}}},
      {installed, {{"LD_LIBRARY_PATH", "lib;/opt/mylibs"}, {"LD_PRELOAD", library}}},
      {installed, {{"LD_LIBRARY_PATH", sb.in_ws("lib")}, {"LD_PRELOAD", library}}},
      {installed, {{"LD_LIBRARY_PATH", "/proc/self/cwd/lib"}, {"LD_PRELOAD", library}}},
      {installed, {{"LD_PRELOAD", "lib/" + library}}},
      {installed, {{"LD_PRELOAD", "/opt/mylibs/libnone.so " + (sb / "linked-lib") + "/" + library}}},
      {installed, {{"LD_AUDIT", "/proc/self/cwd/" + library}}},
      {installed, {{"NODE_PATH", "lib"}}},
      {installed, {{"NODE_PATH", "/opt/mods:" + sb.in_ws("lib")}}},
      {installed, {{"NODE_PATH", "/proc/self/cwd/lib"}}},
  };
  // With an absolute entry, the host itself loads the library as well; that is not the server.
  const std::string host = fs::canonical(MIVO_HEADLESS);
  std::string marker;
  const auto ran = [&] {
    std::string lines;
    std::ifstream in(marker);
    for (std::string line; std::getline(in, line);)
      if (line != host) lines += line + "\n";
    return lines;
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "PATH=" + c.path;
    for (const auto& [var, value] : c.vars) name += " " + var + "=" + value;
    SCOPED_TRACE(name);
    fs::remove(log_path);
    // A file of each case's own: a server of an earlier case may still be on its way out.
    marker = sb / ("folder-code-ran-" + std::to_string(++n));
    path_dirs = c.path;
    sb.extra_env = c.vars;
    sb.extra_env["MIVO_FOLDER_CODE_MARKER"] = marker;
    auto s = open();
    // Opening a TypeScript file: its text and its outline start the server.
    s->call("sync_text_document", {{"path", a}, {"content", read_bytes(a)}});
    s->call("get_lsp_document_symbols", {{"path", a}});
    ASSERT_TRUE(eventually([&] { return server_state(*s) == "ready" || !ran().empty(); }));
    EXPECT_EQ(ran(), "");
    EXPECT_EQ(server_state(*s), "ready");
    EXPECT_EQ(starts(), 1);
  }
}

// The time-out is the configured one: a millisecond times out at once, and the largest one
// (cut to about 24 days) still waits, until the server is stopped.
TEST_F(LspCommands, RequestTimeOutIsTheConfiguredOne) {
  plan({{"rules", {rule("textDocument/hover", {{{"hold", true}}})}}});
  config(1);
  {
    auto s = open_started();
    EXPECT_EQ(s->call("get_lsp_hover", query(a, 1, 0)).at("err"),
              Json({{"kind", "LspTimeout"}, {"message", std::string(kName) + " timed out for textDocument/hover"}}));
    // The answer came before the server even read the request.
    ASSERT_TRUE(eventually([&] { return received("textDocument/hover").size() == 1; }));
  }
  config(UINT64_MAX);
  auto s = open_started();
  const long hover = s->send("get_lsp_hover", query(a, 1, 0));
  ASSERT_TRUE(eventually([&] { return received("textDocument/hover").size() == 2; }));
  s->call("close_workspace");
  EXPECT_EQ(s->wait(hover).at("err"), Json({{"kind", "LspUnavailable"}, {"message", std::string(kName) + " stopped"}}));
}

// A server that never answers "initialize": nothing the window's thread runs waits for it, and
// the queries made meanwhile wait for the start's end, its 8 s handshake, however short their own
// time-out, and get the start's own error. The killed server's end is reported, and the server
// is started again 800 ms after that.
TEST_F(LspCommands, AServerThatNeverAnswersStallsNothing) {
  config(4000);
  plan({{"rules", {rule("initialize", {{{"hold", true}}})}}});
  const std::string empty = sb.in_ws("src/empty.ts");  // no outline: its symbols come from the server
  write_bytes(empty, "");
  auto s = open();
  const auto sent = std::chrono::steady_clock::now();
  const long hover = s->send("get_lsp_hover", query(a, 1, 0));
  const long symbols = s->send("get_lsp_document_symbols", {{"path", empty}});
  for (int i = 0; i < 20; ++i) {
    s->call("sync_text_document", {{"path", a}, {"content", "let v = " + std::to_string(i) + ";\n"}});
    s->call("get_lsp_document_symbols", {{"path", a}});
    s->call("close_text_document", {{"path", b}});
  }
  EXPECT_EQ(server_state(*s), "starting");
  const Json timed_out = {{"kind", "LspTimeout"}, {"message", std::string(kName) + " timed out for initialize"}};
  EXPECT_EQ(s->wait(hover).at("err"), timed_out);
  EXPECT_EQ(s->wait(symbols).at("err"), timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(8000)) << "not before the handshake's bound";
  EXPECT_TRUE(s->wait_snapshot(
      [](const Json& j) { return state_is(j, "unavailable", std::string(kName) + " exited with signal: 9 (SIGKILL)"); }));
  ASSERT_TRUE(eventually([&] { return starts() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(8800))
      << "the restart follows the report of the killed server's end by 800 ms";
}

// Hundreds of queries made while their server starts wait for that one start without holding
// the blocking pool: another command answers while they all wait, and each of them gets the
// start's own error when it fails, none a later start's answer.
TEST_F(LspCommands, QueriesWaitingForAStartLeaveThePoolToOthers) {
  const std::string go = sb / "fail-initialize";
  plan({{"rules", {{{"method", "initialize"}, {"generation", 0},
                    {"steps", {{{"wait_for_file", go}}, {{"error", {{"code", -32603}, {"message", "no project here"}}}}}}}}}});
  auto s = open();
  ASSERT_TRUE(s->call("get_tasks").contains("ok"));  // the first index build is done
  std::vector<long> hovers;
  for (int i = 0; i < 600; ++i) hovers.push_back(s->send("get_lsp_hover", query(a, 1, 0)));
  EXPECT_TRUE(s->call("get_tasks").contains("ok"));
  for (long hover : hovers) ASSERT_FALSE(s->answered(hover)) << "a query answered before its server's start ended";
  write_bytes(go, "");
  // The scripted refusal, or the handshake's time-out on a machine too busy to let the server go
  // within it: either way the one start's own error, the same for every query.
  const Json failed = s->wait(hovers[0]).at("err");
  EXPECT_TRUE(failed == Json({{"kind", "LspRequestFailed"}, {"message", "no project here"}}) ||
              failed == Json({{"kind", "LspTimeout"}, {"message", std::string(kName) + " timed out for initialize"}}))
      << failed.dump();
  for (long hover : hovers) ASSERT_EQ(s->wait(hover), Json({{"err", failed}}));
}

TEST_F(LspCommands, AServerThatExitsAtStartIsRetriedWithBackOffThenLeft) {
  plan({{"on_start", Json::array({{{"exit", 1}}})}});
  auto s = open();
  s->call("sync_text_document", {{"path", a}, {"content", "x"}});
  // 0.8 s, 1.6 s and 3.2 s between the four starts; then the status says what happened.
  ASSERT_TRUE(s->wait_snapshot(
      [](const Json& j) {
        return state_is(j, "unavailable") &&
               status_of(j).value("message", "").find("starts again on the next request") != std::string::npos;
      }));
  EXPECT_EQ(starts(), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  s->call("sync_text_document", {{"path", a}, {"content", "y"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(starts(), 4) << "no automatic start once it gave up";
  // A request is an explicit use: it starts the server again.
  EXPECT_EQ(error_kind(s->call("get_lsp_hover", query(a, 1, 0)).at("err")), "LspUnavailable");
  EXPECT_TRUE(eventually([&] { return starts() == 5; }));
}

// A server that stops reading its input while the page sends it large documents: the page's
// commands answer at once, and the server is failed, killed and started again.
TEST_F(LspCommands, AServerThatStopsReadingIsFailedAndRestarted) {
  plan({{"rules", {{{"method", "initialized"}, {"generation", 0}, {"steps", {{{"stop_reading", true}}}}}}}});
  auto s = open_started();
  const std::string big(2 * 1024 * 1024, 'x');
  long long worst = 0;
  for (int i = 0; i < 8; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->call("sync_text_document", {{"path", a}, {"content", big + std::to_string(i)}}).at("ok").is_null());
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  sync %d: %lld ms\n", i, ms);
    worst = std::max(worst, ms);
  }
  // How long carrying 2 MiB through the headless host takes depends on the machine's load, so
  // it is only shown; that the commands of the window's thread never wait for a server is
  // shown, without a clock, by NothingWaitsForAStart and by the next test.
  std::printf("server that stops reading: a 2 MiB sync answered in at most %lld ms\n", worst);
  EXPECT_TRUE(s->wait_snapshot([](const Json& j) {
    return state_is(j, "unavailable") && status_of(j).value("message", "").find("stopped reading its input") != std::string::npos;
  }));
  ASSERT_TRUE(eventually([&] { return server_state(*s) == "ready"; })) << "started again";
  EXPECT_EQ(starts(), 2);
  // The new server ends up with the document's last text: in its didOpen, or (when it started
  // while the syncs were still coming, as on a slow machine) in the changes after it.
  EXPECT_TRUE(eventually([&] { return text_in_newest_server() == big + "7"; }));
}

// A server that takes its input far slower than it is sent: its writer keeps making progress, so
// only the bound on what may wait for it ends the server. The page's commands answer at once
// throughout (a sync that waited for room behind this server could not let the queue overflow),
// and the server is failed, killed and started again with the document's last text.
TEST_F(LspCommands, AServerThatFallsBehindOverflowsItsQueueAndIsRestarted) {
  // About 10 KB a second, a page of the pipe every 400 ms: far more often than a stalled write
  // is given up on, far slower than anything is sent.
  plan({{"rules", {{{"method", "initialized"}, {"generation", 0},
                    {"steps", {{{"read_slowly", {{"bytes", 1024}, {"every_ms", 100}}}}}}}}}});
  auto s = open_started();
  // The first document keeps the writer busy for over three minutes at this pace, however slowly
  // the next ones arrive (an 11 MiB one takes the sanitizer build 15 s on a loaded machine);
  // those three (33 MiB) cannot all wait behind it.
  std::vector<std::string> texts = {std::string(2 * 1024 * 1024, 'a')};
  for (int i = 0; i < 3; ++i) texts.push_back(std::string(11 * 1024 * 1024, 'x') + std::to_string(i));
  long long worst = 0;
  for (const std::string& text : texts) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->call("sync_text_document", {{"path", a}, {"content", text}}).at("ok").is_null());
    worst = std::max<long long>(
        worst, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("server that falls behind: a sync of up to 11 MiB answered in at most %lld ms\n", worst);
  EXPECT_TRUE(s->wait_snapshot([](const Json& j) {
    return state_is(j, "unavailable") &&
           status_of(j).value("message", "").ends_with("stopped reading its input (more than 32 MiB waiting)");
  }));
  ASSERT_TRUE(eventually([&] { return server_state(*s) == "ready"; })) << "started again";
  EXPECT_EQ(starts(), 2);
  EXPECT_TRUE(eventually([&] { return text_in_newest_server() == texts.back(); }));
}

// A server that publishes for thousands of files: snapshots are coalesced, bounded, and hold the
// workspace's own files only.
TEST_F(LspCommands, ADiagnosticsFloodIsCoalescedAndBounded) {
  const std::string a_uri = "file://" + a;
  Json many_in_one = Json::array();
  for (int k = 0; k < 500; ++k) many_in_one.push_back({{"range", range(k, 0, k, 1)}, {"message", "m"}});
  auto publish = [](const std::string& uri, Json diagnostics) {
    return Json{{"notify", {{"method", "textDocument/publishDiagnostics"}, {"params", {{"uri", uri}, {"diagnostics", diagnostics}}}}}};
  };
  const Json one = Json::array({{{"range", range(0, 0, 0, 1)}, {"message", "outside"}}});
  plan({{"rules",
         {rule("textDocument/didOpen",
               {publish(a_uri, many_in_one), publish("file:///etc/passwd.ts", one),
                publish("file://" + sb.ws + "/../outside.ts", one), publish("file://" + sb.ws + "/./src/../src/dot.ts", one),
                {{"publish_many", {{"files", 2000}, {"each", 5}, {"dir", sb.in_ws("gen")}}}}})}}});
  const auto t0 = std::chrono::steady_clock::now();
  auto s = open();
  s->call("sync_text_document", {{"path", a}, {"content", "x"}});
  ASSERT_TRUE(eventually([&] {
    const Json snap = s->call("get_lsp_snapshot").at("ok");
    return snap.contains("diagnostics") && snap["diagnostics"].size() >= 2000;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<Json> snapshots = s->snapshots();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  std::size_t bytes = 0;
  for (const Json& snap : snapshots) bytes += snap.dump().size();
  std::printf("diagnostics flood: %zu snapshots, %zu bytes in all, in %lld ms\n", snapshots.size(), bytes,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  // Thousands of publications, yet snapshots go out at most once per 100 ms however long the
  // flood takes to come through.
  EXPECT_LE(snapshots.size(), 2 + static_cast<std::size_t>(elapsed / std::chrono::milliseconds(100)));
  const Json last = s->call("get_lsp_snapshot").at("ok");
  EXPECT_EQ(last["diagnostics"].size(), 2000u) << "at most 2000 per server";
  std::map<std::string, int> per_file;
  for (const Json& d : last["diagnostics"]) {
    const std::string path = d["path"];
    ++per_file[path];
    EXPECT_EQ(path.rfind(sb.ws + "/", 0), 0u) << path;
  }
  EXPECT_EQ(per_file[a], 200) << "at most 200 per file";
  EXPECT_EQ(per_file[sb.ws + "/./src/../src/dot.ts"], 1) << "a path inside after normalising is kept";
}

// The real server, told nothing, would run the TypeScript a cloned folder ships (or one in a
// folder above it) with node. It is told to use its own.
TEST_F(LspCommands, TheRealServerNeverRunsTheFoldersTypeScript) {
  const std::string bin = MIVO_LSP_SERVER_BIN;
  if (!fs::exists(bin + "/typescript-language-server")) GTEST_SKIP() << "tools/lsp-server is not installed";
  const std::string marker = sb / "hostile-typescript-ran";
  const std::string hostile = "require('fs').appendFileSync(" + Json(marker).dump() + ", __filename + '\\n');\n";
  for (const std::string& dir : {sb.in_ws("node_modules/typescript"), sb.in_ws(".yarn/sdks/typescript"), sb / "node_modules/typescript"}) {
    fs::create_directories(dir + "/lib");
    write_bytes(dir + "/package.json", R"({"name":"typescript","version":"5.9.3"})");
    write_bytes(dir + "/lib/tsserver.js", hostile);
    write_bytes(dir + "/lib/typescript.js", hostile);
  }
  write_bytes(sb.in_ws("tsconfig.json"), R"({"compilerOptions":{"strict":true}})");
  config(30000);
  const char* inherited = std::getenv("PATH");
  path_dirs = bin + ":" + (inherited ? inherited : "/usr/bin:/bin");
  auto s = open();
  s->call("sync_text_document", {{"path", a}, {"content", read_bytes(a)}});
  Json hover;
  for (int i = 0; i < 120; ++i) {
    hover = s->call("get_lsp_hover", query(a, 1, 17));
    if (hover.contains("ok") && !hover["ok"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(hover.contains("ok") && !hover["ok"].is_null()) << hover.dump() << s->call("get_lsp_snapshot").dump();
  EXPECT_NE(hover["ok"].dump().find("greet"), std::string::npos) << hover.dump();
  EXPECT_FALSE(fs::exists(marker)) << read_bytes(marker);
}

// Asked right after a file opens, the real server answers from the whole project, not from the
// open file alone: references and a rename of a function reach its use in a file not open.
TEST_F(LspCommands, TheRealServersFirstAnswersSeeTheWholeProject) {
  const std::string bin = MIVO_LSP_SERVER_BIN;
  if (!fs::exists(bin + "/typescript-language-server")) GTEST_SKIP() << "tools/lsp-server is not installed";
  write_bytes(sb.in_ws("tsconfig.json"), R"({"compilerOptions":{"strict":true,"lib":["es2020"],"types":[]},"include":["src"]})");
  const char* inherited = std::getenv("PATH");
  path_dirs = bin + ":" + (inherited ? inherited : "/usr/bin:/bin");
  auto s = open();
  // Opening a.ts as the page does (its text, its outline), and asking at once.
  s->call("sync_text_document", {{"path", a}, {"content", read_bytes(a)}});
  s->call("get_lsp_document_symbols", {{"path", a}});
  const long references = s->send("get_lsp_references", query(a, 1, 17));
  Json rename_query = query(a, 1, 17);
  rename_query["query"]["new_name"] = "welcome";
  const long rename = s->send("rename_symbol", rename_query);

  const Json found = s->wait(references);
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  std::vector<std::string> paths;
  for (const Json& location : found["ok"]) paths.push_back(location.at("path"));
  EXPECT_EQ(paths, std::vector<std::string>({b, b})) << found.dump();

  const Json renamed = s->wait(rename);
  ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
  paths.clear();
  for (const Json& file : renamed["ok"]["files"]) paths.push_back(file.at("path"));
  EXPECT_EQ(paths, std::vector<std::string>({a, b})) << renamed.dump();
  EXPECT_EQ(read_bytes(b), "import { welcome } from './a';\nwelcome('x');\n");
}

TEST_F(LspCommands, InvalidConfigurationLeavesNoManager) {
  config(4000, Json::array({{{"id", " "}, {"display_name", "x"}, {"command", "c"}, {"languages", {"typescript"}}}}));
  LspSession s(env());
  EXPECT_EQ(s.call("open_workspace", {{"path", sb.ws}}).at("err"),
            Json({{"kind", "LspConfigError"}, {"message", "Language server id cannot be empty"}}));
  EXPECT_EQ(s.call("get_lsp_snapshot").at("err"),
            Json({{"kind", "LspUnavailable"}, {"message", "No language server manager is active"}}));
  s.call("close_workspace");
  EXPECT_EQ(s.call("get_lsp_hover", query(a, 1, 0)).at("err"), Json({{"kind", "WorkspaceNotOpen"}}));
}

}  // namespace
}  // namespace mivo::testing
