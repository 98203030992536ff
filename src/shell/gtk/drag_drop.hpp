#pragma once
// Files dragged from other programs onto a window. The window's page receives:
//   "window://drag-enter" {paths, position}  a drag of files came over the web view
//   "window://drag-over"  {position}         it moved
//   "window://drag-drop"  {paths, position}  it was dropped; the paths are then
//                                            admitted to the file-system facility
//   "window://drag-leave" null               it left, or was cancelled
// `paths` are the local paths of the drag's "text/uri-list" (other URIs are left
// out); `position` is {x, y} in device pixels from the web view's top left corner.
// Drags without a URI list, and drags that start inside the page, stay the web
// view's own. A dropped file never replaces the page.
#include <string_view>

namespace shell {
class App;
}

namespace shell::gtk {

class WebWindow;

inline constexpr std::string_view kDragEnterEvent = "window://drag-enter";
inline constexpr std::string_view kDragOverEvent = "window://drag-over";
inline constexpr std::string_view kDragDropEvent = "window://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "window://drag-leave";

// [main] Connects the events above to `window`'s web view, for the view's lifetime.
void attach_drag_drop(App& app, WebWindow& window);

}  // namespace shell::gtk
