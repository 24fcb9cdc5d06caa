// The tray icon: a StatusNotifier item through libayatana-appindicator3 (or
// libappindicator3), loaded at run time, with a GTK menu. Without a
// StatusNotifier watcher on the bus the item exists but no icon shows.
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zu/webview/app.hpp"

namespace zu::webview {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayConfig {
  std::string id;  // the indicator's id, e.g. the application identifier
  RgbaIcon icon;
  std::string title;
  std::vector<TrayMenuItem> items;
  std::function<void(const AppHandle&, const std::string& item_id)> on_item;
};

// Whether one of the two indicator libraries opens (opened and closed again).
bool indicator_library_loads();

// Creates the tray; it lives as long as the app.
Status create_tray(const AppHandle& app, TrayConfig config);

}  // namespace zu::webview
