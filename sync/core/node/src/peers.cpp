#include "zu/sync/node/peers.hpp"

#include <algorithm>
#include <condition_variable>

#include "zu/encoding.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/routes.hpp"
#include "zu/sync/store/keyring.hpp"
#include "zu/sync/store/peer_rows.hpp"

namespace zu::sync {

namespace asio = boost::asio;
using namespace std::chrono_literals;

DialBackoff dial_backoff_after_failure(const std::optional<DialBackoff>& previous,
                                       std::chrono::steady_clock::time_point now) {
  DialBackoff b;
  b.delay = previous ? std::min<std::chrono::nanoseconds>(previous->delay * 2, 30s) : std::chrono::nanoseconds(1s);
  b.next_attempt = now + b.delay;
  return b;
}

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
  for (const auto& a : config.static_peers) add(a);
  if (!config.tailscale)
    std::erase_if(out, [](const SocketAddress& a) { return classify_route_addr(a) == kRouteTailscale; });
  std::stable_sort(out.begin(), out.end(), [](const SocketAddress& a, const SocketAddress& b) {
    return route_rank_less(classify_route_addr(a), classify_route_addr(b));
  });
  return out;
}

TaskThreads::~TaskThreads() { join(); }

void TaskThreads::reap_locked() {
  std::erase_if(entries_, [](Entry& e) {
    if (!e.done->load()) return false;
    e.thread.join();
    return true;
  });
}

void TaskThreads::spawn(std::move_only_function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reap_locked();
  entries_.push_back(Entry{std::thread([fn = std::move(fn), done]() mutable {
                             fn();
                             done->store(true);
                           }),
                           done});
}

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

PeerNetwork::~PeerNetwork() { stop(); }

void PeerNetwork::start() {
  auto self = shared_from_this();
  loops_.spawn([self] {
    while (!self->stopping()) {
      self->node_->dial_wanted.wait_for(kDialTick);
      if (self->stopping()) break;
      self->supervise_once();
    }
  });
  loops_.spawn([self] { self->accept_loop(); });
  loops_.spawn([self] {
    while (!self->stopping()) {
      self->node_->pending_wanted.wait_for(kPendingTick);
      if (self->stopping()) break;
      self->pending_pass();
    }
  });
}

void PeerNetwork::stop() {
  if (stopping_.exchange(true)) return;
  endpoint_->close();
  node_->dial_wanted.signal();
  node_->pending_wanted.signal();
  loops_.join();
  tasks_.join();
}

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
      if (!node.dialing_peers.insert(member.device_id).second) continue;
    }
    auto self = shared_from_this();
    tasks_.spawn([self, key = key, id = member.device_id] { self->dial_task(key, id); });
  }
}

std::optional<std::shared_ptr<net::QuicConnection>> peer_connect_attempt(
    const std::shared_ptr<net::QuicEndpoint>& endpoint, const SocketAddress& address,
    const std::array<std::uint8_t, 32>& expected, std::size_t index, const std::atomic<bool>& cancelled) {
  const auto start_at = std::chrono::steady_clock::now() + kConnectStagger * static_cast<int>(index);
  while (std::chrono::steady_clock::now() < start_at) {
    if (cancelled.load()) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  if (cancelled.load()) return std::nullopt;
  auto conn = endpoint->connect(to_udp_endpoint(address), net::kPeerServerName);
  if (!conn) return std::nullopt;
  if (!endpoint->wait_handshake(*conn, Clock::now() + kConnectTimeout)) return std::nullopt;
  auto peer = net::connection_peer_key(std::move(*conn));
  if (!peer) return std::nullopt;
  if (peer->second != expected) {
    peer->first->close(kCloseWrongPeer, "wrong peer");
    return std::nullopt;
  }
  return std::move(peer->first);
}

void PeerNetwork::dial_task(std::string key_hex, std::string device_id) {
  NodeState& node = *node_;
  bool success = false;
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
    auto race = std::make_shared<Race>();
    const bool relay_path = static_cast<bool>(node.hooks.relay_route);
    race->running = addrs.size() + (relay_path ? 1 : 0);
    if (relay_path) {
      tasks_.spawn([race, route_fn = node.hooks.relay_route, expected = *key, direct = !addrs.empty()] {
        auto got = route_fn(expected, direct);
        std::lock_guard lock(race->mu);
        if (got && !race->winner && !race->cancelled.load()) {
          race->winner = std::move(got->first);
          race->route = std::move(got->second);
          race->cancelled.store(true);
        }
        --race->running;
        race->cv.notify_all();
      });
    }
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      tasks_.spawn([race, ep = endpoint_, addr = addrs[i], expected = *key, i] {
        auto got = peer_connect_attempt(ep, addr, expected, i, race->cancelled);
        std::lock_guard lock(race->mu);
        if (got && !race->winner && !race->cancelled.load()) {
          race->winner = std::move(*got);
          race->route = std::string(classify_route_addr(addr));
          race->cancelled.store(true);
        }
        --race->running;
        race->cv.notify_all();
      });
    }
    std::shared_ptr<net::QuicConnection> conn;
    std::string route;
    {
      std::unique_lock lock(race->mu);
      race->cv.wait(lock, [&] { return race->winner || race->running == 0; });
      race->cancelled.store(true);
      conn = std::move(race->winner);
      route = race->route;
    }
    if (conn) {
      success = true;
      auto self = shared_from_this();
      tasks_.spawn([self, key_hex, route, conn = std::move(conn)]() mutable {
        auto r = peer_hello(*self, key_hex, route, std::move(conn), true);
        if (!r) log_debug("sesión saliente: " + r.error().text());
      });
    }
  }
  {
    std::lock_guard lock(node.dialing_mu);
    node.dialing_peers.erase(device_id);
  }
  std::lock_guard lock(node.backoff_mu);
  if (success) {
    node.dial_backoff.erase(device_id);
  } else {
    const auto it = node.dial_backoff.find(device_id);
    std::optional<DialBackoff> previous;
    if (it != node.dial_backoff.end()) previous = it->second;
    node.dial_backoff[device_id] = dial_backoff_after_failure(previous, std::chrono::steady_clock::now());
  }
}

void PeerNetwork::accept_loop() {
  while (!stopping()) {
    // No deadline: closing the endpoint at stop() ends the wait.
    auto conn = endpoint_->accept(std::nullopt);
    if (!conn) {
      if (stopping() || conn.error().message() == "el punto QUIC está cerrado") break;
      continue;
    }
    auto self = shared_from_this();
    tasks_.spawn([self, c = std::move(*conn)]() mutable { self->incoming_connection(std::move(c)); });
  }
}

void PeerNetwork::incoming_connection(std::shared_ptr<net::QuicConnection> conn) {
  NodeState& node = *node_;
  const auto route = std::string(classify_route_addr(from_udp_endpoint(conn->remote())));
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
  if (key_hex != node.key_hex && group.members.contains(key_hex)) {
    net::tune_peer_connection(*conn);
    auto r = peer_hello(*this, key_hex, route, std::move(conn), false);
    if (!r) log_debug("sesión entrante: " + r.error().text());
    return;
  }
  if (node.hooks.pairing_open && node.hooks.pair_host && node.hooks.pairing_open()) {
    auto r = node.hooks.pair_host(std::move(conn), peer->second);
    if (!r) log_info("emparejar: " + r.error().text());
    return;
  }
  conn->close(kCloseNotMember, "not_member");
}

}  // namespace zu::sync
