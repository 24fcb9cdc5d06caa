// Two real services in a network namespace of the test's own (so their LAN
// announcements never leave it): `zu-sync pair` on one shows a code, `zu-sync
// pair <code>` on the other finds it on the LAN and joins, and afterwards each
// one's status shows the other online.
#include <gtest/gtest.h>

#include <regex>

#include "peer_homes.hpp"
#include "zu/testing/netns.hpp"

namespace zu::sync::cli {
namespace {

using namespace std::chrono_literals;
using peer_homes::eventually;
using serve_home::ServeHome;
using zu::testing::NetNamespace;

class PairTwoServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = NetNamespace::create("cli-pair");
    if (!ns_) GTEST_SKIP() << NetNamespace::unavailable_reason();
    for (auto [home, name] : {std::pair{&a_, "Desk"}, std::pair{&b_, "Laptop"}}) {
      zu::testing::set_var(home->env(), "ZUSYNC_LANG", "en");
      zu::testing::set_var(home->env(), "ZUSYNC_NAME", name);
      zu::testing::set_var(home->env(), "ZUSYNC_MDNS", "1");
    }
    serve_a_ = start_in_namespace(a_);
    serve_b_ = start_in_namespace(b_);
    ASSERT_TRUE(a_.wait_listening()) << a_.log();
    ASSERT_TRUE(b_.wait_listening()) << b_.log();
  }

  void TearDown() override {
    for (auto* p : {&serve_a_, &serve_b_})
      if (p->pid() > 0) p->terminate();
    if (serve_a_.pid() > 0) {
      EXPECT_EQ(serve_a_.wait_exit(), 0) << a_.log();
    }
    if (serve_b_.pid() > 0) {
      EXPECT_EQ(serve_b_.wait_exit(), 0) << b_.log();
    }
  }

  // `ip netns exec` enters the namespace and then runs the service in its own
  // place, so the pid is the service's.
  zu::testing::Process start_in_namespace(const ServeHome& home) {
    auto o = home.options();
    o.argv.insert(o.argv.begin(), {"ip", "netns", "exec", ns_->name()});
    o.stderr_to = zu::testing::ChildStderr::ToFile;
    o.stderr_file = home.path() / "serve0.log";
    return zu::testing::Process(o);
  }

  zu::testing::ProcessOptions cli(ServeHome& home, std::vector<std::string> args) const {
    zu::testing::ProcessOptions o;
    o.argv = {ZU_SYNC_PROGRAM};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = home.env();
    return o;
  }

  std::optional<NetNamespace> ns_;
  ServeHome a_{ZU_SYNC_PROGRAM, "zu-cli-pair-a"};
  ServeHome b_{ZU_SYNC_PROGRAM, "zu-cli-pair-b"};
  zu::testing::Process serve_a_, serve_b_;
};

TEST_F(PairTwoServices, ACodeJoinsAndEachSeesTheOtherOnline) {
  zu::testing::Process host(cli(a_, {"pair"}));
  ASSERT_TRUE(host.start_error().empty()) << host.start_error();
  auto line = host.read_until("zu-sync pair ");
  ASSERT_TRUE(line) << host.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(zu-sync pair ([0-9]{4} ?[0-9]{4}))"))) << *line;
  std::string code = m[1];
  std::erase(code, ' ');

  auto join = zu::testing::run_process(cli(b_, {"pair", code}));
  ASSERT_TRUE(join.ok()) << join.describe() << "\n" << b_.log();
  EXPECT_NE(join.out.find("Done: this device now syncs with «Desk» and its devices."), std::string::npos) << join.out;

  auto done = host.read_until("Done:");
  ASSERT_TRUE(done) << a_.log();
  EXPECT_EQ(*done, "Done: «Laptop» is now one of your devices.");
  EXPECT_EQ(host.wait_exit(), 0);

  // Both now belong to one group and find each other on the LAN.
  EXPECT_TRUE(eventually([&] { return peer_homes::peer_online(a_) && peer_homes::peer_online(b_); }))
      << a_.log() << "\n" << b_.log();
  for (auto [home, other] : {std::pair{&a_, "Laptop"}, std::pair{&b_, "Desk"}}) {
    auto status = zu::testing::run_process(cli(*home, {"status"}));
    ASSERT_TRUE(status.ok()) << status.describe();
    EXPECT_NE(status.out.find(other), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("not syncing with any other yet"), std::string::npos) << status.out;
    auto devices = zu::testing::run_process(cli(*home, {"devices"}));
    ASSERT_TRUE(devices.ok()) << devices.describe();
    EXPECT_NE(devices.out.find(other), std::string::npos) << devices.out;
  }
}

// A wrong code is refused on the joiner and the host keeps waiting with its own.
TEST_F(PairTwoServices, AWrongCodeDoesNotJoin) {
  zu::testing::Process host(cli(a_, {"pair"}));
  auto line = host.read_until("zu-sync pair ");
  ASSERT_TRUE(line) << host.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(zu-sync pair ([0-9]{4}) ?([0-9]{4}))")));
  std::string wrong = std::string(m[1]) + std::string(m[2]);
  wrong[7] = wrong[7] == '0' ? '1' : '0';
  auto join = zu::testing::run_process(cli(b_, {"pair", wrong}));
  EXPECT_NE(join.exit_code, 0) << join.describe();
  // It reached the host: the exchange itself refused the code.
  EXPECT_EQ(join.err, "Error: the code is not right\n");
  auto devices = b_.ask_one(R"({"action":"devices"})");
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)["devices"].size(), 0u) << json::write(*devices);
}

}  // namespace
}  // namespace zu::sync::cli
