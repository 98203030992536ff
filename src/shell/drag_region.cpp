/*
 * Builds the drag-region page script as one string: a JavaScript function, run at once, with the
 * attribute name inserted into it. Its capture-phase mouse listeners ask the host through
 * window.__SONAVEL__.invoke to start a drag or toggle maximise.
 */
#include "shell/drag_region.hpp"

namespace shell {

std::string drag_region_script() {
  // The attribute name goes between the quote opened here and the one that starts the raw string,
  // so it must contain no quote or backslash.
  std::string script = "(function () {\n  \"use strict\";\n  var attribute = \"";
  script += kDragRegionAttribute;
  // Distances are compared squared: a move of dx 2, dy 2 gives 8 < 9 and stays a click.
  script += R"JS(";
  // Moves shorter than this (in CSS pixels) stay clicks.
  var threshold = 3;
  var pressed = null;
  function invoke(command) {
    if (!window.__SONAVEL__) return;
    window.__SONAVEL__.invoke(command, {}).catch(function (e) { console.error(e); });
  }
  function marked(target) {
    return target instanceof Element && target.hasAttribute(attribute);
  }
  window.addEventListener("mousedown", function (e) {
    pressed = null;
    if (e.button !== 0 || !marked(e.target)) return;
    if (e.detail === 2) {
      e.preventDefault();
      invoke("plugin:window|internal_toggle_maximize");
      return;
    }
    pressed = { x: e.clientX, y: e.clientY };
  }, true);
  window.addEventListener("mousemove", function (e) {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    var dx = e.clientX - pressed.x, dy = e.clientY - pressed.y;
    if (dx * dx + dy * dy < threshold * threshold) return;
    pressed = null;
    invoke("plugin:window|start_dragging");
  }, true);
  window.addEventListener("mouseup", function () { pressed = null; }, true);
  window.addEventListener("blur", function () { pressed = null; });
})();
)JS";
  return script;
}

}  // namespace shell
