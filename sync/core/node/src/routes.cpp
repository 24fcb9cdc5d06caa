/*
 * Sorts addresses into kinds of route, ranks those kinds, and builds the list of addresses this
 * node gives out. own_addresses takes the interfaces from its lister, filters them by the kind
 * classify_route_addr finds, and orders them with addr_route_order_less. Two helpers turn texts
 * and held entries into JSON arrays.
 */
#include "zu/sync/node/routes.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace zu::sync {

namespace {

std::string_view classify_v4(const std::uint8_t* ip) {
  const unsigned a = ip[0], b = ip[1];
  const bool broadcast = a == 255 && b == 255 && ip[2] == 255 && ip[3] == 255;
  if (a >= 240 && !broadcast) return kRouteRelay;
  if (a == 10 || a == 127) return kRouteLan;
  if (a == 100 && b >= 64 && b <= 127) return kRouteTailscale;
  if ((a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return kRouteLan;
  return kRoutePublic;
}

bool v4_mapped(const std::array<std::uint8_t, 16>& ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

int rank(std::string_view kind) {
  if (kind == kRouteLan) return 0;
  if (kind == kRouteTailscale) return 1;
  if (kind == kRoutePublic) return 2;
  // The relay kind and any unknown text rank last.
  return 3;
}

}  // namespace

std::string_view classify_route_addr(const SocketAddress& addr) {
  const auto& ip = addr.ip;
  if (!addr.v6) return classify_v4(ip.data());
  if (v4_mapped(ip)) return classify_v4(ip.data() + 12) == kRouteRelay ? kRouteRelay : kRoutePublic;
  if (ip[0] == 0xfc || ip[0] == 0xfd) return kRouteLan;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == kLoopback) return kRouteLan;
  return kRoutePublic;
}

bool route_rank_less(std::string_view a, std::string_view b) { return rank(a) < rank(b); }

bool addr_route_order_less(const SocketAddress& a, const SocketAddress& b) {
  const int ra = rank(classify_route_addr(a)), rb = rank(classify_route_addr(b));
  if (ra != rb) return ra < rb;
  if (a.v6 != b.v6) return !a.v6;
  const std::size_t n = a.v6 ? 16 : 4;
  if (const int c = std::memcmp(a.ip.data(), b.ip.data(), n); c != 0) return c < 0;
  return a.port < b.port;
}

// nullopt means the system call failed; an empty list means no IPv4 address was found.
std::optional<std::vector<std::array<std::uint8_t, 4>>> list_ipv4_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::array<std::uint8_t, 4>> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so null is tested before the family.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sin;
    std::memcpy(&sin, i->ifa_addr, sizeof sin);
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), &sin.sin_addr.s_addr, 4);
    out.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> own_addresses(const EngineConfig& config, std::uint16_t port, const InterfaceLister& lister) {
  std::vector<std::string> out;
  // A configured list replaces detection even when it is empty, and its entries keep their own
  // ports and order.
  if (config.advertise) {
    for (const auto& a : *config.advertise) out.push_back(a.to_string());
    return out;
  }
  std::vector<SocketAddress> addrs;
  // A failed listing counts as no interfaces, so the result is then empty.
  for (const auto& ip : lister().value_or(std::vector<std::array<std::uint8_t, 4>>{})) {
    if (ip[0] == 127) continue;
    SocketAddress a;
    std::copy(ip.begin(), ip.end(), a.ip.begin());
    a.port = port;
    if (!config.tailscale && classify_route_addr(a) == kRouteTailscale) continue;
    if (std::find(addrs.begin(), addrs.end(), a) != addrs.end()) continue;
    addrs.push_back(a);
  }
  std::stable_sort(addrs.begin(), addrs.end(), addr_route_order_less);
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

json::Value texts_to_json(std::span<const std::string> texts) {
  json::Value out = json::Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

json::Value held_entry_to_value(std::span<const HeldEntry> entries) {
  json::Value out = json::Value::array();
  for (const auto& e : entries)
    out.push_back(json::Value{{"id", e.id}, {"folder", e.folder}, {"path", e.path}, {"source", e.source}, {"at", e.at}});
  return out;
}

}  // namespace zu::sync
