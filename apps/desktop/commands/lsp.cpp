#include "lsp.hpp"

#include <exception>
#include <functional>
#include <memory>

#include "lsp/convert.hpp"
#include "lsp/lsp_manager.hpp"
#include "lsp/rename.hpp"
#include "index_hooks.hpp"
#include "lsp_hooks.hpp"
#include "mivo/model/json.hpp"
#include "mivo/model/paths.hpp"
#include "structure/outline.hpp"

namespace mivo::desktop::commands {

void emit_lsp_snapshot(shell::Emitter& emitter, const LspSnapshot& snapshot) {
  try {
    emitter.emit("mivo://lsp-snapshot", to_json(snapshot));
  } catch (const std::exception&) {
    // An emission that fails is dropped; the next snapshot carries the whole state again.
  }
}

namespace {

// A new reference to the current manager, or LspUnavailable.
std::shared_ptr<lsp::LspManager> lsp_manager(AppState& state) {
  std::shared_ptr<lsp::LspManager> manager = *state.lsp.lock();
  if (!manager) throw AppError(ErrorKind::LspUnavailable, "No language server manager is active");
  return manager;
}

// The frame of the position-based commands up to their server's start.
struct Frame {
  std::string root;
  std::shared_ptr<lsp::LspManager> manager;
  std::shared_ptr<lsp::LspServerEntry> entry;
};

Frame open_frame(CommandContext& ctx, const std::string& path) {
  Frame f;
  f.root = workspace_root(ctx.state);
  ensure_inside_workspace(f.root, path);
  f.manager = lsp_manager(ctx.state);
  f.entry = lsp::server_for_path(*f.manager, path);
  return f;
}

// The rest of a request once its server is through its handshake: at once when it is, otherwise
// when the start under way (begun here if none runs) has ended, which its handshake's time-out
// bounds. No pool thread waits meanwhile: a burst of requests made while a server starts (right
// after a file opens) leaves the pool to the other commands, and each of them gets the outcome
// of that one start, its own error when it failed.
NowOrLater after_start(const std::shared_ptr<lsp::LspServerEntry>& entry, Continuation rest) {
  return Later{[entry, rest = std::move(rest)](const Resume& resume) {
    try {
      const bool ready = lsp::await_server_start(entry, [resume, rest](const std::optional<AppError>& failure) {
        if (failure) resume([error = *failure]() -> Json { throw error; });
        else resume(rest);
      });
      if (ready) resume(rest);
    } catch (const AppError& error) {
      resume([error]() -> Json { throw error; });
    }
  }};
}

Json position_params(const std::string& uri, const TextPosition& position) {
  Json params = Json::object();
  params["position"] = lsp::to_lsp_position(position);
  params["textDocument"] = Json{{"uri", uri}};
  return params;
}

// The server's answer turned into the command's result; the root is the workspace's.
using Convert = std::function<Json(const Json& answer, const std::string& root)>;

NowOrLater position_request(CommandContext& ctx, const LspTextDocumentQuery& query, std::string method,
                            Convert convert, Json extra = {}) {
  Frame f = open_frame(ctx, query.path);
  return after_start(f.entry, [f, query, method = std::move(method), convert = std::move(convert),
                               extra = std::move(extra)]() -> Json {
    Json params = position_params(lsp::path_to_file_uri(query.path), query.position);
    if (extra.is_object())
      for (auto& [key, value] : extra.items()) params[key] = value;
    return convert(lsp::send_request(*f.entry, method, std::move(params), f.entry->request_timeout), f.root);
  });
}

}  // namespace

Json get_lsp_snapshot(CommandContext& ctx) { return to_json(lsp::build_lsp_snapshot(lsp_manager(ctx.state)->servers)); }

void sync_text_document(CommandContext& ctx, std::string path, std::string content) {
  const std::string root = workspace_root(ctx.state);
  ensure_inside_workspace(root, path);
  auto manager = lsp_manager(ctx.state);
  lsp::sync_document(*manager, path, content);
}

void close_text_document(CommandContext& ctx, std::string path) {
  const std::string root = workspace_root(ctx.state);
  ensure_inside_workspace(root, path);
  auto manager = lsp_manager(ctx.state);
  lsp::close_document(*manager, path);
}

NowOrLater get_lsp_hover(CommandContext& ctx, LspTextDocumentQuery query) {
  return position_request(ctx, query, "textDocument/hover", [](const Json& answer, const std::string&) {
    std::optional<LspHover> hover = lsp::render_hover(answer);
    return hover ? to_json(*hover) : Json(nullptr);
  });
}

NowOrLater get_lsp_completions(CommandContext& ctx, LspTextDocumentQuery query) {
  return position_request(ctx, query, "textDocument/completion", [](const Json& answer, const std::string&) {
    return to_json(lsp::convert_completions(answer));
  });
}

NowOrLater get_lsp_definition(CommandContext& ctx, LspTextDocumentQuery query) {
  return position_request(ctx, query, "textDocument/definition", [](const Json& answer, const std::string& root) {
    return to_json(lsp::convert_definition(answer, root));
  });
}

NowOrLater get_lsp_references(CommandContext& ctx, LspTextDocumentQuery query) {
  Json extra = Json{{"context", Json{{"includeDeclaration", false}}}};
  return position_request(
      ctx, query, "textDocument/references",
      [](const Json& answer, const std::string& root) { return to_json(lsp::convert_references(answer, root)); },
      std::move(extra));
}

NowOrLater get_lsp_document_symbols(CommandContext& ctx, std::string path) {
  const std::string root = workspace_root(ctx.state);
  ensure_inside_workspace(root, path);
  auto manager = lsp_manager(ctx.state);
  // Already on the blocking pool (an asynchronous command).
  std::vector<DocumentSymbol> outline = structure::read_document_outline(path);
  auto entry = lsp::find_server_for_path(*manager, path);
  if (!entry) return to_json(outline);
  if (!outline.empty()) {
    // The outline answers at once; the file's server is started meanwhile for what follows
    // (one start at a time per server, on its own thread).
    try {
      lsp::ensure_server_started(entry, lsp::StartUse::Automatic);
    } catch (const AppError&) {
    }
    return to_json(outline);
  }
  return after_start(entry, [entry, manager, path]() -> Json {
    Json params = Json{{"textDocument", Json{{"uri", lsp::path_to_file_uri(path)}}}};
    Json answer = lsp::send_request(*entry, "textDocument/documentSymbol", std::move(params), entry->request_timeout);
    return to_json(lsp::convert_document_symbols(answer, path));
  });
}

NowOrLater prepare_lsp_rename(CommandContext& ctx, LspTextDocumentQuery query) {
  const TextPosition position = query.position;
  return position_request(ctx, query, "textDocument/prepareRename", [position](const Json& answer, const std::string&) {
    std::optional<LspPrepareRename> prepared = lsp::convert_prepare_rename(answer, position);
    return prepared ? to_json(*prepared) : Json(nullptr);
  });
}

NowOrLater rename_symbol(CommandContext& ctx, LspRenameQuery query) {
  Frame f = open_frame(ctx, query.path);
  return after_start(f.entry, [f, query]() -> Json {
    Json params = position_params(lsp::path_to_file_uri(query.path), query.position);
    params["newName"] = query.new_name;
    Json answer = lsp::send_request(*f.entry, "textDocument/rename", std::move(params),
                                    lsp::scaled_timeout(f.entry->request_timeout, 2));
    if (answer.is_null()) return to_json(LspRenameResult{});
    // Each written file is indexed again, as write_file does, so symbols and tasks show the new names.
    return to_json(lsp::apply_workspace_edit(f.entry, f.root, answer,
                                             [&](const std::string& path) { start_file_reindex(f.root, path); }));
  });
}

}  // namespace mivo::desktop::commands
