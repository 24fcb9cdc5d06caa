// A fake StatusNotifier watcher (a tray host) on a private session bus, for
// the tests of the tray and of closing the window.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zu::test {

// Owns a name on its own connection and thread; records RegisterStatusNotifierItem.
class FakeWatcher {
 public:
  // Returns only after the name has been requested, so a test can start its program straight
  // afterwards. The address is captured by value but the promise by reference: it lives in this
  // frame, which fut.wait() keeps alive until the thread has set it. The thread starts in the
  // body, when the members declared after thread_ are constructed too.
  explicit FakeWatcher(std::string bus_address, std::string name = "org.kde.StatusNotifierWatcher")
      : name_(std::move(name)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> ready;
    auto fut = ready.get_future();
    thread_ = std::thread([this, &ready, bus_address] {
      // GDBus delivers an object's calls to the context that was the thread's default at
      // registration. Without this push they would go to the global context, which this thread
      // does not run.
      g_main_context_push_thread_default(ctx_);
      conn_ = g_dbus_connection_new_for_address_sync(
          bus_address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      static const char xml[] =
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
          "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
          "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
          "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
          "<property name='ProtocolVersion' type='i' access='read'/>"
          "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
          "<signal name='StatusNotifierHostRegistered'/>"
          "</interface></node>";
      info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
      // The handlers capture nothing; they find their watcher through the user data given at
      // registration.
      static const GDBusInterfaceVTable vt = {
          +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
            auto* w = static_cast<FakeWatcher*>(self);
            const gchar* arg = nullptr;
            // "&s" borrows the text from params, so the list has to hold its own copy. Both
            // methods take one string, so the argument can be read before the method is known.
            g_variant_get(params, "(&s)", &arg);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              std::lock_guard l(w->m_);
              w->items_.emplace_back(sender, arg);
              w->cv_.notify_all();
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
              gpointer) -> GVariant* {
            if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            // The remaining property, the registered items, is reported as an empty list whatever
            // items_ holds.
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      // Registered before the name is requested, so a client that reacts to the name finds the
      // object in place.
      g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vt, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name_.c_str(), 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    fut.wait();
  }
  // The thread is joined before anything is released, because its loop still uses the context and
  // the connection until then.
  ~FakeWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // (sender, argument) of the first registration, waiting up to 20 s.
  std::optional<std::pair<std::string, std::string>> wait_item() {
    std::unique_lock l(m_);
    // The condition is checked before waiting, so a registration that came earlier returns at
    // once.
    if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return !items_.empty(); })) return std::nullopt;
    // The entry stays in the list, so a second call gives the same pair.
    return items_.front();
  }

  // Every registration so far, (sender, argument) each.
  std::vector<std::pair<std::string, std::string>> items() {
    std::lock_guard l(m_);
    return items_;
  }

  // Borrowed: it stays valid until the destructor, and the caller does not unref it.
  GDBusConnection* connection() const { return conn_; }

 private:
  std::string name_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  // Guards items_, which the loop's thread writes and the test's thread reads.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace zu::test
