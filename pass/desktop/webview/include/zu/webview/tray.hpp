// The tray icon. Where a StatusNotifier watcher owns its name at start, an
// item of our own on the session bus: its title as the tooltip, a click runs
// one menu item, the menu over com.canonical.dbusmenu. Else through
// libayatana-appindicator3 (or libappindicator3), loaded at run time, with a
// GTK menu (no click, no tooltip); without a watcher that item exists but no
// icon shows unless the library falls back to an XEmbed tray. When a watcher
// appears later, the library's item is dropped and our own takes its place.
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
  std::string activate_item;  // the menu item a click on the icon runs; empty: none
  std::function<void(const AppHandle&, const std::string& item_id)> on_item;
};

// Whether one of the two indicator libraries opens (opened and closed again).
bool indicator_library_loads();

// Creates the tray; it lives as long as the app.
Status create_tray(const AppHandle& app, TrayConfig config);

}  // namespace zu::webview
