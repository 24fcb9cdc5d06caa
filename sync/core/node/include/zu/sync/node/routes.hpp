// Route kinds of socket addresses ("lan", "tailscale", "public", "relay"),
// the orders in which routes are tried, this device's own IPv4 addresses as
// it tells them to other devices, and the two list converters of the folder
// status reply. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/json_value.hpp"
#include "zu/sync/store/config.hpp"
#include "zu/sync/store/held_rows.hpp"

namespace zu::sync {

inline constexpr std::string_view kRouteLan = "lan";
inline constexpr std::string_view kRouteTailscale = "tailscale";
inline constexpr std::string_view kRoutePublic = "public";
inline constexpr std::string_view kRouteRelay = "relay";

// On the IP address only; the port plays no part.
std::string_view classify_route_addr(const SocketAddress& addr);

// lan, tailscale, public, then anything else.
bool route_rank_less(std::string_view a, std::string_view b);
// By route kind, then IPv4 before IPv6, then the address bytes, then the port.
bool addr_route_order_less(const SocketAddress& a, const SocketAddress& b);

// One IPv4 address of a network interface.
using InterfaceLister = std::function<std::optional<std::vector<std::array<std::uint8_t, 4>>>()>;
// The machine's IPv4 interface addresses (getifaddrs); none when they cannot be listed.
std::optional<std::vector<std::array<std::uint8_t, 4>>> list_ipv4_interfaces();

// The advertised list when configured (verbatim); otherwise every interface
// address outside 127/8 with the port, without tailscale ones when that
// setting is off, without repeats, in route order.
std::vector<std::string> own_addresses(const EngineConfig& config, std::uint16_t port,
                                       const InterfaceLister& lister = list_ipv4_interfaces);

json::Value texts_to_json(std::span<const std::string> texts);
// One object per entry with id, folder, path, source and at (keys ascending); rec left out.
json::Value held_entry_to_value(std::span<const HeldEntry> entries);

}  // namespace zu::sync
