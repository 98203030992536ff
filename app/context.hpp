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

// Where the page comes from while it is developed (the Vite server) and where its
// build output lies relative to the native build settings; the built program serves
// the embedded copy only.
inline constexpr const char* kDevUrl = "http://localhost:1420/";
inline constexpr const char* kFrontendDist = "../dist";
// Icons for packaging, relative to this folder; the first is also the window icon.
inline constexpr const char* kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"};

}  // namespace sonavel::app
