/*
 * Turns a list of STUN server names into a NAT verdict by comparing the mapped addresses that
 * different servers report for one port. Names are resolved first, all at once, then each distinct
 * address gets one exchange, and the answers are counted and compared. The second round depends on
 * the first having ended, because its answer slots are sized from the resolved list. Both rounds
 * run their tasks on a strand, so the tasks can share a result container without a lock.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "zu/name_lookup.hpp"
#include "zu/net/stun.hpp"

namespace zu::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string socket_address_text(const StunEndpoint& a) {
  if (a.address().is_v4()) return a.address().to_string() + ":" + std::to_string(a.port());
  const auto v6 = a.address().to_v6();
  // The address is rebuilt from its bytes to drop the scope, which to_string would otherwise print
  // in its own form. The scope then goes in as a number: fe80::1 with scope 2 and port 80 gives
  // "[fe80::1%2]:80".
  std::string text = "[" + asio::ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
  return text + "]:" + std::to_string(a.port());
}

namespace {
std::optional<StunEndpoint> parse_literal(const std::string& name) {
  // The last colon is the separator, so "[::1]:3478" splits into "[::1]" and "3478".
  const auto colon = name.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = name.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  const std::string port = name.substr(colon + 1);
  // At most five digits and nothing else, so stoi can neither throw nor overflow; 99999 gets
  // through here and is refused by the range check.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int p = std::stoi(port);
  if (p > 65535) return std::nullopt;
  return StunEndpoint(addr, static_cast<std::uint16_t>(p));
}

Awaitable<std::optional<StunEndpoint>> resolve_name(std::string name) {
  const auto colon = name.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  auto answers = co_await lookup_name(name.substr(0, colon), name.substr(colon + 1));
  if (!answers) co_return std::nullopt;
  for (const auto& a : *answers) {
    if (a.address.is_v4()) co_return StunEndpoint(a.address, a.port);
  }
  co_return std::nullopt;
}

// Runs the tasks together and returns when every one has ended. A stop of
// the caller reaches each of them and is waited for too, so nothing they
// refer to (the caller's port and clock) goes before they do; the stop then
// goes on up as Asio's own "operation aborted".
Awaitable<void> run_together(std::vector<Awaitable<void>> tasks) {
  // With no task there would be nobody to send on `done`, and the wait would not end.
  if (tasks.empty()) co_return;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  struct Group {
    Group(asio::any_io_executor ex, std::size_t n) : stops(n), left(n), done(std::make_shared<OneShot<bool>>(ex)) {}
    std::vector<asio::cancellation_signal> stops;
    std::size_t left;  // on the strand
    std::shared_ptr<OneShot<bool>> done;
  };
  auto group = std::make_shared<Group>(co_await asio::this_coro::executor, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // Each handler holds the group, so the signals outlive the tasks bound to their slots. A task
    // that ended with an exception counts as ended too, and the exception is dropped.
    auto ended = [group](std::exception_ptr) {
      if (--group->left == 0) group->done->send(true);
    };
    asio::co_spawn(strand, std::move(tasks[i]), asio::bind_cancellation_slot(group->stops[i].slot(), std::move(ended)));
  }
  // The waits below must not throw while the tasks run.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool stopped = false;
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      if (!stopped)
        asio::post(strand, [group] {
          // Emitted on the strand because a cancellation signal is not thread-safe and the tasks
          // use its slots there.
          for (auto& s : group->stops) s.emit(asio::cancellation_type::all);
        });
      stopped = true;
      // Clears the stop just noted, so that the remaining waits start from a fresh state.
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (co_await group->done->receive()) break;
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (stopped) throw boost::system::system_error(asio::error::operation_aborted);
}

struct Resolved {
  std::vector<StunEndpoint> addresses;  // in the order they completed, distinct
};

Awaitable<void> resolve_into(std::string name, AsyncClock& clock, std::shared_ptr<Resolved> out) {
  auto got = co_await resolve_stun_server(std::move(name), clock);
  if (got && std::none_of(out->addresses.begin(), out->addresses.end(),
                          [&](const StunEndpoint& a) { return a.address() == got->address(); }))
    out->addresses.push_back(*got);
}

Awaitable<void> probe_into(StunPort& port, StunEndpoint server, AsyncClock& clock,
                           std::shared_ptr<std::vector<std::optional<StunEndpoint>>> answers, std::size_t i) {
  auto [s, mapped] = co_await stun_probe(port, server, clock);
  // A failed exchange leaves its slot empty. Writing by index keeps list order whatever the order
  // of arrival.
  if (mapped) (*answers)[i] = *mapped;
}

}  // namespace

Awaitable<std::optional<StunEndpoint>> resolve_stun_server(std::string name, AsyncClock& clock) {
  // A literal needs no lookup; an IPv6 one yields nothing, as a name without IPv4 addresses does.
  if (auto literal = parse_literal(name)) {
    if (literal->address().is_v4()) co_return literal;
    co_return std::nullopt;
  }
  // Whichever side finishes first cancels the other; index 0 means the lookup won.
  auto got = co_await (resolve_name(name) || clock.sleep_until(clock.now_ms() + 2'000));
  if (got.index() == 0) co_return std::get<0>(got);
  co_return std::nullopt;
}

Awaitable<sync::Cands> classify_nat(std::vector<std::string> servers, StunPort& port, AsyncClock& clock) {
  // Cut before resolving, so names past the fourth are not even looked up.
  if (servers.size() > kStunMaxServers) servers.resize(kStunMaxServers);
  // All resolutions at once, then one exchange per server, all at once;
  // each step's tasks end, stopped or not, before the next step or the return.
  auto resolved = std::make_shared<Resolved>();
  {
    std::vector<Awaitable<void>> lookups;
    for (auto& name : servers) lookups.push_back(resolve_into(name, clock, resolved));
    co_await run_together(std::move(lookups));
  }

  // Answers in the order of the list.
  const auto& list = resolved->addresses;
  auto answers = std::make_shared<std::vector<std::optional<StunEndpoint>>>(list.size());
  {
    std::vector<Awaitable<void>> probes;
    for (std::size_t i = 0; i < list.size(); ++i) probes.push_back(probe_into(port, list[i], clock, answers, i));
    co_await run_together(std::move(probes));
  }

  sync::Cands cands;
  std::size_t answered = 0;
  for (const auto& a : *answers) {
    if (!a) continue;
    ++answered;
    std::string text = socket_address_text(*a);
    if (std::find(cands.srflx.begin(), cands.srflx.end(), text) == cands.srflx.end()) cands.srflx.push_back(text);
  }
  // One answer has nothing to be compared with. Two equal answers leave one distinct text, "cone";
  // answers A, A and B leave two, "symmetric".
  cands.nat = answered < 2 ? "unknown" : (cands.srflx.size() == 1 ? "cone" : "symmetric");
  co_return cands;
}

}  // namespace zu::net
