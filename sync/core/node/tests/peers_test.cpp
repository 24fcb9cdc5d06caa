// Peer sessions in one process over real QUIC on loopback: the dial back-off
// and route order, the summary judgement, and a hostile member speaking the
// protocol by hand, whose bad frames, records and requests are refused.
#include <gtest/gtest.h>

#include "node_fixture.hpp"
#include "zu/executor.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/node/peers.hpp"
#include "zu/sync/node/summaries.hpp"
#include "zu/sync/node/wire_seal.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {
namespace {

using namespace std::chrono_literals;
using testing::TestNode;

template <class F>
bool eventually(F&& f) {
  const auto until = std::chrono::steady_clock::now() + ::zu::testing::kEventDeadline;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Deadline soon() { return Clock::now() + ::zu::testing::kEventDeadline; }

AppRef app_ref(std::string_view id) {
  const auto m = find_app_manifest(id);
  return AppRef{m->id, m->dir};
}

TEST(DialBackoff, DoublesFromOneSecondToThirty) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<DialBackoff> b;
  std::vector<std::int64_t> secs;
  for (int i = 0; i < 7; ++i) {
    b = dial_backoff_after_failure(b, now);
    secs.push_back(std::chrono::duration_cast<std::chrono::seconds>(b->delay).count());
    EXPECT_EQ(b->next_attempt, now + b->delay);
  }
  EXPECT_EQ(secs, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30}));
}

TEST(PeerRoutes, LanFirstThenStoredThenStaticEachOnceByRank) {
  TestNode a("alfa"), b("beta");
  ASSERT_TRUE(node_create_group(*a));
  testing::pair(a, b);
  const auto addr = [](const char* t) { return *parse_socket_address(t); };
  {
    std::lock_guard lock(a->lan_mu);
    a->lan_addrs[b->device_id] = {addr("8.8.8.8:1"), addr("192.168.1.5:2")};
  }
  {
    auto guard = a->engine->lock_db();
    ASSERT_TRUE(db_add_peer(guard.db, b->device_id, b->key_hex));
    ASSERT_TRUE(db_update_peer_route(guard.db, b->device_id,
                                     std::vector<std::string>{"192.168.1.5:2", "100.64.0.9:3", "bogus", "10.0.0.1:4"},
                                     "lan", 1));
  }
  const auto routes = node_refresh_peer_routes(*a, b->device_id);
  std::vector<std::string> texts;
  for (const auto& r : routes) texts.push_back(r.to_string());
  // The fixture's configuration has the tailscale switch on and no static peers.
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.5:2", "10.0.0.1:4", "100.64.0.9:3", "8.8.8.8:1"}));
}

TEST(Summaries, ALastingDifferenceScansOnTheSecondAndAsksOnTheThird) {
  TestNode a("alfa"), b("beta");
  ASSERT_TRUE(node_create_group(*a));
  testing::pair(a, b);
  ASSERT_TRUE(node_set_folder_enabled(*a, app_ref("test"), true));
  {
    std::lock_guard lock(a->scan_mu);
    a->scan_queue.clear();
  }
  const std::vector<std::string> session{"test"};
  const std::vector<std::string> folders{"test"};
  const std::map<std::string, std::string> sums{{"test", std::string(32, 'f')}};
  const auto judge = [&] { return node_compare_summary(*a, b->device_id, session, folders, sums); };
  auto first = judge();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_TRUE(a->scan_queue.empty());
  auto second = judge();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(a->scan_queue.contains("test"));
  auto third = judge();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(**third, (Msg{Msg::Want{0}}));
  // Within the minute the same lasting difference asks nothing again.
  for (int i = 0; i < 3; ++i) {
    auto again = judge();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  // A changed set of shared folders ends the session.
  auto changed = node_compare_summary(*a, b->device_id, std::vector<std::string>{}, folders, sums);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "las carpetas en común cambiaron ( \u2192 test): se rehace la sesión");
}

// Node A on a real endpoint; H, a member, speaks to it by hand.
class HostilePeer : public ::testing::Test {
 protected:
  IoContext io{2};
  TestNode a{"alfa"}, h{"hostil"};
  std::shared_ptr<PeerNetwork> net;
  std::shared_ptr<net::QuicEndpoint> hep;
  std::shared_ptr<net::QuicConnection> conn;
  std::unique_ptr<net::QuicStream> control;

  void SetUp() override {
    io.start();
    ASSERT_TRUE(node_create_group(*a));
    testing::pair(a, h);
    for (const char* app : {"test", "pass"}) ASSERT_TRUE(node_set_folder_enabled(*a, app_ref(app), true));
    ASSERT_TRUE(node_set_folder_enabled(*h, app_ref("test"), true));
    const net::UdpEndpoint local(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto amux = net::bind_udp_socket(io.executor(), local).value();
    auto aep = net::start_quic_endpoint(io.executor(), amux,
                                        net::quic_server_config(a->identity, net::kPeerAlpn, 2s, 30s, {}).value())
                   .value();
    aep->set_default_client_config(net::quic_client_config(a->identity, net::kPeerAlpn, 2s, 30s).value());
    net = std::make_shared<PeerNetwork>(a.node, aep);
    net->start();
    auto hmux = net::bind_udp_socket(io.executor(), local).value();
    hep = net::start_quic_endpoint(io.executor(), hmux,
                                   net::quic_server_config(h->identity, net::kPeerAlpn, 2s, 30s, {}).value())
              .value();
    hep->set_default_client_config(net::quic_client_config(h->identity, net::kPeerAlpn, 2s, 30s).value());
    conn = hep->connect(amux->local_endpoint(), net::kPeerServerName).value();
    ASSERT_TRUE(hep->wait_handshake(conn, soon()));
    control = conn->open_stream(soon()).value();
    Msg::Hello hello;
    hello.proto = PEER_PROTO;
    hello.device = h->device_id;
    hello.name = "hostil";
    hello.platform = "linux";
    hello.group = node_group_snapshot(*h).group;
    hello.folders = {"test"};
    ASSERT_TRUE(write_msg_frame(*control, Msg{hello}, soon()));
    auto theirs = read_msg_frame(*control, soon());
    ASSERT_TRUE(theirs && *theirs);
    ASSERT_TRUE(std::holds_alternative<Msg::Hello>((*theirs)->v));
  }

  void TearDown() override {
    control.reset();
    if (conn) conn->close(0, "");
    conn.reset();
    net->stop();
    hep->close();
    io.join();
  }

  std::int64_t remote_seq() {
    auto guard = a->engine->lock_db();
    auto row = db_get_peer(guard.db, h->device_id);
    return row && *row ? (*row)->remote_seq : -1;
  }

  WireRec sealed(FileRec rec) {
    auto ring = node_keyring_copy(*h);
    return seal_wire_record(*ring, rec).value();
  }

  static FileRec record(std::string folder, std::string path, std::int64_t seq) {
    FileRec r;
    r.folder = std::move(folder);
    r.path = std::move(path);
    r.size = 0;
    r.sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    r.vv["HOSTILE"] = 1;
    r.by = "HOSTILE";
    r.at = 1;
    r.seq = seq;
    return r;
  }
};

TEST_F(HostilePeer, RefusesWhatItMayNotDoAndEndsOnAnOversizeFrame) {
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a->sessions_mu);
    return a->sessions.contains(h->device_id);
  }));
  // A chunk it does not hold: the answer is "absent", and counted.
  const auto absent = fetch_chunk_from_peer(*conn, std::string(64, 'a'), 60s);
  EXPECT_EQ(absent.kind, ChunkFetchResult::Kind::Absent);
  const auto upper = fetch_chunk_from_peer(*conn, std::string(64, 'A'), 60s);
  EXPECT_EQ(upper.kind, ChunkFetchResult::Kind::Absent);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(a->stats_mu);
    return a->stats.chunks_served == 2;
  }));

  // A group record with a broken signature is not stored.
  std::size_t stored_records = 0;
  {
    auto guard = a->engine->lock_db();
    stored_records = db_load_group_records(guard.db).value().size();
  }
  auto records = db_load_group_records(h->engine->lock_db().db).value();
  ASSERT_FALSE(records.empty());
  Record bad = records.back();
  bad.sig[0] = bad.sig[0] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(write_msg_frame(*control, Msg{Msg::Records{{bad}}}, soon()));

  // A path out of the folder, a folder it does not share, and a record whose
  // seal was tampered with: none is written.
  Msg::Index index;
  index.recs.push_back(sealed(record("test", "../evil.txt", 5)));
  index.recs.push_back(sealed(record("pass", "zupass-vault.zupass", 6)));
  auto broken = sealed(record("test", "ok.txt", 7));
  auto& ch = broken.sealed[broken.sealed.size() - 6];  // inside the tag
  ch = ch == 'A' ? 'B' : 'A';
  index.recs.push_back(broken);
  index.last = 7;
  ASSERT_TRUE(write_msg_frame(*control, Msg{index}, soon()));
  ASSERT_TRUE(eventually([&] { return remote_seq() == 7; }));
  {
    auto guard = a->engine->lock_db();
    EXPECT_EQ(db_load_group_records(guard.db).value().size(), stored_records);
    EXPECT_TRUE(db_list_folder_files(guard.db, "test").value().empty());
    EXPECT_TRUE(db_list_folder_files(guard.db, "pass").value().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(a->engine->config().root / "evil.txt"));
  EXPECT_FALSE(std::filesystem::exists(a->engine->config().root / "Zu Pass" / "zupass-vault.zupass"));

  // A frame above 16 MiB ends the session; the connection is closed.
  const std::uint8_t huge[4] = {0x01, 0x00, 0x00, 0x01};
  ASSERT_TRUE(control->write_all(huge, soon()).ok());
  const auto closed = conn->wait_closed(soon());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, kCloseBye);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(a->sessions_mu);
    return !a->sessions.contains(h->device_id);
  }));
}

TEST_F(HostilePeer, ASecondHelloFromTheLargerDialerIsRefusedAsDuplicate) {
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a->sessions_mu);
    return a->sessions.contains(h->device_id);
  }));
  auto second = hep->connect(conn->remote(), net::kPeerServerName).value();
  ASSERT_TRUE(hep->wait_handshake(second, soon()));
  auto stream = second->open_stream(soon()).value();
  Msg::Hello hello;
  hello.proto = PEER_PROTO;
  hello.device = h->device_id;
  hello.group = node_group_snapshot(*h).group;
  hello.folders = {"test"};
  ASSERT_TRUE(write_msg_frame(*stream, Msg{hello}, soon()));
  if (h->device_id >= a->device_id) {
    const auto closed = second->wait_closed(soon());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, kCloseDuplicate);
    EXPECT_EQ(closed->reason, "duplicate");
    EXPECT_FALSE(conn->closed());
  } else {
    // The smaller dialer's new connection replaces the live session.
    EXPECT_TRUE(conn->wait_closed(soon()));
    EXPECT_EQ(conn->close_info()->code, kCloseDuplicate);
  }
}

}  // namespace
}  // namespace zu::sync
