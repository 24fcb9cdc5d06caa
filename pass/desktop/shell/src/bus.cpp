/*
 * Opens private connections to a message bus and puts blocking questions to the bus daemon over
 * them. Failures come back as null or an empty optional, without the reason. bus_name_owner goes
 * through call_bus_daemon, which fixes the daemon's address and the time-out in one place.
 */
#include "bus.hpp"

#include "zu/pass/shell/bus_connection.hpp"
#include "zu/webview/single_instance.hpp"

namespace zu::pass {

GDBusConnection* new_bus_connection(GBusType type) {
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  // With exit-on-close set, losing the bus would end the whole process.
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

GVariant* call_bus_daemon(GDBusConnection* conn, const char* method, GVariant* params, const char* reply_type) {
  return g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, webview::kDbusTimeoutMs, nullptr, nullptr);
}

std::optional<std::string> bus_name_owner(GDBusConnection* conn, const char* name) {
  GVariant* r = call_bus_daemon(conn, "GetNameOwner", g_variant_new("(s)", name), "(s)");
  // A name without an owner is answered with a D-Bus error, so it looks the same here as a
  // time-out.
  if (r == nullptr) return std::nullopt;
  const gchar* owner = nullptr;
  // "&s" borrows the string from r, hence the copy before the unref.
  g_variant_get(r, "(&s)", &owner);
  std::string out = owner;
  g_variant_unref(r);
  return out;
}

}  // namespace zu::pass
