/*
 * Carries XDG activation tokens to the code that raises the window, by two routes. A second start
 * that finds the single-instance name owned sends its command line plus the token to that owner
 * and exits; the receiving side parses the arguments and raises or creates the window. The tray
 * route filters messages on the session bus, has the main loop check the sender, and parks the
 * token in a single slot that is emptied by the first take.
 */
#include "zu/pass/shell/activation.hpp"

#include "bus.hpp"

#include <cstdlib>
#include <mutex>

#include "zu/clock.hpp"
#include "zu/utf8.hpp"
#include "zu/webview/log.hpp"
#include "zu/webview/main_thread.hpp"
#include "zu/webview/single_instance.hpp"

namespace zu::pass {
namespace {

std::mutex g_token_mutex;
// At most one token with its arrival time in monotonic milliseconds, guarded by g_token_mutex; a
// newer token replaces an older one.
std::optional<std::pair<std::string, std::int64_t>> g_token;

// The expected peers of the tray call: the StatusNotifier watcher and hosts.
bool sender_is_tray_host(GDBusConnection* conn, const std::string& sender) {
  // The message carries the sender's unique bus name, so each well-known name is resolved to its
  // current owner before comparing.
  for (const char* watcher : {"org.kde.StatusNotifierWatcher", "org.freedesktop.StatusNotifierWatcher"})
    if (bus_name_owner(conn, watcher) == sender) return true;
  GVariant* r = call_bus_daemon(conn, "ListNames", nullptr, "(as)");
  if (r == nullptr) return false;
  bool found = false;
  GVariantIter* it = nullptr;
  g_variant_get(r, "(as)", &it);
  const gchar* name = nullptr;
  // "&s" borrows each name from `r`, so `r` is released only after the loop. The prefix test comes
  // first and spares a bus call for unrelated names.
  while (!found && g_variant_iter_next(it, "&s", &name)) {
    std::string_view n = name;
    if ((n.starts_with("org.kde.StatusNotifierHost-") ||
         n.starts_with("org.freedesktop.StatusNotifierHost-")) &&
        bus_name_owner(conn, name) == sender)
      found = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(r);
  return found;
}

}  // namespace

// Returns whenever the hand-over does not happen, so the caller goes on with its ordinary start;
// once the running instance has answered, the process ends here.
void forward_activation_token(std::string_view identifier) {
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  // D-Bus strings must be valid UTF-8, so any other token cannot be sent.
  if (token == nullptr || *token == '\0' || !utf8_valid(token)) return;
  std::string name = webview::single_instance_bus_name(identifier);
  std::string path = webview::single_instance_object_path(identifier);
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (conn == nullptr) return;
  GVariant* r = call_bus_daemon(conn, "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
  gboolean has_owner = FALSE;
  if (r != nullptr) {
    g_variant_get(r, "(b)", &has_owner);
    g_variant_unref(r);
  }
  if (!has_owner) {
    g_object_unref(conn);
    return;
  }
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
  for (const auto& a : webview::process_command_line()) g_variant_builder_add(&argv, "s", a.c_str());
  // The token travels as one more argument, which parse_second_instance recognises by the same
  // prefix.
  std::string arg = std::string(kTokenArgPrefix) + token;
  g_variant_builder_add(&argv, "s", arg.c_str());
  std::string cwd = webview::current_directory_text();
  r = g_dbus_connection_call_sync(conn, name.c_str(), path.c_str(),
                                  std::string(webview::kSingleInstanceInterface).c_str(),
                                  "ExecuteCallback", g_variant_new("(ass)", &argv, cwd.c_str()),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, webview::kDbusTimeoutMs, nullptr,
                                  nullptr);
  g_object_unref(conn);
  // An owner that vanished, failed or timed out since the name check leaves no reply, and this
  // process starts up instead.
  if (r == nullptr) return;
  g_variant_unref(r);
  std::exit(0);
}

SecondInstanceRequest parse_second_instance(const std::vector<std::string>& args) {
  SecondInstanceRequest req;
  for (const auto& a : args)
    if (a == "--background") req.background = true;
  // The first argument with the prefix decides: when it is the bare prefix, the token stays unset
  // and later ones are ignored.
  for (const auto& a : args) {
    if (!a.starts_with(kTokenArgPrefix)) continue;
    if (a.size() > kTokenArgPrefix.size()) req.token = a.substr(kTokenArgPrefix.size());
    break;
  }
  return req;
}

void handle_second_instance(const webview::AppHandle& app, const std::vector<std::string>& args,
                            const std::string&, const std::function<void()>& show_main_window,
                            const std::function<void(const webview::Window&,
                                                     std::optional<std::string>)>& raise_window) {
  auto req = parse_second_instance(args);
  if (req.background) return;
  auto main = app.get_window("main");
  // Without a window there is nothing to raise, so one is shown and the token is dropped.
  if (!main) {
    show_main_window();
    return;
  }
  raise_window(*main, std::move(req.token));
}

void put_pending_tray_token(std::string token, std::int64_t arrived_monotonic_ms) {
  std::lock_guard lock(g_token_mutex);
  g_token.emplace(std::move(token), arrived_monotonic_ms);
}

std::optional<std::string> take_pending_tray_token(std::int64_t now_monotonic_ms) {
  std::optional<std::pair<std::string, std::int64_t>> taken;
  {
    std::lock_guard lock(g_token_mutex);
    // Swapping empties the slot even when the token turns out too old, so none is handed out
    // twice.
    taken.swap(g_token);
  }
  // Whole seconds are compared: an age of 29,999 ms gives 29 and passes, 30,000 ms gives 30 and is
  // refused.
  if (!taken || (now_monotonic_ms - taken->second) / 1000 >= 30) return std::nullopt;
  return std::move(taken->first);
}

void start_front_service() {
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (conn == nullptr) {
    webview::log_warn(std::string("al frente: sin D-Bus de sesión (") + err->message + ")");
    g_error_free(err);
    return;
  }
  g_dbus_connection_add_filter(conn, tray_token_filter, nullptr, [](gpointer) {});
  // The reference is kept: the shared connection closes when its last one goes,
  // and the filter with it.
}

// Runs on GDBus's worker thread and owns `message`: returning it passes it on, returning null
// consumes it.
GDBusMessage* tray_token_filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_member(message), "ProvideXdgActivationToken") != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0)
    return message;
  std::optional<std::string> token;
  if (GVariant* body = g_dbus_message_get_body(message);
      body && g_variant_is_container(body) && g_variant_n_children(body) > 0) {
    GVariant* first = g_variant_get_child_value(body, 0);
    // g_variant_get_string accepts just these three types; a first argument of another type yields
    // no token.
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(first, G_VARIANT_TYPE_OBJECT_PATH) ||
        g_variant_is_of_type(first, G_VARIANT_TYPE_SIGNATURE))
      token = g_variant_get_string(first, nullptr);
    g_variant_unref(first);
  }
  const gchar* sender = g_dbus_message_get_sender(message);
  if (token && sender) {
    // The sender check needs bus calls, which this thread must not block on;
    // the main loop makes them before anything queued after this call.
    std::int64_t arrived = monotonic_ms();
    // This reference keeps the connection alive until the posted task has run, which releases it.
    g_object_ref(connection);
    webview::post_to_main(
        [connection, who = std::string(sender), t = std::move(*token), arrived]() mutable {
          if (sender_is_tray_host(connection, who)) {
            webview::log_info("al frente: la bandeja dio un token");
            put_pending_tray_token(std::move(t), arrived);
          }
          g_object_unref(connection);
        },
        G_PRIORITY_HIGH);
  }
  // The caller gets an empty reply at once, whether or not a token was found and before its sender
  // is checked.
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

}  // namespace zu::pass
