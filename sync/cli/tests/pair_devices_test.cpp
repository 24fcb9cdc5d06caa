// Two real services in a network namespace of the test's own (so their LAN
// announcements never leave it): `zu-sync pair` on one shows a code, `zu-sync
// pair <code>` on the other finds it on the LAN and joins, and afterwards each
// one's status shows the other online; the right code on the last try still
// joins, and a device the group revoked is refused however right its code; a
// neighbour announcing a pairing of its own does not stop the join, and the
// host takes pair=1 off the LAN once its attempts are used.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "../../core/node/tests/hand_joiner.hpp"
#include "peer_homes.hpp"
#include "zu/sync/node/group_log.hpp"
#include "zu/net/mdns/mdns.hpp"
#include "zu/testing/netns.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::sync::cli {
namespace {

using namespace std::chrono_literals;
using peer_homes::eventually;
using serve_home::ServeHome;
using zu::testing::NetNamespace;

bool lists_member(const ServeHome& home, std::string_view name) {
  auto v = home.ask_one(R"({"action":"devices"})");
  if (!v || !(*v)["devices"].is_array()) return false;
  for (const auto& d : (*v)["devices"])
    if (d["this"] == false && d["name"] == std::string(name)) return true;
  return false;
}

std::string shown_code(zu::testing::Process& host) {
  auto line = host.read_until("zu-sync pair ");
  if (!line) return {};
  std::smatch m;
  if (!std::regex_search(*line, m, std::regex(R"(zu-sync pair ([0-9]{4}) ?([0-9]{4}))"))) return {};
  return std::string(m[1]) + std::string(m[2]);
}

std::string wrong_code(std::string code) {
  code[7] = code[7] == '0' ? '1' : '0';
  return code;
}

// The next resolution of the device named `name` on the LAN whose pair flag is `pair`.
bool announced_pair(const std::string& name, const std::string& pair) {
  auto browser = net::start_mdns_browser(net::kZusyncServiceType, std::nullopt);
  if (!browser) return false;
  const auto until = net::MdnsClock::now() + peer_homes::kPeerEventDeadline;
  net::LanEvent e;
  while ((*browser)->next(e, until) == net::MdnsBrowser::Wait::Event)
    if (auto* f = std::get_if<net::LanFound>(&e); f && f->txt["n"] == name && f->txt["pair"] == pair) return true;
  return false;
}

class PairTwoServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = NetNamespace::create("cli-pair");
    if (!ns_) GTEST_SKIP() << NetNamespace::unavailable_reason();
    start_both(*ns_, *ns_);
  }

  static void lan_home(ServeHome& home, const char* name) {
    zu::testing::set_var(home.env(), "ZUSYNC_LANG", "en");
    zu::testing::set_var(home.env(), "ZUSYNC_NAME", name);
    zu::testing::set_var(home.env(), "ZUSYNC_MDNS", "1");
  }

  void start_both(const NetNamespace& ns_a, const NetNamespace& ns_b) {
    lan_home(a_, "Desk");
    lan_home(b_, "Laptop");
    serve_a_ = start_in_namespace(a_, ns_a);
    serve_b_ = start_in_namespace(b_, ns_b);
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

  static zu::testing::Process start_in_namespace(const ServeHome& home, const NetNamespace& ns, int run = 0) {
    return home.start_in(ns.name(), run);
  }

  zu::testing::ProcessOptions cli(ServeHome& home, std::vector<std::string> args) const {
    zu::testing::ProcessOptions o;
    o.argv = {zu::testing::built_path(ZU_SYNC_PROGRAM)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = home.env();
    return o;
  }

  // Laptop types four wrong codes, each refused by the exchange itself. They
  // go straight to Desk's port from its link: a wrong code found by the LAN
  // search is only reported when the search ends (one test covers that), and
  // the count of tries is the same either way.
  void spend_four_tries(const std::string& code) {
    auto same = a_.ask_one(R"({"action":"pair.start","fresh":false})");
    ASSERT_TRUE(same && (*same)["code"] == code);
    const std::string link = (*same)["link"].get<std::string>();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(link, m, std::regex("&p=([0-9]+)"))) << link;
    const std::string desk = "127.0.0.1:" + std::string(m[1]);  // both services share the namespace
    for (int i = 1; i <= 4; ++i) {
      auto join = zu::testing::run_process(cli(b_, {"pair", wrong_code(code), "--host", desk}));
      EXPECT_EQ(join.err, "Error: the code is not right\n") << i << " " << join.describe();
    }
  }

  std::optional<NetNamespace> ns_;
  ServeHome a_{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-cli-pair-a"};
  ServeHome b_{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-cli-pair-b"};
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

// The code typed as the host prints it, its two groups as two words, joins.
TEST_F(PairTwoServices, TheCodeTypedAsPrintedInTwoGroupsJoins) {
  zu::testing::Process host(cli(a_, {"pair"}));
  const std::string code = shown_code(host);
  ASSERT_EQ(code.size(), 8u) << host.err();
  auto join = zu::testing::run_process(cli(b_, {"pair", code.substr(0, 4), code.substr(4)}));
  ASSERT_TRUE(join.ok()) << join.describe() << "\n" << b_.log();
  auto done = host.read_until("Done:");
  ASSERT_TRUE(done) << a_.log();
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_TRUE(lists_member(b_, "Desk"));
}

// Ctrl-C or a SIGTERM on the host's `zu-sync pair` ends the pairing on the
// service too: its code no longer joins.
TEST_F(PairTwoServices, AnInterruptedHostCancelsItsCode) {
  for (const int sig : {SIGINT, SIGTERM}) {
    zu::testing::Process host(cli(a_, {"pair"}));
    const std::string code = shown_code(host);
    ASSERT_EQ(code.size(), 8u) << host.err();
    auto open = a_.ask_one(R"({"action":"pair.status"})");
    ASSERT_TRUE(open);
    ASSERT_EQ((*open)["open"], true) << open->dump();
    ASSERT_EQ(::kill(host.pid(), sig), 0);
    const auto exited = host.wait_exit();
    ASSERT_TRUE(exited);
    EXPECT_NE(*exited, 0) << sig;
    auto status = a_.ask_one(R"({"action":"pair.status"})");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["open"], false) << sig << " " << status->dump();
    auto join = zu::testing::run_process(cli(b_, {"pair", code}));
    EXPECT_NE(join.exit_code, 0) << sig << " " << join.describe();
    EXPECT_FALSE(lists_member(b_, "Desk")) << sig;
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

// Four wrong codes, then the right one: the host's `zu-sync pair` waits for
// the fifth exchange instead of giving up when it begins.
TEST_F(PairTwoServices, TheRightCodeOnTheFifthTryJoins) {
  zu::testing::Process host(cli(a_, {"pair"}));
  const std::string code = shown_code(host);
  ASSERT_EQ(code.size(), 8u) << host.err();
  spend_four_tries(code);
  auto join = zu::testing::run_process(cli(b_, {"pair", code}));
  ASSERT_TRUE(join.ok()) << join.describe() << "\n" << a_.log() << "\n" << b_.log();
  auto done = host.read_until("Done:");
  ASSERT_TRUE(done) << host.err() << "\n" << a_.log();
  EXPECT_EQ(*done, "Done: «Laptop» is now one of your devices.");
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_TRUE(lists_member(a_, "Laptop"));
  EXPECT_TRUE(lists_member(b_, "Desk"));
}

// The fifth try held between its key exchange and its confirmation: Desk
// still waits for it (a wait of a second outlasts it, and so does the one of
// `zu-sync pair`), and then its right code pairs.
TEST_F(PairTwoServices, TheHostWaitsOutTheFifthExchange) {
  zu::testing::Process host(cli(a_, {"pair"}));
  const std::string code = shown_code(host);
  ASSERT_EQ(code.size(), 8u) << host.err();
  spend_four_tries(code);
  auto same = a_.ask_one(R"({"action":"pair.start","fresh":false})");
  ASSERT_TRUE(same && (*same)["code"] == code);
  std::smatch m;
  const std::string link = (*same)["link"].get<std::string>();
  ASSERT_TRUE(std::regex_search(link, m, std::regex("&p=([0-9]+)"))) << link;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  ns_->run_in([&] {
    IoContext io(2);
    io.start();
    {
      testing::Device g(io, "G");
      // The four refused tries come from this address too, and each lingers
      // a moment after its refusal: a busy host turns this one away until
      // they are gone, and it is no attempt then, so it is made again.
      std::optional<testing::HandJoiner> fifth;
      std::string started;
      ASSERT_TRUE(zu::testing::eventually([&] {
        fifth.emplace();
        started = fifth->start(g, port, code, node_own_device_info(*g).value().boxk);
        return started != "no_spake" || !fifth->turned_away_busy();
      }));
      ASSERT_EQ(started, "spake");
      auto waited = a_.ask_one(R"({"action":"pair.wait","secs":1})");
      ASSERT_TRUE(waited);
      EXPECT_EQ((*waited)["error"], "timeout") << waited->dump();
      EXPECT_EQ(fifth->confirm(), "accept");
    }
    io.join();
  });
  auto done = host.read_until("Done:");
  ASSERT_TRUE(done) << host.err() << "\n" << a_.log();
  EXPECT_EQ(*done, "Done: «G» is now one of your devices.");
  EXPECT_EQ(host.wait_exit(), 0);
}

// A neighbour pairing with a code of its own announces pair=1 beside Desk.
// Desk is held still until the neighbour has refused Laptop's code, so the
// neighbour is the first host Laptop finds; Laptop then goes on to Desk and
// joins it.
TEST_F(PairTwoServices, ANeighbourAnnouncingAPairingDoesNotStopTheJoin) {
  ServeHome c{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-cli-pair-c"};
  lan_home(c, "Neighbour");
  zu::testing::Process serve_c = start_in_namespace(c, *ns_);
  ASSERT_TRUE(c.wait_listening()) << c.log();
  auto other = c.ask_one(R"({"action":"pair.start"})");
  ASSERT_TRUE(other && (*other)["code"].is_string());
  auto started = a_.ask_one(R"({"action":"pair.start"})");
  ASSERT_TRUE(started && (*started)["code"].is_string());
  const std::string code = (*started)["code"].get<std::string>();
  ASSERT_NE(code, (*other)["code"].get<std::string>());

  ASSERT_EQ(::kill(serve_a_.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{serve_a_.pid()};
  zu::testing::Process join(cli(b_, {"pair", code}));
  ASSERT_TRUE(join.start_error().empty()) << join.start_error();
  EXPECT_TRUE(eventually([&] {
    auto st = c.ask_one(R"({"action":"pair.status"})");
    return st && (*st)["attempts"] == 1;
  })) << c.log();
  ::kill(serve_a_.pid(), SIGCONT);

  ASSERT_EQ(join.wait_exit(), 0) << join.err() << "\n" << b_.log() << "\n" << a_.log();
  EXPECT_TRUE(lists_member(a_, "Laptop"));
  EXPECT_TRUE(lists_member(b_, "Desk"));
  EXPECT_FALSE(lists_member(c, "Laptop"));
  serve_c.terminate();
  EXPECT_EQ(serve_c.wait_exit(), 0) << c.log();
}

// Five wrong codes use Desk's attempts: its announcement says pair=0 at
// once, though the session's time is not up.
TEST_F(PairTwoServices, UsedUpAttemptsWithdrawTheAnnouncement) {
  auto started = a_.ask_one(R"({"action":"pair.start"})");
  ASSERT_TRUE(started && (*started)["code"].is_string());
  const std::string code = (*started)["code"].get<std::string>();
  ns_->run_in([&] { EXPECT_TRUE(announced_pair("Desk", "1")); });
  spend_four_tries(code);
  auto fifth = zu::testing::run_process(cli(b_, {"pair", wrong_code(code)}));
  EXPECT_EQ(fifth.err, "Error: the code is not right\n") << fifth.describe();
  auto status = a_.ask_one(R"({"action":"pair.status"})");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "too_many_attempts") << status->dump();
  ns_->run_in([&] { EXPECT_TRUE(announced_pair("Desk", "0")); });
}

// Laptop joins, Desk revokes it, and Laptop comes back with a fresh store but
// its old key: the right code no longer lets it in, Desk keeps its pairing
// open, and Laptop holds none of the group's keys.
TEST_F(PairTwoServices, ARevokedDeviceIsRefusedEvenWithTheRightCode) {
  auto first = a_.ask_one(R"({"action":"pair.start"})");
  ASSERT_TRUE(first && (*first)["code"].is_string());
  auto joined = zu::testing::run_process(cli(b_, {"pair", (*first)["code"].get<std::string>()}));
  ASSERT_TRUE(joined.ok()) << joined.describe();
  auto removed = zu::testing::run_process(cli(a_, {"revoke", "Laptop", "--yes"}));
  ASSERT_TRUE(removed.ok()) << removed.describe();

  serve_b_.terminate();
  ASSERT_EQ(serve_b_.wait_exit(), 0) << b_.log();
  for (const auto& e : std::filesystem::directory_iterator(b_.path() / "home"))
    if (e.path().filename() != "identity.key") std::filesystem::remove_all(e.path());
  serve_b_ = start_in_namespace(b_, *ns_, 1);
  ASSERT_TRUE(b_.wait_listening(1)) << b_.log(1);

  auto again = a_.ask_one(R"({"action":"pair.start"})");
  ASSERT_TRUE(again && (*again)["code"].is_string());
  auto join = zu::testing::run_process(cli(b_, {"pair", (*again)["code"].get<std::string>()}));
  EXPECT_NE(join.exit_code, 0) << join.describe();
  EXPECT_EQ(join.err, "Error: this device was disconnected from your devices\n") << b_.log(1);
  // The host logs its reason once its side of the exchange is over.
  EXPECT_TRUE(eventually([&] {
    return a_.log().find("emparejar: «Laptop» fue revocado del grupo: no se le vuelve a admitir") != std::string::npos;
  })) << a_.log();
  auto status = a_.ask_one(R"({"action":"pair.status"})");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "waiting") << status->dump();
  EXPECT_EQ((*status)["attempts"], 0);
  EXPECT_FALSE(lists_member(a_, "Laptop"));
  auto devices = b_.ask_one(R"({"action":"devices"})");
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)["group"], nullptr) << devices->dump();
  auto secrets = json::parse(peer_homes::read_text(b_.path() / "home" / "secrets.json"));
  ASSERT_TRUE(secrets);
  EXPECT_TRUE(!secrets->contains("group") || (*secrets)["group"].is_null()) << "group keys on the revoked device";
}

// Two hosts: each service in a namespace of its own, joined by a veth pair.
// B finds A's open pairing on that link, joins with the code, both list the
// other as a member, and the vault's folder syncs across.
class PairTwoHosts : public PairTwoServices {
 protected:
  void SetUp() override {
    ns_ = NetNamespace::create("cli-pair-a");
    ns_b_ = ns_ ? NetNamespace::create("cli-pair-b") : std::nullopt;
    if (!ns_ || !ns_b_) GTEST_SKIP() << NetNamespace::unavailable_reason();
    ASSERT_TRUE(NetNamespace::link(*ns_, *ns_b_, 232));
    zu::testing::set_var(a_.env(), "ZUSYNC_BIND", "10.232.0.1");
    zu::testing::set_var(b_.env(), "ZUSYNC_BIND", "10.232.0.2");
    start_both(*ns_, *ns_b_);
  }
  std::optional<NetNamespace> ns_b_;
};

TEST_F(PairTwoHosts, ACodeJoinsAcrossTheLinkAndTheVaultFolderSyncs) {
  auto started = a_.ask_one(R"({"action":"pair.start"})");
  ASSERT_TRUE(started && (*started)["code"].is_string()) << (started ? started->dump() : a_.log());
  const std::string code = (*started)["code"].get<std::string>();
  auto join = zu::testing::run_process(cli(b_, {"pair", code}));
  ASSERT_TRUE(join.ok()) << join.describe() << "\n" << b_.log() << "\n" << a_.log();
  EXPECT_TRUE(lists_member(a_, "Laptop"));
  EXPECT_TRUE(lists_member(b_, "Desk"));

  for (auto* home : {&a_, &b_}) {
    auto on = zu::testing::run_process(cli(*home, {"folders", "enable", "pass"}));
    ASSERT_TRUE(on.ok()) << on.describe();
  }
  ASSERT_TRUE(eventually([&] { return peer_homes::peer_online(a_) && peer_homes::peer_online(b_); }))
      << a_.log() << "\n" << b_.log();
  peer_homes::write_text(peer_homes::app_folder(a_, "pass") / "zupass-vault.zupass", "vault bytes");
  auto scan = zu::testing::run_process(cli(a_, {"scan", "pass"}));
  ASSERT_TRUE(scan.ok()) << scan.describe();
  EXPECT_TRUE(eventually([&] {
    return peer_homes::read_text(peer_homes::app_folder(b_, "pass") / "zupass-vault.zupass") == "vault bytes";
  })) << b_.log();
}

}  // namespace
}  // namespace zu::sync::cli
