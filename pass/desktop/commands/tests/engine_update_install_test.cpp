// Installing the engine's waiting package from the window: root gets the
// package the engine's signed feed names, and the command is done only when
// the engine that answers after the restart is the version installed.
#include <gtest/gtest.h>

#include <fstream>

#include "canned_server.hpp"
#include "recording_root.hpp"
#include "update_fixture.hpp"
#include "zu/update/engine_feed.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace update_test;

// The engine's feed: its own first line and key name, signed with the tests' key.
std::string engine_feed(std::string_view version, const std::string& deb) {
  const std::string payload = json::write(Value{
      {"format", 1},
      {"app", "com.veltrano.sync"},
      {"version", std::string(version)},
      {"downloads", {{"deb", {{"size", deb.size()}, {"sha256", sha256_hex(deb)}}}}}});
  return json::write(Value{{"format", 1},
                           {"key", "s1"},
                           {"payload", base64_encode(payload)},
                           {"signature", sign_message("ZUSYNC-UPDATE1\n" + payload)},
                           {"urls", {{"deb", "./pkg/zu-sync.deb"}}}});
}

class EngineUpdateInstall : public UpdateCommandsBase {
 protected:
  EngineUpdateInstall() {
    update::set_engine_feed_keys_for_testing({update::UpdateKey{"s1", std::string(update::testing::kTestPublicKey)}});
    env_.set("ZUSYNC_HOME", (t_.path() / "zh").string())
        .unset("ZUSYNC_SOCKET")
        .set("ZUSYNC_UPDATE_FEED", server_.url("/engine.json"))
        .set("ZUPASS_UPDATE_PKEXEC", root_.tool().string())
        .set("ZUPASS_UPDATE_KIND", "deb")
        .unset("FAKE_EXIT")
        .unset("FAKE_ERR")
        .unset("PLANT_FROM");
    fs::create_directories(package().parent_path());
    std::ofstream(package()) << kDeb;
    server_.set("/engine.json", {200, engine_feed("0.2.1", kDeb)});
  }
  ~EngineUpdateInstall() override { update::set_engine_feed_keys_for_testing({}); }

  fs::path package() const { return t_.path() / "zh" / "updates" / "zu-sync_0.2.1_amd64.deb"; }
  // The engine's hello, before and after the restart alike: it runs
  // `running` and has 0.2.1 waiting for the administrator.
  void engine_runs(const std::string& running) {
    server_sock_.reply_json("hello", Value{{"ok", true},
                                           {"version", running},
                                           {"update",
                                            {{"state", "ready"},
                                             {"needs_admin", true},
                                             {"path", package().string()},
                                             {"version", "0.2.1"}}}});
  }

  static constexpr const char* kDeb = "engine deb bytes";
  root_test::RecordingRoot root_{t_.path()};
  zu::testing::CannedServer server_sock_{t_.path() / "zh" / "api.sock"};
};

TEST_F(EngineUpdateInstall, DoneWhenTheRestartedEngineIsTheNewVersion) {
  engine_runs("0.2.1");
  auto r = h_.call("engine_update_install");
  ASSERT_TRUE(r.resolved) << r.text << "\n" << log();
  EXPECT_EQ(root_.received(1), kDeb);
}

// The package went in, but the engine that answers is still the old one (a
// restart that brought back the old program, or another engine on the
// socket): a failure the user sees, not a success.
TEST_F(EngineUpdateInstall, AnOldEngineAnsweringAfterTheRestartIsAFailure) {
  engine_runs("0.2.0");
  auto r = h_.call("engine_update_install");
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.text, "restart: el motor que responde no es 0.2.1");
  EXPECT_EQ(root_.received(1), kDeb);
}

// A waiting package whose bytes the signed feed does not name never reaches root.
TEST_F(EngineUpdateInstall, APackageTheFeedDoesNotNameIsNotInstalled) {
  engine_runs("0.2.0");
  std::ofstream(package()) << "other bytes";
  auto r = h_.call("engine_update_install");
  EXPECT_FALSE(r.resolved);
  EXPECT_FALSE(fs::exists(t_.path() / "args")) << "the privilege tool ran";
}

}  // namespace
}  // namespace zu::pass
