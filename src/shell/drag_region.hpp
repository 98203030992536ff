#pragma once
// The page script behind the window's drag regions: the page marks elements with
// `kDragRegionAttribute`; pressing on such an element and moving the pointer moves
// the window ("plugin:window|start_dragging"), and a double press toggles it
// maximised ("plugin:window|internal_toggle_maximize"). Only a press on the marked
// element itself counts, so the controls inside a region keep their clicks, and a
// press that does not move stays a click.
#include <string>

namespace shell {

inline constexpr const char* kDragRegionAttribute = "data-drag-region";

std::string drag_region_script();

}  // namespace shell
