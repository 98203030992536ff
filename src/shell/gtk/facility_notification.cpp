// The notification facility: desktop notifications over the session bus
// (org.freedesktop.Notifications), and the page's `Notification` built on them.
#include <algorithm>
#include <cstdint>
#include <utility>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "shell/asset_scope.hpp"
#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"
#include "shell/utf8.hpp"

namespace shell::gtk {

namespace {

// The page's `Notification`: showing one sends the notify command. The desktop asks
// for no permission, so it is always granted.
constexpr std::string_view kNotificationScript = R"JS(
(function () {
  "use strict";
  function Notification(title, options) {
    options = options || {};
    this.title = String(title);
    this.body = options.body === undefined ? "" : String(options.body);
    this.icon = options.icon === undefined ? "" : String(options.icon);
    this.silent = !!options.silent;
    this.onshow = null; this.onerror = null; this.onclick = null; this.onclose = null;
    var self = this;
    var native = window.__SONAVEL__;
    if (!native) return;
    var sent = { title: this.title, body: this.body, silent: this.silent };
    if (this.icon) sent.icon = this.icon;
    native.invoke("plugin:notification|notify", { options: sent }).then(function () {
      if (typeof self.onshow === "function") self.onshow();
    }, function (error) {
      if (typeof self.onerror === "function") self.onerror(error); else console.error(error);
    });
  }
  Notification.prototype.close = function () {};
  Notification.prototype.addEventListener = function () {};
  Notification.prototype.removeEventListener = function () {};
  Object.defineProperty(Notification, "permission", { get: function () { return "granted"; } });
  Notification.requestPermission = function (callback) {
    if (typeof callback === "function") callback("granted");
    return Promise.resolve("granted");
  };
  Object.defineProperty(window, "Notification", { value: Notification, writable: true, configurable: true });
})();
)JS";

// Largest side of an icon sent as pixels: a cover of thousands of pixels would
// otherwise cross the bus as tens of megabytes for a small picture.
constexpr int kMaxIconSide = 256;

// Most pixels a picture may have to be decoded for an icon. The loaders build the
// whole picture before it is scaled down, and a small file can hold a huge one (a
// PNG of one colour packs 20000×20000 pixels, over a gigabyte decoded, into a
// megabyte): a larger picture gets no icon. At four bytes a pixel this is 64 MiB.
constexpr std::int64_t kMaxIconPicturePixels = std::int64_t{4096} * 4096;

// The size of a picture of `width` × `height` scaled down to fit kMaxIconSide.
std::pair<int, int> icon_size(int width, int height) {
  const int side = std::max(width, height);
  if (side <= kMaxIconSide) return {width, height};
  return {std::max(1, static_cast<int>(std::int64_t{width} * kMaxIconSide / side)),
          std::max(1, static_cast<int>(std::int64_t{height} * kMaxIconSide / side))};
}

// The picture scaled down to fit kMaxIconSide (a new reference either way).
GdkPixbuf* fitted_icon(GdkPixbuf* pixbuf) {
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  auto [scaled_width, scaled_height] = icon_size(width, height);
  if (scaled_width == width && scaled_height == height) return GDK_PIXBUF(g_object_ref(pixbuf));
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, scaled_width, scaled_height, GDK_INTERP_BILINEAR);
  return scaled ? scaled : GDK_PIXBUF(g_object_ref(pixbuf));
}

// The loader tells a picture's size from its header, before it makes room for the
// pixels: a picture over kMaxIconPicturePixels is refused there (a size of nothing
// stops the PNG, JPEG, GIF and BMP loaders before they allocate), any other is asked
// for at the icon's size (the JPEG loader then decodes at a fraction of its size).
void on_icon_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer refused) {
  if (width <= 0 || height <= 0 || std::int64_t{width} * height > kMaxIconPicturePixels) {
    *static_cast<bool*>(refused) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  auto [icon_width, icon_height] = icon_size(width, height);
  if (icon_width != width || icon_height != height) gdk_pixbuf_loader_set_size(loader, icon_width, icon_height);
}

// The image loader for a cover's bytes, by their signature: only the formats covers
// come in. Bytes of any other kind (XPM, TGA, SVG, TIFF ... whatever a file claims to
// hold) never reach the other decoders, in this process that no sandbox guards.
const char* cover_loader_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (bytes.starts_with("\xff\xd8\xff")) return "jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
  if (bytes.starts_with("BM")) return "bmp";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  return nullptr;
}

// "image-data" hint (iiibiiay) of an encoded picture; nothing when it cannot be read
// or is of no cover format.
GVariant* image_data_hint(const std::string& encoded) {
  const char* type = cover_loader_type(encoded);
  // The loader of that format alone (none where it is not installed, as for WebP
  // on many systems): no sniffing.
  GdkPixbufLoader* loader = type ? gdk_pixbuf_loader_new_with_type(type, nullptr) : nullptr;
  if (!loader) return nullptr;
  bool refused = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_icon_size_prepared), &refused);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()), encoded.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok && !refused;
  GdkPixbuf* loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GdkPixbuf* pixbuf = loaded ? fitted_icon(loaded) : nullptr;
  GVariant* hint = nullptr;
  if (pixbuf) {
    int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    gsize length = 0;
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    length = static_cast<gsize>(stride) * static_cast<gsize>(height - 1) +
             static_cast<gsize>(width) * static_cast<gsize>(channels * gdk_pixbuf_get_bits_per_sample(pixbuf) / 8);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels, length, 1);
    hint = g_variant_new("(iiibii@ay)", width, height, stride, gdk_pixbuf_get_has_alpha(pixbuf),
                         gdk_pixbuf_get_bits_per_sample(pixbuf), channels, bytes);
    g_object_unref(pixbuf);
  }
  g_object_unref(loader);
  return hint;
}

void add_icon_hint(GVariantBuilder& hints, const std::string& icon) {
  if (icon.starts_with("data:")) {
    auto comma = icon.find(',');
    if (comma == std::string::npos || icon.substr(0, comma).find(";base64") == std::string::npos) return;
    gsize size = 0;
    guchar* decoded = g_base64_decode(icon.c_str() + comma + 1, &size);
    std::string bytes(reinterpret_cast<const char*>(decoded), size);
    g_free(decoded);
    if (GVariant* hint = image_data_hint(bytes)) g_variant_builder_add(&hints, "{sv}", "image-data", hint);
    return;
  }
  std::optional<std::filesystem::path> path = asset_path(icon);
  if (!path && icon.starts_with('/')) path = std::filesystem::path(icon);
  if (!path) return;
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (uri) g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(uri));
  g_free(uri);
}

// Whether the desktop's notification server reads the body as markup (it lists the
// "body-markup" capability). Asked at every notification: the server may have been
// replaced since the last one.
bool server_reads_body_markup() {
  auto reply = session_bus_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
  if (!reply) return false;
  GVariantIter* capabilities = nullptr;
  g_variant_get(*reply, "(as)", &capabilities);
  bool markup = false;
  const gchar* capability = nullptr;
  while (g_variant_iter_loop(capabilities, "&s", &capability))
    if (std::string_view(capability) == "body-markup") markup = true;
  g_variant_iter_free(capabilities);
  g_variant_unref(*reply);
  return markup;
}

// A text shown as itself where the server reads markup: a tag text such as
// "Tom & Jerry <Live>" must not turn into markup.
std::string markup_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

InvokeResult notify(Invocation& inv) {
  // The fields may come wrapped in `options` or at the top level.
  const Json& args = inv.args();
  const Json& fields = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  auto title = fields.find("title");
  if (title == fields.end() || !title->is_string())
    return std::unexpected(Json(invalid_args_text("options", inv.command(), missing_key_reason(inv.command(), "title"))));
  auto text = [&](const char* key) {
    auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto silent = fields.find("silent");

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (silent != fields.end() && silent->is_boolean())
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(silent->get<bool>()));
  if (auto icon = text("icon"); !icon.empty()) add_icon_hint(hints, icon);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(inv.app().context().identity.identifier.c_str()));

  const std::string& product = inv.app().context().identity.product_name;
  // Long texts are cut before they reach D-Bus (a notification shows a few lines anyway).
  std::string summary(utf8_prefix(title->get_ref<const std::string&>(), kDesktopTextLimit));
  std::string body(utf8_prefix(text("body"), kDesktopTextLimit));
  // The summary is plain text on every server; the body only where it lacks markup.
  if (server_reads_body_markup()) body = markup_escaped(body);
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", product.c_str(), 0u, "", summary.c_str(), body.c_str(),
                                       nullptr, &hints, -1);
  auto reply = session_bus_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "Notify", parameters, G_VARIANT_TYPE("(u)"));
  if (!reply) return std::unexpected(Json(fmt::format("failed to show the notification: {}", reply.error())));
  guint32 id = 0;
  g_variant_get(*reply, "(u)", &id);
  g_variant_unref(*reply);
  return Json(nullptr);
}

}  // namespace

Plugin notification_facility() {
  Plugin p;
  p.name = "notification";
  p.init_script = std::string(kNotificationScript);
  p.commands["notify"] = Command{CommandMode::Async, notify};
  p.commands["show"] = Command{CommandMode::Async, notify};
  p.commands["is_permission_granted"] = Command{CommandMode::Sync, [](Invocation&) -> InvokeResult { return Json(true); }};
  for (const char* command : {"request_permission", "permission_state", "check_permissions"})
    p.commands[command] = Command{CommandMode::Sync, [](Invocation&) -> InvokeResult { return Json("granted"); }};
  add_unsupported(p, {"batch", "cancel", "create_channel", "delete_channel", "get_active", "get_pending",
                      "list_channels", "register_action_types", "register_listener", "remove_active"});
  return p;
}

}  // namespace shell::gtk
