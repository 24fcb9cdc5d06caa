/*
 * Creates the tray icon where that is possible and tells whether the desktop has something to show
 * it. create_tray_guarded turns a missing library, an error or an exception into a logged warning
 * and false, so its caller can go on without a tray. tray_host_present answers a separate question
 * and asks the desktop anew on each call, because a tray host can come and go while the app runs.
 */
#include "zu/pass/shell/tray_guard.hpp"

#include <dlfcn.h>
#include <gdk/gdk.h>
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "bus.hpp"
#include "zu/webview/log.hpp"
#include "zu/webview/single_instance.hpp"
#include "zu/webview/tray.hpp"

namespace zu::pass {

bool tray_available() {
  // Decided on the first call and kept, so a later change of ZU_NO_TRAY has no effect. Only the
  // exact value "1" turns the tray off.
  static const bool available = [] {
    const char* off = std::getenv("ZU_NO_TRAY");
    if (off != nullptr && std::strcmp(off, "1") == 0) return false;
    return webview::indicator_library_loads();
  }();
  return available;
}

bool create_tray_guarded(const webview::AppHandle& app,
                         const std::function<Status(const webview::AppHandle&)>& build_tray_menu) {
  if (!tray_available()) {
    webview::log_warn(
        "sin icono en la bandeja: falta libayatana-appindicator3 (o libappindicator3); la app sigue "
        "sin él");
    return false;
  }
  try {
    auto st = build_tray_menu(app);
    if (st) return true;
    webview::log_warn("sin icono en la bandeja: " + st.error().text());
  } catch (const std::exception& e) {
    // An exception may carry an empty text; the log then shows "?" in its place.
    const char* what = e.what();
    webview::log_warn(std::string("sin icono en la bandeja (pánico atrapado): ") +
                      (what && *what ? what : "?"));
  } catch (...) {
    webview::log_warn("sin icono en la bandeja (pánico atrapado): ?");
  }
  return false;
}

namespace {

bool status_notifier_host_registered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool registered = false;
  // A watcher can run without any host that draws icons, so owning the name is not enough and the
  // property has to be read.
  if (auto owner = bus_name_owner(bus, "org.kde.StatusNotifierWatcher")) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, owner->c_str(), "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, webview::kDbusTimeoutMs, nullptr, nullptr);
    if (r) {
      // The reply wraps the property in a variant, and unpacking it yields a second reference, so
      // both are released. The type is tested first because g_variant_get_boolean is valid only on
      // a boolean.
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      registered = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
      g_variant_unref(v);
      g_variant_unref(r);
    }
  }
  g_object_unref(bus);
  return registered;
}

// The XEmbed tray manager owns the selection _NET_SYSTEM_TRAY_S<screen>. Xlib
// is reached through the symbols GTK already loaded, so nothing more is linked.
bool xembed_tray_manager() {
  GdkDisplay* display = gdk_display_get_default();
  // Under another backend, such as Wayland, there is no X display to ask, and passing that display
  // to the X11 function would be invalid.
  if (display == nullptr || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") return false;
  void* self = dlopen(nullptr, RTLD_LAZY);
  if (self == nullptr) return false;
  using GetXDisplay = void* (*)(GdkDisplay*);
  using InternAtom = unsigned long (*)(void*, const char*, int);
  using SelectionOwner = unsigned long (*)(void*, unsigned long);
  using DefaultScreen = int (*)(void*);
  auto get_display = reinterpret_cast<GetXDisplay>(dlsym(self, "gdk_x11_display_get_xdisplay"));
  auto intern = reinterpret_cast<InternAtom>(dlsym(self, "XInternAtom"));
  auto owner = reinterpret_cast<SelectionOwner>(dlsym(self, "XGetSelectionOwner"));
  auto screen = reinterpret_cast<DefaultScreen>(dlsym(self, "XDefaultScreen"));
  bool found = false;
  if (get_display && intern && owner && screen) {
    if (void* x = get_display(display)) {
      const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen(x));
      // For screen 0 the selection is _NET_SYSTEM_TRAY_S0. An owner of 0 means that no tray
      // manager holds it.
      found = owner(x, intern(x, name.c_str(), 0)) != 0;
    }
  }
  dlclose(self);
  return found;
}

}  // namespace

// The X11 lookup runs only if the bus query finds no host. It reads GDK's default display, so call
// this on the GTK thread.
bool tray_host_present() { return status_notifier_host_registered() || xembed_tray_manager(); }

}  // namespace zu::pass
