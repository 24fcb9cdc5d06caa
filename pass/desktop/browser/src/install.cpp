/*
 * Wires the browser channel into the service table as a set of lambdas that all share one bridge.
 * The window hooks and the listener wait until the start service is called with a window handle.
 * After that, connections fill the bridge's pairings and pending requests, and the other services
 * list, decide, remove or carry them over for the open vault.
 */
#include "zu/pass/browser_channel/install.hpp"

#include <gtk/gtk.h>

#include <future>

#include "zu/pass/browser_channel/channel.hpp"
#include "zu/pass/browser_channel/listener.hpp"
#include "zu/pass/browser_channel/pairings.hpp"
#include "zu/pass/browser_channel/passkeys.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/pass/shell/window.hpp"
#include "zu/webview/app.hpp"

namespace zu::pass {
namespace {

// The main window, asked on the GUI thread; no answer within 2 s counts as not in front.
bool window_in_front(const webview::AppHandle& handle) {
  // Shared with the posted task, which may still run and set its value after this function has
  // given up and returned.
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  handle.run_on_main([handle, answer] {
    auto w = main_window(handle);
    bool front = false;
    if (w && w->is_visible()) {
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
      // A widget without a GDK window yet counts as in front; only the minimised state rules a
      // visible window out.
      front = !g || !(gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
    }
    answer->set_value(front);
  });
  if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
  return result.get();
}

}  // namespace

std::shared_ptr<BridgeState> install_browser_channel(ShellServices& services) {
  auto bridge = std::make_shared<BridgeState>();
  // Empty until a start succeeds. The start service's lambda owns it, so the listener lives as
  // long as that lambda does.
  auto channel = std::make_shared<std::shared_ptr<BrowserChannel>>();
  services.load_browser_pairings = [bridge](AppState& app) { load_browser_pairings(app, *bridge); };
  services.forget_browser_pairings = [bridge](AppState&) { forget_browser_pairings(*bridge); };
  services.save_carried_pairings = [bridge](AppState& app) { save_carried_pairings(app, *bridge); };
  services.start_browser_channel = [bridge, channel](AppState& app, const webview::AppHandle& handle) {
    // The three window hooks are set before start(), because a message can arrive and ask for them
    // as soon as the listener runs.
    bridge->window.show = [handle] { handle.run_on_main([handle] { (void)show_main_window(handle); }); };
    bridge->window.in_front = [handle] { return window_in_front(handle); };
    bridge->window.hide = [handle] {
      handle.run_on_main([handle] {
        if (auto w = main_window(handle)) w->hide();
      });
    };
    auto c = std::make_shared<BrowserChannel>(app, bridge);
    // A channel that failed to start is not kept: it is destroyed at the end of this lambda and
    // its destructor stops it.
    if (c->start()) *channel = std::move(c);
  };
  services.browser_pairings = [bridge](AppState&) {
    json::Value rows = json::Value::array();
    for (const auto& v : list_browser_pairings(*bridge)) rows.push_back(pairing_view_to_json(v));
    return json::Value{{"pairings", std::move(rows)}, {"pending", pending_pairing_list(*bridge)}};
  };
  services.browser_decide = [bridge](AppState& app, const std::string& pid, bool allow) {
    decide_browser_pairing(app, *bridge, pid, allow);
  };
  services.browser_remove = [bridge](AppState& app, const std::string& id) -> Status {
    auto st = remove_browser_pairing(app, *bridge, id);
    if (!st) log_warn("emparejamiento con el navegador: " + st.error().text());
    return st;
  };
  services.passkey_pending = [bridge](AppState&) { return passkey_pending(*bridge); };
  services.passkey_decide = [bridge](AppState&, const std::string& rid, bool allow, std::optional<std::string> id) {
    passkey_decide(*bridge, rid, PasskeyDecision{std::move(id), allow});
  };
  // Works in two steps: the pairings are copied now, under the old vault, and the returned
  // function puts them into the new one. That function moves the copy out, so it is meant for one
  // call. It also holds the state by shared pointer, so the AppState must itself be owned by one.
  services.keep_browser_pairings = [bridge](AppState& app) {
    auto copy = std::make_shared<std::optional<std::vector<Pairing>>>(copy_browser_pairings(*bridge));
    std::shared_ptr<AppState> state = app.shared_from_this();
    return std::function<void()>([bridge, copy, state] { carry_pairings_to_new_vault(*state, *bridge, std::move(*copy)); });
  };
  return bridge;
}

}  // namespace zu::pass
