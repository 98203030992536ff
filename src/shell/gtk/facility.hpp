#pragma once
// The shell's page-callable facilities. Each is a plugin whose commands the page
// reaches as "plugin:NAME|COMMAND" through `window.__SONAVEL__.invoke`; every one
// of them is subject to the window's grant. Commands a facility names but this
// shell does not offer answer "<key> is not supported".
//
// Arguments and answers (camelCase keys; `label` defaults to the calling window):
//   app:     version, shell_version, name, identifier -> text; bundle_type -> null;
//            supports_multiple_windows -> true
//   event:   listen {event} -> listener id; unlisten {event, eventId} -> null;
//            emit {event, payload?}, emit_to {target, event, payload?} -> null
//   window:  theme {label?} -> "light" | "dark"; set_theme {label?, value: "light" | "dark" | null};
//            is_minimized, is_maximized, is_focused, is_visible, is_fullscreen, is_decorated,
//            is_resizable {label?} -> bool; show, start_dragging, internal_toggle_maximize;
//            title -> text; scale_factor -> number; inner_size/outer_size -> {width, height};
//            inner_position/outer_position -> {x, y}; get_all_windows -> [labels]
//   dialog:  message {message, title?, kind?: "info" | "warning" | "error", okLabel?, cancelLabel?,
//            buttons?: [labels]} -> the chosen button's label, or null when closed;
//            open {title?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]}
//            -> path | [paths] (multiple) | null; save {title?, defaultPath?, filters?} -> path | null
//   fs:      lstat {path} -> {isFile, isDirectory, isSymlink, size, mtime, atime, mode, uid, gid,
//            dev, ino, nlink, readonly} (times in ms since the epoch)
//   opener:  open_url {url} (mailto:, tel:, http://, https:// only); reveal_item_in_dir {paths} | {path}
//   shell:   open {path} (same URL rule as open_url)
//   clipboard-manager: write_text {text}
//   notification: notify {options: {title, body?, icon?, silent?}} (also accepts the fields
//            at the top level); is_permission_granted -> true; request_permission,
//            permission_state -> "granted"; the page's `Notification` is replaced by one that
//            calls notify
//   menu:    new {kind: "Menu" | "Submenu" | "MenuItem" | "Check" | "Predefined",
//            options: {id?, text?, enabled?, checked?, accelerator?, item?: "Separator",
//            items?: [options | [rid, kind]]}} -> [rid, id];
//            append/prepend {rid, kind, items: [...]}; text/set_text {rid, kind, text?};
//            is_enabled/set_enabled {rid, kind, enabled?}; items {rid, kind} -> [[rid, kind, id]];
//            popup {rid, kind, window?} -> the chosen item's id, or null when dismissed
//   resources: close {rid}
//   os:      os_type -> "linux";  process: restart;  path: basename, dirname, extname,
//            is_absolute, join, normalize, resolve
#include <vector>

#include "shell/app.hpp"

namespace shell::gtk {

// Facilities of the shell's core: app, event, menu, path, resources, window.
std::vector<Plugin> core_facilities();

Plugin process_facility();       // "process"
Plugin clipboard_facility();     // "clipboard-manager"
Plugin dialog_facility();        // "dialog"
Plugin fs_facility();            // "fs"
Plugin opener_facility();        // "opener"; also refuses navigation away from the page's origin
Plugin os_facility();            // "os"
Plugin notification_facility();  // "notification"
Plugin shell_facility();         // "shell"

// "asset-protocol": serves local files inside the context's asset scope under
// asset://localhost/; registers `shell::AssetScope` in the state registry.
Plugin asset_protocol_facility();

// Every facility above, in the order the program registers them after its own plugins.
std::vector<Plugin> page_facilities();

}  // namespace shell::gtk
