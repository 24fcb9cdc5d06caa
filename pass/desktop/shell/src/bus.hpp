// Small GDBus helpers shared by the shell's bus users. Blocking calls with the
// house time-out; callable from any thread with a connection it may use.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

namespace zu::pass {

// A call to the bus daemon itself (org.freedesktop.DBus).
GVariant* call_bus_daemon(GDBusConnection* conn, const char* method, GVariant* params, const char* reply_type);

// The unique name that owns `name` now, or none.
std::optional<std::string> bus_name_owner(GDBusConnection* conn, const char* name);

}  // namespace zu::pass
