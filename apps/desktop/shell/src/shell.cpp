#include "mivo/shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "web.hpp"

namespace mivo::shell {

namespace {

// Work handed to the GTK main thread from any thread, run in the order it was posted.
// One idle source drains the queue; posting never waits.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                    [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  }

 private:
  static gboolean drain(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->items_);
      self->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
};

// Holds one WebKit reply until its answer has been handed back on the main thread.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<MainQueue> queue, std::shared_ptr<web::AnswerStore> answers,
               WebKitScriptMessageReply* reply, JSCContext* jsc, std::string cmd)
      : queue_(std::move(queue)),
        answers_(std::move(answers)),
        reply_(webkit_script_message_reply_ref(reply)),
        jsc_(JSC_CONTEXT(g_object_ref(jsc))),
        cmd_(std::move(cmd)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (!answered_.exchange(true)) send({false, Json("command " + cmd_ + " ended without an answer")});
  }

  void answer(Answer a) {
    if (answered_.exchange(true)) return;  // only the first answer counts
    send(std::move(a));
  }

  // Answers with a text of its own form instead of an envelope (a piece of a kept answer).
  void answer_text(std::string text) {
    if (answered_.exchange(true)) return;
    post(std::move(text), nullptr);
  }

 private:
  void send(Answer a) {
    // The envelope crosses as one JSON text that the page parses: building it into JavaScript
    // objects here would hold the GTK thread for as long as a large answer takes to convert.
    // A large one is kept for the page to read in pieces (builtin:answer.read): as one script
    // string it would be copied whole on this thread, carried in one message and taken apart
    // on the page's main thread in one go, and no frame is drawn meanwhile.
    post(web::envelope_text(std::move(a)), answers_);
  }

  void post(std::string reply_text, std::shared_ptr<web::AnswerStore> answers) {
    queue_->post([reply = reply_, jsc = jsc_, answers = std::move(answers), text = std::move(reply_text)]() mutable {
      if (answers && text.size() >= web::kStoredAnswerBytes) text = keep_answer(answers, std::move(text));
      // A piece's string is made in a context of its own, dropped once the reply has copied it:
      // in the page's context it would stay until that context's next collection, which nothing
      // here runs.
      JSCContext* own = text.size() >= web::kAnswerPieceBytes / 4 ? jsc_context_new() : nullptr;
      JSCValue* value = jsc_value_new_string(own ? own : jsc, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      if (own) g_object_unref(own);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    });
  }

  // The handle of the kept text; the text itself when it cannot be kept.
  static std::string keep_answer(const std::shared_ptr<web::AnswerStore>& answers, std::string text) {
    const std::size_t bytes = text.size();
    std::string token;
    try {
      token = answers->keep(std::move(text), g_get_monotonic_time() / 1000);
    } catch (const std::exception&) {
      return text;  // left as it was: it crosses whole
    }
    // Unread, it goes when its time is up: one check runs while anything is kept.
    if (answers->expiry_scheduled) return web::stored_answer_reply(token, bytes);
    answers->expiry_scheduled = true;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(web::AnswerStore::kLifetimeMs + 1000),
        [](gpointer p) -> gboolean {
          auto store = static_cast<std::weak_ptr<web::AnswerStore>*>(p)->lock();
          if (!store) return G_SOURCE_REMOVE;
          store->expire(g_get_monotonic_time() / 1000);
          store->expiry_scheduled = store->size() > 0;
          return store->expiry_scheduled ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new std::weak_ptr<web::AnswerStore>(answers),
        [](gpointer p) { delete static_cast<std::weak_ptr<web::AnswerStore>*>(p); });
    return web::stored_answer_reply(token, bytes);
  }

  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<web::AnswerStore> answers_;
  WebKitScriptMessageReply* reply_;
  JSCContext* jsc_;
  std::string cmd_;
  std::atomic<bool> answered_{false};
};

bool started_with_automation_flag() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (all.compare(start, end - start, "--automation") == 0) return true;
    start = end + 1;
  }
  return false;
}

struct Core;

class EmitterImpl final : public Emitter {
 public:
  EmitterImpl(std::shared_ptr<MainQueue> queue, std::weak_ptr<Core> core)
      : queue_(std::move(queue)), core_(std::move(core)) {}
  void emit(const std::string& event, Json payload) override;

 private:
  std::shared_ptr<MainQueue> queue_;
  std::weak_ptr<Core> core_;
};

class WindowImpl final : public Window {
 public:
  explicit WindowImpl(GtkWindow* w) : window_(w) {}
  void set_title(const std::string& title) override {
    if (window_) gtk_window_set_title(window_, title.c_str());
  }
  void forget() { window_ = nullptr; }

 private:
  GtkWindow* window_;
};

struct Core {
  AppContext ctx;
  Dispatch dispatch;
  std::function<void(App&)> setup;
  bool dialog_enabled = false;
  bool automation = false;  // automation requested by the build and by the command line
  std::function<std::optional<std::string>(const std::string&)> save_answer;  // automation only
  std::string csp_header;

  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  // Large answers waiting for the page to read them in pieces; main thread only.
  std::shared_ptr<web::AnswerStore> answers = std::make_shared<web::AnswerStore>();
  // Threads that emit are never joined, so the emitter lives for the whole process.
  EmitterImpl* emitter = nullptr;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<WindowImpl> window_handle;
  web::CloseFlow close_flow;  // the close handshake with the page
  guint close_timer = 0;      // the grace period of a close request, while it runs
  bool page_unsaved = false;  // what the page last said about unsaved work
  GtkWidget* not_responding = nullptr;  // the question to wait or close anyway, while shown

  // Page listeners by event name; main thread only.
  std::map<std::string, std::vector<std::uint64_t>> listeners;
  std::uint64_t next_listener = 1;

  // Events waiting for the page, one message each; they go in one call once the queued work
  // has run, so a burst of events costs the page one call. A call carries at most about
  // kEventCallBytes (and at least one message): the page handles each call in one task, and a
  // flood's backlog is several calls, with frames drawn between them.
  // Listener ids are never reused, so events still pending when a new document loads reach no
  // listener of it.
  static constexpr std::size_t kEventCallBytes = 512u << 10;
  std::deque<std::string> pending_events;

  // Adds the event for every listener; true when it starts a new pending call.
  bool deliver_event(const std::string& event, const std::string& payload_json) {
    auto it = listeners.find(event);
    if (!view || it == listeners.end()) return false;
    const bool first = pending_events.empty();
    for (std::uint64_t id : it->second) pending_events.push_back(web::event_message(event, id, payload_json));
    return first && !pending_events.empty();
  }

  // Hands the page the next call's worth of events; true when more are left for another call.
  bool flush_events() {
    if (!view) pending_events.clear();
    if (pending_events.empty()) return false;
    std::string messages = "[";
    do {
      if (messages.size() > 1) messages += ',';
      messages += pending_events.front();
      pending_events.pop_front();
    } while (!pending_events.empty() && messages.size() + pending_events.front().size() < kEventCallBytes);
    messages += ']';
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "events", g_variant_new_string(messages.c_str()));
    const auto body = web::kEventDeliveryBody;
    webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    return !pending_events.empty();
  }
};

// One call of pending events; the rest follow in calls of their own, after the work queued
// meanwhile.
void flush_pending(const std::shared_ptr<MainQueue>& queue, const std::weak_ptr<Core>& core) {
  auto target = core.lock();
  if (target && target->flush_events()) queue->post([queue, core] { flush_pending(queue, core); });
}

void EmitterImpl::emit(const std::string& event, Json payload) {
  queue_->post([queue = queue_, core = core_, event, text = web::dump(payload)] {
    auto c = core.lock();
    if (!c || !c->deliver_event(event, text)) return;
    queue->post([queue, core] { flush_pending(queue, core); });
  });
}

// ---- page files -------------------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (gchar* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
    path = decoded;
    g_free(decoded);
  }
  if (path.empty()) path = "/";
  auto asset = web::resolve_asset(core->ctx.load_asset, path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file for %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string type = web::content_type(asset->path, asset->body);
  const auto size = static_cast<gint64>(asset->body.size());
  auto* owned = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", core->csp_header.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- built-in commands ------------------------------------------------------------------

std::optional<bool> optional_bool(const Json& args, const char* key, std::string& error) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    error = std::string("invalid value for ") + key + ": expected a boolean";
    return std::nullopt;
  }
  return it->get<bool>();
}

struct DialogCall {
  std::shared_ptr<PendingReply> reply;
  bool multiple;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (call->multiple) {
      result = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) result.push_back(static_cast<const char*>(n->data));
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      result = name;
      g_free(name);
    }
  }
  call->reply->answer({true, std::move(result)});
  g_object_unref(dialog);
}

void open_dialog(Core& core, const Json& args, std::shared_ptr<PendingReply> reply) {
  std::string error;
  auto directory = optional_bool(args, "directory", error);
  auto multiple = directory ? optional_bool(args, "multiple", error) : std::nullopt;
  if (!directory || !multiple) return reply->answer({false, Json(error)});
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      *directory ? "Open Folder" : "Open File", core.window ? GTK_WINDOW(core.window) : nullptr,
      *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), *multiple);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* call = new DialogCall{std::move(reply), *multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void apply_close_action(Core& core, web::CloseFlow::Action action);

void run_builtin(Core& core, const std::string& cmd, const Json& args, const std::shared_ptr<PendingReply>& reply) {
  if (cmd == "builtin:dialog.open" && core.dialog_enabled) return open_dialog(core, args, reply);
  if (cmd == "builtin:window.close_decision") {
    auto close = args.find("close");
    if (close == args.end() || !close->is_boolean())
      return reply->answer({false, Json("builtin:window.close_decision needs the boolean key close")});
    auto action = core.close_flow.decision(close->get<bool>());
    if (action == web::CloseFlow::Action::kRejected)
      return reply->answer({false, Json("no close request is waiting for an answer")});
    reply->answer({true, nullptr});
    // Acted on once the page has its answer, outside this message's handling: the page's unload
    // handlers then run with nothing of the bridge outstanding.
    core.queue->post([&core, action] { apply_close_action(core, action); });
    return;
  }
  if (cmd == "builtin:window.unsaved") {
    auto unsaved = args.find("unsaved");
    if (unsaved == args.end() || !unsaved->is_boolean())
      return reply->answer({false, Json("builtin:window.unsaved needs the boolean key unsaved")});
    core.page_unsaved = unsaved->get<bool>();
    return reply->answer({true, nullptr});
  }
  if (cmd == "builtin:answer.read") {
    auto token = args.find("token");
    if (token == args.end() || !token->is_string())
      return reply->answer({false, Json("builtin:answer.read needs the string key token")});
    auto piece = core.answers->next_piece(token->get_ref<const std::string&>(), web::kAnswerPieceBytes,
                                          g_get_monotonic_time() / 1000);
    if (!piece) return reply->answer({false, Json("no answer is kept under this token")});
    if (piece->last) {
      // The whole answer is freed by now; handing the pages back walks the whole heap: not on
      // the window's thread.
      std::thread([] { malloc_trim(0); }).detach();
    }
    return reply->answer_text(web::piece_reply(*piece));
  }
  if (cmd == "builtin:event.listen") {
    auto event = args.find("event");
    if (event == args.end() || !event->is_string())
      return reply->answer({false, Json("builtin:event.listen needs the string key event")});
    std::uint64_t id = core.next_listener++;
    core.listeners[event->get<std::string>()].push_back(id);
    return reply->answer({true, Json(id)});
  }
  if (cmd == "builtin:event.unlisten") {
    auto event = args.find("event");
    auto id = args.find("id");
    if (event == args.end() || !event->is_string() || id == args.end() || !id->is_number_unsigned())
      return reply->answer({false, Json("builtin:event.unlisten needs the string key event and the numeric key id")});
    auto it = core.listeners.find(event->get<std::string>());
    if (it != core.listeners.end()) {
      std::erase(it->second, id->get<std::uint64_t>());
      if (it->second.empty()) core.listeners.erase(it);
    }
    return reply->answer({true, nullptr});
  }
  reply->answer({false, Json("builtin command " + cmd + " is not allowed")});
}

// ---- the command bridge -----------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* wk_reply,
                           gpointer data) {
  auto* core = static_cast<Core*>(data);
  const gchar* uri = core->view ? webkit_web_view_get_uri(core->view) : nullptr;

  std::string cmd;
  std::variant<web::Invoke, std::string> parsed = std::string();
  if (!uri || !web::is_app_uri(uri)) {
    parsed = std::string("commands are only accepted from the application's own pages");
  } else {
    gchar* text = jsc_value_to_json(value, 0);
    parsed = web::parse_invoke(text ? text : "");
    g_free(text);
    jsc_context_clear_exception(jsc_value_get_context(value));
  }
  if (auto* invoke = std::get_if<web::Invoke>(&parsed)) cmd = invoke->cmd;

  auto reply = std::make_shared<PendingReply>(core->queue, core->answers, wk_reply, jsc_value_get_context(value), cmd);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    reply->answer({false, Json(*error)});
    return TRUE;
  }
  auto& invoke = std::get<web::Invoke>(parsed);
  if (invoke.cmd.starts_with("builtin:")) {
    run_builtin(*core, invoke.cmd, invoke.args, reply);
    return TRUE;
  }
  Reply answer = [reply](Answer a) { reply->answer(std::move(a)); };
  try {
    if (!core->dispatch || !core->dispatch(invoke.cmd, std::move(invoke.args), std::move(answer), *core->emitter))
      reply->answer({false, Json("command " + invoke.cmd + " not found")});
  } catch (const std::exception& e) {
    reply->answer({false, Json(std::string("command ") + invoke.cmd + " failed: " + e.what())});
  }
  return TRUE;
}

// ---- the window and its web view ----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A file the page built (an exported diagram) is saved where the user says, never shown.
    const gchar* page = webkit_web_view_get_uri(view);
    if (uri && page && web::is_page_download_uri(uri) && web::is_app_uri(page)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    // Blocks leaving the app's origin, including the file:// load of a file dropped from outside.
    if (!uri || !web::navigation_allowed(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);  // the page needs no device, location or notification access
  return TRUE;
}

// Closing the window asks the page first (web::CloseFlow): with unsaved work it asks the user and
// answers through "builtin:window.close_decision"; the shell waits for that decision. Then the
// page runs its unload handlers (it saves its editor session there): the view is asked to close,
// which fires "beforeunload" in the page, and the window goes when the view agrees. A page that
// does not answer the question, or does not let go after agreeing, is closed after a grace period;
// but when it holds unsaved work and has not answered, the user is asked whether to wait for it
// or close anyway, never closed without a word.
// Commands the page sends from its handlers reach the dispatcher before the view's answer, on the
// same channel.
constexpr guint kCloseGraceMs = 3000;

void destroy_window(Core& core) {
  if (core.window) gtk_widget_destroy(core.window);
}

void stop_close_timer(Core& core) {
  if (core.close_timer != 0) g_source_remove(core.close_timer);
  core.close_timer = 0;
}

void start_close_timer(Core& core) {
  stop_close_timer(core);
  core.close_timer = g_timeout_add(kCloseGraceMs, [](gpointer p) -> gboolean {
    auto& c = *static_cast<Core*>(p);
    c.close_timer = 0;
    apply_close_action(c, c.close_flow.grace_over(c.page_unsaved));
    return G_SOURCE_REMOVE;
  }, &core);
}

void dismiss_not_responding(Core& core) {
  if (!core.not_responding) return;
  GtkWidget* dialog = std::exchange(core.not_responding, nullptr);
  g_signal_handlers_disconnect_by_data(dialog, &core);
  gtk_widget_destroy(dialog);
}

void on_not_responding_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto& core = *static_cast<Core*>(data);
  g_signal_handlers_disconnect_by_data(dialog, &core);
  core.not_responding = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the question itself counts as waiting.
  apply_close_action(core, core.close_flow.user_answered(response == GTK_RESPONSE_CLOSE));
}

// Shown without blocking: the page's answer may still come, and then takes the question away.
void ask_not_responding(Core& core) {
  if (core.not_responding || !core.window) return;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(core.window),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "Mivo is not responding");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "There are unsaved changes. Wait for Mivo to respond, or close it anyway and lose them?");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Close _Anyway", GTK_RESPONSE_CLOSE, "_Wait", GTK_RESPONSE_CANCEL,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(dialog), "Mivo Not Responding");
  g_signal_connect(dialog, "response", G_CALLBACK(on_not_responding_answer), &core);
  core.not_responding = dialog;
  gtk_widget_show(dialog);
}

struct CloseQuery {
  Core* core;
  std::uint64_t ticket;
};

void on_close_query_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CloseQuery> query(static_cast<CloseQuery*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool page_decides = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  // The view may be gone by now (the grace period ran out); only a live window's flow counts.
  if (!query->core->view) return;
  apply_close_action(*query->core, query->core->close_flow.page_answered(query->ticket, page_decides));
}

void apply_close_action(Core& core, web::CloseFlow::Action action) {
  using Action = web::CloseFlow::Action;
  // The page has answered, or the window goes: a question about a silent page is void.
  if (action != Action::kNone && action != Action::kRejected && action != Action::kAskUser &&
      action != Action::kKeepWaiting)
    dismiss_not_responding(core);
  switch (action) {
    case Action::kAsk: {
      if (!core.view) return destroy_window(core);
      start_close_timer(core);
      const auto script = web::kCloseQueryScript;
      webkit_web_view_evaluate_javascript(core.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, on_close_query_answered,
                                          new CloseQuery{&core, core.close_flow.ticket()});
      return;
    }
    case Action::kWait:
    case Action::kStay:
      return stop_close_timer(core);
    case Action::kClose:
      if (!core.view) return destroy_window(core);
      start_close_timer(core);
      webkit_web_view_try_close(core.view);
      return;
    case Action::kDestroy:
      return destroy_window(core);
    case Action::kAskUser:
      return ask_not_responding(core);
    case Action::kKeepWaiting:
      return start_close_timer(core);
    case Action::kLetGo:
    case Action::kNone:
    case Action::kRejected:
      return;
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document starts without listeners; the old page's subscriptions are gone with it,
  // and so is a close question it was asked.
  core->listeners.clear();
  core->page_unsaved = false;
  core->answers->clear();  // nothing of the old page reads them any more
  apply_close_action(*core, core->close_flow.page_reloaded());
}

void on_view_close(WebKitWebView*, gpointer data) { destroy_window(*static_cast<Core*>(data)); }

gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (!core->view) return FALSE;
  auto action = core->close_flow.request();
  if (action == web::CloseFlow::Action::kLetGo) return FALSE;
  apply_close_action(*core, action);
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  stop_close_timer(*core);
  // Goes with its parent window; only the pointer is left to forget.
  if (core->not_responding) g_signal_handlers_disconnect_by_data(core->not_responding, core);
  core->not_responding = nullptr;
  core->view = nullptr;
  core->window = nullptr;
  if (core->window_handle) core->window_handle->forget();
  if (gtk_main_level() > 0) gtk_main_quit();
}

void set_default_icon(const std::string& png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
}

// The stored theme goes to the page before its first paint, so that it does not show the
// system's scheme until the settings answer. The file is small; a larger one is no settings
// file of ours and is left to the page's own reading.
void add_stored_theme_script(WebKitUserContentManager* content) {
  const std::string path = web::stored_settings_path([](const char* name) { return g_getenv(name); });
  if (path.empty()) return;
  constexpr std::size_t kMaxBytes = 64 * 1024;
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  std::string text(kMaxBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.gcount() > static_cast<std::streamsize>(kMaxBytes)) return;
  text.resize(static_cast<std::size_t>(file.gcount()));
  const std::string script = web::stored_theme_script(text);
  if (script.empty()) return;
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

void create_main_window(Core& core) {
  const WindowConfig& wc = core.ctx.window;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  if (wc.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, core.automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                            "user-content-manager", core.content, "settings", settings,
                                            "is-controlled-by-automation", core.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &core);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &core);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &core);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &core);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), &core);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &core);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  core.window = window;
  core.view = view;
  core.window_handle = std::make_unique<WindowImpl>(GTK_WINDOW(window));

  add_stored_theme_script(core.content);
  std::string url = wc.url;
  while (url.starts_with('/')) url.erase(0, 1);
  webkit_web_view_load_uri(view, (std::string(web::kOrigin) + "/" + url).c_str());
  // The web process starts with the load; decoding the icon meanwhile keeps it off the page's
  // way. The window takes it when it is shown.
  set_default_icon(core.ctx.icon_png);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

// ---- downloads ---------------------------------------------------------------------------
// A download asks where to save with the save dialog (which confirms overwriting); cancelling
// the dialog cancels the download, so nothing is written.

struct SaveCall {
  WebKitDownload* download;  // a reference held until the dialog answers
};

void finish_save(WebKitDownload* download, const std::optional<std::string>& path) {
  if (!path || path->empty()) {
    webkit_download_cancel(download);
    return;
  }
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return;
  }
  webkit_download_set_allow_overwrite(download, TRUE);  // the dialog has asked already
  webkit_download_set_destination(download, uri);
  g_free(uri);
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<SaveCall*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  finish_save(call->download, path);
  g_object_unref(call->download);
  delete call;
  g_object_unref(dialog);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const std::string name = web::download_file_name(suggested ? suggested : "");
  if (core->automation && core->save_answer) {
    finish_save(download, core->save_answer(name));
    return TRUE;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "Save File", core->window ? GTK_WINDOW(core->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* call = new SaveCall{WEBKIT_DOWNLOAD(g_object_ref(download))};
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;  // the destination follows when the dialog answers
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

// ---- automation (test builds) -------------------------------------------------------------

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Core*>(data)->view;  // the one window's view, owned by the window
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->ctx.product_name.empty() ? "Mivo" : core->ctx.product_name.c_str());
  auto v = web::parse_version(core->ctx.version);
  webkit_application_info_set_version(info, v.major, v.minor, v.micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), core);
}

class AppImpl final : public App {
 public:
  explicit AppImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~AppImpl() override {
    if (core_->window) gtk_widget_destroy(core_->window);
  }

  Emitter& emitter() override { return *core_->emitter; }

  Window* window(const std::string& label) override {
    if (label != core_->ctx.window.label || !core_->view) return nullptr;
    return core_->window_handle.get();
  }

  void run() override {
    if (ran_) throw std::logic_error("the application runs only once");
    ran_ = true;
    create_main_window(*core_);
    if (core_->setup) core_->setup(*this);
    if (core_->window) gtk_main();
  }

 private:
  std::shared_ptr<Core> core_;
  bool ran_ = false;
};

}  // namespace

// ---- Builder -----------------------------------------------------------------------------

struct Builder::Config {
  AppContext ctx;
  Dispatch dispatch;
  std::function<void(App&)> setup;
  bool dialog = false;
  bool automation = false;
  std::function<std::optional<std::string>(const std::string&)> save_answer;
};

Builder::Builder() : cfg_(std::make_unique<Config>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::dialog_service() {
  cfg_->dialog = true;
  return *this;
}
Builder& Builder::setup(std::function<void(App&)> hook) {
  cfg_->setup = std::move(hook);
  return *this;
}
Builder& Builder::dispatch(Dispatch d) {
  cfg_->dispatch = std::move(d);
  return *this;
}
Builder& Builder::context(AppContext ctx) {
  cfg_->ctx = std::move(ctx);
  return *this;
}
Builder& Builder::automation(bool on) {
  cfg_->automation = on;
  return *this;
}
Builder& Builder::save_dialog_answer(std::function<std::optional<std::string>(const std::string&)> answer) {
  cfg_->save_answer = std::move(answer);
  return *this;
}

std::unique_ptr<App> Builder::build() {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot initialise GTK (no display?)");

  auto core = std::make_shared<Core>();
  core->ctx = std::move(cfg_->ctx);
  core->dispatch = std::move(cfg_->dispatch);
  core->setup = std::move(cfg_->setup);
  core->dialog_enabled = cfg_->dialog;
  core->automation = cfg_->automation && started_with_automation_flag();
  if (core->automation) core->save_answer = std::move(cfg_->save_answer);
  core->csp_header = web::policy_header(core->ctx.csp, core->ctx.script_digests);
  core->emitter = new EmitterImpl(core->queue, core);
  if (!core->ctx.product_name.empty()) g_set_application_name(core->ctx.product_name.c_str());

  // Ephemeral: the page keeps nothing on disk; all its data goes through commands.
  core->web_context = webkit_web_context_new_ephemeral();
  // One page served from memory, never navigated away from: no back-forward cache, and no
  // memory cache of resources the page no longer holds.
  webkit_web_context_set_cache_model(core->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(core->web_context, std::string(web::kScheme).c_str(), serve_asset,
                                         core.get(), nullptr);
  g_signal_connect(core->web_context, "download-started", G_CALLBACK(on_download_started), core.get());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(web::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(web::kScheme).c_str());

  core->content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(core->content, "mivo", nullptr))
    throw std::runtime_error("cannot register the command bridge");
  g_signal_connect(core->content, "script-message-with-reply-received::mivo", G_CALLBACK(on_script_message),
                   core.get());

  if (core->automation) {
    webkit_web_context_set_automation_allowed(core->web_context, TRUE);
    g_signal_connect(core->web_context, "automation-started", G_CALLBACK(on_automation_started), core.get());
  }
  return std::make_unique<AppImpl>(std::move(core));
}

}  // namespace mivo::shell
