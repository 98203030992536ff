/*
 * Ends asset-protocol loads in one of two ways: as a failure carrying a GIO error, or as a
 * response whose headers always grant the page's origin access before the caller's extra headers
 * are appended.
 */
#include "shell/gtk/asset_reply.hpp"

#include <libsoup/soup.h>

namespace shell::gtk {

void fail(WebKitURISchemeRequest* request, int code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish(const std::string& origin, WebKitURISchemeRequest* request, WebKitURISchemeResponse* response,
            std::initializer_list<std::pair<const char*, std::string>> extra) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  // Cross-origin scripts can read only safelisted response headers, so the page could not see the
  // range headers without this line.
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Accept-Ranges, Content-Range");
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace shell::gtk
