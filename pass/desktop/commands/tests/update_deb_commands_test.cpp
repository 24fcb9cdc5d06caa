// The update commands on a Debian-package installation (ZUPASS_UPDATE_KIND=deb
// for this whole process): the privilege tool is a recording script, so the
// test sees the exact argument vector; its failure reads "update_manual"; and
// a check from the page racing the scheduled one leaves one verified file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "recording_root.hpp"
#include "update_fixture.hpp"
#include "zu/pass/engine/system_packages.hpp"
#include "zu/pass/update/download.hpp"
#include "zu/pass/update/schedule.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using namespace update_test;

const bool kKind = (setenv("ZUPASS_UPDATE_KIND", "deb", 1), true);

class UpdateDebCommands : public UpdateCommandsBase {
 protected:
  UpdateDebCommands() {
    env_.set("ZUPASS_UPDATE_PKEXEC", pkexec_.string());
  }

  // The privilege tool: writes each argument on a line of its own, then ends
  // with `status` after writing `err` to standard error.
  void privilege_tool(int status, const std::string& err = "") {
    t_.write("pkexec", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (t_.path() / "args").string() +
                           "'\nprintf '%s' '" + err + "' >&2\nexit " + std::to_string(status) + "\n",
             0755);
  }
  void offer(const std::string& package, CannedReply reply = {}) {
    server_.set("/feed.json", {200, envelope_text(payload_text("0.3.0", {{"deb", package}},
                                                                {{"deb", "pkg/zupass_0.3.0_amd64.deb"}}))});
    if (reply.body.empty()) reply.body = package;
    server_.set("/pkg/zupass_0.3.0_amd64.deb", reply);
  }
  fs::path package_path() const { return h_.dir.path() / "updates" / "zupass_0.3.0_amd64.deb"; }

  fs::path pkexec_ = t_.path() / "pkexec";
};

TEST_F(UpdateDebCommands, ThePrivilegeToolGetsTheExactArgumentVector) {
  privilege_tool(0);
  offer("deb bytes");
  ASSERT_TRUE(h_.call("update_check").resolved);
  ASSERT_EQ(wait_for_state("ready")["state"], "ready");
  auto r = h_.call("update_install");
  ASSERT_TRUE(r.resolved) << r.text;
  const std::string apt = fs::exists("/usr/bin/apt-get")
                              ? "/usr/bin/apt-get\ninstall\n-y\n--no-install-recommends\n-o\nDPkg::Lock::Timeout=120\n"
                              : "/usr/bin/dpkg\n-i\n";
  // pkexec runs the root-side step, which hands the package tool its own copy.
  EXPECT_EQ(read_all(t_.path() / "args"), "/bin/sh\n-c\n" + std::string(kRootInstallStep) +
                                              "\nzupass-install\n1\nzupass_0.3.0_amd64.deb\n9\n" +
                                              sha256_hex("deb bytes") + "\n" + apt);
  EXPECT_NE(read_all(h_.dir.path() / "zupass.log").find("actualización instalada con " + pkexec_.string() + " (deb)"),
            std::string::npos);
}

// Another process of the user puts its own package at the path once the
// desktop has checked it: what the package tool gets is still the checked one.
TEST_F(UpdateDebCommands, APackagePlantedAfterTheCheckIsNotWhatRootInstalls) {
  root_test::RecordingRoot root(t_.path());
  env_.set("ZUPASS_UPDATE_PKEXEC", root.tool().string());
  offer("deb bytes");
  ASSERT_TRUE(h_.call("update_check").resolved);
  ASSERT_EQ(wait_for_state("ready")["state"], "ready");
  const fs::path planted = t_.path() / "planted.deb";
  std::ofstream(planted) << "planted";
  env_.set("PLANT_FROM", planted.string()).set("PLANT_AT", package_path().string());
  auto r = h_.call("update_install");
  ASSERT_TRUE(r.resolved) << r.text;
  EXPECT_EQ(read_all(package_path()), "planted");  // the plant did happen
  EXPECT_EQ(root.received(1), "deb bytes");
}

TEST_F(UpdateDebCommands, ARefusedInstallationRejectsWithUpdateManual) {
  privilege_tool(100, std::string(500, 'e'));
  offer("deb bytes");
  ASSERT_TRUE(h_.call("update_check").resolved);
  ASSERT_EQ(wait_for_state("ready")["state"], "ready");
  auto r = h_.call("update_install");
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.text, "update_manual");
  // The flag went back down: a second try runs the tool again.
  fs::remove(t_.path() / "args");
  EXPECT_EQ(h_.call("update_install").text, "update_manual");
  EXPECT_TRUE(fs::exists(t_.path() / "args"));
  EXPECT_EQ(h_.call("update_manual").value()["command"], "sudo apt install '" + package_path().string() + "'");
}

TEST_F(UpdateDebCommands, AnInstallationThatRunsAnswersBusyNotSuccess) {
  // The tool says it started, then waits for the test's word on a pipe.
  const auto started = t_.path() / "started";
  const auto go = t_.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  t_.write("pkexec", "#!/bin/sh\n: > '" + started.string() + "'\nread word < '" + go.string() + "'\nexit 0\n",
           0755);
  offer("deb bytes");
  ASSERT_TRUE(h_.call("update_check").resolved);
  ASSERT_EQ(wait_for_state("ready")["state"], "ready");
  test::Answer first;
  std::thread installing([&] { first = h_.call("update_install"); });
  zu::testing::eventually([&] { return fs::exists(started); });
  ASSERT_TRUE(fs::exists(started));
  auto second = h_.call("update_install");
  EXPECT_FALSE(second.resolved);
  EXPECT_EQ(second.text, "busy");
  std::ofstream(go) << "go\n";  // opens once the tool reads
  installing.join();
  EXPECT_TRUE(first.resolved) << first.text;
}

TEST_F(UpdateDebCommands, ARemoteSessionInstallsNothing) {
  env_.set("ZUPASS_REMOTE", "1");
  EXPECT_EQ(h_.call("update_install").text, "remote");
  EXPECT_EQ(h_.call("update_state").value()["remote"], true);
}

TEST_F(UpdateDebCommands, APageCheckRacingTheScheduledOneLeavesOneVerifiedFile) {
  const std::string package(512 * 1024, 'd');
  offer(package, CannedReply{200, package, 32 * 1024, std::chrono::milliseconds(10)});
  env_.set("ZUPASS_UPDATE_DELAY_S", "0").set("ZUPASS_UPDATE_EVERY_S", "3600");
  start_update_checker(*h_.state);
  auto checked = h_.call("update_check");
  ASSERT_TRUE(checked.resolved) << checked.text;
  const auto ready = wait_for_state("ready");
  ASSERT_EQ(ready["state"], "ready") << json::write(ready);
  // Both downloads have ended once the scheduled check has logged its outcome.
  std::string log;
  zu::testing::eventually(
      [&] {
        log = this->log();
        return log.find("actualización (programada): ") != std::string::npos;
      },
      zu::testing::kEventDeadline, std::chrono::milliseconds(10));
  ASSERT_NE(log.find("actualización (programada): "), std::string::npos) << log;
  EXPECT_TRUE(verify_update_package(package_path(), package.size(), sha256_hex(package)));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(h_.dir.path() / "updates")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"zupass_0.3.0_amd64.deb"});
  EXPECT_EQ(wait_for_state("ready")["path"], package_path().string());
}

}  // namespace
}  // namespace zu::pass
