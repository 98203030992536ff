#pragma once
#include "shell/context.hpp"

namespace sonavel::app {

// The embedded page as one constant value (see app/assets.hpp).
struct AssetStore;
const AssetStore& asset_store();

// Builds the application context from the embedded page (run on the 8 MiB context thread).
shell::AppContext build_context(const AssetStore& store);

// Identity constants.
inline constexpr const char* kProductName = "Sonavel";
inline constexpr const char* kExecutableName = "sonavel";
inline constexpr const char* kIdentifier = "org.sonavel.Sonavel";
inline constexpr const char* kDescription = "Sonavel - 一款简洁、跨平台的本地音乐播放器";

}  // namespace sonavel::app
