// Installing, starting, upgrading and restarting the engine with a stand-in
// engine program and a recording systemctl, all inside a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_engine.hpp"
#include "zu/pass/engine_install.hpp"
#include "zu/testing/env.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using zu::testing::file_text;
using zu::testing::ScopedEnv;
using zu::testing::TempDir;

// Masks off the file type bits, leaving the permission bits with setuid, setgid and sticky. A path
// that cannot be read leaves the zeroed struct as it is and gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> lines_of(const fs::path& p) { return zu::testing::split_lines(file_text(p)); }

// Gives each test its own home, engine socket and PATH under one temporary directory. The
// destructor body runs before the members are destroyed, so the engine is stopped while the
// environment still leads to its socket. After that env_ goes before t_, the reverse of their
// declaration, so keep this order.
class Install : public ::testing::Test {
 protected:
  Install() {
    // Values inherited from the developer's session would leak into the tests. ZUSYNC_SOCKET, for
    // one, wins over ZUSYNC_HOME in the fake engine and would move its socket out of the temporary
    // directory.
    for (const char* v : {"ZUSYNC_SOCKET", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "ZUSYNC_CLIENT_ROOT",
                          "ZUSYNC_CLIENT_NO_SYSTEMD", "FAKE_ENGINE_PID", "FAKE_ENGINE_KIND", "FAKE_ENGINE_SUPERVISOR",
                          "FAKE_SYSTEMCTL_FAIL", "FAKE_SYSTEMD_ENGINE"})
      env_.unset(v);
    env_.set("HOME", (t_ / "h").string());
    env_.set("ZUSYNC_HOME", (t_ / "zh").string());
    // The recording systemctl must come first to hide the real one. The system directories stay
    // because the fake programs need tools such as setsid.
    env_.set("PATH", (t_ / "bin").string() + ":/usr/bin:/bin");
    t_.write("bin/systemctl", zu::testing::fake_systemctl_program(calls()), 0755);
  }
  ~Install() override { zu::testing::stop_answering_engine(); }

  fs::path calls() const { return t_ / "systemctl.calls"; }
  fs::path starts() const { return t_ / "starts"; }
  // With the default name a later call overwrites the earlier bundle, which is how a test offers
  // another version at the same path.
  fs::path bundle(const std::string& version, const std::string& name = "bundle/zu-sync") {
    return t_.write(name, zu::testing::fake_engine_program(version, starts()), 0755);
  }
  // Counts real starts of any version, since all bundles append to one file. A run with --version
  // exits before it writes its line, so asking for the version adds nothing.
  std::size_t start_count() const { return lines_of(starts()).size(); }

  TempDir t_;
  ScopedEnv env_;
};

TEST(EngineFiles, AutostartExecEscapesThePath) {
  const std::string head =
      "[Desktop Entry]\nType=Application\nName=Zu Sync\n"
      "Comment=Keeps the folders of your Zu apps the same on all your devices\n";
  const std::string tail = "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\nX-KDE-autostart-phase=2\n";
  EXPECT_EQ(engine_autostart_text("/home/ana/.local/bin/zu-sync"),
            head + "Exec=\"/home/ana/.local/bin/zu-sync\" serve\n" + tail);
  // Two layers of escaping meet here. Inside the quotes a dollar sign, backquote, double quote or
  // backslash gets a backslash, and then the desktop file's string rules double each backslash. So
  // $ ends up with two backslashes before it, and a single backslash becomes four. A percent sign
  // is doubled, as it would otherwise begin a field code.
  const std::pair<const char*, const char*> cases[] = {
      {"/h/a b/zu-sync", "Exec=\"/h/a b/zu-sync\" serve"},
      {"/h/100%/zu-sync", "Exec=\"/h/100%%/zu-sync\" serve"},
      {"/h/$x/zu-sync", "Exec=\"/h/\\\\$x/zu-sync\" serve"},
      {"/h/`x`/zu-sync", "Exec=\"/h/\\\\`x\\\\`/zu-sync\" serve"},
      {"/h/\"q\"/zu-sync", "Exec=\"/h/\\\\\"q\\\\\"/zu-sync\" serve"},
      {"/h/b\\s/zu-sync", "Exec=\"/h/b\\\\\\\\s/zu-sync\" serve"},
      {"/h/l\nf/zu-sync", "Exec=\"/h/l\\nf/zu-sync\" serve"},
  };
  for (const auto& [path, exec] : cases) {
    SCOPED_TRACE(path);
    const auto lines = zu::testing::split_lines(engine_autostart_text(path));
    // Four head lines, the Exec line at index 4 and four tail lines. For the path with a line feed
    // this also shows that the line was not split.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[4], exec);
  }
}

TEST(EngineFiles, UnitNamesTheLogVariable) {
  const std::string unit = engine_unit_text();
  EXPECT_EQ(zu::testing::split_lines(unit).size(), 16u);
  EXPECT_TRUE(unit.ends_with("WantedBy=default.target\n"));
  // The line feeds on both sides make this match a whole line, not part of a longer one.
  EXPECT_NE(unit.find("\nEnvironment=ZUSYNC_LOG=info\n"), std::string::npos);
  EXPECT_NE(unit.find("Description=Zu Sync \u2014 keeps"), std::string::npos);
}

TEST_F(Install, CopyReplacesTheTargetWholeWithMode0755) {
  const fs::path target = t_ / "h/.local/bin/zu-sync";
  // The source has mode 0600, so the 0755 below cannot have been carried over from it.
  ASSERT_TRUE(copy_engine_binary(t_.write("src1", "first", 0600), target));
  EXPECT_EQ(file_text(target), "first");
  EXPECT_EQ(mode_of(target), 0755u);
  ASSERT_TRUE(copy_engine_binary(t_.write("src2", "second"), target));
  EXPECT_EQ(file_text(target), "second");

  // A failed copy must leave the installed engine as it was and no temporary file beside it.
  auto missing = copy_engine_binary(t_ / "nothing", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineClientError::Kind::Io);
  EXPECT_EQ(file_text(target), "second");
  EXPECT_FALSE(fs::exists(target.parent_path() / ".zu-sync.new"));

  // A bare file name has no parent directory, and is refused with its own error text.
  EXPECT_EQ(copy_engine_binary(t_ / "src2", "zu-sync").error(), EngineClientError::io("dst"));
}

TEST_F(Install, WithoutSystemdWritesTheAutostartEntryAndStartsDirectly) {
  env_.set("ZUSYNC_CLIENT_NO_SYSTEMD", "1");
  ASSERT_TRUE(install_engine_service(bundle("0.2.0"))) << file_text(t_ / "zh/zu-sync.log");
  EXPECT_EQ(mode_of(user_engine_path()), 0755u);
  EXPECT_EQ(file_text(user_engine_path()), file_text(t_ / "bundle/zu-sync"));
  EXPECT_EQ(file_text(t_ / "h/.config/autostart/zu-sync.desktop"), engine_autostart_text(user_engine_path()));
  EXPECT_TRUE(fs::exists(t_ / "zh/zu-sync.log"));
  EXPECT_FALSE(fs::exists(calls()));  // systemctl never ran
  EXPECT_FALSE(fs::exists(engine_unit_path()));
  EXPECT_EQ(start_count(), 1u);
  // Installing again while it runs starts nothing new.
  ASSERT_TRUE(install_engine_service(bundle("0.2.0")));
  EXPECT_EQ(start_count(), 1u);
}

TEST_F(Install, WithSystemdWritesTheUnitOnceAndEnablesIt) {
  ASSERT_TRUE(install_engine_service(bundle("0.2.0")));
  EXPECT_EQ(file_text(engine_unit_path()), engine_unit_text());
  EXPECT_FALSE(fs::exists(t_ / "h/.config/autostart/zu-sync.desktop"));
  EXPECT_EQ(lines_of(calls()), (std::vector<std::string>{"--user show-environment", "--user daemon-reload",
                                                          "--user enable --now zu-sync.service"}));
  struct stat before{};
  ::stat(engine_unit_path().c_str(), &before);
  zu::testing::stop_answering_engine();
  ASSERT_TRUE(install_engine_service(bundle("0.2.0")));
  struct stat after{};
  ::stat(engine_unit_path().c_str(), &after);
  // An unchanged time rules out a rewrite in place, and an unchanged inode rules out a new file
  // renamed over the old one.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // One byte off is written back whole.
  zu::testing::stop_answering_engine();
  std::string changed = engine_unit_text();
  // Swapping the final line feed for a space keeps the length, so a comparison by size alone would
  // miss it.
  changed.back() = ' ';
  t_.write("h/.config/systemd/user/zu-sync.service", changed);
  ASSERT_TRUE(install_engine_service(bundle("0.2.0")));
  EXPECT_EQ(file_text(engine_unit_path()), engine_unit_text());
}

TEST_F(Install, MissingBundleAndNothingInstalled) {
  EXPECT_EQ(install_engine_service(t_ / "none/zu-sync").error(),
            EngineClientError::engine("no_bundle", (t_ / "none/zu-sync").string()));
  EXPECT_EQ(start_engine(std::chrono::seconds(1)).error(), EngineClientError::engine("not_installed"));
}

TEST_F(Install, PackagedEngineIsOnlyStarted) {
  env_.set("ZUSYNC_CLIENT_ROOT", (t_ / "root").string());
  const fs::path packaged = bundle("0.2.0", "root/usr/bin/zu-sync");
  // Without this the fake systemctl would start the engine under the home directory, which this
  // test never installs.
  env_.set("FAKE_SYSTEMD_ENGINE", packaged.string());
  ASSERT_TRUE(install_engine_service(bundle("0.2.0")));
  EXPECT_FALSE(fs::exists(user_engine_path()));
  EXPECT_FALSE(fs::exists(engine_unit_path()));
  EXPECT_EQ(lines_of(calls()), (std::vector<std::string>{"--user enable --now zu-sync.service"}));
  zu::testing::stop_answering_engine();
  // When systemd cannot start it, it is run directly.
  env_.set("FAKE_SYSTEMCTL_FAIL", "enable");
  ASSERT_TRUE(install_engine_service(bundle("0.2.0")));
  // The first start came through systemctl. On the second install the fake exits with 1 before its
  // enable branch, so that start must be the direct one.
  EXPECT_EQ(start_count(), 2u);
  EXPECT_TRUE(fs::exists(t_ / "zh/zu-sync.log"));
}

TEST_F(Install, EnsureOutcomes) {
  using K = EnsureOutcome::Kind;
  env_.set("ZUSYNC_CLIENT_NO_SYSTEMD", "1");
  EXPECT_EQ(ensure_engine(std::nullopt, true), (EnsureOutcome{K::Missing, {}}));
  EXPECT_EQ(ensure_engine(bundle("0.2.0"), false), (EnsureOutcome{K::Missing, {}}));
  EXPECT_FALSE(fs::exists(user_engine_path()));

  EXPECT_EQ(ensure_engine(bundle("0.2.0"), true), (EnsureOutcome{K::Installed, {}}));
  // The same version is already running, so the bundle is not installed again.
  EXPECT_EQ(ensure_engine(bundle("0.2.0"), true), (EnsureOutcome{K::Running, "0.2.0"}));
  // A newer bundle alone does not upgrade; with the second argument false the old version stays.
  EXPECT_EQ(ensure_engine(bundle("0.2.1"), false), (EnsureOutcome{K::Running, "0.2.0"}));
  env_.set("FAKE_ENGINE_KIND", "deb");  // read by the next engine started
  EXPECT_EQ(ensure_engine(bundle("0.2.1"), true), (EnsureOutcome{K::Upgraded, "0.2.1"}));
  EXPECT_EQ(file_text(user_engine_path()), file_text(t_ / "bundle/zu-sync"));
  // The upgraded engine says it came from a package: never replaced.
  EXPECT_EQ(ensure_engine(bundle("0.3.0"), true), (EnsureOutcome{K::Running, "0.2.1"}));
  // One start for Installed and one for Upgraded; the Running results added none.
  EXPECT_EQ(start_count(), 2u);

  zu::testing::stop_answering_engine();
  // No bundle is needed, as the copy left by the upgrade is still in the home directory.
  EXPECT_EQ(ensure_engine(std::nullopt, false), (EnsureOutcome{K::Started, {}}));
  EXPECT_EQ(EnsureOutcome(K::Running, "0.2.0").debug_text(), "Running(\"0.2.0\")");
  EXPECT_EQ(EnsureOutcome(K::Failed, "io: a \"b\"\\\n").debug_text(), "Failed(\"io: a \\\"b\\\"\\\\\\n\")");
  EXPECT_EQ(EnsureOutcome(K::Missing, {}).debug_text(), "Missing");
}

TEST_F(Install, RestartSignalsOnlyTheServingProcess) {
  env_.set("ZUSYNC_CLIENT_NO_SYSTEMD", "1");
  ASSERT_TRUE(install_engine_service(bundle("0.2.0")));
  ASSERT_EQ(start_count(), 1u);
  ASSERT_TRUE(restart_engine(std::chrono::seconds(60)));
  EXPECT_EQ(start_count(), 2u);

  // A reply naming pid 0 (the caller's own group) or another process is not obeyed.
  zu::testing::stop_answering_engine();
  zu::testing::ProcessOptions sleeper_opts;
  // A live process of the same user that does not serve the socket; a misdirected signal would end
  // it.
  sleeper_opts.argv = {"sleep", "120"};
  zu::testing::Process sleeper(sleeper_opts);
  // For kill, 0 means the caller's process group and -1 every process it may signal, so neither
  // may reach it.
  for (const std::string& pid : std::vector<std::string>{"0", std::to_string(sleeper.pid()), "-1"}) {
    SCOPED_TRACE(pid);
    env_.set("FAKE_ENGINE_PID", pid);
    // Taken before start_engine, so the one extra start expected below is that call's own.
    const auto before = start_count();
    ASSERT_TRUE(start_engine(std::chrono::seconds(60)));
    ASSERT_TRUE(restart_engine(std::chrono::seconds(60)));
    EXPECT_EQ(start_count(), before + 1);  // still the same engine, nothing restarted
    // A zero wait only polls; false means the sleeper is still alive.
    EXPECT_FALSE(sleeper.wait_exit(std::chrono::milliseconds(0)));
    // An engine keeps the environment it was started with, so it must be gone before the next pid
    // can take effect.
    zu::testing::stop_answering_engine();
  }
}

TEST_F(Install, RestartThroughSystemdSendsNoSignal) {
  ASSERT_TRUE(install_engine_service(bundle("0.2.0"))) << file_text(t_ / "systemctl.calls.log") << file_text(calls());
  env_.set("FAKE_ENGINE_SUPERVISOR", "systemd");
  // The running engine does not see the new supervisor value; only one started afterwards reports
  // systemd.
  zu::testing::stop_answering_engine();
  ASSERT_TRUE(start_engine(std::chrono::seconds(60)));
  const auto before = start_count();
  ASSERT_TRUE(restart_engine(std::chrono::seconds(60)));
  EXPECT_EQ(lines_of(calls()).back(), "--user restart zu-sync.service");
  EXPECT_EQ(start_count(), before);  // the fake systemd's restart starts nothing; the engine lived on
}

}  // namespace
}  // namespace zu::pass
