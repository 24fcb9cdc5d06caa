/*
 * Gives the node its relay paths and turns a relay's introduction of another member into a QUIC
 * connection. NodeRelay keeps a set of background relay tasks, which ensure_tasks starts, notifies
 * or drops, while route runs a single attempt for one member and blocks until it ends. Both use
 * the same MuxRelayNetwork, which maps the relay code's requests onto the shared Mux. In route,
 * dial_introduction races direct dials against a dial over the relay's channel; if the result
 * carries a relay session, connection_close_watch keeps it until the connection has closed.
 */
#include "zu/sync/node/relay_paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "zu/net/quic/dial.hpp"
#include "zu/net/relay/route.hpp"
#include "zu/net/relay/spawn.hpp"
#include "zu/net/stun.hpp"
#include "zu/sync/log.hpp"

namespace zu::sync {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Also handed to punch_task, so punching and the direct dials are given the same delay.
constexpr auto kDirectDialDelay = 120ms;
// Used only when there are direct candidates, which then have a lead of 1500 - 120 = 1380 ms over
// the channel.
constexpr auto kChannelDialDelay = 1'500ms;
constexpr auto kRouteDelayWithAddresses = 1'500ms;
// A session can outlast its closed connection by about this long, since the close is found by
// polling.
constexpr auto kCloseWatchPeriod = 1'000ms;

// A channel queue of the Mux, read by the relay connection's forwarder.
class MuxDatagramSource final : public net::RelayDatagramSource {
 public:
  MuxDatagramSource() {
    auto [queue, sender] = net::make_datagram_queue(net::kRelayChannelQueueRoom);
    queue_ = std::move(queue);
    sender_ = std::move(sender);
  }
  std::uint64_t link() const override { return queue_->link(); }
  // Tries the queue before looking at its closed flag, so entries that can still be popped after a
  // close are handed out before the nullopt that ends the source.
  Awaitable<std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>>> next() override {
    for (;;) {
      if (auto item = queue_->try_pop()) co_return item;
      if (queue_->closed()) co_return std::nullopt;
      // Each wait gets a fresh waker, shared with the queue's callback so that it stays valid even
      // if this coroutine is gone when the callback runs.
      auto wake = std::make_shared<net::RelayWaker>(co_await asio::this_coro::executor);
      queue_->set_waker([wake] { wake->fire(wake); });
      // An entry or the close may have come before the waker was set.
      if (queue_->size() > 0 || queue_->closed()) continue;
      if (!co_await wake->wait()) co_return std::nullopt;
    }
  }
  void close() override { queue_->close(); }
  const net::DatagramSender& sender() const { return sender_; }

 private:
  std::shared_ptr<net::DatagramQueue> queue_;
  net::DatagramSender sender_;
};

class MuxRelayNetwork final : public net::RelayNetwork {
 public:
  MuxRelayNetwork(asio::any_io_executor ex, std::shared_ptr<net::Mux> mux) : ex_(std::move(ex)), mux_(std::move(mux)) {}

  void deliver(std::uint64_t link, std::uint64_t channel, std::vector<std::uint8_t> bytes) override {
    mux_->deliver_datagram(link, channel, std::move(bytes));
  }
  std::shared_ptr<net::RelayDatagramSource> open_datagram_queue() override {
    return std::make_shared<MuxDatagramSource>();
  }
  // The port lives in this coroutine's frame, so the call has to be awaited here; returning the
  // awaitable directly would leave it with a dead port.
  Awaitable<Cands> gather_candidates(std::vector<std::string> stun) override {
    net::MuxStunPort<net::Mux> port(mux_);
    co_return co_await net::classify_nat(std::move(stun), port);
  }
  // The cast is unchecked: the queue must come from open_datagram_queue of this class, as another
  // kind of source would be undefined behaviour.
  std::string register_channel(net::RelayDatagramSource& queue, std::uint64_t channel) override {
    const auto address = mux_->register_channel(channel, static_cast<MuxDatagramSource&>(queue).sender());
    return net::socket_address_text(address);
  }
  // Returns how many candidates could be parsed, not how many answered: the punching runs detached
  // and its result is dropped. With 0 nothing is started.
  std::size_t start_punching(const Cands& cands, std::chrono::milliseconds delay, std::chrono::milliseconds window,
                             std::uint64_t nonce) override {
    auto direct = net::parse_direct_candidates(cands);
    const std::size_t n = direct.size();
    if (n > 0) {
      // The lambda captures nothing and takes all it needs as parameters: those are kept in the
      // coroutine's frame, while captures would die with the lambda object before the delay is
      // over.
      auto punch = [](std::vector<net::UdpEndpoint> to, std::chrono::milliseconds delay, std::chrono::milliseconds window,
                      std::shared_ptr<net::Mux> mux, std::uint64_t nonce) -> Awaitable<void> {
        co_await steady_async_clock().sleep_for(delay);
        (void)co_await net::punch_candidates(std::move(to), window, std::move(mux), nonce);
      };
      asio::co_spawn(ex_, punch(std::move(direct), delay, window, mux_, nonce), asio::detached);
    }
    return n;
  }
  void prune_idle_channels(std::chrono::milliseconds idle) override { mux_->prune_idle_channels(idle); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<net::Mux> mux_;
};

std::vector<std::string> other_member_keys(const NodeState& node) {
  std::vector<std::string> out;
  for (const auto& [key, member] : node_group_snapshot(node).members)
    if (key != node.key_hex) out.push_back(key);
  return out;
}

std::optional<std::array<std::uint8_t, 32>> read_key(std::string_view text) { return hex_key32(text); }

LogSink engine_log() {
  return [](LogLevel level, std::string_view text) { log(level, text); };
}

using DialResult = Result<net::DialOutcome>;

// The dials of one introduction: each direct candidate after 0.12 s, the relay
// channel after 1.5 s (at once without direct candidates), punching meanwhile;
// the first connection with the member's key wins and stops the others.
Awaitable<Result<net::RelayRouteDial>> dial_introduction(std::shared_ptr<net::Mux> mux,
                                                          std::shared_ptr<net::QuicEndpoint> endpoint,
                                                          std::shared_ptr<net::RelayNetwork> network, bool force_relay,
                                                          std::array<std::uint8_t, 32> key, net::RelaySession& session,
                                                          std::string region, FromRelay::Peer peer, Cands own) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<net::UdpEndpoint> direct;
  // With the relay forced, or with symmetric NATs on both sides, the list stays empty and the
  // channel dial below starts after 0 ms.
  if (!force_relay && !(own.nat == "symmetric" && peer.cands.nat == "symmetric"))
    direct = net::parse_direct_candidates(peer.cands);
  log_debug("cita con el ancla por " + region + ": NAT suyo " + peer.cands.nat + " / nuestro " + own.nat + "; " +
            std::to_string(direct.size()) + " candidata(s) directas");
  std::vector<std::function<void()>> stops;
  stops.push_back(net::spawn_cancellable(ex, [](std::vector<net::UdpEndpoint> to, std::shared_ptr<net::Mux> m,
                                                std::uint64_t nonce) -> Awaitable<void> {
    (void)co_await net::punch_task(std::move(to), kDirectDialDelay, std::move(m), nonce);
  }(direct, mux, peer.nonce)));
  // One slot for each dial, as each reports once: 3 candidates and the channel make 4, so no
  // result is turned away for lack of room.
  auto outcomes = std::make_shared<net::RelayQueue<DialResult>>(direct.size() + 1);
  // The queue is passed as a shared pointer, so a dial that finishes late still has a valid place
  // to report to.
  auto report = [](Awaitable<DialResult> dial, std::shared_ptr<net::RelayQueue<DialResult>> out) -> Awaitable<void> {
    auto r = co_await std::move(dial);
    (void)out->try_push(std::move(r));
  };
  for (const auto& candidate : direct)
    stops.push_back(net::spawn_cancellable(
        ex, report(net::relay_session_direct(kDirectDialDelay, endpoint, candidate, key), outcomes)));
  auto queue = network->open_datagram_queue();
  // The session takes the queue before the channel dial, which is given the queue's sender, is
  // spawned.
  session.add_datagram_queue(queue);
  const net::DatagramSender sender = static_cast<MuxDatagramSource&>(*queue).sender();
  stops.push_back(net::spawn_cancellable(
      ex, report(net::relay_session_channel(direct.empty() ? 0ms : kChannelDialDelay, mux, sender, peer.chan, endpoint,
                                            key),
                 outcomes)));
  // Cleans up on every way out: a win, a failure of all dials, or the coroutine being destroyed
  // while it waits. It refers to stops, which must therefore be declared before it so as to be
  // destroyed after it.
  struct StopAll {
    std::vector<std::function<void()>>& stops;
    std::shared_ptr<net::RelayQueue<DialResult>> outcomes;
    ~StopAll() {
      outcomes->close();
      for (auto& s : stops) s();
    }
  } stop_all{stops, outcomes};

  // Returned if the queue ends without any report; otherwise each failure replaces it, so the
  // caller gets the error that came in last.
  Error last("ni directa ni por el relevo");
  // Counts the reports still due. With 2 candidates, 3 failures end the loop; a further pop would
  // wait for a report that no dial will make.
  for (std::size_t left = direct.size() + 1; left > 0; --left) {
    auto got = co_await outcomes->pop();
    if (!got) break;
    if (!*got) {
      last = Error(got->error().text());
      continue;
    }
    net::RelayRouteDial win;
    win.connection = std::move((*got)->conn);
    win.via_relay = (*got)->via_relay;
    co_return win;
  }
  co_return fail(std::move(last));
}

// Holds a relayed connection's session until the connection has closed; the
// service's messages meanwhile are read and dropped, so they cannot fill the
// queue in front of the channel's datagrams.
Awaitable<void> connection_close_watch(net::RelaySession session, std::weak_ptr<net::QuicConnection> conn) {
  session.discard_inbound();
  for (;;) {
    // The watch holds only a weak pointer, so it does not itself keep the connection alive; a
    // connection already destroyed counts as closed.
    auto c = conn.lock();
    if (!c || c->closed()) break;
    // Dropped before the sleep, or this strong reference would hold the connection for nearly the
    // whole of each period.
    c.reset();
    co_await steady_async_clock().sleep_for(kCloseWatchPeriod);
    session.discard_inbound();
  }
}

}  // namespace

std::vector<net::RelayPathTarget> relay_path_targets(const RelayConfig& config) {
  std::vector<net::RelayPathTarget> out;
  for (const auto& r : config.relays) {
    net::RelayPathTarget t;
    t.url = r.url;
    t.region = r.region;
    t.pin = r.pin;
    // A relay whose URL cannot be parsed stays in the list with ws unset, so the result has one
    // entry for each configured relay, in the same order.
    if (const auto u = parse_relay_url(r.url)) {
      net::WsTarget ws;
      ws.host = relay_connect_host(*u);
      ws.port = u->port;
      ws.tls = u->tls;
      ws.path = u->path;
      // Built from the URL's own host, not from the connect host above, and with the port even
      // when it is the usual one: host "h" on 443 gives "h:443".
      ws.host_header = u->host + ":" + std::to_string(u->port);
      t.ws = std::move(ws);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// network_ is built from the members ex_ and mux_, because the parameters have been moved from by
// then. The class must therefore declare those two before network_.
NodeRelay::NodeRelay(std::shared_ptr<NodeState> node, asio::any_io_executor ex, std::shared_ptr<net::Mux> mux,
                     std::shared_ptr<net::QuicEndpoint> endpoint)
    : node_(std::move(node)),
      ex_(std::move(ex)),
      mux_(std::move(mux)),
      endpoint_(std::move(endpoint)),
      network_(std::make_shared<MuxRelayNetwork>(ex_, mux_)) {}

NodeRelay::~NodeRelay() {
  std::lock_guard lock(mu_);
  handle_.reset();
}

// Can be called again whenever the group or the configuration may have changed. A running set is
// only told of the group change: relays, stun and force_relay are read when the tasks start, and
// stay as they were until the handle is dropped and made anew.
void NodeRelay::ensure_tasks() {
  const EngineConfig& config = node_->engine->config();
  const bool wanted = !config.relay.relays.empty() && config.anchor && node_has_group(*node_);
  std::lock_guard lock(mu_);
  if (!wanted) {
    handle_.reset();
    return;
  }
  if (handle_) {
    handle_->group_changed();
    return;
  }
  net::RelaySetInputs in;
  in.identity = node_->identity;
  in.network = network_;
  in.relays = relay_path_targets(config.relay);
  in.stun = config.relay.stun;
  in.force_relay = config.relay.force_relay;
  // The tasks get a weak pointer so that they do not keep the node's state alive; once it is gone
  // they see an empty member list.
  std::weak_ptr<NodeState> weak = node_;
  in.member_keys = [weak] {
    auto n = weak.lock();
    return n ? other_member_keys(*n) : std::vector<std::string>{};
  };
  in.read_key = read_key;
  in.log = engine_log();
  handle_ = net::spawn_relay_tasks(ex_, std::move(in));
}

std::vector<net::RelayStatus> NodeRelay::statuses() const {
  std::lock_guard lock(mu_);
  return handle_ ? handle_->snapshot() : std::vector<net::RelayStatus>{};
}

// Blocks the calling thread on a future, so it must not be called from the only thread that runs
// ex_: the task it waits for could then never proceed. Gives nullopt without relays, when the
// attempt brings no result, or when the connection is not a QuicConnection.
std::optional<std::pair<std::shared_ptr<net::QuicConnection>, std::string>> NodeRelay::route(
    const std::array<std::uint8_t, 32>& member_key, bool have_addresses) {
  const EngineConfig& config = node_->engine->config();
  if (config.relay.relays.empty()) return std::nullopt;
  net::RelayRouteInputs in;
  in.identity = node_->identity;
  in.network = network_;
  in.relays = relay_path_targets(config.relay);
  in.stun = config.relay.stun;
  in.force_relay = config.relay.force_relay;
  in.member_key = member_key;
  in.log = engine_log();
  // The shared pointers are copied into the callback, so the dial does not depend on this
  // NodeRelay. force is read here, before in is moved into the task.
  in.dial = [mux = mux_, endpoint = endpoint_, network = network_, force = in.force_relay, key = member_key](
                net::RelaySession& session, std::string region, FromRelay::Peer peer,
                Cands own) -> Awaitable<Result<net::RelayRouteDial>> {
    // Not a coroutine itself: the captures are copied into dial_introduction's own parameters. The
    // session goes by reference and has to outlive the dial.
    return dial_introduction(mux, endpoint, network, force, key, session, std::move(region), std::move(peer),
                             std::move(own));
  };
  auto task = [](net::RelayRouteInputs in, std::chrono::milliseconds delay)
      -> Awaitable<std::optional<net::RelayRouteResult>> { co_return co_await net::relay_route_task(std::move(in), delay); };
  // A strand: the relay's queues wait on one.
  auto result = asio::co_spawn(asio::make_strand(ex_), task(std::move(in), have_addresses ? kRouteDelayWithAddresses : 0ms),
                               asio::use_future)
                    .get();
  if (!result) return std::nullopt;
  auto conn = std::dynamic_pointer_cast<net::QuicConnection>(result->dial.connection);
  if (!conn) return std::nullopt;
  // Without the watch, the session would be destroyed together with result on return. The watch
  // takes it over, while the caller gets the connection.
  if (result->session)
    asio::co_spawn(ex_, connection_close_watch(std::move(*result->session), conn), asio::detached);
  // "public" here means any direct dial that won, whatever kind of address it reached.
  return std::pair{conn, std::string(result->dial.via_relay ? "relay" : "public")};
}

}  // namespace zu::sync
