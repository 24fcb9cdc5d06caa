// Two devices through the real windows: each zupass has its own data folder
// and its own real `zu-sync serve` on loopback. Device A creates a vault,
// shows a pairing code and puts its vault into the engine's folder; device B's
// engine joins with A's link, and B's window takes the vault through "use the
// vault from your devices", unlocks it with A's password and shows A's items.
// An item added on B then appears in A's window.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "serve_home.hpp"
#include "webdriver.hpp"
#include "zu/files.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/ports.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using zu::sync::serve_home::ServeHome;
using zu::test::add_login;
using zu::test::button_named;
using zu::test::fill_and_press;
using zu::test::input_labelled;
using zu::test::WebDriver;

constexpr const char* kPassword = "correct horse battery staple";
constexpr auto kSyncDeadline = std::chrono::seconds(120);

zu::test::DesktopSession& session() { return zu::test::window_session(); }

using zu::testing::free_udp_port;  // each engine listens on one and names it in its links

// One device: an engine named `name` and the environment of its zupass.
struct Device {
  ServeHome engine;
  zu::testing::Process serve;
  std::filesystem::path dir;

  Device(const char* name, const char* prefix) : engine(zu::testing::built_path(ZU_SYNC_PROGRAM), prefix), dir(engine.path() / "pass") {
    const auto port = std::to_string(free_udp_port());
    zu::testing::set_var(engine.env(), "ZUSYNC_NAME", name);
    zu::testing::set_var(engine.env(), "ZUSYNC_PORT", port);
    zu::testing::set_var(engine.env(), "ZUSYNC_ADVERTISE", "127.0.0.1:" + port);
    for (const char* d : {"home", "root", "run"}) std::filesystem::create_directories(dir / d);
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    serve = engine.start();
  }

  std::vector<std::string> program_env() const {
    auto env = session().env;
    zu::test::set_var(env, "ZUPASS_DATA_DIR", (dir / "data").string());
    zu::test::set_var(env, "XDG_RUNTIME_DIR", (dir / "run").string());
    zu::test::set_var(env, "ZU_NO_TRAY", "1");
    zu::test::set_var(env, "ZUPASS_SINGLE_INSTANCE", "0");
    zu::test::set_var(env, "ZUPASS_NO_UPDATE", "1");
    zu::test::set_var(env, "ZUPASS_REMOTE", "0");
    zu::test::set_var(env, "ZUPASS_SYNC_BUNDLE", (dir / "no-bundle").string());
    zu::test::set_var(env, "ZUSYNC_HOME", (engine.path() / "home").string());
    zu::test::set_var(env, "ZUSYNC_CLIENT_ROOT", (dir / "root").string());
    zu::test::set_var(env, "ZUSYNC_CLIENT_NO_SYSTEMD", "1");
    zu::test::set_var(env, "LANG", "en_US.UTF-8");
    if (const char* src = std::getenv("ZU_SOURCE_DIR"))
      zu::test::set_var(env, "UBSAN_OPTIONS", std::string("print_stacktrace=1:suppressions=") + src +
                                                  "/pass/desktop/webview/tests/ubsan.supp");
    return env;
  }
};

void click(WebDriver& wd, const std::string& xpath) {
  auto e = wd.find(xpath);
  ASSERT_TRUE(e) << wd.last_error();
  ASSERT_EQ(wd.click(*e), "") << xpath;
}

// The names of the list's rows now.
std::string row_texts(WebDriver& wd) {
  zu::json::Value body = {{"script", "return [...document.querySelectorAll('div[role=option]')].map(e => e.textContent).join('|')"},
                      {"args", zu::json::Value::array()}};
  auto r = wd.session("POST", "/execute/sync", &body);
  return r.value.is_string() ? r.value.get<std::string>() : std::string();
}

bool has_row(WebDriver& wd, const std::string& name) { return row_texts(wd).find(name) != std::string::npos; }

TEST(TwoDevices, SecondDeviceJoinsThroughTheWindowAndEditsReachTheFirst) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/WebKitWebDriver")) << "webkit2gtk-driver is not installed";
  Device a("alfa", "zu-2dev-a"), b("beta", "zu-2dev-b");
  ASSERT_TRUE(a.engine.wait_listening() && b.engine.wait_listening()) << a.engine.log() << b.engine.log();

  WebDriver wa(a.program_env(), (a.dir / "driver.log").string());
  ASSERT_EQ(wa.start(zu::testing::built_path(ZUPASS_PROGRAM), {"--automation"}), "") << zu::read_file(a.dir / "driver.log", 1 << 20).value_or("");
  WebDriver wb(b.program_env(), (b.dir / "driver.log").string());
  ASSERT_EQ(wb.start(zu::testing::built_path(ZUPASS_PROGRAM), {"--automation"}), "") << zu::read_file(b.dir / "driver.log", 1 << 20).value_or("");

  // A: a new vault with one login.
  click(wa, "//button[contains(normalize-space(),'Create a new vault')]");
  fill_and_press(wa, {{"Master password", kPassword}, {"Confirm password", kPassword}},
                 "//button[@type='submit' and normalize-space()='Create vault']");
  click(wa, input_labelled("I have saved my recovery key"));
  click(wa, button_named("Next"));
  add_login(wa, "GitHub", "octo", "gh-S3cret-pass!");

  // A shows a code for another computer; B's engine joins with A's link to it.
  click(wa, "//button[normalize-space()='Settings']");
  click(wa, "//button[@role='tab' and normalize-space()='Sync']");
  click(wa, button_named("Add a computer"));
  auto shown = wa.find("//p[contains(@class,'pair-code')]");
  ASSERT_TRUE(shown) << wa.last_error();
  std::string code;
  for (char c : wa.text(*shown))
    if (c >= '0' && c <= '9') code += c;
  auto host = a.engine.ask_one(R"({"action":"pair.start","app":"pass","fresh":false,"qr":false})");
  ASSERT_TRUE(host && (*host)["ok"] == true);
  EXPECT_EQ((*host)["code"], code);
  auto joined = b.engine.ask_one(zu::json::write(zu::json::Value{{"action", "pair.join"}, {"input", (*host)["link"]}}),
                                 std::chrono::seconds(90));
  ASSERT_TRUE(joined);
  ASSERT_EQ((*joined)["ok"], true) << zu::json::write(*joined) << "\n" << a.engine.log() << "\n" << b.engine.log();
  ASSERT_TRUE(b.engine.ask_one(R"({"action":"app.register","app":"pass"})"));
  ASSERT_TRUE(wa.find("//*[@role='status' and contains(normalize-space(),'Paired with beta')]")) << wa.last_error();

  // The dialog closes by itself; A puts its vault into the engine's folder.
  ASSERT_TRUE(wa.wait_until([&] { return wa.count("//*[@role='dialog']") == 0; })) << wa.last_error();
  click(wa, button_named("Use Zu Sync"));
  ASSERT_TRUE(wa.wait_until([&] { return wa.count("//button[normalize-space()='Use Zu Sync']") == 0; }))
      << wa.last_error();

  // B: the engine holds the vault now; B takes it with A's password.
  auto devices = wb.find("//button[contains(normalize-space(),'Use the vault from your devices')]");
  for (auto until = std::chrono::steady_clock::now() + kSyncDeadline; !devices && std::chrono::steady_clock::now() < until;)
    devices = wb.find("//button[contains(normalize-space(),'Use the vault from your devices')]");
  ASSERT_TRUE(devices) << wb.last_error() << a.engine.log() << b.engine.log();
  ASSERT_EQ(wb.click(*devices), "");
  // The label "Password of the folder's vault" holds a quote: the field by its name.
  auto secret = wb.find("//form//input[@name='password']");
  ASSERT_TRUE(secret) << wb.last_error();
  ASSERT_EQ(wb.type(*secret, kPassword), "");
  click(wb, "//button[@type='submit' and normalize-space()='Open']");
  ASSERT_TRUE(wb.wait_until([&] { return has_row(wb, "GitHub"); })) << wb.last_error();

  // An item added on B reaches A's open window.
  add_login(wb, "Example Bank", "jane", "bank-0ther-pass?");
  click(wa, "//button[contains(@class,'nav')][span[normalize-space()='All items']]");
  EXPECT_TRUE(wa.wait_until([&] { return has_row(wa, "Example Bank") && has_row(wa, "GitHub"); }, kSyncDeadline))
      << row_texts(wa) << "\n" << wa.last_error() << a.engine.log() << b.engine.log();
}

}  // namespace
