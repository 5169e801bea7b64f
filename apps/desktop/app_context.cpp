/*
 * Builds the fixed shell context for the window and embedded page: product name, version,
 * identifier, a content security policy extended with the bundle's script digests, the window
 * icon, and a loader that serves embedded files by exact path.
 */
#include "app_context.hpp"

#include "mivo/assets.hpp"

namespace mivo::desktop {

shell::AppContext make_app_context() {
  shell::AppContext ctx;
  ctx.product_name = "Mivo";
  ctx.version = "0.1.0";
  ctx.identifier = "dev.brightfen.mivo";
  ctx.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:";
  for (std::string_view digest : assets::script_digests()) ctx.script_digests.emplace_back(digest);
  // An unknown path answers nullopt; a stored stream that fails to decode throws
  // std::runtime_error out of the loader.
  ctx.load_asset = [](std::string_view path) -> std::optional<std::string> {
    const assets::Entry* entry = assets::find(path);
    if (entry == nullptr) return std::nullopt;
    return assets::decompress(*entry);
  };
  ctx.icon_png = std::string(assets::window_icon_png());
  return ctx;
}

}  // namespace mivo::desktop
