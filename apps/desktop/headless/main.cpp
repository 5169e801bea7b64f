// mivo-headless: the real state and dispatcher without a window, for integration tests.
// Reads one request a line on standard input, {"id": N, "cmd": "name", "args": {...}}, and
// writes one JSON line per answer, {"id": N, "ok": value} or {"id": N, "err": value}, and per
// event, {"event": name, "payload": value}. Synchronous commands run in arrival order on this
// thread; asynchronous ones run concurrently. At the end of input it waits for the answers
// still outstanding, then exits 0.

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "../app_state.hpp"
#include "../blocking_pool.hpp"
#include "../dispatcher.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/shell/request.hpp"

namespace {

using mivo::Json;

class Output {
 public:
  void line(const Json& value) {
    std::string text;
    try {
      text = value.dump();
    } catch (const Json::exception& e) {
      text = Json{{"error", e.what()}}.dump();
    }
    write(text);
  }

  // An answer whose value came already written as JSON text; written around it, not copied.
  void answer_text(const Json& id, bool ok, const std::string& value_text) {
    const std::string head = "{\"id\":" + id.dump() + (ok ? ",\"ok\":" : ",\"err\":");
    std::lock_guard lock(mutex_);
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(value_text.data(), 1, value_text.size(), stdout);
    std::fputs("}\n", stdout);
    std::fflush(stdout);
  }

 private:
  void write(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  std::mutex mutex_;
};

class LineEmitter : public mivo::shell::Emitter {
 public:
  explicit LineEmitter(Output& out) : out_(out) {}
  void emit(const std::string& event, Json payload) override {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = std::move(payload);
    out_.line(line);
  }

 private:
  Output& out_;
};

class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  long count_ = 0;
};

Json answer_line(const Json& id, bool ok, Json value) {
  Json line = Json::object();
  line["id"] = id;
  line[ok ? "ok" : "err"] = std::move(value);
  return line;
}

}  // namespace

int main() {
  // The locale of the environment, as the window's toolkit sets it up, so that what depends on
  // it behaves here as in the window.
  std::setlocale(LC_ALL, "");
  auto state = std::make_shared<mivo::desktop::AppState>();
  auto pool = std::make_shared<mivo::desktop::BlockingPool>();
  mivo::desktop::Dispatcher dispatch(state, pool);
  // Shells' threads emit until the process ends, so the output and its emitter are never freed.
  // Held by statics, so that a leak checker sees them as kept rather than lost.
  static Output* const kept_output = new Output;
  static LineEmitter* const kept_emitter = new LineEmitter(*kept_output);
  Output& out = *kept_output;
  LineEmitter& emitter = *kept_emitter;
  Outstanding outstanding;

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    mivo::shell::ParsedRequest parsed = mivo::shell::parse_request(text);
    Json& request = parsed.value;
    if (!parsed.is_json()) {
      out.line(answer_line(nullptr, false, "invalid request line: not JSON text"));
      continue;
    }
    // A refused id is left out of the answer: it was never read.
    const bool id_readable = !(parsed.too_deep && parsed.deep_member == "id");
    Json id = request.is_object() && request.contains("id") && id_readable ? std::move(request["id"]) : Json(nullptr);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      out.line(answer_line(id, false, "a request needs a string \"cmd\""));
      continue;
    }
    std::string name = std::move(request["cmd"].get_ref<std::string&>());
    if (parsed.too_deep) {
      out.line(answer_line(id, false, mivo::shell::too_deep_answer(parsed, name, "invalid request line")));
      continue;
    }
    Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
    if (!args.is_object()) {
      out.line(answer_line(id, false, "the \"args\" of a request must be an object"));
      continue;
    }
    outstanding.add();
    auto reply = [&out, &outstanding, id](mivo::shell::Answer answer) {
      if (!answer.text.empty()) out.answer_text(id, answer.ok, answer.text);
      else out.line(answer_line(id, answer.ok, std::move(answer.value)));
      outstanding.done();
    };
    if (!dispatch(name, std::move(args), std::move(reply), emitter)) {
      out.line(answer_line(id, false, mivo::desktop::command_not_found_text(name)));
      outstanding.done();
    }
  }
  outstanding.wait();
  // Terminals go with the host's end, as with the window's: the process's end closes them.
  // Index writes still under way finish (or are refused) before the process ends, as when
  // the window closes.
  mivo::finish_pending_writes(std::chrono::seconds(10));
  return 0;
}
