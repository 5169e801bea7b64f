#include "web.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace mivo::shell::web {
namespace {

AssetLoader loader(std::map<std::string, std::string> files) {
  return [files = std::move(files)](std::string_view path) -> std::optional<std::string> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ResolveAsset, ExactThenHtmlThenIndexThenDefaultDocument) {
  auto load = loader({{"/index.html", "root"},
                      {"/docs.html", "docs"},
                      {"/guide/index.html", "guide"},
                      {"/assets/a.js", "js"}});
  struct Case {
    const char* request;
    const char* found;
  } cases[] = {
      {"/assets/a.js", "/assets/a.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/", "/index.html"},
      {"/Assets/A.js", "/index.html"},  // exact: letter case matters
      {"/missing.png", "/index.html"},
  };
  for (const auto& c : cases) {
    auto asset = resolve_asset(load, c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(asset->path, c.found) << c.request;
  }
  EXPECT_FALSE(resolve_asset(loader({{"/a.js", "x"}}), "/b.js"));
}

TEST(ContentType, WebTypesAndGuesses) {
  struct Case {
    const char* path;
    std::string body;
    const char* type;
  } cases[] = {
      {"/assets/index-1a2b3c4d.js", "", "text/javascript"},
      {"/assets/pdf.worker-1a2b3c4d.mjs", "", "text/javascript"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/index.css", "", "text/css"},
      {"/mivo.svg", "<svg/>", "image/svg+xml"},
      {"/assets/Inter.woff2", "wOF2", "font/woff2"},
      {"/favicon.png", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.body), c.type) << c.path;
}

TEST(PolicyHeader, AddsDigestsToScriptSrc) {
  const std::vector<std::string> digests = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(policy_header("default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:",
                          digests),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  // An existing script-src keeps its sources and gets the digests.
  EXPECT_EQ(policy_header("default-src 'none'; Script-Src 'self' 'wasm-unsafe-eval';", digests),
            "default-src 'none'; Script-Src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='");
  // Without script-src the scripts fall back to default-src, so the new directive starts from it.
  EXPECT_EQ(policy_header("default-src 'self' data:", {}), "default-src 'self' data:; script-src 'self' data:");
  EXPECT_EQ(policy_header("", {}), "script-src 'self'");
}

TEST(ParseInvoke, AcceptsOnlyCmdStringAndArgsObject) {
  auto ok = parse_invoke(R"({"cmd":"read_file","args":{"path":"/w/a.md"}})");
  ASSERT_TRUE(std::holds_alternative<Invoke>(ok));
  EXPECT_EQ(std::get<Invoke>(ok).cmd, "read_file");
  EXPECT_EQ(std::get<Invoke>(ok).args, Json({{"path", "/w/a.md"}}));

  for (const char* no_args : {R"({"cmd":"get_tasks"})", R"({"cmd":"get_tasks","args":null})"}) {
    auto parsed = parse_invoke(no_args);
    ASSERT_TRUE(std::holds_alternative<Invoke>(parsed)) << no_args;
    EXPECT_EQ(std::get<Invoke>(parsed).args, Json::object()) << no_args;
  }
  for (const char* bad : {"", "[]", "\"get_tasks\"", R"({"args":{}})", R"({"cmd":1,"args":{}})",
                          R"({"cmd":"x","args":[1]})", R"({"cmd":"x","args":"a"})", "{not json"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_invoke(bad))) << bad;
  }
}

TEST(ParseInvoke, RefusesMessagesNestedTooDeeply) {
  auto nest = [](std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  const std::string reason = ": nesting deeper than 127 arrays and objects";
  struct Case {
    std::string message;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"cmd":"read_file","args":{"path":)" + nest(300000) + "}}",
       "invalid args `path` for command `read_file`" + reason},
      {R"({"args":{"path":)" + nest(300000) + R"(},"cmd":"read_file"})",
       "invalid args `path` for command `read_file`" + reason},
      {R"({"cmd":"read_file","other":)" + nest(300000) + "}", "invalid command message" + reason},
      {R"({"cmd":"read_file","args":{"path":)" + nest(126) + "}}",
       "invalid args `path` for command `read_file`" + reason},
      {R"({"cmd":"read_file","args":{"path":)" + nest(125) + "}}", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_invoke(c.message);
    if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<Invoke>(parsed));
      EXPECT_EQ(std::get<Invoke>(parsed).args["path"].dump().size(), 2 * 125 + 1);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.refusal;
      EXPECT_EQ(std::get<std::string>(parsed), c.refusal);
    }
  }
}

TEST(Envelope, OkAndErrAndSafeDump) {
  EXPECT_EQ(dump(envelope({true, nullptr})), R"({"ok":null})");
  EXPECT_EQ(dump(envelope({false, Json{{"kind", "WorkspaceNotOpen"}}})), R"({"err":{"kind":"WorkspaceNotOpen"}})");
  // Invalid UTF-8 must not throw on the way to the page.
  EXPECT_EQ(dump(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  // An answer written as text by its command crosses as it stands, in the same envelope.
  EXPECT_EQ(envelope_text({true, nullptr, R"([{"name":"é"}])"}), R"({"ok":[{"name":"é"}]})");
  EXPECT_EQ(envelope_text({true, Json::array({1})}), R"({"ok":[1]})");
  EXPECT_EQ(envelope_text({false, Json("no")}), R"({"err":"no"})");
}

TEST(AnswerStore, AKeptAnswerIsReadOnceInWholeCharactersAndOnlyByItsExactToken) {
  AnswerStore store;
  // "é" and "𝄞" are two and four bytes: pieces of five bytes never split them.
  const std::string text = "{\"ok\":\"aé𝄞bc\"}";
  const std::string token = store.keep(std::string(text), 0);
  EXPECT_EQ(stored_answer_reply(token, text.size()), R"({"stored":{"token":")" + token + R"(","bytes":18}})");
  std::string near = token;
  near.back() = near.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {near, token.substr(0, 31), token + "0", std::string()})
    EXPECT_FALSE(store.next_piece(wrong, 5, 0)) << wrong;

  std::vector<std::string> pieces;
  for (bool last = false; !last;) {
    auto piece = store.next_piece(token, 5, 0);
    ASSERT_TRUE(piece);
    pieces.push_back(piece->text);
    last = piece->last;
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"{\"ok\"", ":\"aé", "𝄞b", "c\"}"}));
  EXPECT_EQ(piece_reply({"{\"ok\"", false}), "+{\"ok\"");
  EXPECT_EQ(piece_reply({"c\"}", true}), ".c\"}");
  EXPECT_FALSE(store.next_piece(token, 5, 0));  // read once
  EXPECT_EQ(store.size(), 0u);
}

TEST(AnswerStore, UnreadAnswersGoByCountTimeAndReload) {
  int next = 0;
  AnswerStore store([&next] { return "t" + std::to_string(next++); });
  for (int i = 0; i < 6; ++i) store.keep("answer " + std::to_string(i), i * 1000);
  // Only the newest few are kept.
  EXPECT_EQ(store.size(), AnswerStore::kMaxKept);
  EXPECT_FALSE(store.next_piece("t0", 100, 6000));
  EXPECT_FALSE(store.next_piece("t1", 100, 6000));
  // Each goes when its time is up; one being read lives on.
  ASSERT_TRUE(store.next_piece("t2", 4, 3000 + AnswerStore::kLifetimeMs - 1));
  store.expire(3000 + AnswerStore::kLifetimeMs);
  EXPECT_FALSE(store.next_piece("t3", 100, 0));
  EXPECT_EQ(store.next_piece("t2", 100, 0)->text, "er 2");
  EXPECT_EQ(store.size(), 2u);
  store.clear();
  EXPECT_FALSE(store.next_piece("t5", 100, 0));

  // A text that cannot be kept is left to its caller.
  AnswerStore broken([]() -> std::string { throw std::runtime_error("no token"); });
  std::string text = "kept?";
  EXPECT_THROW(broken.keep(std::move(text), 0), std::runtime_error);
  EXPECT_EQ(text, "kept?");

  // Tokens come from the kernel's random source: 128 bits, never the same twice.
  const std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// Room for a new answer is made among those nobody reads: one being read is read to its end
// however many are kept meanwhile, unless its reading stalls for the lifetime.
TEST(AnswerStore, AnAnswerBeingReadIsNeverDroppedForRoom) {
  int next = 0;
  AnswerStore store([&next] { return "t" + std::to_string(next++); });
  auto read_rest = [&](const std::string& token, std::int64_t now) {
    std::string text;
    for (bool last = false; !last;) {
      auto piece = store.next_piece(token, 4, now);
      if (!piece) return std::string("(dropped)");
      text += piece->text;
      last = piece->last;
    }
    return text;
  };
  for (int i = 0; i < 4; ++i) store.keep("answer " + std::to_string(i), i);
  // t0 and t2 are being read: the next two answers take the places of t1 and t3, unread.
  ASSERT_EQ(store.next_piece("t0", 4, 10)->text, "answ");
  ASSERT_EQ(store.next_piece("t2", 4, 10)->text, "answ");
  store.keep("answer 4", 20);
  store.keep("answer 5", 21);
  EXPECT_FALSE(store.next_piece("t1", 4, 22));
  EXPECT_FALSE(store.next_piece("t3", 4, 22));
  // All four being read: a fifth is kept beside them, and each is read whole.
  ASSERT_TRUE(store.next_piece("t4", 4, 30));
  ASSERT_TRUE(store.next_piece("t5", 4, 30));
  store.keep("answer 6", 40);
  EXPECT_EQ(store.size(), 5u);
  EXPECT_EQ(read_rest("t0", 50), "er 0");
  EXPECT_EQ(read_rest("t2", 50), "er 2");
  EXPECT_EQ(read_rest("t6", 50), "answer 6");
  EXPECT_EQ(store.size(), 2u);

  // A reading that stalled for the lifetime counts as not being read: it goes first.
  store.clear();
  next = 10;
  for (int i = 10; i < 14; ++i) store.keep("answer number " + std::to_string(i), 100);
  ASSERT_TRUE(store.next_piece("t10", 4, 100));
  const std::int64_t later = 100 + AnswerStore::kLifetimeMs;
  ASSERT_TRUE(store.next_piece("t11", 4, later - 1));
  for (int i = 12; i < 14; ++i) ASSERT_TRUE(store.next_piece("t" + std::to_string(i), 4, later - 1));
  store.keep("answer 14", later);
  EXPECT_FALSE(store.next_piece("t10", 4, later));
  EXPECT_EQ(read_rest("t11", later), "er number 11");
}

TEST(Origin, OnlyOwnPagesAndBlankFrames) {
  struct Case {
    const char* uri;
    bool app, nav;
  } cases[] = {
      {"mivo://localhost/index.html", true, true},
      {"mivo://localhost/", true, true},
      {"mivo://localhost", false, false},
      {"mivo://localhost.evil.example/", false, false},
      {"mivo://other/index.html", false, false},
      {"file:///home/u/notes.md", false, false},
      {"https://example.com/", false, false},
      {"about:blank", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
    EXPECT_EQ(navigation_allowed(c.uri), c.nav) << c.uri;
  }
}

TEST(Downloads, OnlyThePagesOwnDataIsADownloadAndNamesLoseTheirFolders) {
  EXPECT_TRUE(is_page_download_uri("blob:mivo://localhost/5b1e0c2a"));
  EXPECT_FALSE(is_page_download_uri("mivo://localhost/index.html"));
  EXPECT_FALSE(is_page_download_uri("https://example.com/a.svg"));

  const std::pair<const char*, const char*> names[] = {
      {"flowchart.svg", "flowchart.svg"},
      {"../../.bashrc", ".bashrc"},
      {"a\\b.svg", "b.svg"},
      {"", "download"},
      {"docs/", "download"},
      {"..", "download"},
  };
  for (const auto& [suggested, expected] : names) EXPECT_EQ(download_file_name(suggested), expected) << suggested;
}

TEST(EventMessage, PayloadIsInsertedAsJson) {
  EXPECT_EQ(event_message("mivo://terminal-exit", 3, R"({"terminal_id":1})"),
            R"({"event":"mivo://terminal-exit","id":3,"payload":{"terminal_id":1}})");
}

TEST(StoredTheme, SettingsPathFollowsTheConfigurationFolder) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  EXPECT_EQ(stored_settings_path(env({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})), "/x/mivo/settings.json");
  EXPECT_EQ(stored_settings_path(env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})), "/h/.config/mivo/settings.json");
  EXPECT_EQ(stored_settings_path(env({{"USERPROFILE", "/p"}})), "/p/.config/mivo/settings.json");
  EXPECT_EQ(stored_settings_path(env({})), "");
}

TEST(StoredTheme, ScriptOnlyForAKnownTheme) {
  const std::string dark = stored_theme_script(R"({"version": 1, "theme": "dark"})");
  EXPECT_NE(dark.find("var stored = 'dark';"), std::string::npos);
  EXPECT_NE(stored_theme_script(R"({"version": 1, "theme": "system"})").find("prefers-color-scheme: light"),
            std::string::npos);
  for (const char* bad : {"", "not json", "[]", R"({"theme": 3})", R"({"theme": "blue"})",
                          R"({"theme": "dark'); alert(1); ('"})", R"({"version": 1})"}) {
    EXPECT_EQ(stored_theme_script(bad), "") << bad;
  }
}

TEST(ParseVersion, Parts) {
  auto v = parse_version("0.1.0");
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.micro, 0u);
  auto w = parse_version("2.50");
  EXPECT_EQ(w.major, 2u);
  EXPECT_EQ(w.minor, 50u);
  EXPECT_EQ(w.micro, 0u);
}

TEST(CloseFlow, ThePageDecidesAndOnlySilenceRunsIntoTheGracePeriod) {
  using A = CloseFlow::Action;
  {  // nothing unsaved: the page lets the window go at once
    CloseFlow flow;
    EXPECT_EQ(flow.request(), A::kAsk);
    EXPECT_EQ(flow.page_answered(flow.ticket(), false), A::kClose);
    EXPECT_TRUE(flow.closing());
    EXPECT_EQ(flow.request(), A::kLetGo);  // a second close goes straight through
  }
  {  // the user is asked, chooses Cancel, and later closes for good
    CloseFlow flow;
    flow.request();
    EXPECT_EQ(flow.page_answered(flow.ticket(), true), A::kWait);
    EXPECT_EQ(flow.decision(false), A::kStay);
    EXPECT_FALSE(flow.closing());
    EXPECT_EQ(flow.decision(true), A::kRejected);  // nobody asked any more
    flow.request();
    EXPECT_EQ(flow.page_answered(flow.ticket(), true), A::kWait);
    EXPECT_EQ(flow.decision(true), A::kClose);
    EXPECT_TRUE(flow.closing());
  }
  {  // answers of an earlier question, or of a page that has been reloaded, do not count
    CloseFlow flow;
    flow.request();
    auto first = flow.ticket();
    EXPECT_EQ(flow.request(), A::kAsk);  // asked again before the page answered
    EXPECT_EQ(flow.page_answered(first, false), A::kNone);
    EXPECT_EQ(flow.page_reloaded(), A::kStay);
    EXPECT_EQ(flow.page_answered(flow.ticket(), false), A::kNone);
    EXPECT_EQ(flow.decision(true), A::kRejected);
    EXPECT_EQ(flow.page_reloaded(), A::kNone);
  }
}

TEST(CloseFlow, ASilentPageWithUnsavedWorkIsNeverClosedWithoutAskingTheUser) {
  using A = CloseFlow::Action;
  {  // nothing unsaved: silence runs into the grace period and the window goes
    CloseFlow flow;
    flow.request();
    EXPECT_EQ(flow.grace_over(false), A::kDestroy);
    EXPECT_TRUE(flow.closing());
  }
  {  // unsaved work: the user is asked; Wait gives the page another grace period, and its
     // late answer takes the question away
    CloseFlow flow;
    flow.request();
    const auto ticket = flow.ticket();
    EXPECT_EQ(flow.grace_over(true), A::kAskUser);
    EXPECT_EQ(flow.user_answered(false), A::kKeepWaiting);
    EXPECT_EQ(flow.grace_over(true), A::kAskUser);
    EXPECT_EQ(flow.page_answered(ticket, true), A::kWait);
    EXPECT_EQ(flow.user_answered(true), A::kNone);  // too late: the page asks its own question
    EXPECT_FALSE(flow.closing());
  }
  {  // Close Anyway ends it, and the page's late answer no longer counts
    CloseFlow flow;
    flow.request();
    const auto ticket = flow.ticket();
    EXPECT_EQ(flow.grace_over(true), A::kAskUser);
    EXPECT_EQ(flow.user_answered(true), A::kDestroy);
    EXPECT_TRUE(flow.closing());
    EXPECT_EQ(flow.page_answered(ticket, true), A::kNone);
  }
  {  // a page that agreed to close but did not let go has had its say
    CloseFlow flow;
    flow.request();
    EXPECT_EQ(flow.page_answered(flow.ticket(), false), A::kClose);
    EXPECT_EQ(flow.grace_over(true), A::kDestroy);
  }
}

}  // namespace
}  // namespace mivo::shell::web
