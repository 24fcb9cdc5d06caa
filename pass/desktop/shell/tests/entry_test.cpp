// The pure parts of the entry and of raising the window: host or desktop mode
// from the arguments, the NVIDIA rendering variables, the KWin script's quoting
// and identifiers.
#include <gtest/gtest.h>

#include <fstream>

#include "zu/pass/shell/startup.hpp"
#include "zu/pass/shell/window.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace {

using namespace zu::pass;
using zu::testing::ScopedEnv;

// Calls the pure helpers of start-up and window raising directly and compares what they return or
// leave behind. The launch mode is checked on a table of argument lists, the rendering variables
// on the process environment and a marker path, the KWin script on its generated text. Environment
// variables are shared by the whole process, so the tests that depend on them first set or unset
// what they need.
TEST(Entry, ModeFromArguments) {
  const std::string ext = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{ext}, true},
      {{"chrome-extension://"}, true},
      {{"chrome-extension:/"}, false},
      {{"CHROME-EXTENSION://abc/"}, false},
      {{"x" + ext}, false},
      {{"--background", ext}, true},
      {{std::string(kFirefoxAddonId)}, true},
      {{std::string(kFirefoxAddonId) + "x"}, false},
      {{std::string(kFirefoxAddonId.substr(1))}, false},
      {{"ZU-PASS@VELTRANO.TECH"}, false},
      {{"--background"}, false},
      {{}, false},
  };
  for (const auto& [args, host] : cases) EXPECT_EQ(is_browser_launch(args), host) << (args.empty() ? "" : args[0]);
}

TEST(Entry, NvidiaRenderingVariables) {
  zu::testing::TempDir dir("nvidia");
  auto present = dir.path() / "nvidia";
  std::ofstream(present) << "";
  ScopedEnv env;
  env.unset("WEBKIT_DISABLE_DMABUF_RENDERER").unset("WEBKIT_DMABUF_RENDERER_FORCE_SHM").unset("__NV_DISABLE_EXPLICIT_SYNC");
  adjust_nvidia_rendering(dir.path() / "absent");
  EXPECT_EQ(std::getenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM"), nullptr);
  // With this variable set, the other two stay unset although the marker file exists.
  env.set("WEBKIT_DISABLE_DMABUF_RENDERER", "");
  adjust_nvidia_rendering(present);
  EXPECT_EQ(std::getenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM"), nullptr);
  EXPECT_EQ(std::getenv("__NV_DISABLE_EXPLICIT_SYNC"), nullptr);
  // A value already there is kept, "0" here, while the missing explicit-sync variable still gets
  // "1".
  env.unset("WEBKIT_DISABLE_DMABUF_RENDERER").set("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "0");
  adjust_nvidia_rendering(present);
  EXPECT_STREQ(std::getenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM"), "0");
  EXPECT_STREQ(std::getenv("__NV_DISABLE_EXPLICIT_SYNC"), "1");
}

TEST(Raise, QuoteJsString) {
  EXPECT_EQ(quote_js_string("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
  EXPECT_EQ(quote_js_string(""), "\"\"");
  // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which older JavaScript takes as line
  // ends inside a string.
  EXPECT_EQ(quote_js_string("x\xE2\x80\xA8y\xE2\x80\xA9\x01"), "\"x\\u2028y\\u2029\\u0001\"");
  EXPECT_EQ(quote_js_string("Zu Pass – ü"), "\"Zu Pass – ü\"");
}

TEST(Raise, KwinScriptAndIdentifiers) {
  ScopedEnv env;
  env.unset("FLATPAK_ID");
  EXPECT_EQ(kwin_window_ids("com.veltrano.pass"), std::vector<std::string>{"com.veltrano.pass"});
  env.set("FLATPAK_ID", "");
  EXPECT_EQ(kwin_window_ids("com.veltrano.pass"), std::vector<std::string>{"com.veltrano.pass"});
  // The Flatpak id follows the given one, in lower case.
  env.set("FLATPAK_ID", "Org.Example.App");
  auto ids = kwin_window_ids("com.veltrano.pass");
  ASSERT_EQ(ids.size(), 2u);
  auto script = kwin_script_text(4711, "Zu \"Pass\"", ids);
  EXPECT_NE(script.find("const pid = 4711;\n"), std::string::npos);
  EXPECT_NE(script.find("const title = \"Zu \\\"Pass\\\"\";\n"), std::string::npos);
  EXPECT_NE(script.find("const ids = [\"com.veltrano.pass\", \"org.example.app\"];\n"), std::string::npos);
}

}  // namespace
