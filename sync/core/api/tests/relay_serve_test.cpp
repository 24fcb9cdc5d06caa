// Two real `zu-sync serve` processes that reach each other only through the
// local stand-in relay on 127.0.0.1: the anchor registers and shows its relay
// online, the other device connects over the relay channel and a file travels;
// a wrong pin shows as the pin error in the anchor's log.
#include <gtest/gtest.h>

#include "peer_homes.hpp"
#include "zu/net/relay/standin.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::sync {
namespace {

using serve_home::ServeHome;
using namespace peer_homes;

class RelayPeers : public ::testing::Test {
 protected:
  ServeHome a{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-relay-a"};
  ServeHome b{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-relay-b"};
  std::unique_ptr<net::testing::StandinRelay> relay = net::testing::StandinRelay::start().value();
  std::optional<zu::testing::Process> proc_a, proc_b;

  void SetUp() override {
    auto ids = make_group_of_two(a, b, free_udp_port(), free_udp_port());
    ASSERT_TRUE(ids) << ids.error().text();
    for (auto* home : {&a, &b}) {
      // No direct path: only the relay can join them.
      zu::testing::unset_var(home->env(), "ZUSYNC_STATIC_PEERS");
      zu::testing::set_var(home->env(), "ZUSYNC_STUN", "off");
      zu::testing::set_var(home->env(), "ZUSYNC_SUMMARY_SECS", "1");
      zu::testing::set_var(home->env(), "ZUSYNC_LOG", "debug");
    }
    zu::testing::set_var(a.env(), "ZUSYNC_ANCHOR", "1");
    zu::testing::set_var(b.env(), "ZUSYNC_FORCE_RELAY", "1");
    zu::testing::set_var(b.env(), "ZUSYNC_RELAY", relay->setting());
  }
  void TearDown() override {
    for (auto* p : {&proc_a, &proc_b})
      if (*p) {
        (*p)->terminate();
        (*p)->wait_exit();
      }
  }

  static std::optional<json::Value> first_relay(const ServeHome& home) {
    auto v = home.ask_one(R"({"action":"status"})");
    if (!v || !(*v)["relays"].is_array() || (*v)["relays"].empty()) return std::nullopt;
    return (*v)["relays"][0];
  }
  static std::string peer_route(const ServeHome& home) {
    auto v = home.ask_one(R"({"action":"devices"})");
    if (!v || !(*v)["devices"].is_array()) return "";
    for (const auto& d : (*v)["devices"])
      if (d["this"] == false && d["online"] == true) return d.value("route", "");
    return "";
  }
};

TEST_F(RelayPeers, TheAnchorIsOnlineAndAFileTravelsThroughTheRelay) {
  zu::testing::set_var(a.env(), "ZUSYNC_RELAY", relay->setting());
  proc_a.emplace(a.start(1));
  ASSERT_TRUE(a.wait_listening(1)) << a.log(1);
  ASSERT_TRUE(eventually([&] {
    auto r = first_relay(a);
    return r && (*r)["state"] == "online";
  })) << a.log(1);
  const auto r = *first_relay(a);
  EXPECT_EQ(r["allowed"], 1);
  EXPECT_EQ(r["cut"], false);
  EXPECT_EQ(r["region"], "custom");
  EXPECT_EQ(r["url"], relay->setting().substr(0, relay->setting().find('@')));
  EXPECT_EQ(r["nat"], "unknown");  // no STUN server answered

  proc_b.emplace(b.start(1));
  ASSERT_TRUE(b.wait_listening(1)) << b.log(1);
  ASSERT_TRUE(eventually([&] { return peer_route(b) == "relay"; })) << b.log(1) << a.log(1);
  // Not a device that runs no relay tasks.
  auto rb = b.ask_one(R"({"action":"status"})");
  ASSERT_TRUE(rb);
  EXPECT_TRUE((*rb)["relays"].empty());

  write_text(app_folder(a) / "through-relay.txt", "por el relevo");
  auto scanned = a.ask_one(R"({"action":"scan","app":"test"})", std::chrono::minutes(2));
  ASSERT_TRUE(scanned && (*scanned)["ok"] == true);
  ASSERT_TRUE(eventually([&] { return read_text(app_folder(b) / "through-relay.txt") == "por el relevo"; }))
      << b.log(1) << a.log(1);
  EXPECT_GT(relay->datagrams_forwarded(), 0u);
}

TEST_F(RelayPeers, AWrongPinIsThePinError) {
  zu::testing::set_var(a.env(), "ZUSYNC_RELAY", relay->url() + "@" + std::string(64, '0'));
  proc_a.emplace(a.start(1));
  ASSERT_TRUE(a.wait_listening(1)) << a.log(1);
  ASSERT_TRUE(eventually([&] {
    return a.log(1).find("el relevo no tiene la llave esperada (o no es Zu Desk): el relevo no tiene la llave "
                         "esperada; reintento en 2 s") != std::string::npos;
  })) << a.log(1);
  auto r = first_relay(a);
  ASSERT_TRUE(r);
  EXPECT_NE((*r)["state"], "online");
}

// The group comes from the pairing started on the running service, not from
// before the start: its relay tasks start then, without a restart.
TEST(RelayGroupMadeWhileRunning, TheNewGroupGoesOnline) {
  auto relay = net::testing::StandinRelay::start().value();
  ServeHome c{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-relay-c"};
  zu::testing::set_var(c.env(), "ZUSYNC_STUN", "off");
  zu::testing::set_var(c.env(), "ZUSYNC_ANCHOR", "1");
  zu::testing::set_var(c.env(), "ZUSYNC_RELAY", relay->setting());
  zu::testing::Process proc(c.start(1));
  ASSERT_TRUE(c.wait_listening(1)) << c.log(1);
  const auto relays = [&] {
    auto v = c.ask_one(R"({"action":"status"})");
    return v && (*v)["relays"].is_array() ? (*v)["relays"] : json::Value::array();
  };
  EXPECT_TRUE(relays().empty());  // no group, no relay tasks

  auto started = c.ask_one(R"({"action":"pair.start"})");
  ASSERT_TRUE(started && (*started)["ok"] == true) << c.log(1);
  ASSERT_TRUE(eventually([&] {
    const auto r = relays();
    return !r.empty() && r[0]["state"] == "online";
  })) << c.log(1);
  EXPECT_NE(c.log(1).find("grupo nuevo creado"), std::string::npos) << c.log(1);
  proc.terminate();
  proc.wait_exit();
}

}  // namespace
}  // namespace zu::sync
