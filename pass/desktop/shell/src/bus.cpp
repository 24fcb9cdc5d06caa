#include "bus.hpp"

#include "zu/webview/single_instance.hpp"

namespace zu::pass {

GVariant* call_bus_daemon(GDBusConnection* conn, const char* method, GVariant* params, const char* reply_type) {
  return g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, webview::kDbusTimeoutMs, nullptr, nullptr);
}

std::optional<std::string> bus_name_owner(GDBusConnection* conn, const char* name) {
  GVariant* r = call_bus_daemon(conn, "GetNameOwner", g_variant_new("(s)", name), "(s)");
  if (r == nullptr) return std::nullopt;
  const gchar* owner = nullptr;
  g_variant_get(r, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(r);
  return out;
}

}  // namespace zu::pass
