// The application context of the framework's own tests: the test page under a
// policy that allows only its own scripts and styles (inline style attributes
// too) and no connections, the prototype frozen, and the "main" window granted
// what the page calls and a few window operations.
#pragma once

#include "test_assets.hpp"
#include "zu/webview/context.hpp"

namespace zu::test {

inline webview::AppContext webview_test_context() {
  webview::AppContext ctx;
  ctx.config.identity.product_name = "Zu webview test";
  ctx.config.identity.version = "1.4.0";
  ctx.config.identity.identifier = "org.example.ZuWebviewTest";
  ctx.config.security.csp = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"connect-src", "'none'"},
  };
  ctx.config.security.freeze_prototype = true;
  ctx.config.security.exempt_directives = {"style-src"};
  ctx.assets = zu_webview_test_assets();
  ctx.default_window_icon = zu_webview_test_assets_icon();
  std::vector<webview::Grant> grants;
  for (auto [module, op] : {std::pair{"app", "version"}, {"app", "name"}, {"window", "show"}, {"window", "hide"},
                            {"window", "close"}})
    grants.push_back({module, op, "main", true});
  ctx.capabilities = webview::CapabilityTables(std::move(grants));
  return ctx;
}

}  // namespace zu::test
