// LAN discovery: the service record, the browse rules that turn resolutions
// into Found and Lost events, and real advertisers and browsers talking
// multicast DNS inside network namespaces of the test's own (one with a
// multicast loopback, two joined by a veth pair), and avahi as the other
// device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dns_message.hpp"
#include "zu/net/mdns/mdns.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/netns.hpp"
#include "zu/testing/proc_status.hpp"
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

TEST(LanPeerTable, AFloodOfIdsKeepsOnlyTheNewestAndLosesTheRest) {
  LanPeerTable table(std::nullopt);
  const auto t0 = MdnsClock::now();
  std::size_t lost = 0;
  std::string last_lost;
  for (int i = 0; i < 100'000; ++i) {
    ASSERT_TRUE(table.resolved(resolution({{"id", "ID" + std::to_string(i)}}), t0 + std::chrono::milliseconds(i)));
    for (auto& id : table.expire(t0 + std::chrono::milliseconds(i))) {
      ++lost;
      last_lost = std::move(id);
    }
    ASSERT_LE(table.size(), kMaxLanPeers);
  }
  EXPECT_EQ(table.size(), kMaxLanPeers);
  EXPECT_EQ(lost, 100'000 - kMaxLanPeers);
  // The oldest went first: the last one out is the one just before the kept ones.
  EXPECT_EQ(last_lost, "ID" + std::to_string(100'000 - kMaxLanPeers - 1));
  // One seen again is refreshed, not pushed out.
  ASSERT_TRUE(table.resolved(resolution({{"id", "ID99999"}}), t0 + 200s - 75s));
  EXPECT_TRUE(table.expire(t0 + 200s - 75s).empty());
}

TEST(MdnsOnLink, UnicastAnswersGoOnlyToTheLinksPrefixes) {
  const std::vector<MdnsInterface> links = {
      {2, asio::ip::make_address_v4("192.168.1.20"), asio::ip::make_address_v4("255.255.255.0")},
      {3, asio::ip::make_address_v4("10.4.0.1"), asio::ip::make_address_v4("255.255.0.0")},
  };
  const struct {
    const char* source;
    bool answered;
  } cases[] = {
      {"192.168.1.77", true},  {"192.168.2.77", false}, {"10.4.200.9", true}, {"10.5.0.1", false},
      {"127.0.0.1", true},     {"::1", true},           {"::ffff:192.168.1.5", true},
      {"::ffff:8.8.8.8", false}, {"2001:db8::1", false}, {"203.0.113.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mdns_on_link(asio::ip::make_address(c.source), links), c.answered) << c.source;
  // A link whose prefix is unknown answers only its own address.
  const std::vector<MdnsInterface> bare = {{2, asio::ip::make_address_v4("192.168.1.20")}};
  EXPECT_TRUE(mdns_on_link(asio::ip::make_address("192.168.1.20"), bare));
  EXPECT_FALSE(mdns_on_link(asio::ip::make_address("192.168.1.21"), bare));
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

// Responses a hostile host on the link sends, from a socket of its own.
class LinkFlooder {
 public:
  LinkFlooder() : socket_(io_) {
    socket_.open(asio::ip::udp::v4());
    socket_.set_option(asio::socket_base::reuse_address(true));
    const int one = 1;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socket_.set_option(asio::ip::multicast::enable_loopback(true));
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kMdnsPort));
    socket_.set_option(asio::ip::multicast::join_group(kGroup, asio::ip::address_v4::loopback()));
    socket_.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()));
    socket_.non_blocking(true);
  }
  // An instance of the zusync type: its PTR, and with `whole` its SRV, TXT
  // (id = the instance) and address too.
  static void add_instance(mdns_detail::DnsMessage& m, const std::string& instance, bool whole) {
    using namespace mdns_detail;
    const DnsName type = *parse_dotted_name(kZusyncServiceType);
    DnsName full = type;
    full.insert(full.begin(), instance);
    const DnsName host = {instance, "local"};
    DnsRecord ptr;
    ptr.name = type;
    ptr.type = kTypePtr;
    ptr.ttl = 4500;
    ptr.target = full;
    m.answers.push_back(ptr);
    if (!whole) return;
    DnsRecord srv;
    srv.name = full;
    srv.type = kTypeSrv;
    srv.ttl = 120;
    srv.target = host;
    srv.port = 47000;
    m.answers.push_back(srv);
    DnsRecord txt;
    txt.name = full;
    txt.type = kTypeTxt;
    txt.ttl = 4500;
    const TxtEntry id{"id", std::vector<std::uint8_t>(instance.begin(), instance.end())};
    txt.data = encode_txt(std::span(&id, 1));
    m.answers.push_back(txt);
    DnsRecord a;
    a.name = host;
    a.type = kTypeA;
    a.ttl = 120;
    a.data = {127, 0, 0, 1};
    m.answers.push_back(a);
  }
  void send(const mdns_detail::DnsMessage& m) {
    mdns_detail::DnsMessage r = m;
    r.flags = mdns_detail::kFlagResponse;
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(mdns_detail::encode_message(r)), asio::ip::udp::endpoint(kGroup, kMdnsPort), 0, ec);
  }
  // The questions that reached the group since the last call.
  int questions_heard() {
    int n = 0;
    std::array<std::uint8_t, 9000> buf{};
    asio::ip::udp::endpoint from;
    for (;;) {
      boost::system::error_code ec;
      const auto got = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return n;
      if (auto m = mdns_detail::decode_message(std::span<const std::uint8_t>(buf.data(), got)); m && !m->is_response())
        ++n;
    }
  }

 private:
  static inline const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

// Drains a browser into the set of devices it says are on the LAN now.
struct LiveDevices {
  // Announces a whole `marker` instance until the browser finds it: by then
  // every packet sent before it has been handled.
  bool settle(LinkFlooder& flooder, MdnsBrowser& b, const std::string& marker) {
    const auto until = MdnsClock::now() + kEventDeadline;
    while (MdnsClock::now() < until) {
      mdns_detail::DnsMessage m;
      LinkFlooder::add_instance(m, marker, true);
      flooder.send(m);
      if (until_found(b, marker, MdnsClock::now() + 200ms)) return true;
    }
    return false;
  }
  std::set<std::string> live;
  std::size_t most = 0;
  std::size_t found = 0;
  // Until `id` is found (true) or the deadline passes.
  bool until_found(MdnsBrowser& b, const std::string& id, MdnsClock::time_point until) {
    LanEvent e;
    while (b.next(e, until) == MdnsBrowser::Wait::Event) {
      if (auto* f = std::get_if<LanFound>(&e)) {
        ++found;
        live.insert(f->id);
        most = std::max(most, live.size());
        if (f->id == id) return true;
      } else if (auto* l = std::get_if<LanLost>(&e)) {
        live.erase(l->id);
      }
    }
    return false;
  }
};

long own_rss_kb() { return zu::testing::proc_status_value(::getpid(), "VmRSS"); }

// A browser and a flooder on the namespace's loopback.
std::pair<std::unique_ptr<LinkFlooder>, std::unique_ptr<MdnsBrowser>> flooded_browser(NetNamespace& ns) {
  return ns.run_in([&] {
    auto b = start_mdns_browser(kZusyncServiceType, std::nullopt);
    EXPECT_TRUE(b);
    return std::make_pair(std::make_unique<LinkFlooder>(), b ? std::move(*b) : nullptr);
  });
}

TEST_F(MdnsNetwork, AFloodOfAnnouncedIdsLeavesAtMostTheTablesWorth) {
  auto [flooder, browser] = flooded_browser(*ns_);
  ASSERT_TRUE(browser);
  LiveDevices devices;
  const long before = own_rss_kb();
  // 20,000 ids, 80 tables' worth, in batches, each batch drained before the
  // next goes (the socket's buffer would drop most of an unpaced flood).
  int sent = 0;
  for (int batch = 0; batch < 200; ++batch) {
    for (int i = 0; i < 100; ++i, ++sent) {
      mdns_detail::DnsMessage m;
      LinkFlooder::add_instance(m, "F" + std::to_string(sent), true);
      flooder->send(m);
    }
    ASSERT_TRUE(devices.settle(*flooder, *browser, "M" + std::to_string(batch))) << batch;
  }
  const long after = own_rss_kb();
  std::printf("mDNS flood: %d ids sent, %zu found, %zu live at most, %zu live at the end; RSS %ld kB -> %ld kB\n", sent,
              devices.found, devices.most, devices.live.size(), before, after);
  EXPECT_GT(devices.found, 10'000u);
  EXPECT_LE(devices.most, kMaxLanPeers);
}

TEST_F(MdnsNetwork, QuestionsForUnresolvedInstancesAreRateLimited) {
  auto [flooder, browser] = flooded_browser(*ns_);
  ASSERT_TRUE(browser);
  LiveDevices devices;
  // Past the browser's own first questions.
  ASSERT_TRUE(devices.settle(*flooder, *browser, "START"));
  (void)flooder->questions_heard();
  const auto from = MdnsClock::now();
  // 20 responses, each naming 50 instances with no SRV or TXT.
  for (int r = 0; r < 20; ++r) {
    mdns_detail::DnsMessage m;
    for (int i = 0; i < 50; ++i) LinkFlooder::add_instance(m, "Q" + std::to_string(r * 50 + i), false);
    flooder->send(m);
  }
  ASSERT_TRUE(devices.settle(*flooder, *browser, "END"));
  const double took = std::chrono::duration<double>(MdnsClock::now() - from).count();
  const int heard = flooder->questions_heard();
  std::printf("questions sent for 1,000 unresolved instances in 20 responses, %.2f s: %d\n", took, heard);
  EXPECT_GE(heard, 1);
  // A message for each response unless limited: a burst of 8, then 4 a
  // second, for as long as the responses took to handle (longer on a
  // loaded machine).
  EXPECT_LE(heard, 8 + static_cast<int>(4 * took) + 1);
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
