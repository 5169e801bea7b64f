// A toy application around the shell: a small page served from memory and a handful of
// commands. It answers get_app_settings and get_workspace_info like the real application
// does with no workspace open, so the same end-to-end tests run against both.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <thread>

#include "mivo/shell/shell.hpp"

namespace {

using mivo::shell::Answer;
using mivo::shell::Emitter;
using mivo::shell::Json;
using mivo::shell::Reply;

// The page served at /index.html; its script comes from /assets/demo.js, not inline, while the
// inline style on #status relies on 'unsafe-inline' in the policy's style-src.
const char* const kIndexHtml = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Mivo</title>
<link rel="stylesheet" href="/assets/demo.css">
<script type="module" src="/assets/demo.js"></script>
</head>
<body>
<h1>Mivo shell demo</h1>
<p id="status" style="font-style: italic">starting</p>
<button id="echo">echo</button> <button id="slow">slow_echo</button> <button id="open">open folder</button>
<pre id="log"></pre>
</body>
</html>
)";

const char* const kDemoCss = R"(body { font-family: sans-serif; background: #1e1f24; color: #e6e6e6; margin: 2em; }
button { font-size: 14px; }
pre { background: #111; padding: 1em; min-height: 8em; }
)";

// mivoCall takes the reply as a JSON string or an object and rejects when it carries err. Every
// event lands in window.__events. Handlers are keyed by listener id, and the body is marked ready
// once the terminal-output listener exists.
const char* const kDemoJs = R"(const log = (line) => { document.getElementById('log').textContent += line + '\n'; };
const handlers = new Map();
window.__events = [];
window.__mivoEvent = (e) => {
  window.__events.push(e);
  const handler = handlers.get(e.id);
  if (handler) handler(e);
};
window.mivoCall = async (cmd, args = {}) => {
  const text = await window.webkit.messageHandlers.mivo.postMessage({ cmd, args });
  const reply = typeof text === 'string' ? JSON.parse(text) : text;
  if ('err' in reply) throw reply.err;
  return reply.ok;
};
window.mivoListen = async (event, handler) => {
  const id = await window.mivoCall('builtin:event.listen', { event });
  handlers.set(id, handler);
  return async () => {
    handlers.delete(id);
    await window.mivoCall('builtin:event.unlisten', { event, id });
  };
};
const show = (p) => p.then((v) => log('ok ' + JSON.stringify(v)), (e) => log('err ' + JSON.stringify(e)));
document.getElementById('echo').onclick = () => show(window.mivoCall('echo', { text: 'hello' }));
document.getElementById('slow').onclick = () => show(window.mivoCall('slow_echo', { text: 'later' }));
document.getElementById('open').onclick = () => show(window.mivoCall('builtin:dialog.open', { directory: true, multiple: false }));
window.mivoListen('mivo://terminal-output', (e) => log('event ' + JSON.stringify(e.payload))).then(() => {
  document.getElementById('status').textContent = 'ready';
  document.body.dataset.ready = 'true';
});
)";

// Turns the bytes into a policy source: 32 digest bytes, base64-encoded to 44 characters, wrapped
// as 'sha256-…' with the quotes included.
std::string sha256_digest(const std::string& data) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
  // len goes in as the buffer size, and g_checksum_get_digest writes the digest length back into
  // it.
  guint8 raw[32];
  gsize len = sizeof raw;
  g_checksum_get_digest(sum, raw, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(raw, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

// A 32×32 square with alpha, filled with one colour and encoded as PNG. If encoding fails, the
// string stays empty and no default icon is set.
std::string make_icon() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(pixbuf, 0x4f7cffff);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string png;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) png.assign(buffer, size);
  // Freed on both paths; on failure buffer is still nullptr, which g_free accepts.
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

// Returns false only for unknown names, which the shell then answers itself. Every true branch
// except drop_reply calls reply exactly once.
bool demo_dispatch(const std::string& name, const Json& args, Reply reply, Emitter& emitter) {
  if (name == "echo") {
    reply({true, args});
  } else if (name == "slow_echo") {
    // Answers from another thread after an event, as the real terminal and index work does.
    std::thread([args, reply = std::move(reply), &emitter] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      emitter.emit("mivo://terminal-output", Json{{"terminal_id", 1}, {"data", args.value("text", "")}});
      reply({true, args});
    }).detach();
  } else if (name == "emit_many") {
    // Defaults to 10. A zero or negative count emits nothing.
    const int count = args.value("count", 10);
    std::string event = args.value("event", "mivo://terminal-output");
    std::thread([count, event, &emitter] {
      for (int i = 0; i < count; ++i) emitter.emit(event, Json{{"terminal_id", 1}, {"data", std::to_string(i)}});
    }).detach();
    // Answered at once with null, while the emitting thread may still be running.
    reply({true, nullptr});
  } else if (name == "get_app_settings") {
    reply({true, Json{{"version", 1}, {"theme", "system"}}});
  } else if (name == "get_workspace_info") {
    reply({false, Json{{"kind", "WorkspaceNotOpen"}}});
  } else if (name == "drop_reply") {
    // Lets the reply go unanswered; the shell must still settle the page's call.
  } else {
    // reply is left unused here, and the shell reports the command as not found.
    return false;
  }
  return true;
}

}  // namespace

int main() {
  // Static so the lambda below can reach it without a capture.
  static const std::map<std::string, std::string> files = {
      {"/index.html", kIndexHtml},
      {"/assets/demo.css", kDemoCss},
      {"/assets/demo.js", kDemoJs},
  };
  mivo::shell::AppContext ctx;
  ctx.product_name = "Mivo";
  ctx.version = "0.1.0";
  ctx.identifier = "dev.brightfen.mivo.shell-demo";
  ctx.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:";
  // Hashes kDemoJs exactly as served, so an edit to the script updates its digest at start.
  ctx.script_digests = {sha256_digest(kDemoJs)};
  ctx.load_asset = [](std::string_view path) -> std::optional<std::string> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  ctx.icon_png = make_icon();

  try {
    // automation(true) only takes effect when the process is also started with --automation. setup
    // runs once the window exists, before the loop.
    auto app = mivo::shell::Builder()
                   .dialog_service()
                   .automation(true)
                   .context(std::move(ctx))
                   .dispatch(demo_dispatch)
                   .setup([](mivo::shell::App& a) {
                     auto* window = a.window("main");
                     // window returns nullptr for an unknown label or a closed view. "main" is
                     // WindowConfig's default label.
                     if (!window) std::abort();
                     window->set_title("Mivo");
                   })
                   .build();
    // Blocks until the last window closes. A second run throws std::logic_error.
    app->run();
  } catch (const std::exception& e) {
    // build throws std::runtime_error when GTK cannot start, for example with no display.
    std::fprintf(stderr, "error while running Mivo: %s\n", e.what());
    return 1;
  }
  return 0;
}
