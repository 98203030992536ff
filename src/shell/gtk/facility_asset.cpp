// The asset protocol: the page loads local files (cover pictures, and audio files
// when the stream server is off) as asset://localhost/<encoded path>, within the
// context's asset scope.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/asset_scope.hpp"
#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/log.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view kTarget = "shell::asset";

std::string_view file_type(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".bmp", "image/bmp"},   {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".mp3", "audio/mpeg"},
      {".aac", "audio/aac"},   {".m4a", "audio/mp4"},   {".3gp", "audio/3gpp"},  {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},   {".opus", "audio/ogg"},  {".flac", "audio/flac"}, {".weba", "audio/webm"},
  };
  std::string ext = path.extension().string();
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : types)
    if (ext == e) return type;
  return "application/octet-stream";
}

void fail(WebKitURISchemeRequest* request, int code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(App& app, const AssetScope& scope, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = asset_path(uri ? uri : "");
  if (!path) return fail(request, G_IO_ERROR_INVALID_ARGUMENT, "not an asset URL");
  if (!scope.allows(*path)) {
    log::warn(kTarget, "asset protocol access denied to {}", path->string());
    return fail(request, G_IO_ERROR_PERMISSION_DENIED, "access denied by the asset scope");
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return fail(request, G_IO_ERROR_NOT_FOUND, "file not found");
  auto size = std::filesystem::file_size(*path, ec);
  GFile* file = g_file_new_for_path(path->c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  g_object_unref(file);
  if (!stream) {
    std::string text = error ? error->message : "cannot read the file";
    g_clear_error(&error);
    return fail(request, G_IO_ERROR_FAILED, text);
  }
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), ec ? -1 : static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(file_type(*path)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", app.context().origin().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

Plugin asset_protocol_facility() {
  Plugin p;
  p.name = "asset-protocol";
  p.setup = [](App& app) -> std::expected<void, std::string> {
    auto scope = std::make_shared<AssetScope>(app.context().asset_protocol_scope);
    app.manage(scope);
    auto* gtk = dynamic_cast<GtkApp*>(&app);
    if (!gtk || !gtk->web_context()) return {};
    struct Handler {
      App* app;
      std::shared_ptr<AssetScope> scope;
    };
    webkit_web_context_register_uri_scheme(
        gtk->web_context(), "asset",
        +[](WebKitURISchemeRequest* request, gpointer data) {
          auto* h = static_cast<Handler*>(data);
          serve(*h->app, *h->scope, request);
        },
        new Handler{&app, scope}, +[](gpointer data) { delete static_cast<Handler*>(data); });
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(gtk->web_context()),
                                                          "asset");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        webkit_web_context_get_security_manager(gtk->web_context()), "asset");
    return {};
  };
  return p;
}

}  // namespace shell::gtk
