// The node on the LAN, inside a network namespace of the test's own: its
// announcement follows the pairing session (pair 1 only while an exchange
// would be taken, the group's tag once it has one), the pairing task
// withdraws pair=1 on the LAN when the session expires, and the browse task
// reports the devices it finds with their IPv4 addresses, and loses them
// after 75 s of silence.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "node_fixture.hpp"
#include "zu/sync/node/pairing.hpp"
#include "zu/testing/netns.hpp"

namespace zu::sync {
namespace {

using namespace std::chrono_literals;
using testing::TestNode;
using zu::testing::kEventDeadline;

// Found and Lost as the browse task reports them, for the test to wait on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> found;
  std::vector<std::string> lost;

  LanCallbacks callbacks() {
    LanCallbacks c;
    c.found = [this](std::string id, std::vector<SocketAddress> addrs) {
      std::vector<std::string> texts;
      for (const auto& a : addrs) texts.push_back(a.to_string());
      std::lock_guard lock(mu);
      found.emplace_back(std::move(id), std::move(texts));
      cv.notify_all();
    };
    c.lost = [this](std::string id) {
      std::lock_guard lock(mu);
      lost.push_back(std::move(id));
      cv.notify_all();
    };
    return c;
  }
  template <class F>
  bool wait(F f) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kEventDeadline, f);
  }
};

// The TXT of the next resolution of `id` whose `pair` is `pair`.
std::optional<std::map<std::string, std::string>> announced(const std::string& id, const std::string& pair) {
  auto browser = net::start_mdns_browser(net::kZusyncServiceType, std::nullopt);
  if (!browser) return std::nullopt;
  const auto until = net::MdnsClock::now() + kEventDeadline;
  net::LanEvent e;
  while ((*browser)->next(e, until) == net::MdnsBrowser::Wait::Event)
    if (auto* f = std::get_if<net::LanFound>(&e); f && f->id == id && f->txt.at("pair") == pair) return f->txt;
  return std::nullopt;
}

TEST(NodeOnTheLan, AnnouncementFollowsThePairingSession) {
  auto ns = zu::testing::NetNamespace::create("lan");
  if (!ns) GTEST_SKIP() << zu::testing::NetNamespace::unavailable_reason();
  ns->run_in([] {
    TestNode a("Casa", [](EngineConfig&) {});
    a->socket_port.store(47555);
    node_mdns_advertise(*a);
    auto none = announced(a->device_id, "0");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->at("g"), "-");
    EXPECT_EQ(none->at("n"), "Casa");
    EXPECT_EQ(none->at("v"), "1");

    ASSERT_TRUE(node_pair_start(*a, true));
    auto open = announced(a->device_id, "1");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->at("g").size(), 8u);
    node_pair_cancel(*a);
    EXPECT_TRUE(announced(a->device_id, "0"));
  });
}

std::string pair_flag(NodeState& n) {
  for (const auto& [k, v] : node_mdns_txt(n))
    if (k == "pair") return v;
  return "?";
}

// pair=1 exactly while the host would take an exchange.
TEST(NodeAnnouncement, PairFlagFollowsTheSessionsState) {
  using Steady = std::chrono::steady_clock;
  struct Case {
    const char* what;
    std::function<void(NodeState&)> make;
    const char* flag;
  };
  const auto with_attempts = [](std::uint32_t n) {
    return [n](NodeState& a) {
      auto s = a.pairing.snapshot();
      s->attempts = n;
      a.pairing.set(s);
    };
  };
  const std::vector<Case> cases = {
      {"none", [](NodeState& a) { a.pairing.set(std::nullopt); }, "0"},
      {"open", [](NodeState&) {}, "1"},
      {"four attempts used", with_attempts(4), "1"},
      {"the fifth still running",
       [&](NodeState& a) {
         with_attempts(4)(a);
         ASSERT_TRUE(a.pairing.begin_exchange(Steady::now()));
       },
       "1"},
      {"five attempts used", with_attempts(5), "0"},
      {"the fifth refused",
       [&](NodeState& a) {
         with_attempts(4)(a);
         ASSERT_TRUE(a.pairing.begin_exchange(Steady::now()));
         a.pairing.end_exchange();
       },
       "0"},
      {"expired",
       [](NodeState& a) {
         auto s = a.pairing.snapshot();
         s->deadline = Steady::now() - 1s;
         a.pairing.set(s);
       },
       "0"},
      {"paired",
       [](NodeState& a) { ASSERT_TRUE(a.pairing.finish_paired(a.pairing.snapshot()->serial, "B", Steady::now())); },
       "0"},
      {"failed", [](NodeState& a) { a.pairing.finish_failed(a.pairing.snapshot()->serial, "x"); }, "0"},
      {"this device revoked", [](NodeState& a) { a.self_revoked = true; }, "0"},
  };
  for (const auto& c : cases) {
    TestNode a("Casa", [](EngineConfig&) {});
    ASSERT_TRUE(node_pair_start(*a, true));
    c.make(*a);
    EXPECT_EQ(pair_flag(*a), c.flag) << c.what;
  }
}

// The pairing task takes pair=1 off the LAN once the session's time is up,
// which no call into the node marks.
TEST(NodeOnTheLan, AnExpiredPairingIsWithdrawn) {
  auto ns = zu::testing::NetNamespace::create("lan");
  if (!ns) GTEST_SKIP() << zu::testing::NetNamespace::unavailable_reason();
  ns->run_in([] {
    TestNode a("Casa", [](EngineConfig&) {});
    a->socket_port.store(47558);
    ASSERT_TRUE(node_pair_start(*a, true));
    std::atomic<bool> stop{false};
    std::thread task([&] { mdns_pairing_task(*a, [&] { return stop.load(); }); });
    EXPECT_TRUE(announced(a->device_id, "1"));
    auto s = a->pairing.snapshot();
    s->deadline = std::chrono::steady_clock::now() + 1s;
    a->pairing.set(s);
    EXPECT_TRUE(announced(a->device_id, "0"));
    stop = true;
    task.join();
  });
}

TEST(NodeOnTheLan, TheBrowseTaskFindsAndLosesDevices) {
  auto ns = zu::testing::NetNamespace::create("lan");
  if (!ns) GTEST_SKIP() << zu::testing::NetNamespace::unavailable_reason();
  ns->run_in([] {
    TestNode a("A", [](EngineConfig&) {}), b("B", [](EngineConfig&) {});
    a->socket_port.store(47556);
    b->socket_port.store(47557);
    node_mdns_advertise(*a);
    node_mdns_advertise(*b);  // its own announcement is skipped
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    net::MdnsOptions options;
    options.timings.now = [offset] { return net::MdnsClock::now() + std::chrono::milliseconds(offset->load()); };
    Seen seen;
    std::atomic<bool> stop{false};
    std::thread task([&] { mdns_browse_task(*b, seen.callbacks(), [&] { return stop.load(); }, options); });
    EXPECT_TRUE(seen.wait([&] { return !seen.found.empty(); }));
    {
      std::lock_guard lock(seen.mu);
      for (const auto& [id, addrs] : seen.found) {
        EXPECT_EQ(id, a->device_id);
        EXPECT_EQ(addrs, std::vector<std::string>{"127.0.0.1:47556"});
      }
    }
    // A goes quiet; past 75 s it is lost.
    {
      std::lock_guard lock(a->mdns_advertiser.mu);
      a->mdns_advertiser.advertiser.reset();
    }
    *offset += 76'000;
    EXPECT_TRUE(seen.wait([&] { return !seen.lost.empty(); }));
    stop = true;
    task.join();
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.lost, std::vector<std::string>{a->device_id});
  });
}

TEST(NodeOnTheLan, MdnsOffSendsNothing) {
  TestNode a("A", [](EngineConfig& c) { c.mdns = false; });
  node_mdns_advertise(*a);
  EXPECT_FALSE(a->mdns_advertiser.advertiser);
  Seen seen;
  mdns_browse_task(*a, seen.callbacks(), [] { return false; });  // returns at once
  EXPECT_TRUE(seen.found.empty());
}

}  // namespace
}  // namespace zu::sync
