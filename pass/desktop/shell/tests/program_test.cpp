// The zupass program itself under a virtual display and a private session bus:
// the log's rotation and first line, the theme background of the window (read
// back from the screen), --background, a second start handing over to the
// first, and closing the window with and without a tray or a tray host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "fake_watcher.hpp"
#include "harness.hpp"
#include "shell_fixture.hpp"
#include "zu/pass/shell/window.hpp"
#include "zu/files.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/unlock.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include "x_display.hpp"
#include "zu/testing/built_path.hpp"

namespace {

using zu::test::Child;
using zu::test::wait_for;
using zu::test::X;

zu::test::DesktopSession& session() {
  static zu::test::DesktopSession s({"ZU_NO_TRAY", "ZUPASS_SINGLE_INSTANCE", "ZUPASS_DATA_DIR",
                                     "ZUPASS_AUTOSTART_DIR", "ZUPASS_STARTUP_PROBE", "APPIMAGE", "FLATPAK_ID",
                                     "ZU_FRONT_SIN_KWIN"});
  return s;
}

struct Program {
  zu::testing::TempDir dir{"zupass"};
  std::filesystem::path data = dir.path() / "data";

  Child start(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& vars = {}) {
    auto env = session().env;
    zu::test::set_var(env, "ZUPASS_DATA_DIR", data.string());
    if (probe) zu::test::set_var(env, "ZUPASS_STARTUP_PROBE", *probe);
    for (const auto& [k, v] : vars) zu::test::set_var(env, k, v);
    args.insert(args.begin(), zu::testing::built_path(ZUPASS_PROGRAM));
    return Child(args, env, -1, (dir.path() / ("err-" + std::to_string(++starts))).string());
  }
  std::string log() { return zu::read_file(data / "zupass.log", 4 << 20).value_or(""); }
  bool log_has(const std::string& text) {
    return wait_for([&] { return log().find(text) != std::string::npos; });
  }
  // The page's first app_info call wrote the probe's file.
  bool page_ready() { return wait_for([&] { return std::filesystem::exists(data / "startup-ms.txt"); }); }
  int starts = 0;
  std::optional<std::string> probe = "1";  // ZUPASS_STARTUP_PROBE; none: unset
};

void stop(Child& c) {
  c.terminate();
  c.wait_exit(std::chrono::seconds(60));
}

TEST(Program, LogRotatesAndStartsWithItsLine) {
  Program p;
  std::filesystem::create_directories(p.data);
  ::chmod(p.data.c_str(), 0755);
  std::ofstream(p.data / "zupass.log", std::ios::binary) << std::string(1'000'001, 'x');
  auto c = p.start({"--background"}, {{"ZU_NO_TRAY", "1"}});
  ASSERT_TRUE(p.log_has("sin icono en la bandeja: falta libayatana-appindicator3")) << p.log();
  EXPECT_EQ(std::filesystem::file_size(p.data / "zupass.log.1"), 1'000'001u);
  EXPECT_TRUE(std::regex_search(
      p.log(), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO Zu Pass 0\.2\.12 arranca\n)")))
      << p.log();
  struct stat st{};
  ASSERT_EQ(::stat(p.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto settings = zu::read_file(p.data / "settings.json", 1 << 16);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->starts_with("{\n  \"theme\": \"system\",\n"));
  stop(c);
}

// The page's first app_info logs the milliseconds since the start and, with
// the probe variable set (to anything, also empty), writes the same number to
// startup-ms.txt.
TEST(Program, FirstAppInfoLogsTheStartUpTimeAndWritesItWhenAsked) {
  for (std::optional<std::string> probe : {std::optional<std::string>("1"), std::optional<std::string>(""),
                                           std::optional<std::string>()}) {
    SCOPED_TRACE(probe ? "ZUPASS_STARTUP_PROBE=\"" + *probe + "\"" : "ZUPASS_STARTUP_PROBE unset");
    Program p;
    p.probe = probe;
    auto c = p.start({}, {{"ZU_NO_TRAY", "1"}});
    const std::regex line(R"(Z  INFO interfaz lista en (\d+) ms\n)");
    std::string log;
    std::smatch m;
    ASSERT_TRUE(wait_for([&] { return std::regex_search(log = p.log(), m, line); })) << p.log();
    const std::string ms = m[1];
    EXPECT_LT(std::stoull(ms), 600'000u);
    if (probe) {
      ASSERT_TRUE(p.page_ready());
      EXPECT_EQ(zu::read_file(p.data / "startup-ms.txt", 64).value_or("?"), ms);
    } else {
      EXPECT_FALSE(std::filesystem::exists(p.data / "startup-ms.txt"));
    }
    stop(c);
  }
}

TEST(Program, WindowShowsTheThemeBackground) {
  for (auto [theme, colour] : {std::pair{"dark", zu::pass::Rgb{18, 22, 27}}, {"system", zu::pass::Rgb{242, 244, 243}}}) {
    Program p;
    std::filesystem::create_directories(p.data);
    std::ofstream(p.data / "settings.json") << "{\"theme\": \"" << theme << "\"}";
    auto c = p.start({}, {{"ZU_NO_TRAY", "1"}});
    ASSERT_TRUE(p.page_ready()) << p.log();
    X x(session());
    Window w = 0;
    ASSERT_TRUE(wait_for([&] { return (w = x.find(true)) != 0; }));
    for (auto px : x.screenshot(w)) {
      EXPECT_EQ(px, colour) << theme << ": " << int(px.r) << "," << int(px.g) << "," << int(px.b);
    }
    stop(c);
  }
}

TEST(Program, BackgroundStartThenSecondStartsHandOver) {
  Program p;
  auto first = p.start({"--background"});
  ASSERT_TRUE(p.log_has(" INFO Zu Pass 0.2.12 arranca\n"));
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(p.data / "settings.json"); }));
  auto settings_before = zu::read_file(p.data / "settings.json", 1 << 16).value_or("");
  // A second start in the background: handed over, and the first shows nothing.
  auto second = p.start({"--background"});
  ASSERT_EQ(second.wait_exit(std::chrono::seconds(60)), 0);
  X x(session());
  EXPECT_EQ(x.find(true), 0u);
  EXPECT_FALSE(std::filesystem::exists(p.data / "startup-ms.txt"));
  // A plain second start makes the first create its window.
  auto third = p.start({});
  ASSERT_EQ(third.wait_exit(std::chrono::seconds(60)), 0);
  ASSERT_TRUE(p.page_ready());
  ASSERT_TRUE(wait_for([&] { return x.find(true) != 0; }));
  // With an activation token the running window is raised with it.
  auto fourth = p.start({}, {{"XDG_ACTIVATION_TOKEN", "t1"}});
  ASSERT_EQ(fourth.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(p.log_has(" INFO al frente: x11, token sí, KWin no\n")) << p.log();
  // The later starts wrote none of the first one's files.
  std::string log = p.log();
  std::size_t starts = 0;
  for (auto i = log.find("arranca"); i != std::string::npos; i = log.find("arranca", i + 1)) ++starts;
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(zu::read_file(p.data / "settings.json", 1 << 16).value_or(""), settings_before);
  stop(first);
}

// A save's temporary file that a crash left beside the vault is gone after the
// next start, unless it is the only copy that reads as a vault.
TEST(Program, StartUpRemovesALeftoverTemporaryVaultFileUnlessItIsTheOnlyGoodCopy) {
  auto vault = zu::pass::create_vault_file("a long enough password", zu::pass::new_kdf_params(8192, 1, 1),
                                           std::nullopt, "dev", "Laptop", 0);
  ASSERT_TRUE(vault);
  const std::string sealed = zu::pass::serialize_sealed_vault(*vault, 0);
  struct Case {
    const char* what;
    std::optional<std::string> main;
    bool removed;
  } const cases[] = {
      {"a good vault beside it", sealed, true},
      {"a damaged vault beside it", std::string("{"), false},
      {"no vault beside it", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    ASSERT_TRUE(zu::create_private_dir(p.data));
    if (c.main) {
      ASSERT_TRUE(zu::write_file_atomic(p.data / "vault.zupass", *c.main, zu::AtomicWriteOptions()));
    }
    ASSERT_TRUE(zu::write_file_atomic(p.data / "vault.zupass.tmp", sealed, zu::AtomicWriteOptions()));
    auto child = p.start({"--background"}, {{"ZU_NO_TRAY", "1"}});
    ASSERT_TRUE(p.log_has("arranca"));
    if (c.removed) {
      EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(p.data / "vault.zupass.tmp"); }));
    } else {
      EXPECT_TRUE(p.log_has("vault.zupass.tmp se conserva"));
      EXPECT_EQ(zu::read_file(p.data / "vault.zupass.tmp", 1 << 26).value_or(""), sealed);
    }
    if (c.main) {
      EXPECT_EQ(zu::read_file(p.data / "vault.zupass", 1 << 26).value_or(""), *c.main);
    }
    stop(child);
  }
}

// Hidden only where a tray host shows the icon: with the indicator library but
// nobody to show it, closing quits as without a tray; a panel that starts
// after the program (its item then switched to the program's own) shows it.
TEST(Program, ClosingWithoutTrayOrTrayHostQuitsWithATrayHostHides) {
  enum class Host { none, at_start, later };  // a StatusNotifier watcher with a host
  struct Case {
    const char* what;
    bool no_tray;  // ZU_NO_TRAY=1
    Host host;
    bool hides;
  } const cases[] = {
      {"no tray", true, Host::none, false},
      {"a tray nobody shows", false, Host::none, false},
      {"a tray host", false, Host::at_start, true},
      {"a tray host started after the program", false, Host::later, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<zu::test::FakeWatcher> watcher;
    if (c.host == Host::at_start) watcher.emplace(session().env_value("DBUS_SESSION_BUS_ADDRESS"));
    Program p;
    auto child = c.no_tray ? p.start({}, {{"ZU_NO_TRAY", "1"}}) : p.start({});
    ASSERT_TRUE(p.page_ready());
    if (c.host == Host::later) {
      watcher.emplace(session().env_value("DBUS_SESSION_BUS_ADDRESS"));
      auto item = watcher->wait_item();
      ASSERT_TRUE(item) << "no item registered with the late watcher";
      EXPECT_TRUE(item->second.starts_with("org.kde.StatusNotifierItem-")) << item->second;
    }
    X x(session());
    Window w = 0;
    ASSERT_TRUE(wait_for([&] { return (w = x.find(true)) != 0; }));
    x.close(w);
    if (!c.hides) {
      EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0);
      continue;
    }
    ASSERT_TRUE(wait_for([&] { return x.find(true) == 0; }));
    EXPECT_NE(x.find(false), 0u);  // hidden, not gone
    EXPECT_FALSE(child.wait_exit(std::chrono::milliseconds(200)).has_value());
    stop(child);
  }
}

}  // namespace
