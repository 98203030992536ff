#pragma once
// The asset protocol's scheme handler: asset://localhost/<encoded path> answers with
// the local file the scope admits, whole or one byte range of it.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/asset_scope.hpp"
#include "shell/gtk/asset_picture.hpp"

namespace shell::gtk {

// Serves "asset" in `context` (before its first load) to pages of `origin`, which the
// answers name as allowed to read them. The pictures it answers from memory spend
// `pictures`.
void register_asset_protocol(WebKitWebContext* context, std::string origin, std::shared_ptr<const AssetScope> scope,
                             PictureBudget pictures = {});

}  // namespace shell::gtk
