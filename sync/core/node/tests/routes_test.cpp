// Route kinds of addresses, the route order, and the own-address list.
#include <gtest/gtest.h>

#include "zu/sync/node/routes.hpp"

namespace zu::sync {
namespace {

// A text that does not parse records a failure without stopping the test, which goes on with a
// default address.
SocketAddress addr(std::string_view text) {
  auto a = parse_socket_address(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(SocketAddress{});
}

TEST(Routes, ClassifyRouteAddr) {
  struct Case {
    const char* addr;
    std::string_view kind;
  };
  const Case cases[] = {
      {"10.1.2.3:1", kRouteLan},          {"127.0.0.1:1", kRouteLan},         {"127.255.0.9:2", kRouteLan},
      {"169.254.3.4:1", kRouteLan},       {"172.16.0.1:1", kRouteLan},        {"172.31.255.1:1", kRouteLan},
      {"172.32.0.1:1", kRoutePublic},     {"192.168.1.5:1", kRouteLan},       {"100.64.0.1:1", kRouteTailscale},
      {"100.127.255.255:1", kRouteTailscale}, {"100.63.255.255:1", kRoutePublic}, {"100.128.0.1:1", kRoutePublic},
      {"203.0.113.7:1", kRoutePublic},    {"240.0.0.1:443", kRouteRelay},     {"254.1.1.1:1", kRouteRelay},
      {"255.255.255.255:1", kRoutePublic}, {"[::ffff:240.0.0.9]:443", kRouteRelay},
      {"[::ffff:192.168.1.1]:1", kRoutePublic}, {"[::ffff:127.0.0.1]:1", kRoutePublic},
      {"[::ffff:255.255.255.255]:1", kRoutePublic}, {"[fd12::1]:1", kRouteLan}, {"[fc00::1]:1", kRouteLan},
      {"[::1]:1", kRouteLan},             {"[fe80::1]:1", kRoutePublic},      {"[2001:db8::1]:1", kRoutePublic},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_route_addr(addr(c.addr)), c.kind) << c.addr;
}

TEST(Routes, OrderByKindThenFamilyThenBytesThenPort) {
  std::vector<SocketAddress> v{addr("240.0.0.1:443"), addr("203.0.113.7:5"), addr("[fd00::1]:1"), addr("100.100.1.2:9"),
                               addr("192.168.1.5:9"), addr("192.168.1.5:8"), addr("10.0.0.1:9")};
  std::stable_sort(v.begin(), v.end(), addr_route_order_less);
  std::vector<std::string> texts;
  for (const auto& a : v) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1:9", "192.168.1.5:8", "192.168.1.5:9", "[fd00::1]:1",
                                             "100.100.1.2:9", "203.0.113.7:5", "240.0.0.1:443"}));
  // An unknown kind ranks after public and not ahead of relay.
  EXPECT_TRUE(route_rank_less("public", "relay"));
  EXPECT_TRUE(route_rank_less("public", "odd"));
  EXPECT_FALSE(route_rank_less("odd", "relay"));
}

TEST(Routes, OwnAddresses) {
  // A fixed interface list keeps the result independent of the host. Its loopback entry must
  // vanish and its repeated LAN address appear once, in route order.
  const InterfaceLister machine = [] {
    return std::optional(std::vector<std::array<std::uint8_t, 4>>{
        {203, 0, 113, 7}, {127, 0, 0, 1}, {100, 100, 1, 2}, {192, 168, 1, 5}, {192, 168, 1, 5}});
  };
  EngineConfig config;
  EXPECT_EQ(own_addresses(config, 47830, machine),
            (std::vector<std::string>{"192.168.1.5:47830", "100.100.1.2:47830", "203.0.113.7:47830"}));
  // The Tailscale interface is still listed by the machine; the setting alone removes its address.
  config.tailscale = false;
  EXPECT_EQ(own_addresses(config, 1, machine), (std::vector<std::string>{"192.168.1.5:1", "203.0.113.7:1"}));
  // A lister that returns no value gives an empty list.
  EXPECT_TRUE(own_addresses(config, 1, [] { return std::optional<std::vector<std::array<std::uint8_t, 4>>>{}; }).empty());
  // Advertised addresses replace the interface list and stand as given: loopback, the duplicate
  // and their own ports all stay, and the port argument 1 is not applied.
  config.advertise = std::vector{addr("127.0.0.1:5"), addr("127.0.0.1:5"), addr("[::1]:7")};
  EXPECT_EQ(own_addresses(config, 1, machine), (std::vector<std::string>{"127.0.0.1:5", "127.0.0.1:5", "[::1]:7"}));
  // The real lister runs here; its contents depend on the host, so only the presence of a value is
  // checked.
  EXPECT_TRUE(list_ipv4_interfaces().has_value());
}

TEST(Routes, StatusLists) {
  const std::vector<std::string> texts{"a", "b"};
  EXPECT_EQ(json::write(texts_to_json(texts)), R"(["a","b"])");
  // The empty optional leaves no member in the output, and the members come out in ascending key
  // order, not in field order.
  const std::vector<HeldEntry> held{{7, "pass", "x/y", "local", std::nullopt, 9}};
  EXPECT_EQ(json::write(held_entry_to_value(held)), R"([{"at":9,"folder":"pass","id":7,"path":"x/y","source":"local"}])");
}

}  // namespace
}  // namespace zu::sync
