// Test support: a connection of the test's own to a private bus that owns
// well-known names there (and can send signals from them).
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <string>

namespace zu::test {

class BusNameOwner {
 public:
  BusNameOwner(const std::string& address, const char* name) {
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (conn == nullptr) std::abort();
    own(name);
  }
  // Ends the test when the name is not this connection's at once.
  void own(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 code = 0;
    if (r != nullptr) {
      g_variant_get(r, "(u)", &code);
      g_variant_unref(r);
    }
    if (code != 1) std::abort();  // primary owner
  }
  ~BusNameOwner() {
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  BusNameOwner(const BusNameOwner&) = delete;
  BusNameOwner& operator=(const BusNameOwner&) = delete;

  GDBusConnection* conn = nullptr;
};

}  // namespace zu::test
