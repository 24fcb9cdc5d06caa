// The embedded asset set, the brotli decoder, the content-security policy and
// the application context; no display needed.
#include <gtest/gtest.h>

#include "zu/webview/app.hpp"
#include "zu/webview/assets.hpp"
#include "zu/webview/context.hpp"
#include "zu/webview/pass_context.hpp"

zu::webview::AssetSet zu_webview_test_assets();
zu::webview::RgbaIcon zu_webview_test_assets_icon();

namespace {
using namespace zu::webview;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WebviewAssets, KeysAreExactAndDecodeToTheSourceFiles) {
  auto set = zu_webview_test_assets();
  std::vector<std::string> keys;
  for (const auto& f : set.files()) keys.emplace_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/app.js", "/index.html", "/lang/en.js", "/other.js", "/style.css"}));
  EXPECT_FALSE(set.find("index.html"));   // no leading slash: not the key
  EXPECT_FALSE(set.find("/index.html/"));
  EXPECT_FALSE(set.find("/"));
  auto en = set.find("/lang/en.js");
  ASSERT_TRUE(en);
  auto plain = brotli_decode(en->brotli);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "window.zuLang = 'en';\n");
  EXPECT_EQ(en->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(set.find("/index.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(set.find("/style.css")->content_type, "text/css; charset=utf-8");
}

TEST(WebviewAssets, ScriptHashesAreOverTheDecodedScriptsInKeyOrder) {
  auto set = zu_webview_test_assets();
  std::vector<std::string> expected;
  for (const auto& f : set.files())
    if (f.key.ends_with(".js")) expected.push_back(csp_script_hash(*brotli_decode(f.brotli)));
  EXPECT_EQ(set.script_hashes(), expected);
  ASSERT_EQ(set.script_hashes().size(), 3u);
  for (const auto& h : set.script_hashes()) {
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'"));
  }
  EXPECT_TRUE(set.page_hashes("/index.html").empty());
}

TEST(WebviewAssets, HashOfAKnownText) {
  // echo -n "alert('x')" | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(csp_script_hash(bytes("alert('x')")), "'sha256-JPoFjrDvGjII2ZQr0zVCLdwImped9XUzr7nzeL7Ser0='");
}

TEST(WebviewBrotli, RefusesDamagedStreams) {
  auto en = zu_webview_test_assets().find("/app.js");
  ASSERT_TRUE(en);
  std::vector<std::uint8_t> good(en->brotli.begin(), en->brotli.end());
  auto truncated = good;
  truncated.resize(good.size() / 2);
  EXPECT_FALSE(brotli_decode(truncated));
  auto trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing));
  EXPECT_FALSE(brotli_decode(bytes("not brotli at all")));
  EXPECT_FALSE(brotli_decode(good, 10));  // larger than allowed
  EXPECT_TRUE(brotli_decode(good));
}

TEST(WebviewCsp, ProgramPolicyWithHashesOnlyInScriptSrc) {
  auto ctx = zu::pass::generated_context(zu_webview_test_assets(), zu_webview_test_assets_icon());
  ASSERT_TRUE(ctx) << ctx.error().text();
  std::string hashes;
  for (const auto& h : ctx->assets.script_hashes()) hashes += " " + h;
  EXPECT_EQ(content_security_policy(ctx->config.security, ctx->assets, "/index.html"),
            "default-src 'self'; script-src 'self'" + hashes +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
                "connect-src ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; "
                "frame-src 'none'; media-src 'none'; object-src 'none'; worker-src 'none'");
}

TEST(WebviewCsp, PageHashesAndExemptDirectives) {
  AssetSet set({}, {"'sha256-A'"}, {{"/p.html", {"'sha256-P'"}}});
  SecurityConfig sec;
  sec.csp = {{"script-src", "'self'"}, {"style-src", "'self'"}};
  EXPECT_EQ(content_security_policy(sec, set, "/p.html"),
            "script-src 'self' 'sha256-A' 'sha256-P'; style-src 'self'");
  EXPECT_EQ(content_security_policy(sec, set, "/q.html"), "script-src 'self' 'sha256-A'; style-src 'self'");
  sec.exempt_directives = {"script-src"};
  EXPECT_EQ(content_security_policy(sec, set, "/p.html"), "script-src 'self'; style-src 'self'");
}

TEST(WebviewAppContext, IdentityPackageAndIcon) {
  auto ctx = zu::pass::generated_context(zu_webview_test_assets(), zu_webview_test_assets_icon());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->config.identity.product_name, "Zu Pass");
  EXPECT_EQ(ctx->config.identity.main_binary_name, "zupass");
  EXPECT_EQ(ctx->config.identity.version, "0.2.12");
  EXPECT_EQ(ctx->config.identity.identifier, "com.veltrano.pass");
  EXPECT_EQ(ctx->package.version, (SemVer{0, 2, 12, "", ""}));
  EXPECT_EQ(ctx->package.package_name, "zupass-desktop");
  EXPECT_EQ(ctx->package.description, "Zu Pass");
  EXPECT_TRUE(ctx->config.app.windows.empty());
  EXPECT_TRUE(ctx->config.security.freeze_prototype);
  EXPECT_EQ(ctx->config.build.dev_url.port, 1460);
  EXPECT_EQ(ctx->config.bundle.icons.front(), "icons/32x32.png");
  ASSERT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
  // The test icon: a yellow cross on blue; (0,0) is yellow, (10,0) blue.
  const auto& px = ctx->default_window_icon.rgba;
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{250, 210, 40, 255}));
  EXPECT_EQ((std::vector<int>{px[40], px[41], px[42], px[43]}), (std::vector<int>{30, 80, 200, 255}));
  EXPECT_FALSE(zu::pass::generated_context(zu_webview_test_assets(), RgbaIcon{}));
}

TEST(WebviewAppContext, GrantsOnlyTheListedOperationsToTheMainWindowsOwnPages) {
  auto ctx = zu::pass::generated_context(zu_webview_test_assets(), zu_webview_test_assets_icon());
  ASSERT_TRUE(ctx);
  const auto& caps = ctx->capabilities;
  EXPECT_EQ(caps.grants().size(), 96u);
  struct Case {
    const char *module, *op, *window;
    bool local, allowed;
  } cases[] = {
      {"window", "hide", "main", true, true},       {"window", "show", "main", true, true},
      {"window", "set_focus", "main", true, true},  {"window", "close", "main", true, true},
      {"app", "version", "main", true, true},       {"event", "emit_to", "main", true, true},
      {"window", "hide", "main", false, false},     {"window", "hide", "other", true, false},
      {"window", "hide", "mainx", true, false},     {"window", "set_size", "main", true, false},
      {"window", "set_title", "main", true, false}, {"window", "create", "main", true, false},
      {"dialog", "open", "main", true, false},      {"opener", "open_url", "main", true, false},
      {"webview", "create_webview", "main", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(caps.allows(c.module, c.op, c.window, c.local), c.allowed)
        << c.module << "|" << c.op << " " << c.window << " local=" << c.local;
}

TEST(WebviewAppContext, SemverAndUrlParsing) {
  EXPECT_EQ(*parse_semver("1.20.3-rc.1+b7"), (SemVer{1, 20, 3, "rc.1", "b7"}));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "-1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  auto u = parse_url("http://localhost:1460/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 1460);
  EXPECT_EQ(u->path, "/");
  for (const char* bad : {"localhost:1460", "http://", "http://a:99999/", "http://u@h/", "http://[::1]/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(WebviewOrigins, SchemeHostAndPort) {
  struct Case {
    const char* uri;
    std::optional<std::string> origin;
  } cases[] = {
      {"zu://localhost/index.html", "zu://localhost"},
      {"ZU://LocalHost/x?y#z", "zu://localhost"},
      {"zu://localhost.evil/index.html", "zu://localhost.evil"},
      {"http://localhost:1460/", "http://localhost:1460"},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"not a uri", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.uri), c.origin) << c.uri;
}

}  // namespace
