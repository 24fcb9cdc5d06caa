// WebKit's automation: a WebDriver session reaches the web context through the
// remote inspector WebKitWebDriver sets up, asks for a browsing context, and is
// given the program's own window instead of a new one, so the session drives
// exactly what a user sees.
#include "app_impl.hpp"
#include "zu/webview/log.hpp"

namespace zu::webview {
namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppHandle::Impl*>(data);
  auto self = app->self.lock();
  if (!self || !app->automation_window) return nullptr;
  auto w = app->automation_window(AppHandle(self));
  if (!w || !w->webview()) {
    log_warn("automation: no window to drive");
    return nullptr;
  }
  return w->webview();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppHandle::Impl*>(data);
  const auto& identity = app->context.config.identity;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, identity.product_name.c_str());
  auto semver = parse_semver(identity.version);
  if (semver)
    webkit_application_info_set_version(info, guint64(semver->major), guint64(semver->minor),
                                        guint64(semver->patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void allow_automation(AppHandle::Impl& app) {
  webkit_web_context_set_automation_allowed(app.web_context, TRUE);
  g_signal_connect(app.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
}

}  // namespace zu::webview
