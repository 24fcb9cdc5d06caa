// The engine set-up thread's body with a stand-in engine program shipped
// beside the desktop program: left alone on a data folder of its own, then
// installed, upgraded and found running when the program manages it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_engine.hpp"
#include "harness.hpp"
#include "zu/pass/commands/engine_setup.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/testing/env.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using zu::testing::ScopedEnv;

// Each test calls run_engine_setup on the test's own thread and then judges it by the desktop log
// and by the lines in `starts`, which stand for starts of the fake program. The constructor first
// clears variables inherited from the machine, then points the home, engine and bundle paths into
// temporary folders. The log has to be open before a run, since its text is the main evidence. On
// the way out the engine is stopped and the log closed before the members remove their folders.
class EngineSetup : public ::testing::Test {
 protected:
  EngineSetup() {
    for (const char* v : {"ZUSYNC_SOCKET", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "FAKE_ENGINE_PID",
                          "FAKE_ENGINE_KIND", "FAKE_ENGINE_SUPERVISOR", "ZUPASS_ENGINE_AUTO"})
      env_.unset(v);
    env_.set("HOME", (t_ / "h").string())
        .set("ZUSYNC_HOME", (t_ / "zh").string())
        .set("ZUSYNC_CLIENT_ROOT", (t_ / "root").string())
        .set("ZUSYNC_CLIENT_NO_SYSTEMD", "1")
        .set("ZUPASS_DATA_DIR", h_.dir.path().string())
        .set("ZUPASS_SYNC_BUNDLE", (t_ / "bundle" / "zu-sync").string());
    open_desktop_log(h_.dir.path());
  }
  ~EngineSetup() override {
    zu::testing::stop_answering_engine();
    close_desktop_log();
  }
  void ship(const std::string& version) {
    t_.write("bundle/zu-sync", zu::testing::fake_engine_program(version, t_ / "starts"), 0755);
  }
  std::string log() const { return zu::testing::file_text(h_.dir.path() / "zupass.log"); }
  std::size_t starts() const { return zu::testing::split_lines(zu::testing::file_text(t_ / "starts")).size(); }

  zu::testing::TempDir t_;
  test::CommandHarness h_;
  ScopedEnv env_;
};

TEST_F(EngineSetup, AProgramOnItsOwnDataFolderLeavesTheEngineAlone) {
  ship("0.2.0");
  run_engine_setup(*h_.state);
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(log().find("Zu Sync: "), std::string::npos) << log();  // no vault file: nothing to register
  EXPECT_NE(log().find(" INFO tipo de instalación: "), std::string::npos) << log();
  // The first run stopped short because no vault file existed. With one saved, the next run gets
  // as far as registering the folder and gives up with not_running, since nothing has started the
  // engine.
  h_.open_vault();
  {
    std::lock_guard lock(h_.state->session_mutex);
    ASSERT_TRUE(save_vault_in_data_dir(h_.state->session));
  }
  run_engine_setup(*h_.state);
  EXPECT_NE(log().find("Zu Sync: sin registrar la carpeta (not_running)"), std::string::npos) << log();
  EXPECT_FALSE(h_.state->settings_copy().sync_folder);
}

TEST_F(EngineSetup, WhenManagedItInstallsUpgradesAndFindsItRunning) {
  // ZUSYNC_HOME and ZUPASS_DATA_DIR are still the test's own, so this switch is what makes the
  // program manage the engine here, unlike in the test above.
  env_.set("ZUPASS_ENGINE_AUTO", "1");
  ship("0.2.0");
  run_engine_setup(*h_.state);
  EXPECT_NE(log().find("Zu Sync: Installed"), std::string::npos) << log();
  EXPECT_EQ(zu::testing::file_text(user_engine_path()), zu::testing::file_text(t_ / "bundle" / "zu-sync"));
  // The same bundle again: the run finds version 0.2.0 answering and leaves it running.
  run_engine_setup(*h_.state);
  EXPECT_NE(log().find("Zu Sync: Running(\"0.2.0\")"), std::string::npos) << log();
  ship("0.2.1");
  run_engine_setup(*h_.state);
  EXPECT_NE(log().find("Zu Sync: Upgraded(\"0.2.1\")"), std::string::npos) << log();
  // Three runs, two starts: one for the install and one for the upgrade. The middle run added
  // none.
  EXPECT_EQ(starts(), 2u);
  // The fake engine is not paired: the folder is left unset.
  EXPECT_FALSE(h_.state->settings_copy().sync_folder);
  // engine_install with the shipped engine answers the state view.
  auto st = h_.call("engine_install");
  ASSERT_TRUE(st.resolved) << st.text;
  EXPECT_EQ(st.value()["running"], true);
  EXPECT_EQ(st.value()["bundle"], true);
  EXPECT_EQ(st.value()["kind"], "user");
}

TEST_F(EngineSetup, InstallWithoutABundleStartsTheInstalledEngine) {
  ship("0.2.0");
  t_.write("h/.local/bin/zu-sync", zu::testing::fake_engine_program("0.2.0", t_ / "starts"), 0755);
  // The bundle variable now names a path that does not exist, so only the copy under HOME's
  // .local/bin can be started, and the reply says bundle false.
  env_.set("ZUPASS_SYNC_BUNDLE", (t_ / "nothing").string());
  auto st = h_.call("engine_install");
  ASSERT_TRUE(st.resolved) << st.text;
  EXPECT_EQ(st.value()["running"], true);
  EXPECT_EQ(st.value()["bundle"], false);
  EXPECT_EQ(starts(), 1u);
}

}  // namespace
}  // namespace zu::pass
