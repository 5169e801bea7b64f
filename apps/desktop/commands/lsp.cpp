#include "lsp.hpp"

#include <exception>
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

// The frame of the position-based commands up to the request; `factor` scales the time-out.
struct Frame {
  std::string root;
  std::shared_ptr<lsp::LspManager> manager;
  std::shared_ptr<lsp::LspServerEntry> entry;
  std::string uri;
};

Frame open_frame(CommandContext& ctx, const std::string& path) {
  Frame f;
  f.root = workspace_root(ctx.state);
  ensure_inside_workspace(f.root, path);
  f.manager = lsp_manager(ctx.state);
  f.entry = lsp::server_for_path(*f.manager, path);
  // These commands run on the blocking pool: a request made while the server is still starting
  // (right after a file opened) waits for its handshake, within the request's time-out.
  lsp::wait_server_started(f.entry, f.entry->request_timeout);
  f.uri = lsp::path_to_file_uri(path);
  return f;
}

Json position_params(const std::string& uri, const TextPosition& position) {
  Json params = Json::object();
  params["position"] = lsp::to_lsp_position(position);
  params["textDocument"] = Json{{"uri", uri}};
  return params;
}

struct Answer {
  std::string root;
  Json value;
};

Answer position_request(CommandContext& ctx, const LspTextDocumentQuery& query, const char* method, Json extra = {}) {
  Frame f = open_frame(ctx, query.path);
  Json params = position_params(f.uri, query.position);
  if (extra.is_object())
    for (auto& [key, value] : extra.items()) params[key] = value;
  return {f.root, lsp::send_request(*f.entry, method, std::move(params), f.entry->request_timeout)};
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

Json get_lsp_hover(CommandContext& ctx, LspTextDocumentQuery query) {
  std::optional<LspHover> hover = lsp::render_hover(position_request(ctx, query, "textDocument/hover").value);
  return hover ? to_json(*hover) : Json(nullptr);
}

Json get_lsp_completions(CommandContext& ctx, LspTextDocumentQuery query) {
  return to_json(lsp::convert_completions(position_request(ctx, query, "textDocument/completion").value));
}

Json get_lsp_definition(CommandContext& ctx, LspTextDocumentQuery query) {
  Answer answer = position_request(ctx, query, "textDocument/definition");
  return to_json(lsp::convert_definition(answer.value, answer.root));
}

Json get_lsp_references(CommandContext& ctx, LspTextDocumentQuery query) {
  Json extra = Json{{"context", Json{{"includeDeclaration", false}}}};
  Answer answer = position_request(ctx, query, "textDocument/references", std::move(extra));
  return to_json(lsp::convert_references(answer.value, answer.root));
}

Json get_lsp_document_symbols(CommandContext& ctx, std::string path) {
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
  lsp::wait_server_started(entry, entry->request_timeout);
  Json params = Json{{"textDocument", Json{{"uri", lsp::path_to_file_uri(path)}}}};
  Json answer = lsp::send_request(*entry, "textDocument/documentSymbol", std::move(params), entry->request_timeout);
  return to_json(lsp::convert_document_symbols(answer, path));
}

Json prepare_lsp_rename(CommandContext& ctx, LspTextDocumentQuery query) {
  std::optional<LspPrepareRename> prepared =
      lsp::convert_prepare_rename(position_request(ctx, query, "textDocument/prepareRename").value, query.position);
  return prepared ? to_json(*prepared) : Json(nullptr);
}

Json rename_symbol(CommandContext& ctx, LspRenameQuery query) {
  Frame f = open_frame(ctx, query.path);
  Json params = position_params(f.uri, query.position);
  params["newName"] = query.new_name;
  Json answer = lsp::send_request(*f.entry, "textDocument/rename", std::move(params),
                                  lsp::scaled_timeout(f.entry->request_timeout, 2));
  if (answer.is_null()) return to_json(LspRenameResult{});
  // Each written file is indexed again, as write_file does, so symbols and tasks show the new names.
  return to_json(lsp::apply_workspace_edit(f.entry, f.root, answer,
                                           [&](const std::string& path) { start_file_reindex(f.root, path); }));
}

}  // namespace mivo::desktop::commands
