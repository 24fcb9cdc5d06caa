// LAN discovery: the service record, the browse rules that turn resolutions
// into Found and Lost events, and real advertisers and browsers talking
// multicast DNS inside network namespaces of the test's own (one with a
// multicast loopback, two joined by a veth pair), and avahi as the other
// device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "zu/net/mdns/mdns.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/netns.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zu::testing::kEventDeadline;
using zu::testing::NetNamespace;
using zu::testing::Process;

TEST(MdnsServiceInfo, TxtStartsWithTheIdAndDropsCallerIds) {
  auto r = mdns_service_info(kZusyncServiceType, "ABCDEFGH12345678", 47830,
                             {{"g", "-"}, {"id", "forged"}, {"ID", "x"}, {"idx", "y"}, {"pair", "0"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->full_name, "ABCDEFGH12345678._zusync._udp.local.");
  EXPECT_EQ(r->host_name, "abcdefgh12345678.local.");
  const TxtPairs want = {{"id", "ABCDEFGH12345678"}, {"g", "-"}, {"ID", "x"}, {"idx", "y"}, {"pair", "0"}};
  EXPECT_EQ(r->txt, want);
  EXPECT_TRUE(r->auto_addresses);
  EXPECT_EQ(r->port, 47830);
}

TEST(MdnsServiceInfo, NamesDnsCannotCarryAreRefused) {
  EXPECT_FALSE(mdns_service_info("_zusync._udp.local", "a", 1, {}));  // no final dot
  EXPECT_FALSE(mdns_service_info(kZusyncServiceType, "", 1, {}));
  EXPECT_FALSE(mdns_service_info(kZusyncServiceType, std::string(64, 'a'), 1, {}));
  EXPECT_FALSE(mdns_service_info(kZusyncServiceType, "a", 1, {{"n", std::string(300, 'x')}}));
  EXPECT_FALSE(mdns_service_info(kZusyncServiceType, "a", 1, {{"", "v"}}));
}

ServiceResolved resolution(std::vector<std::pair<std::string, std::optional<std::string>>> txt,
                           std::vector<std::string> addrs = {"192.168.1.7"}) {
  ServiceResolved r;
  r.instance = "x";
  r.port = 47830;
  for (auto& [k, v] : txt) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (v) bytes.emplace(v->begin(), v->end());
    r.txt.emplace_back(k, std::move(bytes));
  }
  for (const auto& a : addrs) r.addresses.push_back(asio::ip::make_address(a));
  return r;
}

std::vector<std::string> texts(const std::vector<asio::ip::udp::endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) {
    const auto a = e.address();
    out.push_back((a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port()));
  }
  return out;
}

TEST(LanPeerTable, ResolutionsWithoutAUsableIdLeaveNoTrace) {
  LanPeerTable table(std::string("ME"));
  const auto now = MdnsClock::now();
  EXPECT_FALSE(table.resolved(resolution({{"g", "-"}}), now));
  EXPECT_FALSE(table.resolved(resolution({{"id", ""}}), now));
  EXPECT_FALSE(table.resolved(resolution({{"id", std::nullopt}}), now));
  EXPECT_FALSE(table.resolved(resolution({{"id", "ME"}}), now));
  EXPECT_EQ(table.size(), 0u);
  // "me" is another device: ids compare byte for byte.
  EXPECT_TRUE(table.resolved(resolution({{"id", "me"}}), now));
  EXPECT_EQ(table.size(), 1u);
}

TEST(LanPeerTable, AddressesAreFilteredSortedAndDeduplicated) {
  LanPeerTable table(std::nullopt);
  const auto now = MdnsClock::now();
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{"fe80::1", "192.168.1.7", "192.168.1.7"}, {"192.168.1.7:47830"}},
      {{"fe80::1", "febf::2"}, {}},
      {{"2001:db8::1", "10.0.0.9", "10.0.0.2", "fec0::1"}, {"10.0.0.2:47830", "10.0.0.9:47830", "[2001:db8::1]:47830", "[fec0::1]:47830"}},
  };
  for (const auto& c : cases) {
    auto f = table.resolved(resolution({{"id", "A"}}, c.in), now);
    ASSERT_TRUE(f);
    EXPECT_EQ(texts(f->addrs), c.want);
  }
}

TEST(LanPeerTable, TxtValuesAreTexts) {
  LanPeerTable table(std::nullopt);
  auto f = table.resolved(resolution({{"id", "A"}, {"pair", std::nullopt}, {"n", std::string("\xC3\x28")},
                                      {"v", "1"}, {"v", "2"}}),
                          MdnsClock::now());
  ASSERT_TRUE(f);
  const std::map<std::string, std::string> want = {{"id", "A"}, {"n", ""}, {"pair", ""}, {"v", "2"}};
  EXPECT_EQ(f->txt, want);
  EXPECT_EQ(f->id, "A");
}

TEST(LanPeerTable, LostOnceAfterMoreThanSeventyFiveSeconds) {
  LanPeerTable table(std::nullopt);
  const auto t0 = MdnsClock::now();
  ASSERT_TRUE(table.resolved(resolution({{"id", "A"}}), t0));
  ASSERT_TRUE(table.resolved(resolution({{"id", "B"}}), t0 + 10s));
  EXPECT_TRUE(table.expire(t0 + 75s).empty());  // 75 s exactly is still fresh
  EXPECT_EQ(table.expire(t0 + 75s + 1ms), std::vector<std::string>{"A"});
  EXPECT_TRUE(table.expire(t0 + 80s).empty());  // only once
  EXPECT_EQ(table.expire(t0 + 86s), std::vector<std::string>{"B"});
  // Resolved again later, a device is found again.
  EXPECT_TRUE(table.resolved(resolution({{"id", "A"}}), t0 + 100s));
  EXPECT_EQ(table.size(), 1u);
}

// A clock the test moves by hand, on top of the real one.
struct HandClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  MdnsTimings timings() const {
    MdnsTimings t;
    t.now = [o = offset_ms] { return MdnsClock::now() + std::chrono::milliseconds(o->load()); };
    return t;
  }
  void advance(std::chrono::milliseconds d) { *offset_ms += d.count(); }
};

// The next Found of `id`, skipping other events, within the event deadline.
std::optional<LanFound> found_of(MdnsBrowser& b, std::string_view id,
                                 const std::function<bool(const LanFound&)>& also = {}) {
  const auto until = MdnsClock::now() + kEventDeadline;
  LanEvent e;
  while (b.next(e, until) == MdnsBrowser::Wait::Event)
    if (auto* f = std::get_if<LanFound>(&e); f && f->id == id && (!also || also(*f))) return *f;
  return std::nullopt;
}

class MdnsNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = NetNamespace::create("mdns");
    if (!ns_) GTEST_SKIP() << NetNamespace::unavailable_reason();
  }
  std::optional<NetNamespace> ns_;
};

const TxtPairs kTxt = {{"g", "-"}, {"pair", "0"}, {"n", "Mi PC"}, {"v", "1"}};

TEST_F(MdnsNetwork, ABrowserFindsAnAdvertiserAndSeesItsChanges) {
  HandClock clock;
  auto [adv, browser] = ns_->run_in([&] {
    auto a = start_mdns_advertiser(kZusyncServiceType, "AAAABBBBCCCCDDDD", 47001, kTxt);
    auto b = start_mdns_browser(kZusyncServiceType, std::string("OWNOWNOWNOWNOWN0"), MdnsOptions{{}, clock.timings()});
    EXPECT_TRUE(a && b);
    return std::make_pair(a ? std::move(*a) : nullptr, b ? std::move(*b) : nullptr);
  });
  ASSERT_TRUE(adv && browser);
  auto f = found_of(*browser, "AAAABBBBCCCCDDDD");
  ASSERT_TRUE(f);
  EXPECT_EQ(texts(f->addrs), std::vector<std::string>{"127.0.0.1:47001"});
  const std::map<std::string, std::string> want = {
      {"g", "-"}, {"id", "AAAABBBBCCCCDDDD"}, {"n", "Mi PC"}, {"pair", "0"}, {"v", "1"}};
  EXPECT_EQ(f->txt, want);

  // A new record is announced at once and kept as the current one.
  TxtPairs open = kTxt;
  open[1].second = "1";
  ASSERT_TRUE(mdns_reannounce(*adv, kZusyncServiceType, "AAAABBBBCCCCDDDD", 47001, open));
  EXPECT_TRUE(found_of(*browser, "AAAABBBBCCCCDDDD", [](const LanFound& x) { return x.txt.at("pair") == "1"; }));
  // A record the responder refuses leaves the previous one in place.
  EXPECT_FALSE(mdns_reannounce(*adv, kZusyncServiceType, "AAAABBBBCCCCDDDD", 47001, {{"n", std::string(300, 'x')}}));
  EXPECT_EQ(adv->current().txt.at(2).second, "1");

  // Once the advertiser is gone and the clock has moved past 75 s, Lost.
  adv.reset();
  clock.advance(76s);
  const auto until = MdnsClock::now() + kEventDeadline;
  LanEvent e;
  bool lost = false;
  while (!lost && browser->next(e, until) == MdnsBrowser::Wait::Event)
    if (auto* l = std::get_if<LanLost>(&e)) lost = l->id == "AAAABBBBCCCCDDDD";
  EXPECT_TRUE(lost);
}

TEST_F(MdnsNetwork, ABrowserSkipsItsOwnAnnouncement) {
  auto [mine, other, browser] = ns_->run_in([&] {
    auto a = start_mdns_advertiser(kZusyncServiceType, "SELFSELFSELFSELF", 47002, kTxt);
    auto o = start_mdns_advertiser(kZusyncServiceType, "OTHEROTHEROTHER1", 47003, kTxt);
    auto b = start_mdns_browser(kZusyncServiceType, std::string("SELFSELFSELFSELF"));
    EXPECT_TRUE(a && o && b);
    return std::make_tuple(a ? std::move(*a) : nullptr, o ? std::move(*o) : nullptr, b ? std::move(*b) : nullptr);
  });
  ASSERT_TRUE(mine && other && browser);
  // The other device arrives; by then the own record, announced first, was seen and skipped.
  const auto until = MdnsClock::now() + kEventDeadline;
  LanEvent e;
  int others = 0;
  while (others < 2 && browser->next(e, until) == MdnsBrowser::Wait::Event) {
    auto* f = std::get_if<LanFound>(&e);
    ASSERT_TRUE(f);
    EXPECT_NE(f->id, "SELFSELFSELFSELF");
    if (f->id == "OTHEROTHEROTHER1") ++others;
  }
  EXPECT_EQ(others, 2);
}

TEST_F(MdnsNetwork, DestroyingTheBrowserEndsItsStream) {
  auto browser = ns_->run_in([] { return start_mdns_browser(kZusyncServiceType, std::nullopt); });
  ASSERT_TRUE(browser) << browser.error().text();
  browser->reset();
  SUCCEED();
}

TEST(MdnsTwoHosts, DevicesFindEachOtherAcrossAVeth) {
  auto a = NetNamespace::create("mdns-a");
  auto b = a ? NetNamespace::create("mdns-b") : std::nullopt;
  if (!a || !b) GTEST_SKIP() << NetNamespace::unavailable_reason();
  ASSERT_TRUE(NetNamespace::link(*a, *b, 231));
  auto adv = a->run_in([] { return start_mdns_advertiser(kZusyncServiceType, "HOSTAHOSTAHOSTA1", 47010, kTxt); });
  ASSERT_TRUE(adv) << adv.error().text();
  auto browser = b->run_in([] { return start_mdns_browser(kZusyncServiceType, std::string("HOSTBHOSTBHOSTB2")); });
  ASSERT_TRUE(browser) << browser.error().text();
  auto f = found_of(**browser, "HOSTAHOSTAHOSTA1");
  ASSERT_TRUE(f);
  EXPECT_EQ(texts(f->addrs), std::vector<std::string>{"10.231.0.1:47010"});
}

// avahi, an independent mDNS implementation, as the other device: its daemon
// runs in a namespace of the test's own, on a private bus, with /run private
// to it, so nothing of the machine's own is touched.
class AvahiPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse", "/usr/bin/avahi-publish",
                             "/usr/bin/dbus-daemon", "/usr/bin/unshare"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    avahi_ns_ = NetNamespace::create("avahi-a");
    ours_ = avahi_ns_ ? NetNamespace::create("avahi-b") : std::nullopt;
    if (!avahi_ns_ || !ours_) GTEST_SKIP() << NetNamespace::unavailable_reason();
    ASSERT_TRUE(NetNamespace::link(*avahi_ns_, *ours_, 232));

    dir_.write("bus.conf", std::string(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=)") + (dir_ / "bus").string() + R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
)");
    dir_.write("avahi.conf",
               "[server]\nhost-name=zu-avahi-peer\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    env_ = zu::testing::current_environment();
    zu::testing::set_var(env_, "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string());

    bus_ = Process({.argv = {"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                             "--nopidfile", "--print-address=1"},
                    .stderr_to = zu::testing::ChildStderr::ToFile,
                    .stderr_file = dir_ / "bus.log"});
    ASSERT_TRUE(bus_.read_line()) << "the private bus did not start";
    // The daemon keeps its pid file and socket in /run: a tmpfs of its own there.
    daemon_ = Process({.argv = {"/usr/sbin/ip", "netns", "exec", avahi_ns_->name(), "/usr/bin/unshare", "-m",
                                "--propagation", "private", "/bin/sh", "-c",
                                "mount -t tmpfs zu-avahi /run && exec /usr/sbin/avahi-daemon --no-chroot "
                                "--no-drop-root --no-rlimits -f \"$1\"",
                                "sh", (dir_ / "avahi.conf").string()},
                       .env = env_,
                       .stderr_to = zu::testing::ChildStderr::ToStdout});
    ASSERT_TRUE(daemon_.read_until("Server startup complete")) << "avahi-daemon did not start";
  }

  Process tool(std::vector<std::string> argv) {
    return Process({.argv = std::move(argv), .env = env_, .stderr_to = zu::testing::ChildStderr::ToStdout});
  }

  zu::testing::TempDir dir_{"zu-avahi"};
  std::optional<NetNamespace> avahi_ns_, ours_;
  zu::testing::EnvList env_;
  Process bus_, daemon_;
};

// Our advertisement as avahi resolves it: name, address, port and every TXT string.
TEST_F(AvahiPeer, AvahiResolvesOurAdvertisement) {
  auto adv = ours_->run_in([] { return start_mdns_advertiser(kZusyncServiceType, "OURSOURSOURSOUR1", 47020, kTxt); });
  ASSERT_TRUE(adv) << adv.error().text();
  auto browse = tool({"/usr/bin/avahi-browse", "--parsable", "--resolve", "--no-db-lookup", "_zusync._udp"});
  // A resolved line: =;iface;IPv4;name;type;domain;host;address;port;"txt" "txt"...
  std::optional<std::string> line;
  while ((line = browse.read_until(";OURSOURSOURSOUR1;_zusync._udp;local;")) && !line->starts_with("=;")) {
  }
  ASSERT_TRUE(line) << "avahi never resolved our service";
  std::vector<std::string> fields;
  for (std::size_t at = 0, semi; fields.size() < 9; at = semi + 1) {
    semi = line->find(';', at);
    fields.push_back(line->substr(at, semi == std::string::npos ? std::string::npos : semi - at));
    if (semi == std::string::npos) break;
  }
  ASSERT_EQ(fields.size(), 9u) << *line;
  EXPECT_EQ(fields[6], "oursoursoursour1.local");
  EXPECT_EQ(fields[7], "10.232.0.2");
  EXPECT_EQ(fields[8], "47020");
  for (const char* txt : {"\"id=OURSOURSOURSOUR1\"", "\"g=-\"", "\"pair=0\"", "\"n=Mi PC\"", "\"v=1\""})
    EXPECT_NE(line->find(txt), std::string::npos) << txt << " missing from " << *line;
}

// avahi's advertisement as our browser resolves it.
TEST_F(AvahiPeer, OurBrowserFindsAvahisService) {
  auto publish = tool({"/usr/bin/avahi-publish", "--service", "AVAHIAVAHIAVAHI1", "_zusync._udp", "47021",
                       "id=AVAHIAVAHIAVAHI1", "pair=1", "n=Mi PC~é", "v=1"});
  ASSERT_TRUE(publish.read_until("Established under name")) << "avahi-publish failed";
  auto browser = ours_->run_in([] { return start_mdns_browser(kZusyncServiceType, std::string("OURSOURSOURSOUR2")); });
  ASSERT_TRUE(browser) << browser.error().text();
  auto f = found_of(**browser, "AVAHIAVAHIAVAHI1");
  ASSERT_TRUE(f);
  EXPECT_EQ(texts(f->addrs), std::vector<std::string>{"10.232.0.1:47021"});
  const std::map<std::string, std::string> want = {
      {"id", "AVAHIAVAHIAVAHI1"}, {"n", "Mi PC~é"}, {"pair", "1"}, {"v", "1"}};
  EXPECT_EQ(f->txt, want);
}

TEST(MdnsResponderErrors, APortInUseWithoutReuseIsTheMdnsError) {
  auto ns = NetNamespace::create("mdns-busy");
  if (!ns) GTEST_SKIP() << NetNamespace::unavailable_reason();
  const auto outcome = ns->run_in([] {
    // A socket on 5353 without address reuse keeps every responder out.
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), kMdnsPort));
    auto r = start_mdns_browser(kZusyncServiceType, std::nullopt);
    return r ? std::string("started") : r.error().text();
  });
  EXPECT_TRUE(outcome.starts_with("mDNS: UDP 5353: ")) << outcome;
}

}  // namespace
}  // namespace zu::net
