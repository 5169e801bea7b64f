// The wire to one running server: JSON-RPC messages framed by "Content-Length", the reader
// thread that takes every message from the server's output and hands out answers and published
// diagnostics, the writer thread that empties the bounded queue into the server's input, the
// reply channels, and requests with their time-outs.
//
// Locks: a process's pending lock only to insert, remove or take an entry, and its write queue
// only to queue or take a frame; neither is held while waiting for an answer or while another
// lock is taken. ensure_running takes the entry's runtime lock (and the child lock inside it
// through the liveness check). No lock is held while a request waits or a write polls.

#include "lsp/lsp_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "lsp/convert.hpp"
#include "lsp/lsp_internal.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/json.hpp"

namespace mivo::lsp {

namespace {

constexpr std::size_t kMaxHeaderLine = 64 * 1024;

// Member names in byte order, at every depth.
Json sorted_members(Json value) {
  if (value.is_array()) {
    for (auto& v : value) v = sorted_members(std::move(v));
    return value;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(value.size());
  for (auto& [key, v] : value.items()) members.emplace_back(key, sorted_members(std::move(v)));
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [key, v] : members) out[key] = std::move(v);
  return out;
}

// ---- the traffic trace (a debugging aid, off unless MIVO_LSP_TRACE names a file) -------------

// MIVO_LSP_TRACE=/some/file appends every JSON-RPC message, one a line, with the server's process
// id and its direction ("->" to the server, "<-" from it). Document texts are replaced by their
// length and long lines are cut, so the file holds the conversation, not the user's files.
std::FILE* trace_file() {
  static std::FILE* file = [] {
    const char* path = std::getenv("MIVO_LSP_TRACE");
    if (path == nullptr || *path == '\0') return static_cast<std::FILE*>(nullptr);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return fd < 0 ? nullptr : ::fdopen(fd, "a");
  }();
  return file;
}

Json without_texts(Json value) {
  if (value.is_object()) {
    for (auto& [key, v] : value.items()) {
      if (key == "text" && v.is_string()) v = "<" + std::to_string(v.get_ref<const std::string&>().size()) + " bytes>";
      else v = without_texts(std::move(v));
    }
  } else if (value.is_array()) {
    for (auto& v : value) v = without_texts(std::move(v));
  }
  return value;
}

void trace_message(pid_t pid, const char* direction, const Json& message) {
  std::FILE* file = trace_file();
  if (file == nullptr) return;
  constexpr std::size_t kMaxTraceLine = 2000;
  std::string line;
  try {
    line = without_texts(message).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    line = "<unprintable>";
  }
  if (line.size() > kMaxTraceLine) line = line.substr(0, kMaxTraceLine) + "...";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(file, "%lld.%03lld %d %s %s\n", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000),
               static_cast<int>(pid), direction, line.c_str());
  std::fflush(file);
}

// ---- reading the server's output -----------------------------------------------------------

class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

  // One header line with its line feed; false at the end of the stream before any byte.
  bool read_line(std::string& line) {
    line.clear();
    while (true) {
      if (pos_ == len_ && !fill()) {
        if (line.empty()) return false;
        return true;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl) return true;
      if (line.size() > kMaxHeaderLine) throw AppError(ErrorKind::LspRequestFailed, "JSON-RPC header line is too long");
    }
  }

  void read_exact(std::string& out, std::size_t n) {
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
      if (pos_ == len_ && !fill()) throw AppError(ErrorKind::IoError, "failed to fill whole buffer");
      const std::size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
  }

 private:
  bool fill() {
    while (true) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw AppError::from_errno(errno);
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal digits with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string trim_ascii_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return std::string(s);
}

// Whether the JSON text opens more than `limit` arrays and objects inside each other, looked at
// before anything is built from it (strings are skipped, escapes included).
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// One framed message; none at the end of the stream between messages.
std::optional<Json> read_message(FdReader& reader) {
  std::optional<std::uint64_t> length;
  std::string line;
  while (true) {
    if (!reader.read_line(line)) return std::nullopt;
    if (!is_valid_utf8(line)) throw AppError(ErrorKind::IoError, "stream did not contain valid UTF-8");
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!ascii_iequals(std::string_view(line).substr(0, colon), "Content-Length")) continue;
    length = parse_decimal(trim_ascii_space(std::string_view(line).substr(colon + 1)));
  }
  if (!length) throw AppError(ErrorKind::LspRequestFailed, "JSON-RPC message was missing Content-Length");
  if (*length > kMaxMessageBytes)
    throw AppError(ErrorKind::LspRequestFailed, "JSON-RPC message of " + std::to_string(*length) +
                                                    " bytes exceeds the limit of " +
                                                    std::to_string(kMaxMessageBytes / (1024 * 1024)) + " MiB");
  std::string body;
  reader.read_exact(body, static_cast<std::size_t>(*length));
  if (nests_deeper_than(body, kMaxMessageDepth))
    throw AppError(ErrorKind::LspRequestFailed, "JSON-RPC message nests deeper than " +
                                                    std::to_string(kMaxMessageDepth) + " arrays and objects");
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    throw AppError(ErrorKind::LspRequestFailed, e.what());
  }
}

std::optional<std::uint64_t> answer_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (it->is_string()) return parse_decimal(it->get<std::string>());
  return std::nullopt;
}

void reply_method_not_found(LspServerProcess& process, const Json& id) {
  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = "Method not found";
  Json reply = Json::object();
  reply["error"] = std::move(error);
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  try {
    write_message(process, std::move(reply));
  } catch (const AppError&) {
    // The server has gone; its reader will notice.
  }
}

}  // namespace

void read_server_messages(std::weak_ptr<LspServerEntry> weak, std::shared_ptr<LspServerProcess> process, int fd) {
  FdReader reader(fd);
  std::optional<AppError> failure;
  while (true) {
    std::optional<Json> message;
    try {
      message = read_message(reader);
    } catch (const AppError& e) {
      failure = e;
      break;
    }
    if (!message) break;
    trace_message(process->pid, "<-", *message);
    std::shared_ptr<LspServerEntry> entry = weak.lock();
    if (!entry) break;
    const bool has_method = message->is_object() && message->contains("method");
    const bool has_id = message->is_object() && message->contains("id");
    if (has_method && has_id) {
      // A request from the server: we serve none of them.
      reply_method_not_found(*process, (*message)["id"]);
      continue;
    }
    if (has_method) {
      const Json& method = (*message)["method"];
      if (method.is_string() && method.get_ref<const std::string&>() == "textDocument/publishDiagnostics") {
        auto params = message->find("params");
        take_published_diagnostics(*entry, params == message->end() ? Json() : *params);
      }
      continue;
    }
    const std::optional<std::uint64_t> id = answer_id(*message);
    if (!id) continue;
    ReplySender sender;
    {
      std::lock_guard lock(process->pending_mutex);
      auto it = process->pending.find(*id);
      if (it == process->pending.end()) continue;
      sender = std::move(it->second);
      process->pending.erase(it);
    }
    if (auto error = message->find("error"); error != message->end()) {
      const Json* text = wire::find(*error, "message");
      sender.send(AppError(ErrorKind::LspRequestFailed,
                           text != nullptr && text->is_string() ? text->get<std::string>() : "Request failed"));
    } else {
      auto result = message->find("result");
      sender.send(result == message->end() ? Json() : std::move(*result));
    }
  }
  if (failure) {
    if (std::shared_ptr<LspServerEntry> entry = weak.lock()) mark_server_failed(entry, failure->display(), process.get());
  }
  fail_pending_requests(*process, unavailable("Language server reader stopped"));
  ::close(fd);
}


// ---- writing the server's input ------------------------------------------------------------

// Writes everything the server is sent, one frame after another, to the server's input (a
// non-blocking pipe). A write that makes no progress for kWriteStallLimit, or a queue that
// overflowed, fails the server: it is reported like an exit, which kills it and restarts it.
void write_server_input(std::shared_ptr<WriteQueue> queue, int fd, std::weak_ptr<LspServerEntry> weak_entry,
                        std::weak_ptr<LspServerProcess> weak_process) {
  const std::string overflow =
      "stopped reading its input (more than " + std::to_string(kMaxQueuedBytes / (1024 * 1024)) + " MiB waiting)";
  std::optional<std::string> failure;
  while (true) {
    std::string frame;
    {
      std::unique_lock lock(queue->mutex);
      queue->changed.wait(lock, [&] { return queue->closed || queue->failed || !queue->frames.empty(); });
      if (queue->closed) break;
      if (queue->overflowed) {
        failure = overflow;
        break;
      }
      if (queue->failed) break;
      frame = std::move(queue->frames.front());
      queue->frames.pop_front();
      queue->bytes -= frame.size();
    }
    std::size_t done = 0;
    auto progress = std::chrono::steady_clock::now();
    while (done < frame.size() && !failure) {
      const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        progress = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        // The server has gone: its exit watcher reports that.
        std::lock_guard lock(queue->mutex);
        queue->failed = true;
        break;
      }
      const auto waited = std::chrono::steady_clock::now() - progress;
      if (waited >= kWriteStallLimit) {
        failure = "stopped reading its input";
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kWriteStallLimit - waited);
      // Short polls, so that a closed queue (the process gone) ends the writer soon.
      (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 200)));
      std::lock_guard lock(queue->mutex);
      if (queue->closed) break;
      // A server that still reads, but slower than it is sent, has fallen too far behind: the
      // frame under way may take minutes, and nothing more is taken for it meanwhile.
      if (queue->overflowed) {
        failure = overflow;
        break;
      }
    }
    if (failure) break;
    std::lock_guard lock(queue->mutex);
    if (queue->closed || (queue->failed && !queue->overflowed)) break;
  }
  {
    std::lock_guard lock(queue->mutex);
    queue->failed = queue->failed || failure.has_value();
    queue->frames.clear();
    queue->bytes = 0;
  }
  ::close(fd);
  if (!failure) return;
  std::shared_ptr<LspServerEntry> entry = weak_entry.lock();
  std::shared_ptr<LspServerProcess> process = weak_process.lock();
  if (entry && process) mark_server_failed(entry, entry->config.display_name + " " + *failure, process.get());
}

void close_write_queue(WriteQueue& queue) {
  {
    std::lock_guard lock(queue.mutex);
    queue.closed = true;
    queue.frames.clear();
    queue.bytes = 0;
  }
  queue.changed.notify_all();
}

// ---- reply channels -----------------------------------------------------------------------

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ReplySender::send(Json value) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) state_->value = std::move(value);
    state_->closed = true;
  }
  state_->ready.notify_all();
  state_.reset();
}

void ReplySender::send(AppError error) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) state_->error = std::move(error);
    state_->closed = true;
  }
  state_->ready.notify_all();
  state_.reset();
}

void ReplySender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_all();
  state_.reset();
}

LspServerProcess::~LspServerProcess() { close_write_queue(*queue); }

// ---- requests ---------------------------------------------------------------------------------

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Far enough for any wait, small enough for every clock conversion.
  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365 * 100));
  const auto wanted = timeout.count() <= 0 ? Clock::duration::zero()
                      : timeout > std::chrono::duration_cast<std::chrono::milliseconds>(limit)
                          ? limit
                          : std::chrono::duration_cast<Clock::duration>(timeout);
  return now + wanted;
}

std::chrono::milliseconds scaled_timeout(std::chrono::milliseconds timeout, int factor) {
  const auto max = std::chrono::milliseconds::max().count();
  if (factor > 0 && timeout.count() > max / factor) return std::chrono::milliseconds::max();
  return timeout * factor;
}

std::shared_ptr<LspServerProcess> ensure_running(LspServerEntry& entry) {
  {
    std::lock_guard lock(entry.runtime_mutex);
    if (entry.runtime.process) {
      if (server_process_alive(*entry.runtime.process)) {
        // A process still in its handshake hears from its start alone.
        if (entry.runtime.process->handshake_done.load()) return entry.runtime.process;
      } else {
        entry.runtime.process.reset();
      }
    }
  }
  throw unavailable(entry.config.display_name + " is not running");
}

void write_message(LspServerProcess& process, Json message) {
  std::string body;
  try {
    body = write_compact(sorted_members(std::move(message)));
  } catch (const AppError& e) {
    throw AppError(ErrorKind::LspRequestFailed, "Failed to serialise JSON-RPC message: " + e.message());
  }
  if (trace_file() != nullptr) trace_message(process.pid, "->", Json::parse(body, nullptr, false));
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame += body;
  WriteQueue& queue = *process.queue;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.closed || queue.failed) throw AppError::from_errno(EPIPE);
    // One message larger than the bound still goes when nothing else waits.
    if (queue.bytes > 0 && queue.bytes + frame.size() > kMaxQueuedBytes) {
      queue.failed = true;
      queue.overflowed = true;
    } else {
      queue.bytes += frame.size();
      queue.frames.push_back(std::move(frame));
    }
  }
  queue.changed.notify_all();
  std::lock_guard lock(queue.mutex);
  if (queue.failed) throw AppError::from_errno(EPIPE);
}

Json request_to(LspServerEntry& entry, const std::shared_ptr<LspServerProcess>& process, const std::string& method,
                Json params, std::chrono::milliseconds timeout) {
  const std::uint64_t id = entry.next_request_id.fetch_add(1);
  auto channel = std::make_shared<ReplyState>();
  {
    std::lock_guard lock(process->pending_mutex);
    process->pending[id] = ReplySender(channel);
  }
  Json message = Json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  try {
    write_message(*process, std::move(message));
  } catch (const AppError&) {
    ReplySender gone;
    {
      std::lock_guard lock(process->pending_mutex);
      auto it = process->pending.find(id);
      if (it != process->pending.end()) {
        gone = std::move(it->second);
        process->pending.erase(it);
      }
    }
    throw;
  }
  const auto deadline = deadline_after(timeout);
  std::unique_lock lock(channel->mutex);
  if (!channel->ready.wait_until(lock, deadline, [&] { return channel->closed; })) {
    lock.unlock();
    ReplySender gone;
    {
      std::lock_guard pending_lock(process->pending_mutex);
      auto it = process->pending.find(id);
      if (it != process->pending.end()) {
        gone = std::move(it->second);
        process->pending.erase(it);
      }
    }
    // An answer may have slipped in between the wait and the removal.
    std::lock_guard again(channel->mutex);
    if (channel->value) return std::move(*channel->value);
    if (channel->error) throw *channel->error;
    throw AppError(ErrorKind::LspTimeout, entry.config.display_name + " timed out for " + method);
  }
  if (channel->value) return std::move(*channel->value);
  if (channel->error) throw *channel->error;
  throw AppError(ErrorKind::LspRequestFailed, entry.config.display_name + " closed while waiting for " + method);
}

void notify_to(LspServerProcess& process, const std::string& method, Json params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  write_message(process, std::move(message));
}

Json send_request(LspServerEntry& entry, const std::string& method, Json params, std::chrono::milliseconds timeout) {
  return request_to(entry, ensure_running(entry), method, std::move(params), timeout);
}

void send_notification(LspServerEntry& entry, const std::string& method, Json params) {
  notify_to(*ensure_running(entry), method, std::move(params));
}

void fail_pending_requests(LspServerProcess& process, const AppError& error) {
  std::unordered_map<std::uint64_t, ReplySender> taken;
  {
    std::lock_guard lock(process.pending_mutex);
    taken.swap(process.pending);
  }
  for (auto& [id, sender] : taken) sender.send(error);
}

}  // namespace mivo::lsp
