// Pure helpers of the shell: page file lookup, content types, the security-policy header,
// the bridge's message format and the navigation rule. No GTK or WebKit in here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mivo/shell/shell.hpp"

namespace mivo::shell::web {

inline constexpr std::string_view kScheme = "mivo";
inline constexpr std::string_view kOrigin = "mivo://localhost";

using AssetLoader = std::function<std::optional<std::string>(std::string_view path)>;

struct Asset {
  std::string path;  // the path that was found
  std::string body;
};

// Looks `path` up exactly; when it is missing, tries path + ".html", path + "/index.html" and
// finally "/index.html". Answers nothing only when even "/index.html" is missing.
std::optional<Asset> resolve_asset(const AssetLoader& load, std::string_view path);

// Content type of a page file: by extension for the web types, else guessed by GIO from the
// name and the bytes.
std::string content_type(std::string_view path, std::string_view body);

// The Content-Security-Policy header value: the policy text with the script digests added to
// its script-src directive. When the policy has no script-src, one is appended made of the
// default-src sources (or 'self' when there is none) followed by the digests.
std::string policy_header(std::string_view policy, const std::vector<std::string>& digests);

// A command call from the page: {cmd: string, args: object}; absent or null args count as {}.
struct Invoke {
  std::string cmd;
  Json args;
};
// Parses the JSON text of a posted message; the string alternative is the plain-text error.
std::variant<Invoke, std::string> parse_invoke(std::string_view json_text);

// {"ok": value} or {"err": value}.
Json envelope(Answer answer);
// The envelope as the JSON text that crosses to the page; an answer's own text is put in as
// it stands.
std::string envelope_text(Answer answer);

// Large answers cross to the page in pieces, not in one reply: the shell keeps the envelope
// text and answers the call with a small handle, `{"stored":{"token":..,"bytes":..}}`; the page
// reads the text with the built-in "builtin:answer.read" {token}, whose answers are the pieces in
// order (`piece_reply`), or the usual failure envelope. No thread then holds or converts the
// whole text as one script string, and frames are drawn between the pieces.
inline constexpr std::size_t kStoredAnswerBytes = std::size_t{1} << 20;
inline constexpr std::size_t kAnswerPieceBytes = std::size_t{1} << 20;

// 32 hex digits from the kernel's random source.
std::string random_token();

// The handle that answers a call whose envelope text was kept under `token`.
std::string stored_answer_reply(std::string_view token, std::size_t bytes);

// The kept answers. A kept text is given out once, in pieces, to the exact token; it goes with
// its last piece, when a new document loads (clear), or kLifetimeMs after it was kept or last
// read from (expire). At most kMaxKept are kept while nobody reads them: keeping another drops
// the oldest that is not being read (no piece given out yet, or none within kLifetimeMs). One
// being read is never dropped for room, so while more than kMaxKept are being read at once,
// more are kept: each is an answer to a call the page is waiting for and reading piece after
// piece, and goes with its last piece or once its reading stalls for kLifetimeMs. Not
// thread-safe: the window's thread owns it.
class AnswerStore {
 public:
  static constexpr std::size_t kMaxKept = 4;
  static constexpr std::int64_t kLifetimeMs = 120'000;

  explicit AnswerStore(std::function<std::string()> make_token = random_token)
      : make_token_(std::move(make_token)) {}

  // Keeps the text; answers its token. Throws, the text left as it was, when no token can be made.
  std::string keep(std::string&& text, std::int64_t now_ms);
  // The next piece of the text kept under `token`: at most `max_bytes`, ending before a
  // character's first byte; the last piece takes the text out. Nothing for any other token.
  struct Piece {
    std::string text;
    bool last;
  };
  std::optional<Piece> next_piece(std::string_view token, std::size_t max_bytes, std::int64_t now_ms);
  // Drops what was kept, or last read from, kLifetimeMs or longer before `now_ms`.
  void expire(std::int64_t now_ms);
  void clear() { kept_.clear(); }
  std::size_t size() const { return kept_.size(); }

  // Whether the window's thread has a check for expired answers scheduled: one is enough.
  bool expiry_scheduled = false;

 private:
  struct Kept {
    std::string token;
    std::string text;
    std::int64_t at;
    std::size_t read = 0;  // bytes given out
  };
  std::vector<Kept>::iterator find(std::string_view token);
  // A piece given out, the last not yet, and the last one less than kLifetimeMs ago.
  static bool being_read(const Kept& kept, std::int64_t now_ms);

  std::function<std::string()> make_token_;
  std::vector<Kept> kept_;  // oldest first
};

// A piece as it crosses: "+" (more follow) or "." (the last), then the piece's text as it stands,
// not quoted: the page takes it as it is.
std::string piece_reply(const AnswerStore::Piece& piece);

// JSON text that never throws: invalid UTF-8 is replaced.
std::string dump(const Json& value);

// True for pages of the application's own origin (mivo://localhost/...).
bool is_app_uri(std::string_view uri);
// Where the web view may navigate: the app's own pages and blank frames.
bool navigation_allowed(std::string_view uri);

// A navigation the page makes to data it built itself (an exported file): handled as a download.
bool is_page_download_uri(std::string_view uri);
// The file name offered in the save dialog for a download: the suggested name without any folder
// part, or "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// Events reach the page as data, not as script text: the JSON text of a list of messages,
// one per event and listener (`event_message`), is the argument `events` of one function
// whose body never changes. Script text made of the events' data would be a new script to
// parse each time, and the web process keeps what it parsed.
inline constexpr std::string_view kEventDeliveryBody =
    "if (typeof window.__mivoEvent === 'function') for (const message of JSON.parse(events)) "
    "window.__mivoEvent(message);";
// The JSON text of the message that hands one event to the page's listener `id`.
std::string event_message(const std::string& event, std::uint64_t id, const std::string& payload_json);

// The window's close handshake with the page. A close request first asks the page (the script
// below); the page either lets the window go at once or asks the user and answers later with
// the built-in "builtin:window.close_decision". A page that does not answer the question at
// all is closed after a grace period, unless it last said it holds unsaved work (the built-in
// "builtin:window.unsaved"): then the user is asked whether to wait for it or close anyway.
// Once the window is closing, a further request goes straight through.
inline constexpr std::string_view kCloseQueryScript =
    "typeof window.__mivoCloseRequested === 'function' && window.__mivoCloseRequested() === true";

class CloseFlow {
 public:
  enum class Action {
    kNone,      // nothing to do (a stale or unexpected answer)
    kAsk,       // run the query script, tagged with ticket(), and (re)start the grace timer
    kLetGo,     // the window is already closing: let the request through
    kWait,      // the page decides: stop the grace timer and wait for its decision
    kClose,     // close now: let the page unload (grace timer again), then destroy the window
    kStay,      // the user kept the window: stop the grace timer
    kRejected,  // a decision nobody asked for
    kDestroy,   // destroy the window now
    kAskUser,   // the page is silent and holds unsaved work: ask the user to wait or close anyway
    kKeepWaiting,  // the user waits for the page: the grace timer runs again
  };

  // The user (or the window manager) asks to close the window.
  Action request();
  // The answer of the query script run for `ticket`: true when the page will decide.
  Action page_answered(std::uint64_t ticket, bool page_decides);
  // The page's decision through the built-in.
  Action decision(bool close);
  // A new document was loaded: a question asked of the old one is void.
  Action page_reloaded();
  // The grace period ran out; `unsaved`: the page last said it holds unsaved work.
  Action grace_over(bool unsaved);
  // The user's answer to the not-responding question: close anyway, or wait.
  Action user_answered(bool close_anyway);

  std::uint64_t ticket() const { return ticket_; }
  bool closing() const { return state_ == State::kClosing; }

 private:
  enum class State { kIdle, kAsking, kDeciding, kClosing };
  State state_ = State::kIdle;
  std::uint64_t ticket_ = 0;
};

// The per-user settings file the page's theme is stored in: $XDG_CONFIG_HOME/mivo (when set
// and not empty), else $HOME/.config/mivo, else $USERPROFILE/.config/mivo, and
// "settings.json"; empty when none of them is set. `env` answers a variable or nullptr.
std::string stored_settings_path(const std::function<const char*(const char*)>& env);

// A script run before the page's own, so that its first paint has the stored theme: it marks
// the document's root with the stored choice (data-stored-theme) and the theme it resolves to
// (data-theme, the system's scheme for "system"). Empty for a file that names no theme.
std::string stored_theme_script(std::string_view settings_json);

// "0.1.0" -> {0, 1, 0}; missing or bad parts are 0.
struct Version {
  unsigned major = 0, minor = 0, micro = 0;
};
Version parse_version(std::string_view text);

}  // namespace mivo::shell::web
