// A connection of its own to the session or system bus, for callers that must
// outlive the bus: GLib's shared connection ends the process when its bus
// goes away, this one only closes. Any thread.
#pragma once

#include <gio/gio.h>

namespace zu::pass {

// None when the bus cannot be reached. The caller drops it with g_object_unref.
GDBusConnection* new_bus_connection(GBusType type);

}  // namespace zu::pass
