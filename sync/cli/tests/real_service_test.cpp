// The command line against a real `zu-sync serve` in a temporary home, and
// the client library and the service agreeing on where the socket is.
#include <gtest/gtest.h>

#include <regex>

#include "serve_home.hpp"
#include "zu/pass/engine_client.hpp"
#include "zu/sync/store/config.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::sync::cli {
namespace {

// The two answers are compared with each other and no expected path is given, so a change made
// alike on both sides still passes. The cases concentrate on values that are easy to treat
// differently: empty, relative, only spaces, or surrounded by spaces.
TEST(SocketPath, ClientAndServiceAgree) {
  const std::vector<std::vector<std::pair<const char*, const char*>>> cases = {
      {{"HOME", "/h"}},
      {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
      {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", ""}},
      {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "rel"}, {"XDG_DATA_HOME", "/d"}},
      {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}},
      {{"HOME", "/h"}, {"ZUSYNC_HOME", "  /z  "}, {"XDG_RUNTIME_DIR", "/r"}},
      {{"HOME", "/h"}, {"ZUSYNC_HOME", " "}, {"XDG_RUNTIME_DIR", "/r"}},
      {{"HOME", "/h"}, {"ZUSYNC_SOCKET", " /s/a.sock "}, {"ZUSYNC_HOME", "/z"}},
  };
  for (const auto& vars : cases) {
    zu::testing::ScopedEnv env;
    // Unset before the case sets its own, so a value inherited from the shell that runs the tests
    // cannot decide the result.
    for (const char* v : {"ZUSYNC_SOCKET", "ZUSYNC_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) env.unset(v);
    std::string label;
    for (const auto& [k, v] : vars) {
      env.set(k, v);
      label += std::string(k) + "=" + v + " ";
    }
    SCOPED_TRACE(label);
    auto data = data_dir();
    ASSERT_TRUE(data);
    EXPECT_EQ(pass::engine_home(), *data);
    EXPECT_EQ(pass::engine_socket_path(), api_socket_path(*data));
  }
}

class RealService : public ::testing::Test {
 protected:
  // The environment has to be complete before SetUp starts the service, because a process gets it
  // at launch. The expected texts below depend on both values: they are in English and name the
  // device "Desk".
  RealService() {
    zu::testing::set_var(home_.env(), "ZUSYNC_LANG", "en");
    zu::testing::set_var(home_.env(), "ZUSYNC_NAME", "Desk");
  }
  void SetUp() override {
    serve_ = home_.start();
    ASSERT_TRUE(home_.wait_listening()) << home_.log();
  }
  void TearDown() override {
    // Exit code 0 is expected after the terminate request, so a service that crashed during the
    // test or fails while shutting down fails the test here, with its log.
    serve_.terminate();
    EXPECT_EQ(serve_.wait_exit(), 0) << home_.log();
  }
  zu::testing::ProcessResult run(const std::vector<std::string>& args) {
    zu::testing::ProcessOptions o;
    o.argv = {zu::testing::built_path(ZU_SYNC_PROGRAM)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // The same environment the service was started with, so the command looks for its socket in
    // the same home.
    o.env = home_.env();
    return zu::testing::run_process(o);
  }

  // Declared before the process, so it is destroyed after it: members go in reverse order.
  serve_home::ServeHome home_{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-cli-real"};
  zu::testing::Process serve_;
};

TEST_F(RealService, StatusAndDevicesRender) {
  auto record = home_.ask_one(R"({"action":"status"})");
  ASSERT_TRUE(record);
  // The id comes from the service and is put into the expected texts below, so only its form is
  // fixed here: four dash-separated groups of four digits or capitals.
  const std::string id = (*record)["device"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}"))) << id;
  auto alone = run({"status"});
  ASSERT_TRUE(alone.ok()) << alone.describe();
  EXPECT_EQ(alone.out,
            "Zu Sync · Desk (" + id + ")\n\n  Zu Pass: off\n\n"
            "This device is not syncing with any other yet. On another PC run: zu-sync pair\n\nEverything up to date\n");
  // No group exists yet, so the list is a bare heading; it gains this device once a folder is
  // enabled.
  EXPECT_EQ(run({"devices"}).out, "Devices\n");

  // Turning the folder on makes a group of this one device.
  const std::string folder = (home_.root() / "Zu Pass").string();
  // Written in capitals on purpose: the app name is matched whatever its case, and later output
  // shows it as "pass".
  auto on = run({"folders", "enable", "PASS"});
  ASSERT_TRUE(on.ok()) << on.describe();
  EXPECT_EQ(on.out, "«Zu Pass» now syncs: " + folder + "\n");

  auto devices = run({"devices"});
  ASSERT_TRUE(devices.ok()) << devices.describe();
  EXPECT_EQ(devices.out, "Devices\n  ● Desk  (" + id + " · trusted)  this device\n");

  auto status = run({"status"});
  ASSERT_TRUE(status.ok()) << status.describe();
  EXPECT_EQ(status.out, "Zu Sync · Desk (" + id + ")\n\n  Zu Pass: 0 files · 0 B\n      " + folder +
                            "\n\nThis device is not syncing with any other yet. On another PC run: zu-sync pair\n\n"
                            "Everything up to date\n");
  auto json_status = run({"status", "--json"});
  ASSERT_TRUE(json_status.ok());
  auto parsed = json::parse(json_status.out);
  ASSERT_TRUE(parsed) << json_status.out;
  EXPECT_EQ((*parsed)["device"], id);
  // Writing the parsed value again must reproduce the output exactly, which pins the layout and
  // the single final newline without spelling out the fields.
  EXPECT_EQ(json_status.out, json::write_pretty(*parsed, 2) + "\n");

  auto folders = run({"folders"});
  EXPECT_EQ(folders.out, "App folders (folder → app)\n  ● Zu Pass  (pass)  " + folder + "\n");
  auto scan = run({"scan", "pass"});
  ASSERT_TRUE(scan.ok()) << scan.describe();
  EXPECT_EQ(scan.out, "pass: 0 new, 0 changed, 0 deleted\n");
  EXPECT_EQ(run({"trash"}).out, "Trash (kept 30 days)\n  The Trash is empty.\n");
  EXPECT_EQ(run({"folders", "enable", "nope"}).err, "Error: unknown app. Apps: pass\n");
}

}  // namespace
}  // namespace zu::sync::cli
