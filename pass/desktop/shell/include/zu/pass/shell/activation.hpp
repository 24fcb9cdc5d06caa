// Activation tokens on their way to the raise of the main window: a later
// start hands its XDG activation token to the running instance, and the tray
// host's ProvideXdgActivationToken waits in a process-wide slot for the next
// raise that comes without a token of its own. The slot is safe from any
// thread; the rest runs on the main thread unless a function says otherwise.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zu/webview/app.hpp"

namespace zu::pass {

inline constexpr std::string_view kTokenArgPrefix = "--zu-activation-token=";

// When XDG_ACTIVATION_TOKEN is set and an instance owns the single-instance
// name, hands it this process's command line plus the token argument and ends
// the process with 0. Otherwise returns, silently. Main thread, before the app.
void forward_activation_token(std::string_view identifier);

// What a later start asks of the running instance.
struct SecondInstanceRequest {
  bool background = false;           // an argument is exactly "--background"
  std::optional<std::string> token;  // from the first "--zu-activation-token=" argument
};
SecondInstanceRequest parse_second_instance(const std::vector<std::string>& args);

// The single-instance callback: nothing for a background start; creates the
// main window when there is none; otherwise raises it with the token.
void handle_second_instance(const webview::AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd, const std::function<void()>& show_main_window,
                            const std::function<void(const webview::Window&,
                                                     std::optional<std::string>)>& raise_window);

// The tray's token slot. Safe from any thread.
void put_pending_tray_token(std::string token, std::int64_t arrived_monotonic_ms);
// Empties the slot; the token only when fewer than 30 whole seconds are gone.
std::optional<std::string> take_pending_tray_token(std::int64_t now_monotonic_ms);

// Installs tray_token_filter on the shared session-bus connection (first step
// of the set-up). Logs a WARN line when there is no session bus.
void start_front_service();

// Catches the tray host's ProvideXdgActivationToken calls: answers and consumes
// each; the token is kept only when its sender owns the StatusNotifier watcher
// or a StatusNotifier host name (checked on the main loop).
GDBusMessage* tray_token_filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                gpointer user_data);

}  // namespace zu::pass
