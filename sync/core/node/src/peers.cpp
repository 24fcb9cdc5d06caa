/*
 * Keeps a node connected to the other members of its group and bounds the threads, slots and
 * buffer bytes that this takes. The supervisor loop looks for members without a session and starts
 * a dial task for each; the task races the known routes and hands the winning connection to
 * peer_hello. The accept loop sorts incoming connections by public key and passes them to the same
 * hello or to the pairing host. Both sides meet in the maps of NodeState, each under its own
 * mutex, which keep a member from being dialled twice. stop() closes the endpoint, wakes the loops
 * and joins them before the tasks they start.
 */
#include "zu/sync/node/peers.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <utility>

#include "zu/encoding.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/routes.hpp"
#include "zu/sync/store/keyring.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The first failure waits 1 s and each further one doubles it up to 30 s: 1, 2, 4, 8, 16, then 30
// instead of 32, and 30 from there on.
DialBackoff dial_backoff_after_failure(const std::optional<DialBackoff>& previous,
                                       std::chrono::steady_clock::time_point now) {
  DialBackoff b;
  b.delay = previous ? std::min<std::chrono::nanoseconds>(previous->delay * 2, 30s) : std::chrono::nanoseconds(1s);
  b.next_attempt = now + b.delay;
  return b;
}

// An IPv4 address sits in the first four bytes of the ip array; from_udp_endpoint fills it the
// same way.
net::UdpEndpoint to_udp_endpoint(const SocketAddress& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(a.ip.begin(), a.ip.end(), b.begin());
    return {asio::ip::address_v6(b), a.port};
  }
  return {asio::ip::address_v4(asio::ip::address_v4::bytes_type{a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
}

SocketAddress from_udp_endpoint(const net::UdpEndpoint& e) {
  SocketAddress a;
  a.port = e.port();
  auto ip = e.address();
  // A socket that serves both families reports IPv4 peers as mapped IPv6 addresses. They are
  // turned back, so that route classification and comparison see the same address as in its plain
  // form.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    a.v6 = true;
    const auto b = ip.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  }
  return a;
}

// Gathers addresses seen on the local network, then those stored for the peer, then the configured
// static ones, dropping repeats. The order of the result matters: its index sets the head start in
// the dial race.
std::vector<SocketAddress> node_refresh_peer_routes(NodeState& node, std::string_view device_id) {
  std::vector<SocketAddress> out;
  const auto add = [&](const SocketAddress& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  {
    std::lock_guard lock(node.lan_mu);
    if (const auto it = node.lan_addrs.find(std::string(device_id)); it != node.lan_addrs.end())
      for (const auto& a : it->second) add(a);
  }
  {
    auto guard = node.engine->lock_db();
    if (auto row = db_get_peer(guard.db, device_id); row && *row)
      for (const auto& text : (*row)->addrs)
        if (auto a = parse_socket_address(text)) add(*a);
  }
  const auto& config = node.engine->config();
  // Static peers belong to no particular device, so they are tried for each one; the key check in
  // peer_connect_attempt weeds out an address where another device answers.
  for (const auto& a : config.static_peers) add(a);
  if (!config.tailscale)
    std::erase_if(out, [](const SocketAddress& a) { return classify_route_addr(a) == kRouteTailscale; });
  // The sort is stable, so within one kind of route the order of the sources above is kept.
  std::stable_sort(out.begin(), out.end(), [](const SocketAddress& a, const SocketAddress& b) {
    return route_rank_less(classify_route_addr(a), classify_route_addr(b));
  });
  return out;
}

TaskThreads::~TaskThreads() { join(); }

// The caller holds mu_. The flag is set as the last step of a thread's work, so the join here
// hardly waits.
void TaskThreads::reap_locked() {
  std::erase_if(entries_, [](Entry& e) {
    if (!e.done->load()) return false;
    e.thread.join();
    return true;
  });
}

// The function must not throw, as an exception leaving a thread ends the process. If no thread can
// be started, the function is destroyed with all it captured, so a caller that still needs
// something from it has to keep its own reference.
Status TaskThreads::spawn(std::move_only_function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reap_locked();
  try {
    entries_.push_back(Entry{std::thread([fn = std::move(fn), done]() mutable {
                               fn();
                               done->store(true);
                             }),
                             done});
  } catch (const std::system_error& e) {
    return fail(std::string("no se pudo iniciar un hilo: ") + e.what());
  }
  return {};
}

WorkBound::Slot& WorkBound::Slot::operator=(Slot&& other) noexcept {
  // Without this test an assignment to itself would give the slot back and then carry on as if it
  // were held.
  if (this != &other) {
    release();
    bound_ = std::exchange(other.bound_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void WorkBound::Slot::release() {
  // Clearing the pointer first makes a second release do nothing, so a slot is given back once.
  if (bound_ != nullptr) std::exchange(bound_, nullptr)->give_back(key_);
}

std::optional<WorkBound::Slot> WorkBound::try_take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& mine = per_[key];
  if (used_ >= total_ || mine >= per_key_) {
    // The lookup above created an entry for an unknown key; a refusal removes it again, so the map
    // holds just the keys in use.
    if (mine == 0) per_.erase(key);
    return std::nullopt;
  }
  ++used_;
  ++mine;
  return Slot(this, key);
}

std::optional<WorkBound::Slot> WorkBound::take(const std::string& key, const std::function<bool()>& give_up) {
  for (;;) {
    if (auto slot = try_take(key)) return slot;
    if (give_up()) return std::nullopt;
    std::unique_lock lock(mu_);
    // The short wait lets give_up be asked again even if no slot comes free, and it limits the
    // delay when a slot is returned between try_take and this lock.
    cv_.wait_for(lock, 100ms);
  }
}

std::size_t WorkBound::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

void WorkBound::give_back(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    --used_;
    if (const auto it = per_.find(key); it != per_.end() && --it->second == 0) per_.erase(it);
  }
  cv_.notify_all();
}

// Lends out a buffer whose deleter brings it back to the pool. The deleter holds a reference to
// the pool, so the pool outlives its buffers and must itself be owned by a shared_ptr. Growing the
// buffer happens outside the lock.
std::shared_ptr<ChunkBytes> ReplyBuffers::take() {
  ChunkBytes b;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      b = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (b.capacity() < MAX_CHUNK_REPLY_LEN) b.reserve(MAX_CHUNK_REPLY_LEN);
  return std::shared_ptr<ChunkBytes>(new ChunkBytes(std::move(b)),
                                     [self = shared_from_this()](ChunkBytes* p) { self->give_back(p); });
}

std::size_t ReplyBuffers::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void ReplyBuffers::trim() {
  std::vector<ChunkBytes> freed;  // freed after the lock
  std::lock_guard lock(mu_);
  freed.swap(idle_);
  // The swap took the reserved space away too. It is restored here so that give_back, which is
  // noexcept, can add up to keep_ buffers without allocating.
  idle_.reserve(keep_);
}

void ReplyBuffers::give_back(ChunkBytes* b) noexcept {
  const std::unique_ptr<ChunkBytes> held(b);  // freed after the lock, unless kept
  std::lock_guard lock(mu_);
  // Beyond keep_ idle buffers the returned one is simply freed. clear() drops the contents but
  // keeps the capacity, which is what makes reuse worthwhile.
  if (idle_.size() < keep_) {
    b->clear();
    idle_.push_back(std::move(*b));
  }
}

ByteBudget::Reservation::~Reservation() { shrink_to(0); }

// A reservation can only get smaller, so a larger figure is ignored. Shrinking to 0 returns what
// is left, and the destructor then has nothing more to give back.
void ByteBudget::Reservation::shrink_to(std::size_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  budget_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

std::optional<ByteBudget::Reservation> ByteBudget::reserve(std::size_t bytes, Deadline until) {
  // A request above the whole budget is cut down to it; otherwise it could never be met. With a
  // budget of 100, a request for 150 becomes 100 and goes ahead once nothing else is in flight.
  bytes = std::min(bytes, budget_);
  std::unique_lock lock(mu_);
  const auto room = [&] { return used_ + bytes <= budget_; };
  // Without a deadline the wait lasts until give_back has made enough room.
  if (until) {
    if (!cv_.wait_until(lock, *until, room)) return std::nullopt;
  } else {
    cv_.wait(lock, room);
  }
  used_ += bytes;
  return Reservation(this, bytes);
}

std::size_t ByteBudget::in_flight() const {
  std::lock_guard lock(mu_);
  return used_;
}

void ByteBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
  }
  // All are woken because the waiters need different amounts, and the one picked by a single
  // wake-up might still not fit.
  cv_.notify_all();
}

// Takes the list out and joins without the lock, because a running task may itself spawn another;
// the loop repeats until none are left. It must not be called from one of these threads, which
// would wait for itself.
void TaskThreads::join() {
  for (;;) {
    std::vector<Entry> taken;
    {
      std::lock_guard lock(mu_);
      if (entries_.empty()) return;
      taken.swap(entries_);
    }
    for (auto& e : taken) e.thread.join();
  }
}

PeerNetwork::PeerNetwork(std::shared_ptr<NodeState> node, std::shared_ptr<net::QuicEndpoint> endpoint,
                         std::chrono::milliseconds frame_stall)
    : node_(std::move(node)), endpoint_(std::move(endpoint)), frame_stall_(frame_stall) {}

// The running loops hold references to this object, so after start() it takes a call to stop() to
// end them; the destructor alone would not be reached.
PeerNetwork::~PeerNetwork() { stop(); }

namespace {

// Frees the idle reply buffers and hands the allocator's free pages back to
// the system once no chunk has come in or gone out for a tick: what a
// transfer used does not stay with the service while it idles.
class TransferEndTrim {
 public:
  void after_pass(NodeState& node, ReplyBuffers& replies) {
    std::uint64_t moved = 0;
    {
      std::lock_guard lock(node.stats_mu);
      moved = node.stats.chunks_in + node.stats.chunks_served;
    }
    const auto now = std::chrono::steady_clock::now();
    // Any movement restarts the quiet period, and only the change matters, not the total. owed_
    // limits the trim to one for each burst of transfers, so an idle service does not repeat it on
    // every tick.
    if (moved != seen_) {
      seen_ = moved;
      changed_at_ = now;
      owed_ = true;
    } else if (owed_ && now - changed_at_ >= kPendingTick) {
      replies.trim();
      (void)::malloc_trim(0);
      owed_ = false;
    }
  }

 private:
  std::uint64_t seen_ = 0;
  std::chrono::steady_clock::time_point changed_at_{};
  bool owed_ = false;
};

// The wait before the supervisor looks again: a tick, or less when a dial's
// back-off ends sooner, so that a 1 s back-off is 1 s and not a tick.
std::chrono::milliseconds next_look(NodeState& node) {
  // Back-offs that have already run out are left aside. The others are rounded up, so 0.4 ms left
  // waits 1 ms; rounded down it would be 0 and the supervisor would spin without any peer being
  // due.
  const auto now = std::chrono::steady_clock::now();
  auto wait = kDialTick;
  std::lock_guard lock(node.backoff_mu);
  for (const auto& [id, backoff] : node.dial_backoff)
    if (backoff.next_attempt > now)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(backoff.next_attempt - now));
  return wait;
}

}  // namespace

void PeerNetwork::start() {
  auto self = shared_from_this();
  const auto started = [](Status st) {
    if (!st) log(LogLevel::Error, "red: " + st.error().text());
  };
  // The first look is at once: a device that starts (again) dials its peers
  // without waiting out a tick.
  started(loops_.spawn([self] {
    while (!self->stopping()) {
      self->supervise_once();
      self->node_->dial_wanted.wait_for(next_look(*self->node_));
    }
  }));
  started(loops_.spawn([self] { self->accept_loop(); }));
  started(loops_.spawn([self] {
    TransferEndTrim trim;
    while (!self->stopping()) {
      self->node_->pending_wanted.wait_for(kPendingTick);
      // stop() signals this same wait, so the flag is looked at again before another pass begins.
      if (self->stopping()) break;
      self->pending_pass();
      trim.after_pass(*self->node_, *self->reply_buffers_);
    }
  }));
}

void PeerNetwork::stop() {
  // The first caller does the work; a later one returns at once, even if the threads have not all
  // ended yet.
  if (stopping_.exchange(true)) return;
  endpoint_->close();
  node_->dial_wanted.signal();
  node_->pending_wanted.signal();
  // The loops are joined first because they are what spawns new tasks; joining the tasks before
  // them could leave late ones running.
  loops_.join();
  tasks_.join();
  request_pool_.join();
}

// Starts a dial for each other member that has no session, no hello under way, no back-off still
// running and no dial already going. Each lock is released before the next is taken, so no lock
// order arises here.
void PeerNetwork::supervise_once() {
  NodeState& node = *node_;
  if (!node_has_group(node) || node.self_revoked.load()) return;
  const auto group = node_group_snapshot(node);
  for (const auto& [key, member] : group.members) {
    if (key == node.key_hex) continue;
    {
      std::lock_guard lock(node.sessions_mu);
      if (node.sessions.contains(member.device_id)) continue;
    }
    {
      std::lock_guard lock(node.hellos_mu);
      if (node.hellos_in_progress.contains(member.device_id)) continue;
    }
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(node.backoff_mu);
      const auto it = node.dial_backoff.find(member.device_id);
      if (it != node.dial_backoff.end() && it->second.next_attempt > now) continue;
    }
    {
      std::lock_guard lock(node.dialing_mu);
      // The insertion is both test and claim. dial_task removes the entry when its race is over.
      if (!node.dialing_peers.insert(member.device_id).second) continue;
    }
    auto self = shared_from_this();
    if (auto st = tasks_.spawn([self, key = key, id = member.device_id] { self->dial_task(key, id); }); !st) {
      log_warn("marcar " + member.device_id + ": " + st.error().text());
      std::lock_guard lock(node.dialing_mu);
      // No task will run to remove the claim, and leaving it would keep this member from being
      // dialled again.
      node.dialing_peers.erase(member.device_id);
    }
  }
}

std::optional<std::shared_ptr<net::QuicConnection>> peer_connect_attempt(
    const std::shared_ptr<net::QuicEndpoint>& endpoint, const SocketAddress& address,
    const std::array<std::uint8_t, 32>& expected, std::size_t index, const std::atomic<bool>& cancelled) {
  // Better routes get a head start: index 0 goes at once, index 2 after two staggers. The wait is
  // cut into short sleeps so that a race already won ends it early.
  const auto start_at = std::chrono::steady_clock::now() + kConnectStagger * static_cast<int>(index);
  while (std::chrono::steady_clock::now() < start_at) {
    if (cancelled.load()) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  if (cancelled.load()) return std::nullopt;
  auto conn = endpoint->connect(to_udp_endpoint(address), net::kPeerServerName);
  if (!conn) return std::nullopt;
  // This wait does not look at cancelled, so a losing attempt can last until the connect time-out
  // after the race is decided.
  if (!endpoint->wait_handshake(*conn, Clock::now() + kConnectTimeout)) return std::nullopt;
  auto peer = net::connection_peer_key(std::move(*conn));
  if (!peer) return std::nullopt;
  // An address does not prove who answers there; only the expected public key makes this the
  // wanted peer.
  if (peer->second != expected) {
    peer->first->close(kCloseWrongPeer, "wrong peer");
    return std::nullopt;
  }
  return std::move(peer->first);
}

namespace {

// A dial cycle ends in success once the session it made hears from the peer;
// a connection the peer closes before that (a refused duplicate, a member
// that turned us away) counts as a failure and waits its back-off.
void note_dial_outcome(NodeState& node, const std::string& device_id, bool success) {
  {
    std::lock_guard lock(node.backoff_mu);
    // Forgetting the entry makes the next failure start again at 1 s. There is no new wait to
    // time, so the supervisor is not woken.
    if (success) {
      node.dial_backoff.erase(device_id);
      return;
    }
    const auto it = node.dial_backoff.find(device_id);
    std::optional<DialBackoff> previous;
    if (it != node.dial_backoff.end()) previous = it->second;
    node.dial_backoff[device_id] = dial_backoff_after_failure(previous, std::chrono::steady_clock::now());
  }
  // The supervisor times its next look by the new back-off.
  node.dial_wanted.signal();
}

}  // namespace

// Runs one dial cycle: gathers the routes, races them and passes the first good connection to its
// hello. handed_on records that the outcome is settled elsewhere; a key that does not parse, or a
// race without a winner, falls through to the failure at the end.
void PeerNetwork::dial_task(std::string key_hex, std::string device_id) {
  NodeState& node = *node_;
  bool handed_on = false;
  std::optional<std::array<std::uint8_t, 32>> key;
  if (const auto k = parse_key32_hex(key_hex)) {
    key.emplace();
    std::copy(k->span().begin(), k->span().end(), key->begin());
  }
  if (key) {
    const auto addrs = node_refresh_peer_routes(node, device_id);
    // The Internet path (rendezvous, hole punching, relay) joins this set
    // when a relay is configured; without one it is not tried.
    struct Race {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t running = 0;
      std::shared_ptr<net::QuicConnection> winner;
      std::string route;
      std::atomic<bool> cancelled{false};
    };
    // Shared ownership, because attempts that lose may still be running after this function has
    // returned.
    auto race = std::make_shared<Race>();
    const bool relay_path = static_cast<bool>(node.hooks.relay_route);
    // The full number is set before any attempt starts. Counting them one by one could reach 0
    // after a quick failure and end the wait while others were still to come.
    race->running = addrs.size() + (relay_path ? 1 : 0);
    // An attempt whose thread could not start ends at once.
    const auto attempt_started = [&race](Status st) {
      if (st) return;
      log_warn("marcar: " + st.error().text());
      // No notification is needed, as the only waiter is this same thread and it has not begun to
      // wait.
      std::lock_guard lock(race->mu);
      --race->running;
    };
    if (relay_path) {
      attempt_started(tasks_.spawn([race, route_fn = node.hooks.relay_route, expected = *key, direct = !addrs.empty()] {
        auto got = route_fn(expected, direct);
        std::lock_guard lock(race->mu);
        if (got && !race->winner && !race->cancelled.load()) {
          race->winner = std::move(got->first);
          race->route = std::move(got->second);
          race->cancelled.store(true);
        }
        --race->running;
        race->cv.notify_all();
      }));
    }
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      attempt_started(tasks_.spawn([race, ep = endpoint_, addr = addrs[i], expected = *key, i] {
        auto got = peer_connect_attempt(ep, addr, expected, i, race->cancelled);
        std::lock_guard lock(race->mu);
        // The first to arrive under the lock wins; a later connection is dropped along with got.
        if (got && !race->winner && !race->cancelled.load()) {
          race->winner = std::move(*got);
          race->route = std::string(classify_route_addr(addr));
          race->cancelled.store(true);
        }
        --race->running;
        race->cv.notify_all();
      }));
    }
    std::shared_ptr<net::QuicConnection> conn;
    std::string route;
    {
      std::unique_lock lock(race->mu);
      // Ends with the first winner or when the last attempt has failed, whichever comes first.
      race->cv.wait(lock, [&] { return race->winner || race->running == 0; });
      // Set under the race's lock, so no attempt can leave a connection behind once the winner has
      // been taken out.
      race->cancelled.store(true);
      conn = std::move(race->winner);
      route = race->route;
    }
    // The member reached us while this cycle dialled (it was down, and came
    // back dialling): its session is up, and this late connection would only
    // replace it and have the index sent again.
    bool reached_us = false;
    if (conn) {
      std::lock_guard lock(node.sessions_mu);
      reached_us = node.sessions.contains(device_id);
    }
    if (reached_us) {
      conn->close(kCloseDuplicate, "duplicate");
      conn.reset();
      // The peer is connected after all, so this cycle must not be booked as a failure below.
      handed_on = true;
      note_dial_outcome(node, device_id, true);
    }
    if (conn) {
      auto self = shared_from_this();
      // conn moves into the task and is destroyed with it if no thread starts; this second
      // reference is what allows the connection to be closed with a reason.
      auto held = conn;
      auto st = tasks_.spawn([self, key_hex, route, device_id, conn = std::move(conn)]() mutable {
        NodeState* n = self->node_.get();
        auto r = peer_hello(*self, key_hex, route, std::move(conn), true,
                            [n, device_id](bool kept) { note_dial_outcome(*n, device_id, kept); });
        if (!r) log_debug("sesión saliente: " + r.error().text());
      });
      handed_on = st.has_value();
      if (!st) {
        log_warn("sesión saliente: " + st.error().text());
        held->close(kCloseBusy, "busy");
      }
    }
  }
  {
    // The claim is released before a failure is noted, because noting it wakes the supervisor,
    // which would otherwise skip this peer as still being dialled.
    std::lock_guard lock(node.dialing_mu);
    node.dialing_peers.erase(device_id);
  }
  // A connection handed to its hello settles the back-off there.
  if (!handed_on) note_dial_outcome(node, device_id, false);
}

void PeerNetwork::accept_loop() {
  while (!stopping()) {
    // No deadline: closing the endpoint at stop() ends the wait.
    auto conn = endpoint_->accept(std::nullopt);
    if (!conn) {
      // The closed endpoint is recognised by the text of its error, so this string has to stay
      // equal to the endpoint's own. Other errors cost one connection and the loop goes on.
      if (stopping() || conn.error().message() == "el punto QUIC está cerrado") break;
      continue;
    }
    admit(std::move(*conn));
  }
}

// Sorted here, on the accept loop, so a stranger that is turned away costs
// no thread: a member's connection goes on to its hello, a stranger's to the
// pairing host while a pairing is open, each within its own bound.
void PeerNetwork::admit(std::shared_ptr<net::QuicConnection> conn) {
  NodeState& node = *node_;
  // The address is read first because the next step moves the connection away.
  const auto from = from_udp_endpoint(conn->remote());
  const auto route = std::string(classify_route_addr(from));
  auto peer = net::connection_peer_key(std::move(conn));
  if (!peer) return;
  conn = std::move(peer->first);
  const std::string key_hex = hex_encode(peer->second);
  // A revoked device serves nobody, not even a pairing opened before.
  if (node.self_revoked.load()) {
    conn->close(kCloseNotMember, "not_member");
    return;
  }
  const auto group = node_group_snapshot(node);
  // Our own key does not count as a member here, so a node that reaches itself is not given a
  // session.
  const bool member = key_hex != node.key_hex && group.members.contains(key_hex);
  const bool pairing =
      !member && node.hooks.pairing_open && node.hooks.pair_host && node.hooks.pairing_open();
  if (!member && !pairing) {
    conn->close(kCloseNotMember, "not_member");
    return;
  }
  // Members are bounded by key and strangers by IP address: a stranger can come with a new key
  // each time, which would make a bound by key meaningless.
  auto slot = member ? incoming_members_.try_take(key_hex)
                     : incoming_strangers_.try_take(std::string(from.ip.begin(), from.ip.end()));
  if (!slot) {
    log_debug(std::string("conexión entrante rechazada: demasiadas a la vez ") +
              (member ? "del mismo miembro" : "de fuera del grupo"));
    conn->close(kCloseBusy, "busy");
    return;
  }
  auto self = shared_from_this();
  auto held = conn;
  // The slot travels inside the task and is given back when the task is destroyed, whether it ran
  // to its end or never got a thread.
  auto st = member ? tasks_.spawn([self, c = std::move(conn), key_hex, route, slot = std::move(*slot)]() mutable {
    self->incoming_member(std::move(c), key_hex, route);
  })
                   : tasks_.spawn([self, c = std::move(conn), key = peer->second, slot = std::move(*slot)]() mutable {
                       auto r = self->node_->hooks.pair_host(std::move(c), key);
                       if (!r) log_info("emparejar: " + r.error().text());
                     });
  if (!st) {
    log_warn("conexión entrante: " + st.error().text());
    held->close(kCloseBusy, "busy");
  }
}

void PeerNetwork::incoming_member(std::shared_ptr<net::QuicConnection> conn, std::string key_hex, std::string route) {
  net::tune_peer_connection(*conn);
  // No outcome callback is passed, since an accepted connection has no dial back-off to settle.
  auto r = peer_hello(*this, std::move(key_hex), std::move(route), std::move(conn), false);
  if (!r) log_debug("sesión entrante: " + r.error().text());
}

}  // namespace zu::sync
