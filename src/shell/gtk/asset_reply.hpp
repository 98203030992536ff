#pragma once
// How the asset protocol hands its answers to the web view.
#include <webkit2/webkit2.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace shell::gtk {

// Fails the page's load with `message` (a GIOError `code`).
void fail(WebKitURISchemeRequest* request, int code, const std::string& message);

// Adds the headers every answer carries (`origin` may read it, and its range headers),
// then `extra`, and hands `response` to the web view, dropping the reference to it.
void finish(const std::string& origin, WebKitURISchemeRequest* request, WebKitURISchemeResponse* response,
            std::initializer_list<std::pair<const char*, std::string>> extra);

}  // namespace shell::gtk
