// The hello exchange and the session that follows it on the control stream.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <random>
#include <system_error>
#include <utility>

#include "zu/net/identity.hpp"
#include "zu/sync/engine/jobs.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/group_log.hpp"
#include "zu/sync/node/peers.hpp"
#include "zu/sync/node/routes.hpp"
#include "zu/sync/node/summaries.hpp"
#include "zu/sync/node/wire_seal.hpp"
#include "zu/sync/node/app_folders.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/db.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/held_rows.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {

using namespace std::chrono_literals;

namespace {

// A bounded queue that any thread may close; closing wakes every waiter.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t room) : room_(room) {}

  // Waits for room; false when the queue is closed.
  bool push(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < room_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }
  bool try_push(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= room_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }
  // A full queue gives up its newest entry for this one: the peer's latest
  // word wins and nobody waits.
  bool push_or_replace(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (items_.size() >= room_) items_.pop_back();
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }
  // The next entry; none when closed and drained, or at the deadline.
  std::optional<T> pop(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return closed_ || !items_.empty() || woken_; };
    if (until) cv_.wait_until(lock, *until, ready);
    else cv_.wait(lock, ready);
    woken_ = false;
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }
  // Makes the current or next pop return (with nothing when empty).
  void wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  const std::size_t room_;
  bool closed_ = false;
  bool woken_ = false;
};

// A message for the writer; the last one of a session may ask the writer to
// close the connection once the peer has had time to read it.
struct Outgoing {
  Outgoing(Msg m) : msg(std::move(m)) {}  // implicit: any message may be queued as it is
  Msg msg;
  std::optional<std::pair<std::uint32_t, std::string>> then_close;
};

using SendQueue = BoundedQueue<Outgoing>;
using WantQueue = BoundedQueue<std::int64_t>;

class LiveSession final : public PeerSession {
 public:
  LiveSession(std::vector<std::string> folders, std::string route, std::shared_ptr<net::QuicConnection> conn,
              std::shared_ptr<SendQueue> queue, std::uint64_t session_no, std::uint32_t proto, bool outgoing)
      : route(std::move(route)),
        connected_at(std::chrono::steady_clock::now()),
        connection(std::move(conn)),
        send_queue(std::move(queue)),
        session_no(session_no),
        proto(proto),
        outgoing(outgoing),
        folders_(std::move(folders)) {}

  void close(std::uint32_t code, std::string_view reason) override { connection->close(code, reason); }
  bool offer(const Msg& msg) override { return send_queue->try_push(msg); }
  std::optional<std::chrono::steady_clock::time_point> registered_at() const override { return connected_at; }
  // A full queue gives up its newest message: nothing after this one counts.
  void close_after(const Msg& last, std::uint32_t code, std::string_view reason) override {
    Outgoing out(last);
    out.then_close.emplace(code, std::string(reason));
    if (!send_queue->push_or_replace(std::move(out))) connection->close(code, reason);
  }
  bool is_open() const override { return !connection->closed(); }
  void set_peer_folders(const std::vector<std::string>& folders) override {
    std::lock_guard lock(mu_);
    folders_ = folders;
  }
  std::optional<std::uint64_t> number() const override { return session_no; }
  std::shared_ptr<net::QuicConnection> quic_connection() const override { return connection; }
  std::optional<PeerHelloInfo> hello_info() const override {
    std::lock_guard lock(mu_);
    return PeerHelloInfo{proto, folders_};
  }

  const std::string route;
  const std::chrono::steady_clock::time_point connected_at;
  const std::shared_ptr<net::QuicConnection> connection;
  const std::shared_ptr<SendQueue> send_queue;
  const std::uint64_t session_no;
  const std::uint32_t proto;
  const bool outgoing;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> folders_;
};

// One registration in hellos_in_progress; released once.
class HelloGuard {
 public:
  HelloGuard(NodeState& node, std::string device_id) : node_(&node), id_(std::move(device_id)) {
    std::lock_guard lock(node_->hellos_mu);
    ++node_->hellos_in_progress[id_];
  }
  HelloGuard(const HelloGuard&) = delete;
  HelloGuard& operator=(const HelloGuard&) = delete;
  ~HelloGuard() { release(); }
  void release() {
    if (!node_) return;
    std::lock_guard lock(node_->hellos_mu);
    const auto it = node_->hellos_in_progress.find(id_);
    if (it != node_->hellos_in_progress.end() && --it->second == 0) node_->hellos_in_progress.erase(it);
    node_ = nullptr;
  }

 private:
  NodeState* node_;
  std::string id_;
};

std::string joined(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

bool past(const std::chrono::steady_clock::time_point& t) { return std::chrono::steady_clock::now() >= t; }

// What the session's tasks share; stop() ends every wait of theirs.
struct SessionShared {
  NodeState* node = nullptr;
  std::string peer;
  std::shared_ptr<net::QuicConnection> conn;
  std::unique_ptr<net::QuicStream> control;
  std::shared_ptr<SendQueue> send;
  WantQueue wants{kWantQueueRoom};
  std::vector<std::string> folders;  // the session folders
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::optional<Error> write_error;
  std::function<void(bool)> settled;  // called once, see peer_hello

  void settle(bool kept) {
    if (auto f = std::exchange(settled, nullptr)) f(kept);
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
    send->close();
    wants.close();
  }
  // Sleeps for d; false when the session stopped first.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopped; });
  }
  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
};

void writer_task(const std::shared_ptr<SessionShared>& s) {
  while (auto out = s->send->pop()) {
    auto r = write_msg_frame(*s->control, out->msg, Clock::now() + kChunkFetchLimit);
    if (r && out->then_close) {
      // The peer reads it and ends the session itself; one that does not is
      // closed after a while.
      (void)s->conn->wait_closed(Clock::now() + kRevokedFarewell);
      s->conn->close(out->then_close->first, out->then_close->second);
      return;
    }
    if (!r) {
      {
        std::lock_guard lock(s->mu);
        s->write_error = std::move(r).error();
      }
      // Ends the reader too; the hello then closes with "bye".
      s->conn->close(kCloseBye, "bye");
      return;
    }
  }
}

void announce_task(const std::shared_ptr<SessionShared>& s) {
  NodeState& node = *s->node;
  auto first = s->wants.pop();
  if (!first) return;
  // A crossing dial's hello still under way may yet replace this session,
  // and what it announced would then go out again on the new one.
  const auto crossing = [&] {
    std::lock_guard lock(node.hellos_mu);
    return node.hellos_in_progress.contains(s->peer);
  };
  for (const auto until = std::chrono::steady_clock::now() + kHelloTimeout;
       crossing() && std::chrono::steady_clock::now() < until;)
    if (!s->sleep(10ms)) return;
  std::int64_t position = *first;
  auto events = node.engine->events().subscribe();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Engine events reach the announce task as wake-ups of its want queue;
  // between them the forwarder sleeps until it is told to end.
  std::thread forwarder;
  try {
    forwarder = std::thread([s, done, events = std::move(events)]() mutable {
      while (!done->load()) {
        const auto got = events.recv_unless(*done);
        if (got.kind == EventBroadcast::Received::Kind::Closed) return;
        if (got.kind != EventBroadcast::Received::Kind::Timeout) s->wants.wake();
      }
    });
  } catch (const std::system_error& e) {
    log_warn("sesión con " + s->peer + ": no se pudo iniciar un hilo: " + e.what());
    s->conn->close(kCloseBye, "bye");
    return;
  }
  for (;;) {
    std::vector<FileRec> page;
    {
      auto guard = node.engine->lock_db();
      if (auto rows = db_files_since(guard.db, position, s->folders, kAnnouncePage)) page = std::move(*rows);
    }
    if (!page.empty()) {
      auto ring = engine_group_keyring(*node.engine);
      if (!ring) break;
      Msg::Index index;
      index.last = page.back().seq;
      index.recs.reserve(page.size());
      for (const auto& rec : page)
        if (auto w = seal_wire_record(*ring, rec)) index.recs.push_back(std::move(*w));
      const std::size_t sent = index.recs.size();
      if (!s->send->push(Msg{std::move(index)})) break;
      position = page.back().seq;
      log_debug("índice para " + s->peer + ": " + std::to_string(sent) + " registro(s) hasta " +
                std::to_string(position));
      continue;
    }
    if (s->wants.closed()) break;
    if (auto want = s->wants.pop(std::chrono::steady_clock::now() + kAnnounceIdle)) position = *want;
    if (s->is_stopped()) break;
  }
  done->store(true);
  node.engine->events().notify_waiters();
  forwarder.join();
}

}  // namespace

void peer_request_task(NodeState& node, ByteBudget& budget, ReplyBuffers& buffers,
                       std::unique_ptr<net::QuicStream> stream, std::span<const std::string> folders) {
  std::array<std::uint8_t, CHUNK_REQUEST_LEN> request{};
  if (!stream->read_exact(request, Clock::now() + kChunkFetchLimit).ok()) return;
  const auto id = chunk_request_id(request);
  if (!id) return;  // another kind, or an id that is not UTF-8
  // Only a chunk of a folder this session shares with the peer: any other
  // is answered as absent, whoever learnt its id.
  bool shared = false;
  {
    auto guard = node.engine->lock_db();
    shared = db_folders_list_chunk(guard.db, folders, *id).value_or(false);
  }
  // The largest reply is held until the chunk is read, then what it takes:
  // the replies of every peer together stay within the budget.
  auto held = budget.reserve(MAX_CHUNK_REPLY_LEN, Clock::now() + kChunkFetchLimit);
  if (!held) return;
  std::shared_ptr<ChunkBytes> chunk;
  if (shared) {
    chunk = buffers.take();
    if (!store_read_chunk_into(node.engine->store(), *id, *chunk)) chunk.reset();
  }
  // The reply's head, then the chunk as it was read, handed to the stream
  // without a copy: it stays until the peer has acknowledged it.
  const std::string head =
      chunk_reply_head(chunk ? std::optional<std::size_t>(chunk->size()) : std::optional<std::size_t>());
  held->shrink_to(head.size() + (chunk ? chunk->size() : 0));
  const auto limit = Clock::now() + kChunkFetchLimit;
  if (!stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), limit).ok())
    return;
  if (chunk) {
    const std::span<const std::uint8_t> bytes(*chunk);
    if (!stream->write_owned(bytes, std::move(chunk), limit).ok()) return;
  }
  {
    // Counted once the reply is written: a peer that has read its answer may
    // drop the stream before our end-of-stream goes out.
    std::lock_guard lock(node.stats_mu);
    ++node.stats.chunks_served;
  }
  (void)stream->finish(limit);
}

namespace {

// Takes the peer's chunk requests one stream at a time, each once there is
// room for it on this connection and in all; until then the next stream
// waits on the peer's side.
void stream_accept_task(PeerNetwork& net, std::shared_ptr<net::QuicConnection> conn,
                        std::shared_ptr<const std::vector<std::string>> folders) {
  const std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(conn.get()));
  const auto gone = [&] { return conn->closed() || net.stopping(); };
  for (;;) {
    auto slot = net.chunk_requests().take(key, gone);
    if (!slot) return;
    auto stream = conn->accept_stream(std::nullopt);
    if (!stream) return;
    auto node = net.node_ptr();
    auto* budget = &net.reply_bytes();
    auto buffers = net.reply_buffers();
    const bool queued = net.request_pool().post(
        [node, budget, buffers, folders, st = std::move(*stream), slot = std::move(*slot)]() mutable -> Status {
          peer_request_task(*node, *budget, *buffers, std::move(st), *folders);
          return {};
        });
    if (!queued) return;  // the network is stopping
  }
}

void summary_task(const std::shared_ptr<SessionShared>& s, std::chrono::milliseconds period) {
  if (!s->sleep(kSummaryFirst)) return;
  for (;;) {
    auto summary = node_build_summary(*s->node);
    if (!summary) return;
    if (!s->send->push(std::move(*summary))) return;
    if (!s->sleep(period)) return;
  }
}

// Handles one page of sealed records: opened, ingested, acknowledged.
Status handle_index(SessionShared& s, Msg::Index index) {
  NodeState& node = *s.node;
  auto ring = engine_group_keyring(*node.engine);
  if (!ring) return fail("no_group");
  std::vector<FileRec> kept;
  kept.reserve(index.recs.size());
  for (const auto& wire : index.recs) {
    auto rec = open_wire_record(*ring, wire);
    if (!rec) {
      if (rec.error().message() == "unknown_epoch") return fail("llega algo de una época que aún no tengo");
      log_warn("registro descartado de " + s.peer + ": " + rec.error().text());
      continue;
    }
    // A peer writes only the folders this session shares with it.
    if (std::find(s.folders.begin(), s.folders.end(), rec->folder) == s.folders.end()) {
      log_warn("registro descartado de " + s.peer + ": carpeta no compartida");
      continue;
    }
    kept.push_back(std::move(*rec));
  }
  ZU_TRY(engine_ingest_remote_records(*node.engine, s.peer, kept));
  {
    auto guard = node.engine->lock_db();
    ZU_TRY(db_raise_remote_seq(guard.db, s.peer, index.last));
  }
  node.pending_wanted.signal();
  return {};
}

Status handle_records(SessionShared& s, Msg::Records records) {
  NodeState& node = *s.node;
  ZU_TRY(node_receive_group_records(node, std::move(records.records)));
  const auto group = node_group_snapshot(node);
  std::string key;
  {
    auto guard = node.engine->lock_db();
    auto row = ZU_TRY(db_get_peer(guard.db, s.peer));
    if (row) key = row->key;
  }
  if (!group.members.contains(key)) return fail("el otro aparato ya no está en el grupo");
  if (node.self_revoked.load()) return fail("este aparato fue revocado");
  return {};
}

// The session on the control stream; ends when the peer ends it, on the
// first failure, or when the connection closes.
Status peer_session_loop(PeerNetwork& net, const std::shared_ptr<SessionShared>& s, TaskThreads& threads,
                         std::uint32_t peer_proto) {
  NodeState& node = *s->node;
  ZU_TRY(threads.spawn([&net, conn = s->conn, folders = std::make_shared<const std::vector<std::string>>(s->folders)] {
    stream_accept_task(net, conn, folders);
  }));
  std::vector<Record> records;
  std::int64_t since = 0;
  {
    auto guard = node.engine->lock_db();
    records = ZU_TRY(db_load_group_records(guard.db));
    const std::string key = "common:" + s->peer;
    const std::string value = joined(s->folders, ",");
    const auto stored = ZU_TRY(db_meta_get(guard.db, key));
    if (!stored || *stored != value) {
      ZU_TRY(db_reset_peer_remote_seq(guard.db, s->peer));
      ZU_TRY(db_meta_put(guard.db, key, value));
    } else if (auto row = ZU_TRY(db_get_peer(guard.db, s->peer))) {
      since = row->remote_seq;
    }
  }
  s->send->push(Msg{Msg::Records{std::move(records)}});
  s->send->push(Msg{Msg::Want{since}});
  ZU_TRY(threads.spawn([s] { writer_task(s); }));
  ZU_TRY(threads.spawn([s] { announce_task(s); }));
  if (peer_proto >= 2) {
    const auto secs = std::max<std::uint64_t>(node.engine->config().summary_secs, 1);
    ZU_TRY(threads.spawn([s, secs] { summary_task(s, std::chrono::seconds(secs)); }));
  }
  const auto outcome = [&](Status st) -> Status {
    std::lock_guard lock(s->mu);
    if (s->write_error) return std::unexpected(*s->write_error);
    return st;
  };
  for (;;) {
    // The next frame may be long in coming, but once announced it must keep
    // arriving: a member that sends a length and then nothing ends its session.
    auto frame = read_msg_frame(*s->control, std::nullopt, net.frame_stall());
    if (!frame) return outcome(std::unexpected(std::move(frame).error()));
    if (!*frame) return outcome({});
    // The peer speaks in this session: it kept it.
    s->settle(true);
    Msg& msg = **frame;
    if (auto* want = std::get_if<Msg::Want>(&msg.v)) {
      s->wants.push_or_replace(want->since);
    } else if (auto* index = std::get_if<Msg::Index>(&msg.v)) {
      ZU_TRY(handle_index(*s, std::move(*index)));
    } else if (auto* recs = std::get_if<Msg::Records>(&msg.v)) {
      ZU_TRY(handle_records(*s, std::move(*recs)));
    } else if (auto* summary = std::get_if<Msg::Summary>(&msg.v)) {
      auto reply = ZU_TRY(node_compare_summary(node, s->peer, s->folders, summary->folders, summary->sums));
      if (reply) s->send->push(std::move(*reply));
    } else if (auto* bye = std::get_if<Msg::Bye>(&msg.v)) {
      return fail("el otro se va: " + bye->reason);
    }
    // hello and the pairing messages are ignored inside a session.
  }
}

}  // namespace

Status peer_hello(PeerNetwork& net, std::string key_hex, std::string route, std::shared_ptr<net::QuicConnection> conn,
                  bool outgoing, std::function<void(bool)> settled) {
  NodeState& node = *net.node_ptr();
  const EngineConfig& config = node.engine->config();
  const auto started = std::chrono::steady_clock::now();
  // An exchange that ends before the session's first message did not keep a session.
  struct Unsettled {
    std::function<void(bool)>* f;
    ~Unsettled() {
      if (*f) std::exchange(*f, nullptr)(false);
    }
  };
  std::optional<HelloGuard> guard;
  // Destroyed before the guard: the back-off is set before the dialer may look again.
  Unsettled unsettled{&settled};
  {
    const auto group = node_group_snapshot(node);
    if (const auto it = group.members.find(key_hex); it != group.members.end())
      guard.emplace(node, it->second.device_id);
  }
  std::unique_ptr<net::QuicStream> control;
  if (outgoing) {
    control = ZU_TRY(conn->open_stream(Clock::now() + kHelloTimeout));
  } else {
    auto accepted = conn->accept_stream(Clock::now() + kHelloTimeout);
    if (!accepted) return conn->closed() ? std::unexpected(std::move(accepted).error()) : fail("sin saludo");
    control = std::move(*accepted);
  }
  const std::uint64_t generation = node.folder_generation.load();
  Msg::Hello mine;
  mine.proto = PEER_PROTO;
  mine.device = node.device_id;
  mine.name = config.name;
  mine.platform = "linux";
  {
    auto db = node.engine->lock_db();
    mine.db_id = db_meta_get(db.db, "db_id").value_or(std::nullopt).value_or("");
    mine.folders = ZU_TRY(db_enabled_folders(db.db));
  }
  mine.group = node_group_snapshot(node).group;
  mine.addrs = node_own_addresses(node);
  mine.anchor = config.anchor;
  const std::vector<std::string> enabled = mine.folders;
  ZU_TRY(write_msg_frame(*control, Msg{mine}, Clock::now() + kHelloTimeout));
  const auto hello_until = Clock::now() + kHelloTimeout;
  auto frame = read_msg_frame(*control, hello_until);
  if (!frame) return past(hello_until) ? fail("sin saludo") : std::unexpected(std::move(frame).error());
  if (!*frame || !std::holds_alternative<Msg::Hello>((*frame)->v)) return fail("saludo esperado");
  Msg::Hello theirs = std::get<Msg::Hello>(std::move((*frame)->v));

  const auto group = node_group_snapshot(node);
  const auto member = group.members.find(key_hex);
  if (member == group.members.end()) return fail("not_member");
  if (member->second.device_id != theirs.device || theirs.group != group.group) {
    conn->close(kCloseBadHello, "bad hello");
    return fail("saludo que no casa");
  }
  if (config.hello_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config.hello_delay_ms));
  {
    auto db = node.engine->lock_db();
    ZU_TRY(db_add_peer(db.db, theirs.device, key_hex));
    ZU_TRY(db_reset_peer_db(db.db, theirs.device, theirs.db_id));
    std::vector<std::string> addrs;
    for (const auto& a : theirs.addrs)
      if (parse_socket_address(a)) addrs.push_back(a);
    ZU_TRY(db_update_peer_route(db.db, theirs.device, addrs, route, now_ms_skewed(config)));
  }
  auto queue = std::make_shared<SendQueue>(kSendQueueRoom);
  const std::uint64_t session_no = node.next_session_no.fetch_add(1);
  auto live = std::make_shared<LiveSession>(theirs.folders, route, conn, queue, session_no, theirs.proto, outgoing);
  std::optional<LiveSessions::Registration> registration;
  {
    std::lock_guard lock(node.sessions_mu);
    if (node.folder_generation.load() != generation) {
      conn->close(kCloseFoldersChanged, kCloseFoldersChangedReason);
      node.dial_wanted.signal();
      return fail("las carpetas cambiaron durante el saludo");
    }
    const auto& dialer = outgoing ? node.device_id : theirs.device;
    const auto& acceptor = outgoing ? theirs.device : node.device_id;
    if (const auto it = node.sessions.find(theirs.device); it != node.sessions.end()) {
      // A member dials only when it holds no session with us: a session of
      // ours that was live well before this connection began is one it lost
      // (it restarted, or its path changed), and the new one replaces it at
      // once rather than after the idle time-out. Connections of a crossing
      // dial are close together and keep the smaller id's dial, one session
      // per pair.
      const auto since = it->second->registered_at();
      const bool lost =
          since && *since + std::chrono::milliseconds(node.crossing_dial_grace_ms.load()) <= started;
      if (it->second->is_open() && dialer >= acceptor && !lost) {
        conn->close(kCloseDuplicate, "duplicate");
        return {};
      }
      it->second->close(kCloseDuplicate, "duplicate");
    }
    guard.reset();
    node.sessions[theirs.device] = live;
    registration.emplace(node.live_sessions->register_session(theirs.device));
  }
  // A new holder of the chunks still missing: a fetch that went to the
  // session this one replaced is tried again now, not at the next tick.
  node.pending_wanted.signal();
  {
    std::lock_guard lock(node.stats_mu);
    ++node.stats.sessions_opened;
  }
  auto shared = std::make_shared<SessionShared>();
  shared->node = &node;
  shared->peer = theirs.device;
  shared->conn = conn;
  shared->control = std::move(control);
  shared->send = queue;
  shared->settled = std::exchange(settled, nullptr);
  for (const auto& f : enabled)
    if (std::find(theirs.folders.begin(), theirs.folders.end(), f) != theirs.folders.end())
      shared->folders.push_back(f);
  const std::string shown = net::format_device_id(theirs.device);
  log_info("conectado con " + shown + " «" + member->second.name + "» por " + route +
           " · carpetas en común: " + joined(shared->folders, ", "));

  TaskThreads threads;
  Status result = peer_session_loop(net, shared, threads, theirs.proto);
  shared->stop();
  shared->settle(false);
  {
    std::lock_guard lock(node.sessions_mu);
    const auto it = node.sessions.find(theirs.device);
    if (it != node.sessions.end() && it->second->number() == session_no) {
      node.sessions.erase(it);
      std::lock_guard mm(node.mismatches_mu);
      std::erase_if(node.summary_mismatches, [&](const auto& e) { return e.first.first == theirs.device; });
    }
  }
  registration.reset();
  {
    auto db = node.engine->lock_db();
    (void)db_update_peer_route(db.db, theirs.device, std::nullopt, route, now_ms_skewed(config));
  }
  conn->close(kCloseBye, "bye");
  threads.join();
  log_info("desconectado de " + shown + ": " + (result ? std::string("fin") : result.error().text()));
  node.dial_wanted.signal();
  return result;
}

}  // namespace zu::sync
