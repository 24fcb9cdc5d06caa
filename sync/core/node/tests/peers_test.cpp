// Peer sessions in one process over real QUIC on loopback: the dial back-off
// and route order, the summary judgement, and a hostile member speaking the
// protocol by hand, whose bad frames, records and requests are refused: it
// gets no chunk of a folder it does not share, and a change of its own is
// credited to it whatever author it names.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "node_fixture.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/executor.hpp"
#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/node/peers.hpp"
#include "zu/sync/node/summaries.hpp"
#include "zu/sync/node/wire_seal.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/peer_rows.hpp"
#include "zu/testing/proc_status.hpp"

namespace zu::sync {
namespace {

using namespace std::chrono_literals;
using testing::TestNode;
using ::zu::testing::eventually;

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

TEST(WorkBound, RoomPerKeyAndInAllComesBackWithTheSlot) {
  WorkBound bound(3, 2);
  auto a1 = bound.try_take("a");
  auto a2 = bound.try_take("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(bound.try_take("a"));  // the key's room
  auto b1 = bound.try_take("b");
  ASSERT_TRUE(b1);
  EXPECT_FALSE(bound.try_take("c"));  // the whole
  EXPECT_EQ(bound.in_use(), 3u);
  a1.reset();
  EXPECT_TRUE(bound.try_take("c"));  // taken and given back at once
  // A waiter gets the room a slot gives back, or gives up when told to.
  std::thread giver([&] { b1.reset(); });
  auto waited = bound.take("b", [] { return false; });
  giver.join();
  EXPECT_TRUE(waited);
  auto a3 = bound.try_take("a");
  ASSERT_TRUE(a3);
  EXPECT_FALSE(bound.take("a", [] { return true; }));
}

// A system that refuses threads (a task limit reached) fails the work, and
// the process carries on. The child runs as an unprivileged user allowed one
// process, so every new thread is refused.
TEST(TaskThreads, AThreadTheSystemRefusesIsAnErrorNotACrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    TaskThreads threads;
    const auto st = threads.spawn([] {});
    if (st) ::_exit(1);
    ::_exit(st.error().text().starts_with("no se pudo iniciar un hilo") ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ByteBudget, ReservationsStayWithinTheBudgetAndShrink) {
  ByteBudget budget(100);
  auto r1 = budget.reserve(60, std::nullopt);
  ASSERT_TRUE(r1);
  EXPECT_FALSE(budget.reserve(50, Clock::now() + 10ms));  // would pass 100
  r1->shrink_to(20);
  EXPECT_EQ(budget.in_flight(), 20u);
  auto r2 = budget.reserve(500, Clock::now() + 10ms);  // at most the whole budget: waits for r1
  EXPECT_FALSE(r2);
  r1.reset();
  EXPECT_EQ(budget.in_flight(), 0u);
  auto r3 = budget.reserve(500, std::nullopt);
  ASSERT_TRUE(r3);
  EXPECT_EQ(budget.in_flight(), 100u);
}

// A buffer that comes back is reused, memory and all, and at most `keep`
// wait idle; trim() frees them, so a finished transfer leaves nothing
// behind. A buffer outliving the pool's handle still finds its way home.
TEST(ReplyBuffers, ReusedUpToTheirBoundAndFreedByTrim) {
  auto pool = std::make_shared<ReplyBuffers>(2);
  auto a = pool->take(), b = pool->take(), c = pool->take();
  for (const auto* x : {a.get(), b.get(), c.get()}) {
    EXPECT_TRUE(x->empty());
    EXPECT_GE(x->capacity(), MAX_CHUNK_REPLY_LEN);
  }
  a->resize(1000);
  const auto* memory = a->data();
  a.reset();
  EXPECT_EQ(pool->idle(), 1u);
  auto d = pool->take();  // a's memory again, emptied
  EXPECT_EQ(d->data(), memory);
  EXPECT_TRUE(d->empty());
  d.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(pool->idle(), 2u);  // the third went: two are kept at most
  pool->trim();
  EXPECT_EQ(pool->idle(), 0u);

  auto e = pool->take();
  const std::weak_ptr<ReplyBuffers> watch = pool;
  pool.reset();  // the server is gone; e is still on a stream
  EXPECT_FALSE(watch.expired());
  e.reset();
  EXPECT_TRUE(watch.expired());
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
  a->scan_queue.take_all();
  const std::vector<std::string> session{"test"};
  const std::vector<std::string> folders{"test"};
  const std::map<std::string, std::string> sums{{"test", std::string(32, 'f')}};
  const auto judge = [&] { return node_compare_summary(*a, b->device_id, session, folders, sums); };
  auto first = judge();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_TRUE(a->scan_queue.snapshot().empty());
  auto second = judge();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(a->scan_queue.snapshot().contains("test"));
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

struct Endpoint {
  std::shared_ptr<net::Mux> mux;
  std::shared_ptr<net::QuicEndpoint> ep;
};

Endpoint loopback_endpoint(IoContext& io, const net::DeviceIdentity& id) {
  const net::UdpEndpoint local(boost::asio::ip::make_address("127.0.0.1"), 0);
  Endpoint e;
  e.mux = net::bind_udp_socket(io.executor(), local).value();
  e.ep = net::start_quic_endpoint(io.executor(), e.mux, net::quic_server_config(id, net::kPeerAlpn, 2s, 30s, {}).value())
             .value();
  e.ep->set_default_client_config(net::quic_client_config(id, net::kPeerAlpn, 2s, 30s).value());
  return e;
}

// Two paired devices and a running context for their endpoints.
struct Paired {
  IoContext io{2};
  TestNode a{"alfa"}, h{"otro"};
  Paired() {
    io.start();
    EXPECT_TRUE(node_create_group(*a));
    testing::pair(a, h);
  }
};

// A revoked device answers a member's connection with 3 "not_member", even
// while a pairing is open, and starts no dial cycle.
TEST(RevokedDevice, NeitherAcceptsNorDials) {
  Paired p;
  auto& [io, a, h] = p;
  a->self_revoked.store(true);
  bool hosted = false;
  a->hooks.pairing_open = [] { return true; };
  a->hooks.pair_host = [&](std::shared_ptr<net::QuicConnection>, std::array<std::uint8_t, 32>) -> Status {
    hosted = true;
    return {};
  };
  auto ea = loopback_endpoint(io, a->identity);
  auto eh = loopback_endpoint(io, h->identity);
  auto net = std::make_shared<PeerNetwork>(a.node, ea.ep);
  net->start();
  net->supervise_once();
  {
    std::lock_guard lock(a->dialing_mu);
    EXPECT_TRUE(a->dialing_peers.empty());
  }
  auto conn = eh.ep->connect(ea.mux->local_endpoint(), net::kPeerServerName).value();
  ASSERT_TRUE(eh.ep->wait_handshake(conn, soon()));
  const auto closed = conn->wait_closed(soon());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, kCloseNotMember);
  EXPECT_EQ(closed->reason, "not_member");
  EXPECT_FALSE(hosted);
  conn.reset();
  net->stop();
  eh.ep->close();
  io.join();
}

// A session as the pending task sees it: only its connection.
class ConnectionOnly final : public PeerSession {
 public:
  explicit ConnectionOnly(std::shared_ptr<net::QuicConnection> c) : conn_(std::move(c)) {}
  void close(std::uint32_t code, std::string_view reason) override { conn_->close(code, reason); }
  bool offer(const Msg&) override { return false; }
  std::shared_ptr<net::QuicConnection> quic_connection() const override { return conn_; }

 private:
  std::shared_ptr<net::QuicConnection> conn_;
};

// Answers every chunk request on its connections with what `lookup` gives
// for the id (none: absent).
using ChunkLookup = std::function<std::optional<std::vector<std::uint8_t>>(const std::string& id)>;
void serve_chunks(const std::shared_ptr<net::QuicConnection>& conn, const ChunkLookup& lookup) {
  for (;;) {
    auto stream = conn->accept_stream(std::nullopt);
    if (!stream) return;
    std::array<std::uint8_t, CHUNK_REQUEST_LEN> request{};
    if (!(*stream)->read_exact(request, soon()).ok()) continue;
    const auto id = chunk_request_id(request);
    const auto bytes = id ? lookup(*id) : std::nullopt;
    const auto reply = bytes ? chunk_reply_bytes(std::span<const std::uint8_t>(*bytes)) : chunk_reply_bytes(std::nullopt);
    (void)(*stream)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), soon());
    (void)(*stream)->finish(soon());
  }
}

// Queues rec on A as H's first version, pending from the session "SENDER".
void queue_from_sender(TestNode& a, TestNode& h, FileRec& rec) {
  rec.vv[h->device_id] = 1;
  rec.by = h->device_id;
  rec.at = 1;
  rec.seq = 1;
  auto guard = a->engine->lock_db();
  ASSERT_TRUE(db_queue_pending(guard.db, rec, "SENDER", 1));
}

// Node A with sessions to holders that H's identity serves, each answering
// chunk requests through its own lookup.
struct Holders {
  Endpoint a_end;
  std::vector<Endpoint> ends;
  std::vector<std::thread> servers;

  Holders(IoContext& io, TestNode& a, TestNode& h,
          const std::vector<std::pair<std::string, ChunkLookup>>& sessions)
      : a_end(loopback_endpoint(io, a->identity)) {
    for (const auto& [name, lookup] : sessions) {
      ends.push_back(loopback_endpoint(io, h->identity));
      auto conn = a_end.ep->connect(ends.back().mux->local_endpoint(), net::kPeerServerName).value();
      EXPECT_TRUE(a_end.ep->wait_handshake(conn, soon()));
      auto accepted = ends.back().ep->accept(soon()).value();
      net::tune_peer_connection(*accepted);
      servers.emplace_back([accepted, lookup] { serve_chunks(accepted, lookup); });
      std::lock_guard lock(a->sessions_mu);
      a->sessions[name] = std::make_shared<ConnectionOnly>(conn);
    }
  }
  void stop(TestNode& a) {
    {
      std::lock_guard lock(a->sessions_mu);
      a->sessions.clear();
    }
    for (auto& e : ends) e.ep->close();
    for (auto& t : servers) t.join();
  }
};

// The sender's copy of a chunk fails to open; the other holder's is stored.
TEST(PendingFetch, AChunkThatFailsToVerifyComesFromTheNextHolder) {
  Paired p;
  auto& [io, a, h] = p;
  ASSERT_TRUE(node_set_folder_enabled(*a, app_ref("test"), true));
  const auto ring = node_keyring_copy(*a).value();
  const std::string text = "contenido del trozo";
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto id = chunk_id(ring, plain);
  std::vector<std::uint8_t> good = chunk_seal(ring, id, plain).value();
  std::vector<std::uint8_t> bad = good;
  bad.back() ^= 1;

  FileRec rec;
  rec.folder = "test";
  rec.path = "nota.txt";
  rec.size = text.size();
  rec.sha = hex_encode(crypto::sha256(plain));
  rec.chunks = {ChunkRef{id, static_cast<std::uint32_t>(text.size())}};
  queue_from_sender(a, h, rec);
  Holders holders(io, a, h,
                  {{"SENDER", [&](const std::string&) { return std::optional(bad); }},
                   {"OTHER", [&](const std::string&) { return std::optional(good); }}});
  auto net = std::make_shared<PeerNetwork>(a.node, holders.a_end.ep);
  EXPECT_EQ(net->pending_pass(), 1u);
  EXPECT_TRUE(store_has_chunk(a->engine->store(), id));
  EXPECT_EQ(store_read_chunk(a->engine->store(), id).value(), good);
  {
    std::lock_guard lock(a->stats_mu);
    EXPECT_EQ(a->stats.chunks_in, 1u);
    EXPECT_EQ(a->stats.bytes_in, good.size());
  }
  EXPECT_FALSE(a->engine->folder_error("test"));
  net->stop();
  holders.stop(a);
  io.join();
}

// More chunks than fetches in flight; the sender holds every other one, the
// other holder all of them: each arrives once, none is lost or counted twice.
TEST(PendingFetch, ManyChunksComeThroughTheWindowAndAbsentOnesFromTheNextHolder) {
  Paired p;
  auto& [io, a, h] = p;
  ASSERT_TRUE(node_set_folder_enabled(*a, app_ref("test"), true));
  const auto ring = node_keyring_copy(*a).value();
  std::map<std::string, std::vector<std::uint8_t>> sealed;
  std::set<std::string> at_sender;
  FileRec rec;
  rec.folder = "test";
  rec.path = "muchos.txt";
  std::string content;
  for (int i = 0; i < 30; ++i) {
    const std::string text = "trozo número " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 97, 'z');
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto id = chunk_id(ring, plain);
    sealed[id] = chunk_seal(ring, id, plain).value();
    if (i % 2 == 0) at_sender.insert(id);
    rec.chunks.push_back(ChunkRef{id, static_cast<std::uint32_t>(text.size())});
    content += text;
  }
  rec.size = content.size();
  rec.sha = hex_encode(crypto::sha256(content));
  queue_from_sender(a, h, rec);
  std::atomic<int> sender_asked{0};
  const ChunkLookup from_sender = [&](const std::string& id) -> std::optional<std::vector<std::uint8_t>> {
    ++sender_asked;
    if (!at_sender.contains(id)) return std::nullopt;
    return sealed.at(id);
  };
  const ChunkLookup from_other = [&](const std::string& id) -> std::optional<std::vector<std::uint8_t>> {
    const auto it = sealed.find(id);
    if (it == sealed.end()) return std::nullopt;
    return it->second;
  };
  Holders holders(io, a, h, {{"SENDER", from_sender}, {"OTHER", from_other}});
  auto net = std::make_shared<PeerNetwork>(a.node, holders.a_end.ep);
  EXPECT_EQ(net->pending_pass(), 30u);
  // Every chunk was asked of the sender first.
  EXPECT_EQ(sender_asked.load(), 30);
  std::size_t bytes = 0;
  for (const auto& [id, s] : sealed) {
    EXPECT_EQ(store_read_chunk(a->engine->store(), id).value(), s);
    bytes += s.size();
  }
  {
    std::lock_guard lock(a->stats_mu);
    EXPECT_EQ(a->stats.chunks_in, 30u);
    EXPECT_EQ(a->stats.bytes_in, bytes);
  }
  EXPECT_FALSE(a->engine->folder_error("test"));
  net->stop();
  holders.stop(a);
  io.join();
}

// Node A on a real endpoint; H, a member, speaks to it by hand.
class HostilePeer : public ::testing::Test {
 protected:
  // Short, so a stalled frame ends the session soon; every frame these tests
  // send is written at once.
  static constexpr std::chrono::milliseconds kFrameStallHere{2'000};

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
    auto ea = loopback_endpoint(io, a->identity);
    net = std::make_shared<PeerNetwork>(a.node, ea.ep, kFrameStallHere);
    net->start();
    hep = loopback_endpoint(io, h->identity).ep;
    conn = hep->connect(ea.mux->local_endpoint(), net::kPeerServerName).value();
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

// A writes `text` at `path` of an app folder and scans it: the row's record.
FileRec scanned(TestNode& n, const std::string& app, const std::string& dir, const std::string& path,
                const std::string& text) {
  const auto file = n->engine->config().root / dir / path;
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  EXPECT_TRUE(engine_scan_folder(*n->engine, *app_manifest_by_id(app)));
  auto guard = n->engine->lock_db();
  auto row = db_get_file(guard.db, app, path);
  EXPECT_TRUE(row && *row) << app << "/" << path;
  return row && *row ? (*row)->rec : FileRec{};
}

// H shares "test" only: the chunks of A's "pass" folder are absent to it,
// although it is a member and knows their ids; those of "test" are served.
TEST_F(HostilePeer, GetsOnlyTheChunksOfTheFoldersItShares) {
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a->sessions_mu);
    return a->sessions.contains(h->device_id);
  }));
  const FileRec shared = scanned(a, "test", "Zu Sync Test", "notes.txt", "shared with H");
  const FileRec other = scanned(a, "pass", "Zu Pass", "zupass-vault.zupass", "not shared with H");
  ASSERT_EQ(shared.chunks.size(), 1u);
  ASSERT_EQ(other.chunks.size(), 1u);
  ASSERT_TRUE(store_has_chunk(a->engine->store(), other.chunks[0].id));
  EXPECT_EQ(fetch_chunk_from_peer(*conn, shared.chunks[0].id, 60s).kind, ChunkFetchResult::Kind::Found);
  EXPECT_EQ(fetch_chunk_from_peer(*conn, other.chunks[0].id, 60s).kind, ChunkFetchResult::Kind::Absent);
}

// A version whose only new counter is H's own is H's change, whatever author
// it names; one that advances another device's counter is taken as relayed.
TEST_F(HostilePeer, ItsOwnChangeIsCreditedToIt) {
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a->sessions_mu);
    return a->sessions.contains(h->device_id);
  }));
  const std::string me = a->device_id, hostile = h->device_id;
  VersionVector over = scanned(a, "test", "Zu Sync Test", "over.txt", "A's own text").vv;
  over[hostile] = 1;
  struct Case {
    std::string path;
    VersionVector vv;
    std::string by, credited;
  };
  const std::vector<Case> cases = {
      {"forged.txt", {{hostile, 1}}, me, hostile},
      {"over.txt", over, me, hostile},
      {"own.txt", {{hostile, 2}}, hostile, hostile},
      {"relayed.txt", {{"OTHER", 1}}, "OTHER", "OTHER"},
      {"merged.txt", {{"OTHER", 1}, {hostile, 3}}, "OTHER", "OTHER"},
  };
  Msg::Index index;
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    FileRec r = record("test", c.path, ++seq);
    r.vv = c.vv;
    r.by = c.by;
    index.recs.push_back(sealed(r));
  }
  index.last = seq;
  ASSERT_TRUE(write_msg_frame(*control, Msg{index}, soon()));
  ASSERT_TRUE(eventually([&] { return remote_seq() == seq; }));
  auto guard = a->engine->lock_db();
  for (const auto& c : cases) {
    auto row = db_get_file(guard.db, "test", c.path);
    ASSERT_TRUE(row && *row) << c.path;
    EXPECT_EQ((*row)->rec.by, c.credited) << c.path;
    EXPECT_EQ((*row)->rec.size, 0u) << c.path;
  }
}

// A member that announces a 16 MiB frame and then sends nothing: the session
// ends at its stall limit instead of waiting for ever (keep-alives keep the
// connection itself alive).
TEST_F(HostilePeer, AFrameAnnouncedAndNeverSentEndsTheSession) {
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a->sessions_mu);
    return a->sessions.contains(h->device_id);
  }));
  const std::uint8_t announced[5] = {0x01, 0x00, 0x00, 0x00, 0x7b};
  ASSERT_TRUE(control->write_all(announced, soon()).ok());
  const auto closed = conn->wait_closed(soon());
  ASSERT_TRUE(closed) << "the session still waits for the frame";
  EXPECT_EQ(closed->code, kCloseBye);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(a->sessions_mu);
    return !a->sessions.contains(h->device_id);
  }));
}

long own_threads() { return zu::testing::proc_status_value(::getpid(), "Threads"); }

// A member that asks for one chunk on 64 streams at once and reads slowly:
// the node serves a few at a time on its fixed pool, the rest wait, and
// every one is answered in the end.
TEST_F(HostilePeer, ManyChunkRequestsAtOnceAreServedAFewAtATime) {
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a->sessions_mu);
    return a->sessions.contains(h->device_id);
  }));
  // A chunk of a folder H shares, as only those are served to it.
  const FileRec big = scanned(a, "test", "Zu Sync Test", "big.bin", std::string(1024 * 1024, '\x5a'));
  ASSERT_FALSE(big.chunks.empty());
  const std::string id = big.chunks[0].id;
  const auto chunk = store_read_chunk(a->engine->store(), id);
  ASSERT_TRUE(chunk);
  const std::string request = chunk_request_bytes(id);
  const long before = own_threads();
  std::vector<std::unique_ptr<net::QuicStream>> streams;
  for (int i = 0; i < 64; ++i) {
    auto s = conn->open_stream(soon());
    ASSERT_TRUE(s) << i;
    ASSERT_TRUE((*s)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), soon()).ok());
    streams.push_back(std::move(*s));
  }
  // The first replies have begun: by then every request has been seen.
  for (int i = 0; i < 4; ++i) {
    std::uint8_t first = 0;
    ASSERT_TRUE(streams[static_cast<std::size_t>(i)]->read_exact(std::span(&first, 1), soon()).ok()) << i;
  }
  const long during = own_threads();
  std::printf("threads: %ld before 64 chunk requests, %ld while they wait\n", before, during);
  EXPECT_LE(during, before + 2);
  // Each reply whole: the status byte read above for the first ones, the
  // rest after it.
  const std::string whole = chunk_reply_bytes(std::span<const std::uint8_t>(*chunk));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    std::vector<std::uint8_t> rest(whole.size() - (i < 4 ? 1 : 0));
    ASSERT_TRUE(streams[i]->read_exact(rest, soon()).ok()) << i;
    EXPECT_EQ(rest.back(), static_cast<std::uint8_t>(whole.back())) << i;
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(a->stats_mu);
    return a->stats.chunks_served == 64;
  }));
}

// A second hello from the same member: the larger dialer's is refused while
// the live session is as young as a crossing dial's; once the session had
// settled before it, the member has lost that session (it restarted) and the
// new one replaces it. The smaller dialer's always replaces it.
TEST_F(HostilePeer, ASecondHelloReplacesOnlyASettledSessionOrComesFromTheSmallerDialer) {
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled session" : "crossing dial");
    a->crossing_dial_grace_ms = settled ? 0 : 3'600'000;
    // What the last round replaced or refused is over on A: until then it
    // still counts among H's connections, and A would turn this one away.
    ASSERT_TRUE(eventually([&] { return net->incoming_members().in_use() == 1; }));
    std::shared_ptr<net::QuicConnection> live;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(a->sessions_mu);
      const auto it = a->sessions.find(h->device_id);
      if (it == a->sessions.end() || !it->second->is_open()) return false;
      live = it->second->quic_connection();
      return true;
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
    if (h->device_id >= a->device_id && !settled) {
      const auto closed = second->wait_closed(soon());
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->code, kCloseDuplicate);
      EXPECT_EQ(closed->reason, "duplicate");
      EXPECT_FALSE(live->closed());
    } else {
      // The new connection replaces the live session, which is closed.
      ASSERT_TRUE(live->wait_closed(soon()));
      EXPECT_EQ(live->close_info()->code, kCloseDuplicate);
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(a->sessions_mu);
        const auto it = a->sessions.find(h->device_id);
        return it != a->sessions.end() && it->second->quic_connection() != live;
      }));
      EXPECT_FALSE(second->closed());
      // The session the next round starts from.
      control = std::move(stream);
      conn = std::move(second);
    }
  }
}

}  // namespace
}  // namespace zu::sync
