#include "zu/webview/tray.hpp"

#include <dlfcn.h>
#include <glib/gstdio.h>

#include <algorithm>

#include "app_impl.hpp"
#include "status_notifier.hpp"

namespace zu::webview {
namespace {

constexpr const char* kLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

using NewFn = void* (*)(const gchar*, const gchar*, int);
using SetStatusFn = void (*)(void*, int);
using SetMenuFn = void (*)(void*, GtkMenu*);
using SetStringFn = void (*)(void*, const gchar*);

struct Tray {
  void* lib = nullptr;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GDBusConnection* bus = nullptr;
  guint watch_id = 0;  // for a StatusNotifier watcher that appears later
  std::string dir, icon_file;
  std::weak_ptr<AppHandle::Impl> app;
  TrayConfig config;

  ~Tray() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (bus) g_object_unref(bus);
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
    if (!icon_file.empty()) g_unlink(icon_file.c_str());
    if (!dir.empty()) g_rmdir(dir.c_str());
    // The library stays loaded: GObject types it registered cannot go away.
  }
};

struct ItemData {
  Tray* tray;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer user_data) {
  auto* d = static_cast<ItemData*>(user_data);
  auto app = d->tray->app.lock();
  if (app && d->tray->config.on_item) d->tray->config.on_item(AppHandle(app), d->id);
}

// A watcher has appeared (a panel started after us): our own item takes the
// place of the library's. Ours is exported first, so a refusal keeps the
// library's; the library's is dropped before the library's own watch of the
// name runs (ours was set up first), so only ours registers with the watcher.
void switch_to_own_item(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  auto app = tray->app.lock();
  if (!app || !create_status_notifier(AppHandle(app), tray->config)) return;
  std::erase_if(app->facilities, [tray](const std::shared_ptr<void>& f) { return f.get() == tray; });
}

}  // namespace

bool indicator_library_loads() {
  for (const char* name : kLibraries) {
    if (void* h = dlopen(name, RTLD_LAZY)) {
      dlclose(h);
      return true;
    }
  }
  return false;
}

Status create_tray(const AppHandle& app, TrayConfig config) {
  const auto& icon = config.icon;
  if (icon.width != 32 || icon.height != 32 || icon.rgba.size() != 4096)
    return fail("the tray needs a 32 x 32 RGBA icon");
  if (status_notifier_watcher_present() && create_status_notifier(app, config)) return {};
  auto tray = std::make_shared<Tray>();
  for (const char* name : kLibraries)
    if ((tray->lib = dlopen(name, RTLD_LAZY | RTLD_GLOBAL)) != nullptr) break;
  if (tray->lib == nullptr) return fail("no indicator library");
  auto new_fn = reinterpret_cast<NewFn>(dlsym(tray->lib, "app_indicator_new"));
  auto status_fn = reinterpret_cast<SetStatusFn>(dlsym(tray->lib, "app_indicator_set_status"));
  auto menu_fn = reinterpret_cast<SetMenuFn>(dlsym(tray->lib, "app_indicator_set_menu"));
  auto theme_fn = reinterpret_cast<SetStringFn>(dlsym(tray->lib, "app_indicator_set_icon_theme_path"));
  auto title_fn = reinterpret_cast<SetStringFn>(dlsym(tray->lib, "app_indicator_set_title"));
  if (!new_fn || !status_fn || !menu_fn || !theme_fn)
    return fail("the indicator library lacks app_indicator_new and its setters");

  // The indicator takes icons by name from a folder: write ours into a private one.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  std::string tmpl = std::string(runtime && *runtime ? runtime : g_get_tmp_dir()) + "/zu-tray-XXXXXX";
  if (g_mkdtemp_full(tmpl.data(), 0700) == nullptr) return fail("cannot make the tray icon folder");
  tray->dir = tmpl;
  std::string icon_name = "zu-tray-icon";
  tray->icon_file = tray->dir + "/" + icon_name + ".png";
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 128,
                                           nullptr, nullptr);
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(pb, tray->icon_file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::string text = std::string("cannot write the tray icon: ") + err->message;
    g_error_free(err);
    return fail(text);
  }

  // Without a StatusNotifier watcher libayatana falls back to a status icon and
  // then walks the icon theme's search path past its end unless this folder is
  // on it.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray->dir.c_str());
  tray->app = app.impl();
  tray->config = std::move(config);
  // Watched before the indicator exists, so that this watch is told first.
  tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (tray->bus)
    tray->watch_id = g_bus_watch_name_on_connection(tray->bus, "org.kde.StatusNotifierWatcher",
                                                    G_BUS_NAME_WATCHER_FLAGS_NONE, switch_to_own_item, nullptr,
                                                    tray.get(), nullptr);
  tray->indicator = new_fn(tray->config.id.c_str(), icon_name.c_str(), 0 /* APPLICATION_STATUS */);
  if (tray->indicator == nullptr) return fail("app_indicator_new failed");
  theme_fn(tray->indicator, tray->dir.c_str());
  if (title_fn && !tray->config.title.empty()) title_fn(tray->indicator, tray->config.title.c_str());

  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : tray->config.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
    auto* data = new ItemData{tray.get(), item.id};
    g_signal_connect_data(mi, "activate", G_CALLBACK(on_activate), data,
                          [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); },
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), mi);
  }
  gtk_widget_show_all(tray->menu);
  menu_fn(tray->indicator, GTK_MENU(tray->menu));
  status_fn(tray->indicator, 1 /* ACTIVE */);
  app.impl()->facilities.push_back(tray);
  return {};
}

}  // namespace zu::webview
