// `zu-sync install --user` for real: the running program copies itself into a
// temporary home, registers itself (autostart entry, or a systemd unit through
// a recording systemctl) and starts as a real service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "fake_engine.hpp"
#include "serve_home.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::sync::cli {
namespace {

namespace fs = std::filesystem;
using zu::testing::file_text;

class InstallUser : public ::testing::Test {
 protected:
  InstallUser() {
    auto& e = home_.env();
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "ZUSYNC_CLIENT_NO_SYSTEMD", "FAKE_SYSTEMCTL_FAIL",
                          "FAKE_SYSTEMD_ENGINE"})
      zu::testing::unset_var(e, v);
    zu::testing::set_var(e, "ZUSYNC_CLIENT_ROOT", (home_.path() / "noroot").string());
    zu::testing::set_var(e, "ZUSYNC_LANG", "en");
  }
  ~InstallUser() override { stop_engine(); }

  fs::path h() const { return home_.path() / "h"; }

  zu::testing::ProcessResult install() {
    zu::testing::ProcessOptions o;
    o.argv = {zu::testing::built_path(ZU_SYNC_PROGRAM), "install", "--user"};
    o.env = home_.env();
    // It copies a sanitizer build of the engine (some 200 MB) and waits for it
    // to answer: on a loaded machine that takes a while.
    return zu::testing::run_process(o, {}, std::chrono::minutes(3));
  }

  // The recorded systemctl calls. An engine slower to answer than the grace
  // after enabling the unit gets one restart: that depends on the machine's
  // load, so it is accepted right after the enable, and only there.
  std::vector<std::string> calls_of(const fs::path& calls) const {
    auto lines = zu::testing::split_lines(file_text(calls));
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (lines[i] == "--user restart zu-sync.service" && lines[i - 1] == "--user enable --now zu-sync.service")
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i--));
    return lines;
  }

  void stop_engine() {
    for (int i = 0; i < 3; ++i) {
      auto hello = home_.ask_one(R"({"action":"hello"})");
      if (!hello || !hello->contains("pid")) return;
      ::kill(static_cast<pid_t>((*hello)["pid"].get<std::int64_t>()), SIGTERM);
      const auto until = std::chrono::steady_clock::now() + zu::testing::kDeadline;
      while (std::chrono::steady_clock::now() < until && home_.ask_one(R"({"action":"ping"})", std::chrono::seconds(5)))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  serve_home::ServeHome home_{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-install"};
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(InstallUser, WithoutSystemdUsesTheAutostartEntry) {
  zu::testing::set_var(home_.env(), "ZUSYNC_CLIENT_NO_SYSTEMD", "1");
  auto r = install();
  ASSERT_TRUE(r.ok()) << r.describe() << file_text(home_.path() / "home/zu-sync.log");
  const fs::path engine = h() / ".local/bin/zu-sync";
  EXPECT_EQ(r.out, "zu-sync 0.2.0 · " + engine.string() + "\n");
  EXPECT_EQ(mode_of(engine), 0755u);
  EXPECT_EQ(fs::file_size(engine), fs::file_size(zu::testing::built_path(ZU_SYNC_PROGRAM)));
  EXPECT_FALSE(fs::exists(engine.parent_path() / ".zu-sync.new"));
  EXPECT_EQ(file_text(h() / ".config/autostart/zu-sync.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zu Sync\n"
            "Comment=Keeps the folders of your Zu apps the same on all your devices\n"
            "Exec=\"" + engine.string() + "\" serve\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n"
            "X-KDE-autostart-phase=2\n");
  EXPECT_FALSE(fs::exists(h() / ".config/systemd"));
  // The service it started is the installed copy, with its output in the log.
  auto hello = home_.ask_one(R"({"action":"hello"})");
  ASSERT_TRUE(hello);
  const auto pid = (*hello)["pid"].get<std::int64_t>();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), engine);
  EXPECT_TRUE(fs::exists(home_.path() / "home/zu-sync.log"));
}

TEST_F(InstallUser, WithSystemdWritesTheUnitAndEnablesIt) {
  const fs::path calls = home_.path() / "systemctl.calls";
  home_.dir().write("bin/systemctl", zu::testing::fake_systemctl_program(calls), 0755);
  zu::testing::set_var(home_.env(), "PATH",
                       (home_.path() / "bin").string() + ":" + zu::testing::get_var(home_.env(), "PATH").value_or("/usr/bin:/bin"));
  auto r = install();
  ASSERT_TRUE(r.ok()) << r.describe() << file_text(calls.string() + ".log");
  EXPECT_EQ(r.out, "zu-sync 0.2.0 · " + (h() / ".local/bin/zu-sync").string() + "\n");
  const fs::path unit = h() / ".config/systemd/user/zu-sync.service";
  EXPECT_EQ(file_text(unit),
            "[Unit]\n"
            "Description=Zu Sync \xE2\x80\x94 keeps the folders of your Zu apps the same on all your devices\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=%h/.local/bin/zu-sync serve\n"
            "Restart=on-failure\n"
            "RestartSec=3\n"
            "Environment=ZUSYNC_LOG=info\n"
            "NoNewPrivileges=yes\n"
            "TimeoutStopSec=10\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_FALSE(fs::exists(h() / ".config/autostart"));
  EXPECT_EQ(calls_of(calls),
            (std::vector<std::string>{"--user show-environment", "--user daemon-reload", "--user enable --now zu-sync.service"}));

  struct stat before{};
  ASSERT_EQ(::stat(unit.c_str(), &before), 0);
  auto again = install();
  ASSERT_TRUE(again.ok()) << again.describe();
  struct stat after{};
  ASSERT_EQ(::stat(unit.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The engine answered already: reloaded, nothing enabled again.
  EXPECT_EQ(calls_of(calls),
            (std::vector<std::string>{"--user show-environment", "--user daemon-reload", "--user enable --now zu-sync.service",
                                      "--user show-environment", "--user daemon-reload"}));
}

}  // namespace
}  // namespace zu::sync::cli
