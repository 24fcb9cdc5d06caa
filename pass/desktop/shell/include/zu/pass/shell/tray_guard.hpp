// Whether the desktop program gets a tray: not when ZU_NO_TRAY is exactly "1"
// or no indicator library loads, and never at the price of the start-up.
// tray_available is safe from any thread; the tray is built on the main thread.
#pragma once

#include <functional>

#include "zu/webview/app.hpp"

namespace zu::pass {

// Decided on the first call and kept for the life of the process.
bool tray_available();

// Builds the tray with `build_tray_menu` unless the tray is unavailable; any
// failure, thrown ones included, ends in a WARN line and false.
bool create_tray_guarded(const webview::AppHandle& app,
                         const std::function<Status(const webview::AppHandle&)>& build_tray_menu);

// Whether anything shows tray icons now: a StatusNotifier watcher with a host
// registered on the session bus, or an XEmbed tray manager on the X display.
// Asked when the window closes (a tray icon nobody sees cannot bring it back);
// main thread, blocking for at most the bus time-out.
bool tray_host_present();

}  // namespace zu::pass
