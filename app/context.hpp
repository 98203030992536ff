#pragma once
#include "shell/context.hpp"

namespace sonavel::app {

// The embedded page as one constant value.
struct AssetStore;
const AssetStore& asset_store();

// Builds the application context from the embedded page (run on the 8 MiB context thread).
shell::AppContext build_context(const AssetStore& store);

}  // namespace sonavel::app
