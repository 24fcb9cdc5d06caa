// The tray's own StatusNotifierItem (status_notifier.cpp). Main thread only.
#pragma once

#include "zu/webview/tray.hpp"

namespace zu::webview {

// Whether a StatusNotifier watcher owns its name now.
bool status_notifier_watcher_present();

// Exports the item and its menu and registers them with the StatusNotifier
// watcher whenever one owns its name (now or later). False, with nothing left
// behind, when there is no session bus or the bus refuses the item.
bool create_status_notifier(const AppHandle& app, const TrayConfig& config);

}  // namespace zu::webview
