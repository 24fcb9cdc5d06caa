// The embedded asset set, the brotli decoder, the content-security policy and
// the parts of the application context; no display needed.
#include <gtest/gtest.h>

#include "grant_checks.hpp"
#include "test_assets.hpp"
#include "zu/webview/app.hpp"
#include "zu/webview/assets.hpp"
#include "zu/webview/context.hpp"

namespace {
using namespace zu::webview;

// Copies only the characters, without the literal's closing zero, so a hash or a decode sees
// exactly the text.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WebviewAssets, KeysAreExactAndDecodeToTheSourceFiles) {
  auto set = zu_webview_test_assets();
  std::vector<std::string> keys;
  for (const auto& f : set.files()) keys.emplace_back(f.key);
  // The vectors compare in order, so this pins the key order as well as the set of keys; the
  // script hashes below follow the same order.
  EXPECT_EQ(keys, (std::vector<std::string>{"/app.js", "/index.html", "/lang/en.js", "/other.js", "/style.css"}));
  EXPECT_FALSE(set.find("index.html"));   // no leading slash: not the key
  EXPECT_FALSE(set.find("/index.html/"));
  EXPECT_FALSE(set.find("/"));
  auto en = set.find("/lang/en.js");
  ASSERT_TRUE(en);
  // Decoding goes through the same brotli_decode that the damaged-stream test checks, so the
  // stored bytes must be one complete stream.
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
  // Each hash is taken over the decoded text, because a browser hashes the script it receives and
  // not its compressed form.
  for (const auto& f : set.files())
    if (f.key.ends_with(".js")) expected.push_back(csp_script_hash(*brotli_decode(f.brotli)));
  EXPECT_EQ(set.script_hashes(), expected);
  // The three scripts are /app.js, /lang/en.js and /other.js; the page and the style sheet add
  // nothing here.
  ASSERT_EQ(set.script_hashes().size(), 3u);
  for (const auto& h : set.script_hashes()) {
    // 8 characters of 'sha256- with its opening quote, 44 of base64 for a 32-byte digest, and the
    // closing quote make 53.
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
  // The stream itself is still whole here: one byte left over after its end is enough for a
  // refusal.
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing));
  EXPECT_FALSE(brotli_decode(bytes("not brotli at all")));
  EXPECT_FALSE(brotli_decode(good, 10));  // larger than allowed
  // The untouched bytes decode under the default limit, so the refusals above come from the damage
  // or from the limit of 10 bytes.
  EXPECT_TRUE(brotli_decode(good));
}

TEST(WebviewCsp, PageHashesAndExemptDirectives) {
  // No files, one script hash that goes to every page, and one that belongs to /p.html alone.
  AssetSet set({}, {"'sha256-A'"}, {{"/p.html", {"'sha256-P'"}}});
  SecurityConfig sec;
  sec.csp = {{"script-src", "'self'"}, {"style-src", "'self'"}};
  // Hashes are appended to script-src only: the configured sources first, then the set's hash,
  // then the page's.
  EXPECT_EQ(content_security_policy(sec, set, "/p.html"),
            "script-src 'self' 'sha256-A' 'sha256-P'; style-src 'self'");
  EXPECT_EQ(content_security_policy(sec, set, "/q.html"), "script-src 'self' 'sha256-A'; style-src 'self'");
  // An exempt directive keeps its configured text, so even /p.html gets neither hash.
  sec.exempt_directives = {"script-src"};
  EXPECT_EQ(content_security_policy(sec, set, "/p.html"), "script-src 'self'; style-src 'self'");
}

TEST(WebviewCapabilities, GrantsMatchOperationWindowAndOrigin) {
  // The last field limits a grant to the program's own pages: window|hide needs local, while
  // app|name is allowed with or without it.
  const CapabilityTables caps({{"window", "hide", "main", true}, {"app", "name", "main", false}});
  const zu::test::GrantCase cases[] = {
      {"window", "hide", "main", true, true},   {"window", "hide", "main", false, false},
      {"app", "name", "main", false, true},     {"app", "name", "main", true, true},
      {"window", "hide", "other", true, false}, {"window", "hide", "mai", true, false},
      {"window", "show", "main", true, false},  {"app", "hide", "main", true, false},
      {"", "", "main", true, false},
  };
  // Names must match whole ("mai" is not "main") and within one row: app|hide is refused although
  // app and hide each occur in some grant.
  zu::test::expect_grants(caps, cases);
  // A table without grants refuses everything.
  EXPECT_FALSE(CapabilityTables().allows("window", "hide", "main", true));
}

TEST(WebviewAppContext, SemverAndUrlParsing) {
  EXPECT_EQ(*parse_semver("1.20.3-rc.1+b7"), (SemVer{1, 20, 3, "rc.1", "b7"}));
  // Among these are a missing or extra part, a leading zero, and a "-" or "+" with nothing after
  // it.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "-1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  auto u = parse_url("http://localhost:1460/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 1460);
  EXPECT_EQ(u->path, "/");
  // In turn: no scheme, no host, a port above 65535, user information, and a bracketed IPv6 host.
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

TEST(WebviewIpc, EveryTextOfACallIsWiped) {
  auto v = zu::json::parse(R"({"password":"correct horse","opts":{"keys":["ABCD-EFGH",7,null,{"deep":"x"}]},"n":1})").value();
  zu::webview::wipe_json_texts(v);
  // Wiping keeps the length: the 13 characters of "correct horse" become 13 zero bytes, not an
  // empty string. Numbers, nulls and member names stay as they were, at any depth.
  EXPECT_EQ(v["password"].get<std::string>(), std::string(13, '\0'));
  EXPECT_EQ(v["opts"]["keys"][0].get<std::string>(), std::string(9, '\0'));
  EXPECT_EQ(v["opts"]["keys"][1], 7);
  EXPECT_TRUE(v["opts"]["keys"][2].is_null());
  EXPECT_EQ(v["opts"]["keys"][3]["deep"].get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(v["n"], 1);
}

}  // namespace
