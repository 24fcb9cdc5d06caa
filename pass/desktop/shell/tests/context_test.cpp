// The desktop program's generated context without a display: its policy with
// the build's script hashes, its identity and window icon, and the grants of
// its main window.
#include "zu/pass/shell/generated_context.hpp"

#include <gtest/gtest.h>

#include "grant_checks.hpp"
#include "test_assets.hpp"

namespace {
using namespace zu::webview;

// Builds the context from the test assets and icon and compares what comes out with fixed values.
// Each test makes its own context and stops at once if that fails, because the later checks read
// through it. The policy is compared as one whole string, so a hash that strayed into another
// directive would fail here. That matters for style-src, where a hash makes browsers ignore
// 'unsafe-inline'.
TEST(ShellContext, ProgramPolicyWithHashesOnlyInScriptSrc) {
  auto ctx = zu::pass::generated_context(zu_webview_test_assets(), zu_webview_test_assets_icon());
  ASSERT_TRUE(ctx) << ctx.error().text();
  std::string hashes;
  for (const auto& h : ctx->assets.script_hashes()) hashes += " " + h;
  EXPECT_EQ(content_security_policy(ctx->config.security, ctx->assets, "/index.html"),
            "default-src 'self'; script-src 'self'" + hashes +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
                "connect-src ipc:; base-uri 'none'; form-action 'none'; "
                "frame-src 'none'; media-src 'none'; object-src 'none'; worker-src 'none'");
}

TEST(ShellContext, IdentityAndIcon) {
  auto ctx = zu::pass::generated_context(zu_webview_test_assets(), zu_webview_test_assets_icon());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->config.identity.product_name, "Zu Pass");
  EXPECT_EQ(ctx->config.identity.version, "0.2.12");
  EXPECT_EQ(ctx->config.identity.identifier, "com.veltrano.pass");
  EXPECT_TRUE(ctx->config.security.freeze_prototype);
  EXPECT_EQ(ctx->config.security.exempt_directives, (std::vector<std::string>{"style-src"}));
  EXPECT_TRUE(ctx->config.security.extra_headers.empty());
  // Four bytes a pixel, so 4096 bytes are 1024 pixels. The size is asserted first because the
  // checks below index into the data; pixel (10,0) starts at byte 10 * 4 = 40.
  ASSERT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
  // The test icon: a yellow cross on blue; (0,0) is yellow, (10,0) blue.
  const auto& px = ctx->default_window_icon.rgba;
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{250, 210, 40, 255}));
  EXPECT_EQ((std::vector<int>{px[40], px[41], px[42], px[43]}), (std::vector<int>{30, 80, 200, 255}));
  // An empty icon makes the whole context fail instead of giving a program without an icon.
  EXPECT_FALSE(zu::pass::generated_context(zu_webview_test_assets(), RgbaIcon{}));
}

TEST(ShellContext, GrantsOnlyTheListedOperationsToTheMainWindowsOwnPages) {
  auto ctx = zu::pass::generated_context(zu_webview_test_assets(), zu_webview_test_assets_icon());
  ASSERT_TRUE(ctx);
  const auto& caps = ctx->capabilities;
  // The total is pinned too, so a grant added or dropped outside the table below still shows up.
  EXPECT_EQ(caps.grants().size(), 96u);
  // The last value is the expected answer. Hiding "main" is granted, but the same request is
  // refused once the flag before it is false or the label is "other". The label "mainx" is refused
  // as well, so labels match whole and not by prefix.
  const zu::test::GrantCase cases[] = {
      {"window", "hide", "main", true, true},       {"window", "show", "main", true, true},
      {"window", "set_focus", "main", true, true},  {"window", "close", "main", true, true},
      {"app", "version", "main", true, true},       {"event", "emit_to", "main", true, true},
      {"window", "hide", "main", false, false},     {"window", "hide", "other", true, false},
      {"window", "hide", "mainx", true, false},     {"window", "set_size", "main", true, false},
      {"window", "set_title", "main", true, false}, {"window", "create", "main", true, false},
      {"dialog", "open", "main", true, false},      {"opener", "open_url", "main", true, false},
      {"webview", "create_webview", "main", true, false},
  };
  zu::test::expect_grants(caps, cases);
}

}  // namespace
