// The main window "main" (the embedded front end on the theme's background),
// the three-item tray, what closing the window means, and raising the window
// with the proof of a user action that the window manager understands (X
// server time, XDG activation token, a KWin script), the urgency hint last.
// Main thread only, except raise_window (any thread) and quote_js_string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/webview/app.hpp"

namespace zu::pass {

struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
// (18, 22, 27) for exactly "dark", else (242, 244, 243).
Rgb theme_background(std::string_view theme);

// "main": the front end's index page, "Zu Pass", 1180 x 760, at least 820 x 540.
webview::WindowConfig main_window_config();

std::optional<webview::Window> main_window(const webview::AppHandle& app);
// Raises the window when it exists, otherwise creates it.
Status show_main_window(const webview::AppHandle& app);

void handle_window_event(const webview::AppHandle& app, webview::WindowEvent& event);
void handle_run_event(const webview::AppHandle& app, webview::RunEvent& event);

Status build_tray_menu(const webview::AppHandle& app);
void handle_tray_menu_event(const webview::AppHandle& app, const std::string& id);

// Any thread: shows the window and queues bring_to_front on the main thread.
void raise_window(const webview::AppHandle& app, const webview::Window& window, std::optional<std::string> token);
void bring_to_front(const webview::Window& window, std::optional<std::string> token);

// The text as a JavaScript string literal.
std::string quote_js_string(std::string_view text);
// The one-shot KWin script that activates our window (by pid, desktop file
// name or resource class, preferring the one titled `title`).
std::string kwin_script_text(long pid, std::string_view title, const std::vector<std::string>& ids);
// The identifiers a KWin script matches: the application's, then a non-empty FLATPAK_ID.
std::vector<std::string> kwin_window_ids(std::string_view identifier);
// Writes, loads, runs, unloads and removes the script. Blocking.
Status kwin_raise_window(const std::string& title, const std::string& identifier);

}  // namespace zu::pass
