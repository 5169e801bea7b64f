// The webview shell: one GTK 3 window holding a WebKitGTK web view that shows the embedded page,
// a command bridge between the page and a dispatch function, and events pushed back to the page.
// The shell knows no application command; it only carries calls and answers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mivo::shell {

using Json = nlohmann::ordered_json;

// The answer to one call. `value` is the result when ok, otherwise the error value
// (an error object or a plain string).
struct Answer {
  bool ok;
  Json value;
  // When not empty: the value already written as compact JSON text, sent as it stands in place
  // of `value`, so that a very large answer is never built as a document.
  std::string text = {};
};

// Answers one call. Call it exactly once, from any thread. A Reply dropped without being
// called answers the page with a plain-text error, so a call never hangs.
using Reply = std::function<void(Answer)>;

// The application handle for events.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // Callable from any thread; queues the event and returns at once. Events without a
  // listener in the page are dropped. The emitter stays valid until the process ends.
  virtual void emit(const std::string& event, Json payload) = 0;
};

// Returns false when `name` is not one of the application's commands; the shell then answers
// the plain text "command <name> not found" itself. When it returns true it owns `reply`.
// The arguments are handed over, not copied.
using Dispatch = std::function<bool(const std::string& name, Json args, Reply reply, Emitter& emitter)>;

struct WindowConfig {
  std::string label = "main", url = "index.html", title = "Mivo";
  int width = 1280, height = 800, min_width = 800, min_height = 600;
  bool centered = true, file_drop = false;
};

struct AppContext {
  std::string product_name, version, identifier;
  WindowConfig window;
  std::string csp;                           // the policy text
  std::vector<std::string> script_digests;   // "'sha256-...'" entries
  // Exact lookup of a page file by its path ("/index.html"); answers the decompressed bytes.
  std::function<std::optional<std::string>(std::string_view path)> load_asset;
  std::string icon_png;                      // window icon, PNG bytes (may be empty)
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void set_title(const std::string& title) = 0;
};

class App {
 public:
  virtual ~App() = default;
  virtual Emitter& emitter() = 0;
  virtual Window* window(const std::string& label) = 0;  // nullptr when unknown
  virtual void run() = 0;  // runs the loop on the calling (main) thread; returns when the last window closed
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& dialog_service();                       // enables "builtin:dialog.open"
  Builder& setup(std::function<void(App&)> hook);  // called once the windows exist, before the loop runs
  Builder& dispatch(Dispatch d);
  Builder& context(AppContext ctx);
  // WebDriver automation (test builds only). Takes effect only when the process was also
  // started with the argument "--automation".
  Builder& automation(bool on);
  // Test builds only, and only together with automation: answers the save dialog of a download
  // without showing it. The answer is the path to save to, or nothing to cancel.
  Builder& save_dialog_answer(std::function<std::optional<std::string>(const std::string& suggested_name)> answer);
  // Initialises GTK and WebKit on the calling thread, which must be the main thread.
  // Throws std::runtime_error on failure.
  std::unique_ptr<App> build();

 private:
  struct Config;
  std::unique_ptr<Config> cfg_;
};

}  // namespace mivo::shell
