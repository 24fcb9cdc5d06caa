// Two real `zu-sync serve` processes on 127.0.0.1, separate homes and roots,
// static peers at each other, mDNS off, one group laid down beforehand by the
// node's own calls: files, edits and deletions travel both ways, and the
// sessions resume, settle duplicates and stay single.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "peer_homes.hpp"
#include "zu/net/identity.hpp"
#include "zu/testing/built_path.hpp"
#include "zu/testing/netns.hpp"

namespace zu::sync {
namespace {

using namespace std::chrono_literals;
using serve_home::ServeHome;
using namespace peer_homes;

// Two devices of one group, both with the test folder (and the vault's) on.
class TwoPeers : public ::testing::Test {
 protected:
  ServeHome a{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-peer-a"};
  ServeHome b{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-peer-b"};
  std::uint16_t port_a = free_udp_port();
  std::uint16_t port_b = free_udp_port();
  std::string id_a, id_b;
  std::optional<zu::testing::Process> proc_a, proc_b;
  int run_a = 0, run_b = 0;

  void SetUp() override {
    auto ids = peer_homes::make_group_of_two(a, b, port_a, port_b);
    ASSERT_TRUE(ids) << ids.error().text();
    std::tie(id_a, id_b) = *ids;
    for (auto* home : {&a, &b}) {
      zu::testing::set_var(home->env(), "ZUSYNC_SUMMARY_SECS", "1");
      zu::testing::set_var(home->env(), "ZUSYNC_SCAN_SECS", "3600");
    }
  }

  void TearDown() override {
    for (auto* p : {&proc_a, &proc_b})
      if (*p) {
        (*p)->terminate();
        (*p)->wait_exit();
      }
  }

  void start_a() {
    proc_a.emplace(a.start(++run_a));
    ASSERT_TRUE(a.wait_listening(run_a)) << a.log(run_a);
  }
  void start_b() {
    proc_b.emplace(b.start(++run_b));
    ASSERT_TRUE(b.wait_listening(run_b)) << b.log(run_b);
  }
  void start_both() {
    start_a();
    start_b();
  }

  static bool connected(const ServeHome& home, const std::string&) { return peer_online(home); }

  static void scan(const ServeHome& home, std::string_view app = "test") {
    // A scan of a thousand files under the sanitizers on a loaded machine takes a while.
    auto v = home.ask_one(R"({"action":"scan","app":")" + std::string(app) + R"("})", std::chrono::minutes(5));
    ASSERT_TRUE(v);
    ASSERT_EQ((*v)["ok"], true) << v->dump();
  }

  std::filesystem::path folder(const ServeHome& home, std::string_view app = "test") const {
    return app_folder(home, app);
  }
};

TEST_F(TwoPeers, FilesEditsAndDeletionsTravelBothWays) {
  start_both();
  ASSERT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); })) << a.log(run_a) << b.log(run_b);

  // 20 MB of bytes that do not repeat.
  std::string big(20'000'000, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const auto v = rng();
    std::memcpy(big.data() + i, &v, 8);
  }
  write_text(folder(a) / "big.bin", big);
  write_text(folder(a) / "sub/note.txt", "hola");
  scan(a);
  const auto want = sha_hex(big);
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(folder(b) / "big.bin") && sha_hex(read_text(folder(b) / "big.bin")) == want &&
           read_text(folder(b) / "sub/note.txt") == "hola";
  })) << b.log(run_b);

  // A deletion on B reaches A.
  std::filesystem::remove(folder(b) / "sub/note.txt");
  scan(b);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(folder(a) / "sub/note.txt"); })) << a.log(run_a);
  EXPECT_TRUE(std::filesystem::exists(folder(a) / "big.bin"));

  // The vault's folder travels too.
  write_text(folder(a, "pass") / "zupass-vault.zupass", "vault bytes");
  scan(a, "pass");
  ASSERT_TRUE(eventually([&] { return read_text(folder(b, "pass") / "zupass-vault.zupass") == "vault bytes"; }))
      << b.log(run_b);
}

// Nobody asks for a scan here: the service's folder watcher notices the
// writes and its rescan loop records them.
TEST_F(TwoPeers, ChangesInTheFoldersTravelWithoutAScanRequest) {
  start_both();
  ASSERT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); })) << a.log(run_a) << b.log(run_b);
  write_text(folder(a) / "deep/down/seen.txt", "visto");
  ASSERT_TRUE(eventually([&] { return read_text(folder(b) / "deep/down/seen.txt") == "visto"; }))
      << a.log(run_a) << b.log(run_b);
  write_text(folder(b) / "deep/down/seen.txt", "visto y cambiado");
  ASSERT_TRUE(eventually([&] { return read_text(folder(a) / "deep/down/seen.txt") == "visto y cambiado"; }))
      << a.log(run_a) << b.log(run_b);
}

// The files at the top of a folder and what each holds, the service's own
// working files left out.
std::map<std::string, std::string> listing(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().rfind(".zusync-", 0) != 0)
      out[e.path().filename().string()] = read_text(e.path());
  return out;
}

TEST_F(TwoPeers, SimultaneousEditsSettleOnTheSameWinnerAndCopy) {
  start_both();
  ASSERT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); }));
  write_text(folder(a) / "doc.txt", "base");
  scan(a);
  ASSERT_TRUE(eventually([&] { return read_text(folder(b) / "doc.txt") == "base"; }));
  // Both edit before either hears of the other.
  proc_b->terminate();
  proc_b->wait_exit();
  write_text(folder(a) / "doc.txt", "from alfa");
  write_text(folder(b) / "doc.txt", "from beta, longer");
  scan(a);
  start_b();
  scan(b);
  ASSERT_TRUE(eventually([&] {
    const auto la = listing(folder(a)), lb = listing(folder(b));
    return la.size() == 2 && la == lb;
  })) << a.log(run_a) << b.log(run_b);
  const auto both = listing(folder(a));
  std::set<std::string> contents;
  for (const auto& [name, text] : both) contents.insert(text);
  EXPECT_EQ(contents, (std::set<std::string>{"from alfa", "from beta, longer"}));
  EXPECT_TRUE(both.contains("doc.txt"));
}

// The records of every index page A sent in its log since `from`.
std::size_t records_sent(const std::string& log, std::size_t from, const std::string& peer) {
  std::size_t total = 0;
  const std::string marker = "índice para " + peer + ": ";
  for (auto at = log.find(marker, from); at != std::string::npos; at = log.find(marker, at + 1))
    total += std::stoul(log.substr(at + marker.size()));
  return total;
}

TEST_F(TwoPeers, AStoppedPeerResumesFromItsPositionWithoutAFullResend) {
  zu::testing::set_var(a.env(), "ZUSYNC_LOG", "debug");
  // No summary comes in time to ask for a whole index while B catches up.
  zu::testing::set_var(a.env(), "ZUSYNC_SUMMARY_SECS", "600");
  zu::testing::set_var(b.env(), "ZUSYNC_SUMMARY_SECS", "600");
  start_both();
  ASSERT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); }));
  for (int i = 0; i < 10; ++i) write_text(folder(a) / ("first" + std::to_string(i)), "one " + std::to_string(i));
  scan(a);
  ASSERT_TRUE(eventually([&] { return read_text(folder(b) / "first9") == "one 9"; })) << b.log(run_b);

  proc_b->terminate();
  ASSERT_TRUE(proc_b->wait_exit());
  ASSERT_TRUE(eventually([&] { return !connected(a, id_b); }));
  for (int i = 0; i < 1000; ++i) write_text(folder(a) / "many" / std::to_string(i), "many " + std::to_string(i));
  scan(a);
  const std::size_t mark = a.log(run_a).size();
  const auto arrived = [&] {
    std::size_t count = 0;
    for (int i = 0; i < 1000; ++i) count += std::filesystem::exists(folder(b) / "many" / std::to_string(i));
    return count;
  };
  start_b();
  ASSERT_TRUE(eventually([&] { return arrived() == 1000; }, std::chrono::minutes(5))) << b.log(run_b) << a.log(run_a).substr(mark) << arrived();
  EXPECT_EQ(read_text(folder(b) / "many" / "999"), "many 999");
  // Only the rows written while B was away went out again.
  EXPECT_TRUE(eventually([&] { return records_sent(a.log(run_a), mark, id_b) >= 1000; }));
  EXPECT_EQ(records_sent(a.log(run_a), mark, id_b), 1000u) << a.log(run_a).substr(mark);
}

// One number from a service's state.db, read by the sqlite3 tool beside it
// (while the service runs, what it has committed); none when it cannot be read.
std::optional<std::int64_t> db_number(const ServeHome& home, const std::string& query) {
  auto r = zu::testing::run_process({"sqlite3", (home.path() / "home" / "state.db").string(), query});
  if (!r.ok()) return std::nullopt;
  try {
    return std::stoll(r.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// B is killed twice while it takes in a large receive, inside its pages, and
// changes a file once it is back: A gets that change from the announcements
// alone, since every sequence number B sent it stayed true after each crash.
// The receive mixes new files with deletions of files B never had, which B
// only records: each of those wakes B's announcements while its page runs.
TEST_F(TwoPeers, AReceiverKilledMidPageAnnouncesItsNextChangeAboveWhatItSent) {
  // No summary comes in time to ask for a whole index.
  zu::testing::set_var(a.env(), "ZUSYNC_SUMMARY_SECS", "600");
  zu::testing::set_var(b.env(), "ZUSYNC_SUMMARY_SECS", "600");
  start_a();
  // Deletions of at most 40 files, a small part of the folder, so that none is held.
  constexpr int kBase = 250, kSteps = 20, kPerStep = 40, kFiles = kBase + kSteps * kPerStep;
  for (int i = 0; i < kBase; ++i) write_text(folder(a) / "new" / std::to_string(i), "base " + std::to_string(i));
  for (int step = 0; step < kSteps; ++step) {
    const int first = kBase + step * kPerStep;
    for (int i = first; i < first + kPerStep; ++i) {
      write_text(folder(a) / "new" / std::to_string(i), "new " + std::to_string(i));
      write_text(folder(a) / "gone" / std::to_string(i), "gone " + std::to_string(i));
    }
    scan(a);
    for (int i = first; i < first + kPerStep; ++i) std::filesystem::remove(folder(a) / "gone" / std::to_string(i));
    scan(a);
  }
  const auto arrived = [&] {
    int count = 0;
    for (int i = 0; i < kFiles; ++i) count += std::filesystem::exists(folder(b) / "new" / std::to_string(i));
    return count;
  };
  // How far A has B's rows, and B's counter as committed.
  const std::string sent_query = "SELECT remote_seq FROM peers WHERE id='" + id_b + "';";
  const std::string kept_query = "SELECT v FROM meta WHERE k='seq';";
  const auto leaked = [&] {
    const auto sent = db_number(a, sent_query), kept = db_number(b, kept_query);
    return sent && kept && *sent > *kept;
  };
  start_b();
  // B dies the moment A holds a number B has not committed, if that ever
  // happens; else inside its second and third pages (A announces 500 rows
  // at a time: the first page holds 375 files, the next ones about 250).
  for (const int kill_at : {450, 700}) {
    SCOPED_TRACE(kill_at);
    ASSERT_TRUE(eventually([&] { return leaked() || arrived() >= kill_at; }, std::chrono::minutes(5))) << b.log(run_b);
    proc_b->kill_group();
    ASSERT_TRUE(proc_b->wait_exit());
    ASSERT_TRUE(eventually([&] { return !connected(a, id_b); }));
    const auto sent = db_number(a, sent_query), kept = db_number(b, kept_query);
    ASSERT_TRUE(sent && kept);
    EXPECT_LE(*sent, *kept) << "A was sent rows up to " << *sent << ", B kept its counter at " << *kept;
    start_b();
  }
  const std::size_t mark_a = a.log(run_a).size();
  ASSERT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); }));
  write_text(folder(b) / "changed-after-the-crashes", "made on B after its crashes");
  scan(b);
  EXPECT_TRUE(eventually([&] { return read_text(folder(a) / "changed-after-the-crashes") == "made on B after its crashes"; }))
      << a.log(run_a).substr(mark_a);
  EXPECT_EQ(a.log(run_a).find("no coincide con el nuestro", mark_a), std::string::npos) << a.log(run_a).substr(mark_a);
  EXPECT_TRUE(eventually([&] { return arrived() == kFiles; }, std::chrono::minutes(5))) << b.log(run_b);
}

TEST_F(TwoPeers, AFolderChangedDuringTheHelloClosesWithTheFolderCodeAndReconnects) {
  zu::testing::set_var(a.env(), "ZUSYNC_LOG", "debug");
  zu::testing::set_var(a.env(), "ZUSYNC_TEST_HELLO_DELAY_MS", "3000");
  start_both();
  // B has finished its side of the hello while A still waits in its own.
  ASSERT_TRUE(eventually([&] { return connected(b, id_a); }));
  auto off = a.ask_one(R"({"action":"folders.disable","app":"test"})");
  ASSERT_TRUE(off);
  ASSERT_EQ((*off)["ok"], true) << off->dump();
  ASSERT_TRUE(eventually([&] {
    const auto log = a.log(run_a);
    return log.find("las carpetas cambiaron durante el saludo") != std::string::npos &&
           log.find("carpetas en común: pass\n") != std::string::npos;
  })) << a.log(run_a);
  EXPECT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); }));
}

// Sessions this device registered since it started (each one a connection
// whose hello completed), from its status.
std::int64_t sessions_opened(const ServeHome& home) {
  auto v = home.ask_one(R"({"action":"status"})");
  if (!v || !(*v)["stats"].is_object()) return -1;
  return (*v)["stats"]["sessions_opened"].get<std::int64_t>();
}

// The device with the larger id is killed and started again while its peer
// still holds the dead session: the peer takes the new session at once
// instead of refusing it as a duplicate until the idle time-out, and the
// restarted device does not dial again and again meanwhile.
TEST_F(TwoPeers, AKilledHigherIdPeerIsTakenBackAtOnceWhenItComesBack) {
  start_both();
  ASSERT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); })) << a.log(run_a) << b.log(run_b);
  const bool a_higher = id_a > id_b;
  ServeHome& high = a_higher ? a : b;
  ServeHome& low = a_higher ? b : a;
  auto& proc_high = a_higher ? proc_a : proc_b;
  const int& run_low = a_higher ? run_b : run_a;
  const int& run_high = a_higher ? run_a : run_b;
  const std::string id_high = a_higher ? id_a : id_b;

  proc_high->kill_group(SIGKILL);
  ASSERT_TRUE(proc_high->wait_exit());
  const std::size_t mark = low.log(run_low).size();
  const auto restarted = std::chrono::steady_clock::now();
  a_higher ? start_a() : start_b();
  write_text(folder(low) / "after-restart.txt", "otra vez");
  scan(low);
  ASSERT_TRUE(eventually([&] { return read_text(folder(high) / "after-restart.txt") == "otra vez"; }))
      << low.log(run_low).substr(mark) << high.log(run_high);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
  std::cout << "change reached the restarted device " << took.count() << " ms after its start\n";
  RecordProperty("restart_to_change_ms", static_cast<int>(took.count()));

  // The dead session ended at once, not by the idle time-out: replaced here by
  // the new one, or ended by the restarted endpoint's stateless reset,
  // whichever came first.
  const std::string since = low.log(run_low).substr(mark);
  const std::string gone = "desconectado de " + net::format_device_id(id_high) + ": ";
  const auto at = since.find(gone);
  ASSERT_NE(at, std::string::npos) << since;
  const std::string reason = since.substr(at + gone.size(), since.find('\n', at) - at - gone.size());
  EXPECT_TRUE(reason.find("cerrada aquí") != std::string::npos ||
              reason.find("el otro lado se reinició") != std::string::npos)
      << reason;
  const auto opened = sessions_opened(high);
  EXPECT_GE(opened, 1);
  EXPECT_LT(opened, 10) << high.log(run_high);
}

// A device removed from the group while its session is up is handed the
// records that remove it before the session closes: it knows it was revoked,
// says so, stops dialling and offers no pairing.
TEST_F(TwoPeers, ARemovedDeviceLearnsItWasRevokedAndStopsDialling) {
  start_both();
  ASSERT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); })) << a.log(run_a) << b.log(run_b);
  auto removed = a.ask_one(R"({"action":"device.remove","device":")" + id_b + R"("})");
  ASSERT_TRUE(removed);
  ASSERT_EQ((*removed)["ok"], true) << removed->dump();

  const auto this_revoked = [&] {
    auto v = b.ask_one(R"({"action":"devices"})");
    return v && (*v)["this_revoked"] == true;
  };
  ASSERT_TRUE(eventually(this_revoked)) << b.log(run_b);
  EXPECT_NE(b.log(run_b).find("este aparato ha sido revocado del grupo: deja de sincronizar"), std::string::npos)
      << b.log(run_b);
  auto pair = b.ask_one(R"({"action":"pair.start"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)["error"], "revoked") << pair->dump();
  // It stays told across a restart, and dials nobody.
  proc_b->terminate();
  ASSERT_TRUE(proc_b->wait_exit());
  start_b();
  EXPECT_TRUE(this_revoked()) << b.log(run_b);
  EXPECT_EQ(sessions_opened(b), 0) << b.log(run_b);
}

// What a folder's entry in the status says of the other device.
std::string peer_state(const ServeHome& home, std::string_view app = "test") {
  auto v = home.ask_one(R"({"action":"status"})");
  if (!v) return "";
  for (const auto& f : (*v)["folders"])
    if (f["app"] == std::string(app) && f["peers"].is_array() && f["peers"].size() == 1) return f["peers"][0]["state"].get<std::string>();
  return "";
}

TEST_F(TwoPeers, FolderStatesAgreeAndALastingDifferenceIsRepairedFromAWholeIndex) {
  start_both();
  ASSERT_TRUE(eventually([&] { return connected(a, id_b) && connected(b, id_a); }));
  write_text(folder(a) / "sub/note.txt", "hola");
  scan(a);
  ASSERT_TRUE(eventually([&] { return read_text(folder(b) / "sub/note.txt") == "hola"; })) << b.log(run_b);
  // Once their summaries agree, each reads the other as up to date.
  EXPECT_TRUE(eventually([&] { return peer_state(a) == "ok" && peer_state(b) == "ok"; }))
      << peer_state(a) << " " << peer_state(b);

  // A forgets the file behind the announcements' back: its position at B is
  // past the file, so only the summaries can show what is missing.
  proc_a->terminate();
  ASSERT_EQ(proc_a->wait_exit(), 0);
  auto forget = zu::testing::run_process(
      {"sqlite3", (a.path() / "home" / "state.db").string(), "DELETE FROM files WHERE folder='test' AND path='sub/note.txt';"});
  ASSERT_TRUE(forget.ok()) << forget.describe();
  std::filesystem::remove(folder(a) / "sub/note.txt");
  start_a();
  ASSERT_TRUE(eventually([&] { return read_text(folder(a) / "sub/note.txt") == "hola"; })) << a.log(run_a);
  EXPECT_NE(a.log(run_a).find("no coincide con el nuestro: se le pide el índice entero"), std::string::npos)
      << a.log(run_a);
  EXPECT_TRUE(eventually([&] { return peer_state(a) == "ok" && peer_state(b) == "ok"; }))
      << peer_state(a) << " " << peer_state(b);
}

// Two devices on hosts of their own (network namespaces) joined by a switch
// in a third, which the test can cut: both ends then lose their carrier and
// what they send is dropped without an error, as when a Wi-Fi link goes.
class TwoHostsOnASwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_a = zu::testing::NetNamespace::create("sync-a");
    ns_b = ns_a ? zu::testing::NetNamespace::create("sync-b") : std::nullopt;
    ns_switch = ns_b ? zu::testing::NetNamespace::create("sync-sw") : std::nullopt;
    if (!ns_switch) GTEST_SKIP() << zu::testing::NetNamespace::unavailable_reason();
    ASSERT_TRUE(zu::testing::NetNamespace::link_through(*ns_a, *ns_switch, *ns_b, 233));
    const std::uint16_t port_a = 41'001, port_b = 41'002;  // each host is a fresh namespace
    auto ids = peer_homes::make_group_of_two(a, b, port_a, port_b);
    ASSERT_TRUE(ids) << ids.error().text();
    zu::testing::set_var(a.env(), "ZUSYNC_BIND", "10.233.0.1");
    zu::testing::set_var(b.env(), "ZUSYNC_BIND", "10.233.0.2");
    zu::testing::set_var(a.env(), "ZUSYNC_STATIC_PEERS", "10.233.0.2:" + std::to_string(port_b));
    zu::testing::set_var(b.env(), "ZUSYNC_STATIC_PEERS", "10.233.0.1:" + std::to_string(port_a));
    for (auto* home : {&a, &b}) zu::testing::set_var(home->env(), "ZUSYNC_SCAN_SECS", "3600");
    proc_a.emplace(a.start_in(ns_a->name()));
    proc_b.emplace(b.start_in(ns_b->name()));
    ASSERT_TRUE(a.wait_listening()) << a.log();
    ASSERT_TRUE(b.wait_listening()) << b.log();
  }

  void TearDown() override {
    for (auto* p : {&proc_a, &proc_b})
      if (*p) {
        (*p)->terminate();
        (*p)->wait_exit();
      }
  }

  std::optional<zu::testing::NetNamespace> ns_a, ns_b, ns_switch;
  ServeHome a{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-cut-a"};
  ServeHome b{zu::testing::built_path(ZU_SYNC_PROGRAM), "zu-cut-b"};
  std::optional<zu::testing::Process> proc_a, proc_b;
};

// A cut shorter than the connections' idle time-out, with edits on both
// sides meanwhile (a file each, and one file both change): once the link is
// back, both folders hold the same files, the common one as a winner and a
// copy. The cut is made at the switch, and by one host taking its own link
// down.
TEST_F(TwoHostsOnASwitch, EditsOnBothSidesOfAShortCutMeetOnceTheLinkIsBack) {
  ASSERT_TRUE(eventually([&] { return peer_online(a) && peer_online(b); })) << a.log() << b.log();
  const auto fa = app_folder(a), fb = app_folder(b);
  const std::pair<const char*, zu::testing::NetNamespace*> cuts[] = {{"at the switch", &*ns_switch},
                                                                     {"by A's own link", &*ns_a}};
  int n = 0;
  for (const auto& [where, cut] : cuts) {
    SCOPED_TRACE(where);
    const std::string both = "both" + std::to_string(n), from_a = "from-a" + std::to_string(n),
                      from_b = "from-b" + std::to_string(n);
    ++n;
    write_text(fa / both, "antes");
    ASSERT_TRUE(a.ask_one(R"({"action":"scan","app":"test"})"));
    ASSERT_TRUE(eventually([&] { return read_text(fb / both) == "antes"; })) << b.log();

    ASSERT_TRUE(cut->set_ports_up(false));
    const auto cut_at = std::chrono::steady_clock::now();
    write_text(fa / from_a, "hecho en A");
    write_text(fb / from_b, "hecho en B");
    write_text(fa / both, "cambiado en A");
    write_text(fb / both, "cambiado en B");
    ASSERT_TRUE(a.ask_one(R"({"action":"scan","app":"test"})"));
    ASSERT_TRUE(b.ask_one(R"({"action":"scan","app":"test"})"));
    // The cut lasts 4.5 s.
    std::this_thread::sleep_until(cut_at + 4500ms);
    ASSERT_TRUE(cut->set_ports_up(true));
    const auto back_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
      const auto la = listing(fa);
      return la.contains(from_b) && la.size() == listing(fb).size() && la == listing(fb);
    })) << a.log() << b.log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back_at);
    std::cout << "cut " << where << ": converged " << took.count() << " ms after the link came back\n";
    const auto la = listing(fa);
    EXPECT_EQ(la.at(from_a), "hecho en A");
    EXPECT_EQ(la.at(from_b), "hecho en B");
    std::set<std::string> versions;
    for (const auto& [name, text] : la)
      if (name.rfind(both, 0) == 0) versions.insert(text);
    EXPECT_EQ(versions, (std::set<std::string>{"cambiado en A", "cambiado en B"}));
  }
}

}  // namespace
}  // namespace zu::sync

namespace zu::sync {
namespace {

// A trashed version saved outside the folders: only to an absolute path (a
// relative one would land wherever the service runs), and readable by this
// user alone, since it may be a vault.
TEST_F(TwoPeers, ATrashedVersionIsRestoredOnlyToAnAbsolutePathAndPrivately) {
  start_a();
  write_text(folder(a) / "doc.txt", "first");
  scan(a);
  write_text(folder(a) / "doc.txt", "second");
  scan(a);
  const auto list = a.ask_one(R"({"action":"trash.list","app":"test"})");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["items"].size(), 1u) << list->dump();
  const std::string id = std::to_string((*list)["items"][0]["id"].get<std::int64_t>());
  const auto out = a.root() / "restored.txt";
  for (const std::string to : {"restored.txt", "./restored.txt", ""}) {
    const auto refused = a.ask_one(R"({"action":"trash.restore","id":)" + id + R"(,"to":")" + to + R"("})");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], "bad_path") << to << " -> " << refused->dump();
  }
  const auto saved = a.ask_one(R"({"action":"trash.restore","id":)" + id + R"(,"to":")" + out.string() + R"("})");
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["ok"], true) << saved->dump();
  EXPECT_EQ(read_text(out), "first");
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace zu::sync
