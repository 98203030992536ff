/*
 * Makes one blocking D-Bus method call on the session bus and hands back the reply or an error
 * text. It fetches the bus connection, calls with a 10 s timeout and drops its connection
 * reference. The floating `parameters` are consumed on every path, and the caller must unref a
 * returned reply.
 */
#include <gio/gio.h>

#include "shell/gtk/facility_common.hpp"

namespace shell::gtk {

std::expected<GVariant*, std::string> session_bus_call(const char* bus_name, const char* object_path,
                                                       const char* interface, const char* method,
                                                       GVariant* parameters, const GVariantType* reply_type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    // The call normally consumes floating parameters; when it is never made, they are sunk and
    // released here so they do not leak.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, bus_name, object_path, interface, method, parameters,
                                                reply_type, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  // Drops only this function's reference to the shared bus connection.
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return reply;
}

}  // namespace shell::gtk
