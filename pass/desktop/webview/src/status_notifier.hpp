// The tray's own StatusNotifierItem (status_notifier.cpp). Main thread only.
#pragma once

#include "zu/webview/tray.hpp"

namespace zu::webview {

// Exports the item and its menu and registers them with the StatusNotifier
// watcher, now and whenever a watcher takes the name again. False, with nothing
// left behind, when no watcher owns its name now or the bus refuses the item.
bool create_status_notifier(const AppHandle& app, const TrayConfig& config);

}  // namespace zu::webview
