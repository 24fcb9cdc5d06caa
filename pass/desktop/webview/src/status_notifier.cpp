// The tray icon as a StatusNotifierItem of our own on the session bus, with
// its menu over com.canonical.dbusmenu: the indicator library gives no click
// on the icon and no tooltip. Used when a StatusNotifier watcher owns its name
// at start or appears later; until then the indicator library (with its
// fallback) draws the icon.
#include "status_notifier.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "app_impl.hpp"

namespace zu::webview {
namespace {

// Registration passes only the bus name, so the host looks for the item at this conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both to export the menu and as the value of the item's Menu property; the two must agree.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// In milliseconds. It also bounds how long status_notifier_watcher_present can block its caller.
constexpr int kCallTimeoutMs = 3000;

// The order of the interfaces matters: create_status_notifier exports the first at kItemPath and
// the second at kMenuPath. GDBus checks incoming arguments against these signatures, which is why
// the handlers unpack them without checking types. Values returned by the property getters must
// have the types given here.
constexpr const char* kXml =
    "<node>"
    "<interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg type='s'/></signal>"
    "</interface>"
    "<interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a(ia{sv})' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='Event'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='in'/><arg type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/>"
    "<arg type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>"
    "</interface>"
    "</node>";

// Everything one tray icon holds on the bus. The GDBus callbacks receive a raw pointer to it, so
// it must stay at its address until the destructor has unregistered them. It is kept in the app's
// facilities, and so refers back to the app weakly to avoid an ownership cycle.
struct Item {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  // Zero means not acquired, which lets the destructor clean up an item whose creation stopped
  // halfway.
  guint item_id = 0, menu_id = 0, own_id = 0, watch_id = 0;
  std::string name;
  std::vector<std::uint8_t> argb;  // the icon, ARGB32 in network byte order
  std::weak_ptr<AppHandle::Impl> app;
  TrayConfig config;

  // Undoes the setup in reverse: first the watch, so no new registration starts, then the name and
  // the exported objects. The connection goes last because unregistering still needs it.
  ~Item() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (item_id) g_dbus_connection_unregister_object(bus, item_id);
    if (menu_id) g_dbus_connection_unregister_object(bus, menu_id);
    if (info) g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
  }

  // Does nothing once the app is gone, without a handler, or for an empty id. The locked pointer
  // keeps the app alive during the handler.
  void run(const std::string& item_id) const {
    auto a = app.lock();
    if (a && config.on_item && !item_id.empty()) config.on_item(AppHandle(a), item_id);
  }
};

// Builds the list of icon sizes with a single entry: width, height and the pixel bytes, which are
// copied into the variant.
GVariant* pixmaps(const Item& item) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.argb.data(), item.argb.size(), 1);
  // The @ hands over the floating byte array, so it needs no unref.
  g_variant_builder_add(&b, "(ii@ay)", gint32(item.config.icon.width), gint32(item.config.icon.height), bytes);
  return g_variant_builder_end(&b);
}

// Gives a new floating value, or null for an unknown name, which on_item_get turns into a D-Bus
// error.
GVariant* item_property(const Item& item, std::string_view p) {
  const std::string& title = item.config.title;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(item.config.id.c_str());
  if (p == "Title") return g_variant_new_string(title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return pixmaps(item);
  if (p == "ToolTip") {
    // An empty array carries no element to take a type from, so its type is given outright.
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    return g_variant_new("(s@a(iiay)ss)", "", none, title.c_str(), "");
  }
  // Tells the host that a primary click should call Activate rather than open the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  return nullptr;
}

// These values are the same for every tray, so no Item is needed.
GVariant* menu_property(std::string_view p) {
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// Menu entries are numbered from 1 in the order of the items; 0 is the root.
GVariant* entry_properties(const Item& item, gint32 id) {
  // An id outside the menu gives an empty dictionary, not an error: with 3 items, that holds for
  // -1 and 4.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    // Marks the root as having children, so the host shows them as a menu.
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (id > 0 && std::size_t(id) <= item.config.items.size()) {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item.config.items[id - 1].label.c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

// Builds one node as id, properties and children. The menu is flat: parent 0 lists the entries,
// and any other parent comes back without children. With two items, the root holds nodes 1 and 2,
// made from items[0] and items[1].
GVariant* layout(const Item& item, gint32 parent) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (parent == 0)
    for (std::size_t i = 0; i < item.config.items.size(); ++i) {
      const gint32 id = gint32(i + 1);
      GVariant* none = g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
      // Children are an array of variants, so each node is boxed with "v"; the @ parts take over
      // the floating values.
      g_variant_builder_add(&children, "v", g_variant_new("(i@a{sv}@av)", id, entry_properties(item, id), none));
    }
  return g_variant_new("(i@a{sv}@av)", parent, entry_properties(item, parent), g_variant_builder_end(&children));
}

// Hosts also send events such as "hovered" or "opened", which are ignored. The id comes from the
// bus and is checked before it indexes the items: id 1 is items[0], and the root 0 has no action.
void clicked(const Item& item, gint32 id, const gchar* event) {
  if (g_strcmp0(event, "clicked") == 0 && id > 0 && std::size_t(id) <= item.config.items.size())
    item.run(item.config.items[id - 1].id);
}

void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* inv, gpointer data) {
  const auto* item = static_cast<const Item*>(data);
  // None of the item's methods returns a value, so one empty reply fits them all. It goes out
  // before the action, so the host does not wait for the handler.
  g_dbus_method_invocation_return_value(inv, nullptr);
  if (g_strcmp0(method, "Activate") == 0) item->run(item->config.activate_item);
}

// Each branch must answer inv exactly once, with a value or an error, since the answer uses up the
// invocation.
void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  const auto* item = static_cast<const Item*>(data);
  const std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0;
    g_variant_get_child(params, 0, "i", &parent);
    // The layout revision can stay constant because the item list is not changed after creation.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", 1u, layout(*item, parent)));
  } else if (m == "GetGroupProperties") {
    GVariant* ids = g_variant_get_child_value(params, 0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // The ids are read in place from the variant, so it is released only after the loop.
    const auto* each = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i) g_variant_builder_add(&b, "(i@a{sv})", each[i], entry_properties(*item, each[i]));
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // Takes the property from the full dictionary, so GetProperty and GetGroupProperties cannot
    // disagree.
    GVariant* all = entry_properties(*item, id);
    GVariant* v = g_variant_lookup_value(all, name, nullptr);
    // The dictionary is still floating; sinking and then dropping the reference frees it. The
    // looked-up value has a reference of its own.
    g_variant_unref(g_variant_ref_sink(all));
    if (v == nullptr) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    // The reply took its own reference, so the one from the lookup is released here.
    g_variant_unref(v);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get_child(params, 0, "i", &id);
    g_variant_get_child(params, 1, "&s", &event);
    // The reply precedes the action, as in on_item_call.
    g_dbus_method_invocation_return_value(inv, nullptr);
    clicked(*item, id, event);
  } else if (m == "EventGroup") {
    GVariantIter* it = nullptr;
    g_variant_get(params, "(a(isvu))", &it);
    // Events are gathered first, so that the host gets its reply before any handler runs.
    std::vector<std::pair<gint32, std::string>> events;
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* payload = nullptr;
    guint32 stamp = 0;
    // The event name is only borrowed and is copied into the list, but the payload is a new
    // reference on each round and must be released even though it is not used.
    while (g_variant_iter_next(it, "(i&svu)", &id, &event, &payload, &stamp)) {
      events.emplace_back(id, event);
      g_variant_unref(payload);
    }
    g_variant_iter_free(it);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    for (const auto& [i, e] : events) clicked(*item, i, e.c_str());
  } else if (m == "AboutToShow") {
    // False says the menu needs no refresh before it is shown, as the layout is fixed.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    GVariant* errors = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", none, errors));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* p, GError** err,
                      gpointer data) {
  GVariant* v = item_property(*static_cast<const Item*>(data), p);
  // GDBus requires an error to be set whenever a getter returns null.
  if (v == nullptr) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", p);
  return v;
}

GVariant* on_menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* p, GError** err,
                      gpointer) {
  GVariant* v = menu_property(p);
  if (v == nullptr) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", p);
  return v;
}

// Each time a watcher owns its name (again), the item registers with it.
void register_with(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  const auto* item = static_cast<const Item*>(data);
  // Addressed to the unique name of the watcher that has just appeared. The call is asynchronous
  // and its reply is not looked at, so the main loop never waits for it.
  g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", item->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         nullptr, nullptr, nullptr);
}

}  // namespace

// Asks the bus itself whether the name has an owner. A missing session bus, an error or a timeout
// all count as no watcher.
bool status_notifier_watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                            nullptr);
  g_object_unref(bus);
  if (r == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

// On success the app's facilities own the item. On failure the local pointer is the last one, so
// the destructor takes back whatever was already exported. Since the session connection is shared
// and the paths are fixed, a second call fails while the first item lives.
bool create_status_notifier(const AppHandle& app, const TrayConfig& config) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  auto item = std::make_shared<Item>();
  // The item takes over the reference from g_bus_get_sync, so the returns below need no unref.
  item->bus = bus;
  item->app = app.impl();
  item->config = config;
  const auto& icon = config.icon;
  item->argb.reserve(icon.rgba.size());
  // Moves alpha to the front of each pixel: the bytes 10 20 30 FF become FF 10 20 30. The bound i
  // + 3 skips an incomplete pixel at the end.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4)
    item->argb.insert(item->argb.end(), {icon.rgba[i + 3], icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2]});
  item->info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  if (item->info == nullptr) return false;
  static const GDBusInterfaceVTable item_vt = {on_item_call, on_item_get, nullptr, {}};
  static const GDBusInterfaceVTable menu_vt = {on_menu_call, on_menu_get, nullptr, {}};
  item->item_id = g_dbus_connection_register_object(bus, kItemPath, item->info->interfaces[0], &item_vt,
                                                    item.get(), nullptr, nullptr);
  // The menu is exported only if the item was, so testing menu_id below covers both.
  if (item->item_id != 0)
    item->menu_id = g_dbus_connection_register_object(bus, kMenuPath, item->info->interfaces[1], &menu_vt,
                                                      item.get(), nullptr, nullptr);
  if (item->menu_id == 0) return false;  // the paths are taken: the indicator library's way then
  // With process id 4242 the name is "org.kde.StatusNotifierItem-4242-1".
  item->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  item->own_id = g_bus_own_name_on_connection(bus, item->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                              nullptr, nullptr, nullptr);
  // Starts only after both objects are exported, so a host told of the item finds them. The watch
  // also reports a watcher that is already running, so present and later ones take the same path
  // through register_with.
  item->watch_id = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, register_with,
                                                  nullptr, item.get(), nullptr);
  app.impl()->facilities.push_back(item);
  return true;
}

}  // namespace zu::webview
