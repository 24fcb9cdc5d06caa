/*
 * Finds a route to another member through the configured relays. All relays are connected to at
 * once, each in its own cancellable task, and the sessions come back through one queue in the
 * order they complete. The rendezvous is then tried on one session at a time until a dial
 * succeeds, and leaving the attempt stops whatever is still connecting. The outer task adds the
 * start delay and the overall time limit, and turns every failure into a debug line and an empty
 * result.
 */
#include "zu/net/relay/route.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "zu/net/relay/spawn.hpp"
#include "zu/encoding.hpp"

// g++ 12 at -O2 pairs Asio's coroutine-frame operator delete with the
// aligned_alloc it inlined from operator new and warns; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zu::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string RelayRouteError::text() const {
  switch (kind) {
    case Kind::NotAllowed:
      return "not_allowed";
    case Kind::Offline:
      return "offline";
    case Kind::Other:
      break;
  }
  return error.text();
}

namespace {

using RouteFailure = std::unexpected<RelayRouteError>;

RouteFailure route_error(RelayRouteError::Kind kind) { return std::unexpected(RelayRouteError{kind, Error()}); }
RouteFailure route_error(Error e) { return std::unexpected(RelayRouteError{RelayRouteError::Kind::Other, std::move(e)}); }

// Results arrive in completion order, so each carries the index of its relay in `relays`.
struct Connected {
  std::size_t index = 0;
  Result<RelaySession> session;
};

// Steps 5 to 10 on one relay's session.
Awaitable<std::expected<RelayRouteDial, RelayRouteError>> rendezvous(RelayRouteInputs& in, RelaySession& session,
                                                                     const std::string& region, const sync::Cands& own) {
  sync::ToRelay::Hello hello;
  hello.role = sync::RelayRole::Viewer;
  hello.ver = 2;
  hello.app = std::string(kViewerApp);
  const sync::ToRelay hello_msg{hello};
  if (auto sent = co_await rendezvous_send(session, hello_msg); !sent) co_return route_error(sent.error());
  auto answer = co_await rendezvous_request(session, kRendezvousAnswer);
  if (!answer) co_return route_error(answer.error());
  if (auto* e = std::get_if<sync::FromRelay::Error>(&answer->v))
    co_return route_error(Error("el relevo no nos deja (" + e->code + ")"));
  if (!std::holds_alternative<sync::FromRelay::Welcome>(answer->v)) co_return route_error(Error("el relevo no contestó"));

  sync::ToRelay::Connect connect;
  connect.req = 1;
  connect.host = hex_encode(in.member_key);
  connect.cands = own;
  const sync::ToRelay connect_msg{connect};
  if (auto sent = co_await rendezvous_send(session, connect_msg); !sent) co_return route_error(sent.error());
  // Messages other than an error or a peer are skipped. Each skipped one restarts the answer
  // timeout, so the bound on the whole wait is the timer in relay_route_task.
  for (;;) {
    auto m = co_await rendezvous_request(session, kRendezvousAnswer);
    if (!m) co_return route_error(m.error());
    if (auto* e = std::get_if<sync::FromRelay::Error>(&m->v)) {
      if (e->code == "offline") co_return route_error(RelayRouteError::Kind::Offline);
      if (e->code == "not_allowed") co_return route_error(RelayRouteError::Kind::NotAllowed);
      co_return route_error(Error("el relevo dice " + e->code));
    }
    if (auto* p = std::get_if<sync::FromRelay::Peer>(&m->v)) {
      const sync::FromRelay::Peer peer = *p;
      auto dialled = co_await in.dial(session, region, peer, own);
      if (!dialled) co_return route_error(dialled.error());
      co_return std::move(*dialled);
    }
  }
}

}  // namespace

Awaitable<std::expected<RelayRouteResult, RelayRouteError>> relay_route_attempt(RelayRouteInputs in) {
  auto ex = co_await asio::this_coro::executor;
  // Connections in completion order; a session that arrives after the
  // attempt ended finds the queue closed and is dropped.
  auto done = std::make_shared<RelayQueue<Connected>>(in.relays.size() + 1);
  std::vector<std::function<void()>> stops;
  for (std::size_t i = 0; i < in.relays.size(); ++i) {
    // The lambda captures nothing on purpose: it is gone after this iteration while its coroutine
    // runs on. Parameters taken by value live in the coroutine's frame, which also keeps
    // `identity` valid for connect_relay_path, which takes it by reference.
    auto connect = [](RelayPathTarget target, DeviceIdentity identity, std::shared_ptr<RelayNetwork> network,
                      LogSink log, RelayConnectLimits limits, std::size_t index,
                      std::shared_ptr<RelayQueue<Connected>> out) -> Awaitable<void> {
      auto s = co_await connect_relay_path(target, identity, network, log, limits);
      Connected c{index, std::move(s)};
      (void)out->try_push(std::move(c));
    };
    stops.push_back(spawn_cancellable(ex, connect(in.relays[i], in.identity, in.network, in.log, in.limits, i, done)));
  }
  // Runs on every way out, cancellation by the time limit included. The queue is closed before it
  // is drained, so no session can slip in behind the drain, and then the connects still running
  // are stopped.
  struct Cleanup {
    std::shared_ptr<RelayQueue<Connected>> done;
    std::vector<std::function<void()>>& stops;
    ~Cleanup() {
      done->close();
      while (done->try_pop()) {
      }
      for (auto& s : stops) s();
    }
  } cleanup{done, stops};

  sync::Cands own;
  // The connects are already under way, so gathering candidates overlaps with them. With
  // force_relay the list stays empty and the relay is told of no direct address.
  if (!in.force_relay) own = co_await in.network->gather_candidates(in.stun);

  Error last("ningún relevo contesta");
  bool not_allowed = false;
  bool offline = false;
  // Each connect task pushes one result, success or failure, so one pop per relay is enough.
  for (std::size_t left = in.relays.size(); left > 0; --left) {
    auto next = co_await done->pop();
    if (!next) break;
    const auto& target = in.relays[next->index];
    if (!next->session) {
      last = Error(target.region + ": " + next->session.error().text());
      continue;
    }
    // Held by this iteration: if the rendezvous fails, the session is dropped before the next
    // relay is tried.
    RelaySession session = std::move(*next->session);
    auto got = co_await rendezvous(in, session, target.region, own);
    if (got) {
      RelayRouteResult result;
      result.region = target.region;
      result.dial = std::move(*got);
      // Only a dial that goes through the relay still needs its connection. Otherwise the session
      // is dropped on return.
      if (result.dial.via_relay) result.session.emplace(std::move(session));
      co_return result;
    }
    if (got.error().kind == RelayRouteError::Kind::NotAllowed) not_allowed = true;
    else if (got.error().kind == RelayRouteError::Kind::Offline) offline = true;
    else last = Error(got.error().error.text());
  }
  // The most specific refusal wins, whatever the order of arrival: with one relay unreachable, one
  // saying offline and one saying not_allowed, the result is NotAllowed.
  if (not_allowed) co_return route_error(RelayRouteError::Kind::NotAllowed);
  if (offline) co_return route_error(RelayRouteError::Kind::Offline);
  co_return route_error(std::move(last));
}

Awaitable<std::optional<RelayRouteResult>> relay_route_task(RelayRouteInputs in, std::chrono::milliseconds delay) {
  auto ex = co_await asio::this_coro::executor;
  if (delay.count() > 0) co_await steady_async_clock().sleep_for(delay);
  // Checked before anything is opened, so a task stopped during its delay makes no connection.
  if (co_await cancelled()) co_return std::nullopt;
  // Copied because `in` is moved into the attempt below, while `say` is used after it.
  const LogSink log = in.log;
  auto say = [&](const std::string& text) {
    if (log) log(LogLevel::Debug, "relevo: " + text);
  };
  if (in.relays.empty()) {
    say("sin relevos");
    co_return std::nullopt;
  }
  // Created after the delay, so the limit covers the attempt alone.
  asio::steady_timer timer(ex, kRelayRouteLimit);
  // The first to finish cancels the other, and the operator waits for both to end, so Cleanup has
  // run by the time a timeout is reported.
  auto outcome = co_await (relay_route_attempt(std::move(in)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    say("tiempo agotado por el relevo");
    co_return std::nullopt;
  }
  auto got = std::get<0>(std::move(outcome));
  if (!got) {
    say(got.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*got);
}

}  // namespace zu::net
