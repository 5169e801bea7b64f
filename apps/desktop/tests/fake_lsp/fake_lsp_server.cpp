// A scripted language server for tests, built under the name of the one server the program may
// launch. It speaks Content-Length framed JSON-RPC on its standard streams and follows a plan:
//
//   MIVO_FAKE_LSP_PLAN  a JSON file {"on_start": [steps], "rules": [rule, ...]}
//   MIVO_FAKE_LSP_LOG   a file that gets "START <pid> <args...>" per launch and each received body,
//                       one a line
//
// A rule {"method": m, "generation": g?, "times": n?, "steps": [...]} applies to a message with
// that method, in the g-th launch only (counted from 0 in the log) and at most n times; the
// first rule that applies runs its steps. Steps:
//   {"answer": v}              reply with result v
//   {"error": {...}}           reply with that error object
//   {"hold": true}             no reply
//   {"exit": code}             end at once with that code
//   {"notify": {method, params}}  send a notification
//   {"send": v}                send v as one framed message ("$id" in it becomes the request id)
//   {"raw": "text"}            write the text as it is (bad framing)
//   {"sleep_ms": n}            wait
//   {"wait_for_file": path}    wait until that file exists (the test lets the server go on)
//   {"stop_reading": true}     never read again (the input pipe fills up); answers nothing more
//   {"read_slowly": {"bytes": n, "every_ms": m}}
//                              from now on only take n bytes of input every m ms, unread; answers
//                              nothing more
//   {"publish_many": {"files": n, "each": k, "dir": d}}
//                              publish k diagnostics for each of n files d/f<i>.ts
// Without a rule, "initialize" is answered {"capabilities": {}} and every other request null.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

std::string log_path;

void log_line(const std::string& line) {
  if (log_path.empty()) return;
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

int generation() {
  std::ifstream in(log_path);
  std::string line;
  int starts = 0;
  while (std::getline(in, line))
    if (line.rfind("START ", 0) == 0) ++starts;
  return starts;
}

void write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(0);
    done += static_cast<std::size_t>(n);
  }
}

void send(const Json& message) {
  const std::string body = message.dump();
  write_all("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

Json substitute(const Json& value, const Json& id) {
  if (value.is_string() && value.get<std::string>() == "$id") return id;
  if (value.is_array() || value.is_object()) {
    Json out = value;
    for (auto& [key, v] : out.items()) v = substitute(v, id);
    return out;
  }
  return value;
}

bool read_message(std::string& body) {
  long length = -1;
  std::string line;
  while (true) {
    line.clear();
    char c;
    while (true) {
      ssize_t n = ::read(0, &c, 1);
      if (n <= 0) return false;
      line.push_back(c);
      if (c == '\n') break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) break;
    if (line.rfind("Content-Length:", 0) == 0) length = std::stol(line.substr(15));
  }
  if (length < 0) return false;
  body.assign(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    ssize_t n = ::read(0, body.data() + got, body.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs the steps; true when a reply was sent or deliberately withheld.
bool run_steps(const Json& steps, const Json& id, bool is_request) {
  bool replied = false;
  for (const Json& step : steps) {
    if (step.contains("answer") && is_request) {
      send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", substitute(step["answer"], id)}});
      replied = true;
    } else if (step.contains("error") && is_request) {
      send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", step["error"]}});
      replied = true;
    } else if (step.contains("hold")) {
      replied = true;
    } else if (step.contains("exit")) {
      std::fflush(nullptr);
      std::_Exit(step["exit"].get<int>());
    } else if (step.contains("notify")) {
      Json n = step["notify"];
      n["jsonrpc"] = "2.0";
      send(n);
    } else if (step.contains("send")) {
      send(substitute(step["send"], id));
      replied = true;
    } else if (step.contains("raw")) {
      write_all(step["raw"].get<std::string>());
    } else if (step.contains("stop_reading")) {
      // Until killed, or until the host that launched it has gone.
      const pid_t parent = ::getppid();
      while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::_Exit(0);
    } else if (step.contains("read_slowly")) {
      // Until the input ends (the server was killed or the host has gone).
      std::vector<char> chunk(step["read_slowly"]["bytes"].get<std::size_t>());
      const auto pause = std::chrono::milliseconds(step["read_slowly"]["every_ms"].get<int>());
      while (::read(0, chunk.data(), chunk.size()) > 0) std::this_thread::sleep_for(pause);
      std::_Exit(0);
    } else if (step.contains("publish_many")) {
      const Json& p = step["publish_many"];
      for (int f = 0; f < p["files"].get<int>(); ++f) {
        Json diagnostics = Json::array();
        for (int k = 0; k < p["each"].get<int>(); ++k)
          diagnostics.push_back({{"range", {{"start", {{"line", k}, {"character", 0}}}, {"end", {{"line", k}, {"character", 1}}}}},
                                 {"message", "problem " + std::to_string(k)}, {"severity", 1}});
        send(Json{{"jsonrpc", "2.0"},
                  {"method", "textDocument/publishDiagnostics"},
                  {"params", {{"uri", "file://" + p["dir"].get<std::string>() + "/f" + std::to_string(f) + ".ts"},
                              {"diagnostics", diagnostics}}}});
      }
    } else if (step.contains("wait_for_file")) {
      // Until the file appears, or until the host that launched it has gone.
      const std::string path = step["wait_for_file"].get<std::string>();
      const pid_t parent = ::getppid();
      while (::access(path.c_str(), F_OK) != 0) {
        if (::getppid() != parent) std::_Exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    }
  }
  return replied;
}

}  // namespace

int main(int argc, char** argv) {
  const char* log = std::getenv("MIVO_FAKE_LSP_LOG");
  log_path = log ? log : "";
  const int gen = generation();
  std::string start = "START " + std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
  log_line(start);
  Json plan = Json::object();
  if (const char* plan_path = std::getenv("MIVO_FAKE_LSP_PLAN")) {
    std::ifstream in(plan_path);
    if (in) plan = Json::parse(in, nullptr, false);
    if (plan.is_discarded()) plan = Json::object();
  }
  std::vector<int> used(plan.contains("rules") ? plan["rules"].size() : 0, 0);
  if (plan.contains("on_start")) run_steps(plan["on_start"], nullptr, false);

  std::string body;
  while (read_message(body)) {
    log_line(body);
    Json message = Json::parse(body, nullptr, false);
    if (!message.is_object()) continue;
    const bool is_request = message.contains("id") && message.contains("method");
    const Json id = message.contains("id") ? message["id"] : Json();
    const std::string method = message.value("method", "");
    bool replied = false;
    bool matched = false;
    if (plan.contains("rules")) {
      for (std::size_t i = 0; i < plan["rules"].size() && !matched; ++i) {
        const Json& rule = plan["rules"][i];
        if (rule.value("method", "") != method) continue;
        if (rule.contains("generation") && rule["generation"].get<int>() != gen) continue;
        if (rule.contains("times") && used[i] >= rule["times"].get<int>()) continue;
        ++used[i];
        matched = true;
        replied = run_steps(rule["steps"], id, is_request);
      }
    }
    if (is_request && !replied) {
      if (method == "initialize") send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", Json{{"capabilities", Json::object()}}}});
      else send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", nullptr}});
    }
  }
  return 0;
}
