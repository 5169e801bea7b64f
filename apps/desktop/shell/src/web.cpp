/*
 * Serves a page's assets and guards it in a desktop shell. The helpers resolve and type assets,
 * build a content security policy carrying script digests, parse command messages and wrap answers
 * in ok/err envelopes, and check navigation and download names. AnswerStore keeps large answers
 * under random tokens: keep stores one, next_piece hands it out in UTF-8-safe pieces and drops it
 * after the last, and expire removes entries left untouched too long. CloseFlow is a state machine
 * whose ticket counter makes stale page answers to a close question count for nothing.
 */
#include "web.hpp"

#include <gio/gio.h>
#include <sys/random.h>

#include "mivo/shell/request.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace mivo::shell::web {

namespace {

// Compares from the back, folding case through std::tolower, so "app.JS" ends with ".js".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

// Narrows the view without copying, so the result points into the caller's buffer and must not
// outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Directive name (lower case) and the rest of the directive.
std::pair<std::string, std::string_view> split_directive(std::string_view directive) {
  directive = trim(directive);
  auto space = directive.find_first_of(" \t");
  std::string name(directive.substr(0, space));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Without a space or tab the whole directive is the name and rest is empty; "Script-Src 'self'"
  // gives "script-src" and "'self'".
  std::string_view rest = space == std::string_view::npos ? std::string_view{} : trim(directive.substr(space));
  return {name, rest};
}

}  // namespace

std::optional<Asset> resolve_asset(const AssetLoader& load, std::string_view path) {
  if (!load) return std::nullopt;
  const std::string p(path);
  // Fallbacks run in order, so "/about" tries "/about", "/about.html", "/about/index.html" and
  // then "/index.html"; the Asset records whichever candidate loaded.
  for (std::string candidate : {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
    if (auto body = load(candidate)) return Asset{std::move(candidate), std::move(*body)};
  }
  return std::nullopt;
}

std::string content_type(std::string_view path, std::string_view body) {
  // GIO's database does not know some web types, or names them differently.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kKnown{{
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  }};
  // The table wins over GIO; the first suffix that matches, ignoring case, decides.
  for (const auto& [ext, type] : kKnown) {
    if (ends_with_ci(path, ext)) return std::string(type);
  }
  const std::string name(path);
  gboolean uncertain = FALSE;
  // GIO sees the name and at most the first 4096 body bytes; the uncertain flag is not consulted,
  // and a missing guess or MIME name leaves application/octet-stream.
  gchar* guessed = g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(body.data()),
                                        std::min<std::size_t>(body.size(), 4096), &uncertain);
  std::string mime = "application/octet-stream";
  if (guessed) {
    if (gchar* m = g_content_type_get_mime_type(guessed)) {
      mime = m;
      g_free(m);
    }
    g_free(guessed);
  }
  return mime;
}

std::string policy_header(std::string_view policy, const std::vector<std::string>& digests) {
  std::vector<std::string> directives;
  std::string default_sources = "'self'";
  bool has_script_src = false;
  std::size_t start = 0;
  // Using <= runs the text after the last ';' as a final segment, and an empty policy as one empty
  // segment, which yields just "script-src 'self'" plus digests.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = trim(policy.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    auto [name, rest] = split_directive(directive);
    std::string text(directive);
    // A later non-empty default-src replaces an earlier one; its sources seed the script-src added
    // when the policy has none.
    if (name == "default-src" && !rest.empty()) default_sources = std::string(rest);
    if (name == "script-src") {
      has_script_src = true;
      // Digests go onto every script-src directive present, keeping the page's own sources before
      // them.
      for (const auto& d : digests) text += " " + d;
    }
    directives.push_back(std::move(text));
  }
  if (!has_script_src) {
    std::string text = "script-src " + default_sources;
    for (const auto& d : digests) text += " " + d;
    directives.push_back(std::move(text));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::variant<Invoke, std::string> parse_invoke(std::string_view json_text) {
  static const std::string kShape = "invalid command message: expected {cmd: string, args: object}";
  ParsedRequest parsed = parse_request(json_text);
  Json& message = parsed.value;
  // Anything but an object with a string cmd gets the same fixed shape message.
  if (message.is_discarded() || !message.is_object()) return kShape;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return kShape;
  // Depth is checked only after cmd is known, so too_deep_answer can name the command.
  if (parsed.too_deep) return too_deep_answer(parsed, cmd->get_ref<const std::string&>(), "invalid command message");
  Invoke invoke{std::move(cmd->get_ref<std::string&>()), Json::object()};
  auto args = message.find("args");
  // Missing or null args become an empty object; any other non-object is rejected.
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) return kShape;
    invoke.args = std::move(*args);
  }
  return invoke;
}

Json envelope(Answer answer) {
  Json out = Json::object();
  out[answer.ok ? "ok" : "err"] = std::move(answer.value);
  return out;
}

std::string envelope_text(Answer answer) {
  // Non-empty text is taken as ready JSON and wrapped as it stands: ok with "[1,2]" gives
  // {"ok":[1,2]}.
  if (answer.text.empty()) return dump(envelope(std::move(answer)));
  // Put around the text where it lies: a large answer is not copied into a second buffer.
  std::string text = std::move(answer.text);
  text.insert(0, answer.ok ? "{\"ok\":" : "{\"err\":");
  text += '}';
  return text;
}

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped;
    // EINTR is retried and any other error throws.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for an answer's token");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Each byte becomes two lowercase hex digits, high nibble first, giving a 32-character token.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

std::string stored_answer_reply(std::string_view token, std::size_t bytes) {
  // The token goes in unescaped, so it must contain no JSON quote or backslash.
  return R"({"stored":{"token":")" + std::string(token) + R"(","bytes":)" + std::to_string(bytes) + "}}";
}

bool AnswerStore::being_read(const Kept& kept, std::int64_t now_ms) {
  // Counts as being read once a piece was taken and the last one is younger than kLifetimeMs.
  return kept.read > 0 && now_ms - kept.at < kLifetimeMs;
}

std::string AnswerStore::keep(std::string&& text, std::int64_t now_ms) {
  std::string token = make_token_();
  // Room is made by dropping the oldest answers that nobody is reading; one being read stays,
  // or its reader would be left with part of it.
  while (kept_.size() >= kMaxKept) {
    auto idle = std::ranges::find_if(kept_, [&](const Kept& k) { return !being_read(k, now_ms); });
    // With every kept answer being read nothing is dropped and the new one is still added, so the
    // store can grow past kMaxKept.
    if (idle == kept_.end()) break;
    kept_.erase(idle);
  }
  kept_.push_back({token, std::move(text), now_ms});
  return token;
}

std::vector<AnswerStore::Kept>::iterator AnswerStore::find(std::string_view token) {
  // Every kept token is compared in full, so the time taken tells nothing about a near miss.
  auto found = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->token.size() != token.size()) continue;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
      diff |= static_cast<unsigned char>(it->token[i] ^ token[i]);
    // No early exit; if a token were kept twice, the last match would be returned.
    if (diff == 0) found = it;
  }
  return found;
}

std::optional<AnswerStore::Piece> AnswerStore::next_piece(std::string_view token, std::size_t max_bytes,
                                                         std::int64_t now_ms) {
  auto found = find(token);
  if (found == kept_.end()) return std::nullopt;
  const std::string& text = found->text;
  // The floor of 4 bytes, the longest UTF-8 sequence, lets a piece that starts on a character
  // boundary hold at least one whole character. The loop then backs off continuation bytes
  // (10xxxxxx): with max 4, read 0 and "abc" followed by a two-byte character, end 4 falls on a
  // continuation byte and moves to 3.
  std::size_t end = std::min(text.size(), found->read + std::max<std::size_t>(max_bytes, 4));
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // The piece is last when it reaches the end of the text; that entry is then erased, so its token
  // stops working.
  Piece piece{text.substr(found->read, end - found->read), end == text.size()};
  found->read = end;
  // Touching the time keeps an answer being read alive against expire.
  found->at = now_ms;
  if (piece.last) kept_.erase(found);
  return piece;
}

std::string piece_reply(const AnswerStore::Piece& piece) {
  std::string reply;
  reply.reserve(piece.text.size() + 1);
  // A one-character prefix tells the reader whether more pieces follow: '+' for more, '.' for the
  // last.
  reply += piece.last ? '.' : '+';
  reply += piece.text;
  return reply;
}

void AnswerStore::expire(std::int64_t now_ms) {
  // Age runs from the last keep or piece, so a stalled reader's answer is removed too.
  std::erase_if(kept_, [now_ms](const Kept& k) { return now_ms - k.at >= kLifetimeMs; });
}

std::string dump(const Json& value) {
  // Compact output with non-ASCII kept as is; invalid UTF-8 is replaced instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_app_uri(std::string_view uri) {
  // Requiring '/' after kOrigin rejects the bare origin and hosts that merely begin with the
  // origin's text.
  return uri.starts_with(kOrigin) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/';
}

bool navigation_allowed(std::string_view uri) {
  return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

bool is_page_download_uri(std::string_view uri) { return uri.starts_with("blob:"); }

std::string download_file_name(std::string_view suggested) {
  // Only the last segment after '/' or '\' is kept: "../../x.txt" gives "x.txt"; empty, "." or
  // ".." become "download".
  auto cut = suggested.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return "download";
  return std::string(name);
}

std::string event_message(const std::string& event, std::uint64_t id, const std::string& payload_json) {
  // The event name is escaped through dump; payload_json is spliced in and must already be valid
  // JSON.
  return "{\"event\":" + dump(Json(event)) + ",\"id\":" + std::to_string(id) + ",\"payload\":" + payload_json + "}";
}

CloseFlow::Action CloseFlow::request() {
  if (state_ == State::kClosing) return Action::kLetGo;
  // Asked again while the page is deciding: ask afresh, so that a page that has stopped
  // responding is still closed after the grace period; a live page keeps its question open.
  state_ = State::kAsking;
  // Raising the ticket makes page_answered ignore replies to the earlier question.
  ++ticket_;
  return Action::kAsk;
}

CloseFlow::Action CloseFlow::page_answered(std::uint64_t ticket, bool page_decides) {
  // Only an answer to the current ticket while asking counts; a page that decides itself is
  // awaited through decision.
  if (state_ != State::kAsking || ticket != ticket_) return Action::kNone;
  if (page_decides) {
    state_ = State::kDeciding;
    return Action::kWait;
  }
  state_ = State::kClosing;
  return Action::kClose;
}

CloseFlow::Action CloseFlow::decision(bool close) {
  // Accepted only while a close question is open; otherwise the page's decision is rejected.
  if (state_ != State::kAsking && state_ != State::kDeciding) return Action::kRejected;
  ++ticket_;  // an answer of the query script still on its way no longer counts
  state_ = close ? State::kClosing : State::kIdle;
  return close ? Action::kClose : Action::kStay;
}

CloseFlow::Action CloseFlow::page_reloaded() {
  if (state_ != State::kAsking && state_ != State::kDeciding) return Action::kNone;
  // A reload abandons the open question, and the ticket rise voids replies from the old page.
  ++ticket_;
  state_ = State::kIdle;
  return Action::kStay;
}

CloseFlow::Action CloseFlow::grace_over(bool unsaved) {
  // Only a page that never answered can hold work the user has not been asked about: one that
  // agreed to close has had its say.
  if (state_ == State::kAsking && unsaved) return Action::kAskUser;
  // Every other case, including a page still deciding, closes outright.
  state_ = State::kClosing;
  return Action::kDestroy;
}

CloseFlow::Action CloseFlow::user_answered(bool close_anyway) {
  if (state_ != State::kAsking) return Action::kNone;  // the page answered meanwhile
  if (!close_anyway) return Action::kKeepWaiting;
  // The ticket rise voids a page answer arriving after the user chose to close.
  ++ticket_;
  state_ = State::kClosing;
  return Action::kDestroy;
}

std::string stored_settings_path(const std::function<const char*(const char*)>& env) {
  // XDG_CONFIG_HOME counts only when set and non-empty; otherwise the first of HOME and
  // USERPROFILE that is set is used, so HOME=/home/u gives /home/u/.config/mivo/settings.json, and
  // with none set the result is empty.
  if (const char* xdg = env("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
    return std::string(xdg) + "/mivo/settings.json";
  for (const char* name : {"HOME", "USERPROFILE"})
    if (const char* home = env(name)) return std::string(home) + "/.config/mivo/settings.json";
  return {};
}

std::string stored_theme_script(std::string_view settings_json) {
  // Parsing without exceptions makes bad JSON a discarded value, which fails the object test and
  // yields an empty script.
  const Json settings = Json::parse(settings_json, nullptr, /*allow_exceptions=*/false);
  if (!settings.is_object()) return {};
  const auto theme = settings.find("theme");
  if (theme == settings.end() || !theme->is_string()) return {};
  const std::string& name = theme->get_ref<const std::string&>();
  if (name != "dark" && name != "light" && name != "system") return {};
  // The name is one of three fixed words: nothing from the file reaches the script's text.
  return "(function () {\n"
         "  var stored = '" + name + "';\n"
         "  var theme = stored !== 'system' ? stored\n"
         "    : (window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark');\n"
         "  var root = document.documentElement;\n"
         "  root.setAttribute('data-stored-theme', stored);\n"
         "  root.setAttribute('data-theme', theme);\n"
         "})();\n";
}

Version parse_version(std::string_view text) {
  unsigned parts[3] = {0, 0, 0};
  for (unsigned& part : parts) {
    auto dot = text.find('.');
    std::string_view field = text.substr(0, dot);
    // The from_chars result is ignored, so an empty, non-numeric or overflowing field stays 0:
    // "2.x.7" gives 2.0.7, "1.2" gives 1.2.0, and fields past the third are ignored.
    std::from_chars(field.data(), field.data() + field.size(), part);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace mivo::shell::web
