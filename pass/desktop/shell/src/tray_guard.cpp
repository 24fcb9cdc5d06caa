#include "zu/pass/shell/tray_guard.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "zu/webview/log.hpp"
#include "zu/webview/tray.hpp"

namespace zu::pass {

bool tray_available() {
  static const bool available = [] {
    const char* off = std::getenv("ZU_NO_TRAY");
    if (off != nullptr && std::strcmp(off, "1") == 0) return false;
    return webview::indicator_library_loads();
  }();
  return available;
}

bool create_tray_guarded(const webview::AppHandle& app,
                         const std::function<Status(const webview::AppHandle&)>& build_tray_menu) {
  if (!tray_available()) {
    webview::log_warn(
        "sin icono en la bandeja: falta libayatana-appindicator3 (o libappindicator3); la app sigue "
        "sin él");
    return false;
  }
  try {
    auto st = build_tray_menu(app);
    if (st) return true;
    webview::log_warn("sin icono en la bandeja: " + st.error().text());
  } catch (const std::exception& e) {
    const char* what = e.what();
    webview::log_warn(std::string("sin icono en la bandeja (pánico atrapado): ") +
                      (what && *what ? what : "?"));
  } catch (...) {
    webview::log_warn("sin icono en la bandeja (pánico atrapado): ?");
  }
  return false;
}

}  // namespace zu::pass
