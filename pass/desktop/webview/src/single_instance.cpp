/*
 * Makes the first process with a given identifier the primary one and lets later ones hand over
 * their command line and directory by D-Bus. The bus name decides who is first: its owner serves
 * ExecuteCallback through on_method, and a process that does not get the name calls that method on
 * the owner. Both sides derive the same name and object path from the identifier. The primary must
 * run a GLib main loop for incoming calls to be dispatched.
 */
#include "zu/webview/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "zu/utf8.hpp"
#include "zu/webview/log.hpp"

namespace zu::webview {
namespace {

// D-Bus strings must be valid UTF-8, but arguments and paths on Linux may hold any bytes, so they
// are repaired before being sent.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  append_utf8_repaired(out, bytes, Utf8Repair::EachByte);
  return out;
}

const char kIntrospection[] =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

struct Service {
  std::function<void(std::vector<std::string>, std::string)> on_second;
};

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* svc = static_cast<Service*>(user_data);
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // The array is walked through an iterator that must be freed; cwd and each argument only borrow
  // from params and are copied into strings the callback can own.
  g_variant_get(params, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const gchar* a = nullptr;
  while (g_variant_iter_next(iter, "&s", &a)) args.emplace_back(a);
  g_variant_iter_free(iter);
  std::string dir = cwd;
  // Answered before the callback runs, so the calling process need not wait for whatever the
  // callback does.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (svc->on_second) svc->on_second(std::move(args), std::move(dir));
}

}  // namespace

std::string single_instance_bus_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

// "com.example.my-app" gives "/com/example/my_app/SingleInstance". Object paths allow only
// letters, digits and underscores between slashes, while bus names may also hold dashes.
std::string single_instance_object_path(std::string_view identifier) {
  std::string path = "/" + single_instance_bus_name(identifier);
  for (char& c : path)
    if (c == '.') c = '/';
  for (char& c : path)
    if (c == '-') c = '_';
  return path;
}

std::vector<std::string> process_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> out;
  std::size_t start = 0;
  // Arguments end in a NUL byte, so "app", NUL, NUL gives "app" and an empty argument. A last
  // piece without its NUL is still taken. An unreadable file gives an empty list.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(valid_utf8(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::string current_directory_text() {
  // With a null buffer glibc allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> dir(getcwd(nullptr, 0), &std::free);
  if (!dir) return {};
  return valid_utf8(dir.get());
}

// Primary means this process holds the name and on_second will get later launches. Forwarded means
// the owner took the arguments, Unanswered that the call to it failed, and NoBus that the service
// could not be set up.
InstanceClaim claim_single_instance(
    std::string_view identifier,
    std::function<void(std::vector<std::string>, std::string)> on_second) {
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (conn == nullptr) {
    log_warn(std::string("una sola instancia: sin D-Bus de sesión (") + err->message + ")");
    g_error_free(err);
    return InstanceClaim::NoBus;
  }
  std::string name = single_instance_bus_name(identifier);
  std::string path = single_instance_object_path(identifier);

  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  // The service lives as long as the process.
  auto* svc = new Service{std::move(on_second)};
  // Exported before the name is requested, so a process that finds the name taken also finds the
  // object behind it.
  guint reg = g_dbus_connection_register_object(conn, path.c_str(), info->interfaces[0], &vtable,
                                                svc, nullptr, &err);
  if (reg == 0) {
    log_warn(std::string("una sola instancia: ") + err->message);
    g_error_free(err);
    delete svc;
    g_object_unref(conn);
    return InstanceClaim::NoBus;
  }
  // Without queueing, a taken name is reported at once and this process does not inherit it later.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, &err);
  if (reply == nullptr) {
    log_warn(std::string("una sola instancia: ") + err->message);
    g_error_free(err);
    g_dbus_connection_unregister_object(conn, reg);
    delete svc;
    g_object_unref(conn);
    return InstanceClaim::NoBus;
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  if (code == 1 || code == 4) {  // primary owner, or already owner
    // Our reference keeps the shared connection, and with it the name, for the process.
    return InstanceClaim::Primary;
  }
  // Not the primary: the object is withdrawn first, then the service that its callbacks point to
  // is deleted.
  g_dbus_connection_unregister_object(conn, reg);
  delete svc;

  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
  for (const auto& a : process_command_line()) g_variant_builder_add(&argv, "s", a.c_str());
  std::string cwd = current_directory_text();
  // The "as" in the format consumes the builder, so argv needs no clearing. An error or a timeout
  // leaves reply null.
  reply = g_dbus_connection_call_sync(conn, name.c_str(), path.c_str(),
                                      std::string(kSingleInstanceInterface).c_str(),
                                      "ExecuteCallback",
                                      g_variant_new("(ass)", &argv, cwd.c_str()), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, &err);
  g_object_unref(conn);
  if (reply == nullptr) {
    log_warn(std::string("una sola instancia: ") + err->message);
    g_error_free(err);
    return InstanceClaim::Unanswered;
  }
  g_variant_unref(reply);
  return InstanceClaim::Forwarded;
}

}  // namespace zu::webview
