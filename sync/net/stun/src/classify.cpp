#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "zu/net/stun.hpp"

namespace zu::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string socket_address_text(const StunEndpoint& a) {
  if (a.address().is_v4()) return a.address().to_string() + ":" + std::to_string(a.port());
  const auto v6 = a.address().to_v6();
  std::string text = "[" + asio::ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
  return text + "]:" + std::to_string(a.port());
}

namespace {
std::optional<StunEndpoint> parse_literal(const std::string& name) {
  const auto colon = name.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = name.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  const std::string port = name.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int p = std::stoi(port);
  if (p > 65535) return std::nullopt;
  return StunEndpoint(addr, static_cast<std::uint16_t>(p));
}

Awaitable<std::optional<StunEndpoint>> resolve_name(std::string name) {
  const auto colon = name.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(name.substr(0, colon), name.substr(colon + 1),
                                                      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
  }
  co_return std::nullopt;
}
}  // namespace

Awaitable<std::optional<StunEndpoint>> resolve_stun_server(std::string name, AsyncClock& clock) {
  if (auto literal = parse_literal(name)) {
    if (literal->address().is_v4()) co_return literal;
    co_return std::nullopt;
  }
  auto got = co_await (resolve_name(name) || clock.sleep_until(clock.now_ms() + 2'000));
  if (got.index() == 0) co_return std::get<0>(got);
  co_return std::nullopt;
}

Awaitable<sync::Cands> classify_nat(std::vector<std::string> servers, StunPort& port, AsyncClock& clock) {
  if (servers.size() > kStunMaxServers) servers.resize(kStunMaxServers);
  auto ex = co_await asio::this_coro::executor;

  // All resolutions at once; results kept in the order they complete.
  struct Collect {
    std::vector<StunEndpoint> addresses;
    std::size_t done = 0;
  };
  auto resolved = std::make_shared<Collect>();
  auto all_resolved = std::make_shared<OneShot<bool>>(ex);
  const std::size_t n = servers.size();
  for (auto& name : servers) {
    asio::co_spawn(
        ex,
        [&clock, name, resolved, all_resolved, n]() -> Awaitable<void> {
          auto got = co_await resolve_stun_server(name, clock);
          if (got && std::none_of(resolved->addresses.begin(), resolved->addresses.end(),
                                  [&](const StunEndpoint& a) { return a.address() == got->address(); }))
            resolved->addresses.push_back(*got);
          if (++resolved->done == n) all_resolved->send(true);
        },
        asio::detached);
  }
  if (n > 0) co_await all_resolved->receive();

  // One exchange per server, all at once; answers in the order of the list.
  const auto& list = resolved->addresses;
  auto answers = std::make_shared<std::vector<std::optional<StunEndpoint>>>(list.size());
  auto left = std::make_shared<std::size_t>(list.size());
  auto all_answered = std::make_shared<OneShot<bool>>(ex);
  for (std::size_t i = 0; i < list.size(); ++i) {
    asio::co_spawn(
        ex,
        [&port, &clock, server = list[i], i, answers, left, all_answered]() -> Awaitable<void> {
          auto [s, mapped] = co_await stun_probe(port, server, clock);
          if (mapped) (*answers)[i] = *mapped;
          if (--*left == 0) all_answered->send(true);
        },
        asio::detached);
  }
  if (!list.empty()) co_await all_answered->receive();

  sync::Cands cands;
  std::size_t answered = 0;
  for (const auto& a : *answers) {
    if (!a) continue;
    ++answered;
    std::string text = socket_address_text(*a);
    if (std::find(cands.srflx.begin(), cands.srflx.end(), text) == cands.srflx.end()) cands.srflx.push_back(text);
  }
  cands.nat = answered < 2 ? "unknown" : (cands.srflx.size() == 1 ? "cone" : "symmetric");
  co_return cands;
}

}  // namespace zu::net
