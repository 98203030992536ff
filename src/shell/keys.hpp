#pragma once
// Page scripts that handle keys: blocking the browser's own shortcuts, and the zoom
// hotkeys. Both run at document start in the top frame.
#include <cstdint>
#include <string>
#include <vector>

namespace shell {

// Groups of browser shortcuts whose default action can be blocked, one bit each.
namespace block {
inline constexpr std::uint32_t Find = 1u << 0;         // F3, Ctrl+F, Ctrl+G, Ctrl+Shift+G
inline constexpr std::uint32_t CaretBrowsing = 1u << 1;  // F7
inline constexpr std::uint32_t DevTools = 1u << 2;     // Ctrl+Shift+I
inline constexpr std::uint32_t Downloads = 1u << 3;    // Ctrl+J
inline constexpr std::uint32_t FocusMove = 1u << 4;    // Shift+Tab
inline constexpr std::uint32_t Reload = 1u << 5;       // F5, Ctrl+F5, Shift+F5, Ctrl+R, Ctrl+Shift+R
inline constexpr std::uint32_t Source = 1u << 6;       // Ctrl+U
inline constexpr std::uint32_t Open = 1u << 7;         // Ctrl+O
inline constexpr std::uint32_t Print = 1u << 8;        // Ctrl+P, Ctrl+Shift+P
inline constexpr std::uint32_t ContextMenu = 1u << 9;  // the browser's context menu
}  // namespace block

struct KeyCombo {
  std::string key;  // KeyboardEvent.key, compared without regard to case
  bool alt = false, ctrl = false, meta = false, shift = false;
};

// The combinations blocked by `flags`, in table order.
std::vector<KeyCombo> blocked_keys(std::uint32_t flags);

// Prevents the default action of every keydown matching one of `blocked_keys(flags)`
// with exactly its modifiers, and of "contextmenu" when that bit is set.
std::string prevent_default_script(std::uint32_t flags);

// Ctrl+"-" / Ctrl+"=" / Ctrl+"+" / Ctrl+"0" and Ctrl+wheel change the zoom level by 0.2
// within 0.2..10 (starting at 1 on every load) and send it to
// "plugin:webview|set_webview_zoom" as {value}.
std::string zoom_hotkeys_script();

}  // namespace shell
