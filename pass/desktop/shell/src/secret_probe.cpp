/*
 * Finds out over a private session-bus connection whether org.kde.ksecretd has to be considered
 * besides the standard secrets name. The answer is a list holding that name or nothing, and a
 * failed connection is the one error reported.
 */
#include "zu/pass/shell/secret_probe.hpp"

#include <gio/gio.h>

#include "bus.hpp"

namespace zu::pass {
namespace {

// Asks for names the bus could start on demand; a failed call counts as no.
bool bus_name_activatable(GDBusConnection* c, const char* name) {
  GVariant* r = call_bus_daemon(c, "ListActivatableNames", nullptr, "(as)");
  if (r == nullptr) return false;
  GVariantIter* it = nullptr;
  // The iterator must be freed, while the names read through "&s" belong to r, which therefore
  // stays until the loop is over.
  g_variant_get(r, "(as)", &it);
  const gchar* n = nullptr;
  bool found = false;
  while (!found && g_variant_iter_next(it, "&s", &n)) found = g_strcmp0(n, name) == 0;
  g_variant_iter_free(it);
  g_variant_unref(r);
  return found;
}

}  // namespace

Result<std::vector<std::string>> wait_secret_service() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GDBusConnection* c = nullptr;
  if (address) {
    c = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
  }
  if (c == nullptr) {
    std::string text = err ? err->message : "sin D-Bus de sesión";
    if (err) g_error_free(err);
    return fail(text);
  }
  std::vector<std::string> extra;
  auto kde = bus_name_owner(c, "org.kde.ksecretd");
  auto standard = bus_name_owner(c, "org.freedesktop.secrets");
  // Not running but startable: listed. Running and owner of both names, say :1.20 for each: not
  // listed, since the standard name reaches it already. Running while the standard name has
  // another owner or none: listed.
  if (!kde) {
    if (bus_name_activatable(c, "org.kde.ksecretd")) extra.emplace_back("org.kde.ksecretd");
  } else if (standard != kde) {
    extra.emplace_back("org.kde.ksecretd");
  }
  g_object_unref(c);
  return extra;
}

}  // namespace zu::pass
