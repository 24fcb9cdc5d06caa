// This device on the LAN: its announcement (whether a pairing is open), the
// task that keeps it in step with the pairing, and the task that reports the
// devices the browser finds and loses.
#include <thread>

#include "zu/blake3.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/pairing.hpp"

namespace zu::sync {

namespace {

std::optional<SocketAddress> ipv4_address(const boost::asio::ip::udp::endpoint& e) {
  if (!e.address().is_v4()) return std::nullopt;
  SocketAddress a;
  const auto b = e.address().to_v4().to_bytes();
  std::copy(b.begin(), b.end(), a.ip.begin());
  a.port = e.port();
  return a;
}

constexpr std::chrono::milliseconds kPairingWatchStep{250};

std::uint16_t announced_port(const NodeState& node) {
  const std::int32_t p = node.socket_port.load();
  return p >= 0 ? static_cast<std::uint16_t>(p) : node.engine->config().listen.port;
}

}  // namespace

net::TxtPairs node_mdns_txt(NodeState& node) {
  const GroupState group = node_group_snapshot(node);
  std::string g = "-";
  if (!group.group.empty()) {
    const auto digest = crypto::blake3(group.group);
    g = hex_encode(std::span<const std::uint8_t>(digest.data(), 4));
  }
  // Open exactly when an exchange would be taken: not after the pairing
  // ended, expired or used its attempts, nor on a revoked device.
  const bool open = node_pairing_open(node);
  return {{"g", g}, {"pair", open ? "1" : "0"}, {"n", node.engine->config().name}, {"v", "1"}};
}

void node_mdns_advertise(NodeState& node, const net::MdnsOptions& options) {
  if (!node.engine->config().mdns) return;
  const auto txt = node_mdns_txt(node);
  const std::uint16_t port = announced_port(node);
  std::lock_guard lock(node.mdns_advertiser.mu);
  auto& current = node.mdns_advertiser.advertiser;
  if (current) {
    (void)net::mdns_reannounce(*current, net::kZusyncServiceType, node.device_id, port, txt);
    return;
  }
  auto started = net::start_mdns_advertiser(net::kZusyncServiceType, node.device_id, port, txt, options);
  if (!started) {
    log_warn("mDNS: " + started.error().text());
    return;
  }
  current = std::move(*started);
}

void mdns_pairing_task(NodeState& node, const std::function<bool()>& stop) {
  if (!node.engine->config().mdns) return;
  bool announced = node_pairing_open(node);
  std::uint64_t seen = node.pairing.changes();
  while (!stop()) {
    // Expiry and a revocation change nothing in the slot: looked at each round.
    seen = node.pairing.wait_changed(seen, kPairingWatchStep);
    const bool open = node_pairing_open(node);
    if (open == announced) continue;
    announced = open;
    node_mdns_advertise(node);
  }
}

void mdns_browse_task(NodeState& node, LanCallbacks callbacks, const std::function<bool()>& stop,
                      const net::MdnsOptions& options) {
  if (!node.engine->config().mdns) return;
  auto browser = net::start_mdns_browser(net::kZusyncServiceType, node.device_id, options);
  if (!browser) return;
  while (!stop()) {
    net::LanEvent event;
    const auto wait = (*browser)->next(event, net::MdnsClock::now() + std::chrono::milliseconds(500));
    if (wait == net::MdnsBrowser::Wait::Ended) return;
    if (wait == net::MdnsBrowser::Wait::TimedOut) continue;
    if (const auto* found = std::get_if<net::LanFound>(&event)) {
      std::vector<SocketAddress> addrs;
      for (const auto& e : found->addrs)
        if (auto a = ipv4_address(e)) addrs.push_back(*a);
      if (callbacks.found) callbacks.found(found->id, std::move(addrs));
    } else if (const auto* lost = std::get_if<net::LanLost>(&event)) {
      if (callbacks.lost) callbacks.lost(lost->id);
    }
  }
}

}  // namespace zu::sync
