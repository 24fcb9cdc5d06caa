// The update commands' test base: a harness with the updater's environment
// (its own data folder, the loopback feed, no restart, a local session, no
// engine), the desktop log open, and a wait for a state of the updater.
// Driven from the test thread.
#pragma once

#include "desktop_feed.hpp"
#include "harness.hpp"
#include "zu/pass/shell/desktop_log.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"
#include "zu/testing/wait.hpp"

namespace zu::pass::update_test {

class UpdateCommandsBase : public ::testing::Test {
 protected:
  UpdateCommandsBase() {
    trust_test_key();
    env_.set("ZUPASS_DATA_DIR", h_.dir.path().string())
        .set("ZUPASS_UPDATE_FEED", server_.url("/feed.json"))
        .set("ZUPASS_UPDATE_NO_RESTART", "1")
        .set("ZUPASS_REMOTE", "0")
        .set("ZUSYNC_SOCKET", (t_.path() / "no-engine.sock").string())
        .unset("ZUPASS_NO_UPDATE")
        .unset("APPIMAGE");
    open_desktop_log(h_.dir.path());
  }
  ~UpdateCommandsBase() override { close_desktop_log(); }

  // update_state until its "state" is `want` (60 s).
  json::Value wait_for_state(const std::string& want) {
    json::Value s;
    zu::testing::eventually(
        [&] {
          s = h_.call("update_state").value();
          return s.value("state", "") == want;
        },
        zu::testing::kEventDeadline, std::chrono::milliseconds(10));
    return s;
  }
  std::string log() const { return read_all(h_.dir.path() / "zupass.log"); }

  zu::testing::TempDir t_;
  test::CommandHarness h_;
  HttpServer server_;
  zu::testing::ScopedEnv env_;
};

}  // namespace zu::pass::update_test
