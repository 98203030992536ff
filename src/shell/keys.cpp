/*
 * Turns `block` bits into a list of key combinations and that list into a keydown script, and
 * supplies the zoom hotkey script. `blocked_keys` appends the combinations of each set bit in the
 * fixed order below. `prevent_default_script` embeds the list as a JSON array literal that the
 * script checks each keydown against.
 */
#include "shell/keys.hpp"

#include "shell/json.hpp"

namespace shell {

namespace {
KeyCombo plain(std::string key) { return {std::move(key)}; }
// Braced fields follow KeyCombo's order (key, alt, ctrl, meta, shift), so `ctrl("g", true)` is
// Ctrl+Shift+G.
KeyCombo ctrl(std::string key, bool shift = false) { return {std::move(key), false, true, false, shift}; }
KeyCombo shift(std::string key) { return {std::move(key), false, false, false, true}; }
}  // namespace

std::vector<KeyCombo> blocked_keys(std::uint32_t flags) {
  std::vector<KeyCombo> keys;
  auto add = [&](std::uint32_t bit, std::initializer_list<KeyCombo> combos) {
    if (flags & bit) keys.insert(keys.end(), combos);
  };
  add(block::Find, {plain("F3"), ctrl("f"), ctrl("g"), ctrl("g", true)});
  add(block::CaretBrowsing, {plain("F7")});
  add(block::DevTools, {ctrl("i", true)});
  add(block::Downloads, {ctrl("j")});
  add(block::FocusMove, {shift("Tab")});
  add(block::Reload, {plain("F5"), ctrl("F5"), shift("F5"), ctrl("r"), ctrl("r", true)});
  add(block::Source, {ctrl("u")});
  add(block::Open, {ctrl("o")});
  add(block::Print, {ctrl("p"), ctrl("p", true)});
  return keys;
}

std::string prevent_default_script(std::uint32_t flags) {
  Json combos = Json::array();
  for (const auto& k : blocked_keys(flags)) {
    std::string lower;
    // Keys are lowercased to match the script, which lowercases e.key: with Shift held the browser
    // reports "G", which must still match "g".
    for (char c : k.key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    combos.push_back({{"key", lower}, {"alt", k.alt}, {"ctrl", k.ctrl}, {"meta", k.meta}, {"shift", k.shift}});
  }
  std::string script = "(function () {\n  \"use strict\";\n  var blocked = " + combos.dump() + ";\n";
  // Listening on window in the capture phase runs before target and bubbling handlers; modifiers
  // must match exactly, so Ctrl+Shift+J is not blocked by Ctrl+J.
  script += R"JS(  window.addEventListener("keydown", function (e) {
    var key = String(e.key || "").toLowerCase();
    for (var i = 0; i < blocked.length; i++) {
      var b = blocked[i];
      if (b.key === key && b.alt === e.altKey && b.ctrl === e.ctrlKey && b.meta === e.metaKey && b.shift === e.shiftKey) {
        e.preventDefault();
        return;
      }
    }
  }, true);
)JS";
  // The context menu is blocked outright, independent of any key combination.
  if (flags & block::ContextMenu) {
    script += "  window.addEventListener(\"contextmenu\", function (e) { e.preventDefault(); }, true);\n";
  }
  script += "})();\n";
  return script;
}

// The level lives only in the script, so each load starts at 1 whatever was set before, and
// clamping keeps repeated Ctrl+"-" at 0.2. The wheel listener is not passive so that
// preventDefault can stop the browser's own Ctrl+wheel handling.
std::string zoom_hotkeys_script() {
  return R"JS((function () {
  "use strict";
  var level = 1;
  function apply(next) {
    level = Math.min(10, Math.max(0.2, next));
    if (window.__SONAVEL__) {
      window.__SONAVEL__.invoke("plugin:webview|set_webview_zoom", { value: level }).catch(function (e) { console.error(e); });
    }
  }
  window.addEventListener("keydown", function (e) {
    if (!e.ctrlKey) return;
    if (e.key === "-") apply(level - 0.2);
    else if (e.key === "=" || e.key === "+") apply(level + 0.2);
    else if (e.key === "0") apply(1);
  }, true);
  window.addEventListener("wheel", function (e) {
    if (!e.ctrlKey) return;
    e.preventDefault();
    apply(e.deltaY < 0 ? level + 0.2 : level - 0.2);
  }, { passive: false, capture: true });
})();
)JS";
}

}  // namespace shell
