// Internal state of the app and its windows (main thread only, except where noted).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>

#include "zu/webview/app.hpp"
#include "zu/webview/main_thread.hpp"

namespace zu::webview {

struct Window::Impl {
  std::string label;
  std::weak_ptr<AppHandle::Impl> app;
  GtkWidget* window = nullptr;   // owned by GTK until destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::function<void(WindowEvent&)> handler;
  std::string allow_once;  // test seam: one address that may be loaded despite its origin
  bool destroyed = false;
};

struct AppHandle::Impl {
  std::weak_ptr<Impl> self;
  AppContext context;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::function<Status(const AppHandle&)> setup;
  CommandHandler handler;
  std::function<void(const std::string&)> opener;
  std::function<void(const AppHandle&, RunEvent&)> on_event;
  // Set only when the program was started to be driven by a WebDriver session.
  std::function<std::optional<Window>(const AppHandle&)> automation_window;

  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::shared_ptr<Window::Impl>, std::less<>> windows;
  std::vector<std::shared_ptr<void>> facilities;  // trays and the like, alive with the app
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool exiting = false;
};

// Lets WebKit's automation (a WebDriver session) drive the window that
// `automation_window` gives; see AppBuilder::automation.
void allow_automation(AppHandle::Impl& app);

namespace detail {
// Test seam: loads `html` as if it came from `base_uri`, past the origin rule.
void load_html_for_test(const Window& window, const std::string& html, const std::string& base_uri);
}  // namespace detail

}  // namespace zu::webview
