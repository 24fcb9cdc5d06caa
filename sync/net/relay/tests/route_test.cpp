#include "zu/net/relay/route.hpp"

#include <gtest/gtest.h>

#include "relay_fixture.hpp"
#include "zu/net/relay/standin.hpp"

namespace zu::net {
namespace {

using namespace relay_test;

// A registered device for the viewer to look for. Without register_at it is just an identity that
// the relay knows nothing of, and online() must not be called because the handle is null.
struct Host {
  DeviceIdentity identity = generate_device_identity().value();
  std::unique_ptr<RelayHandle> handle;
  void register_at(Runner& r, const testing::StandinRelay& relay, std::vector<std::string> allowed_keys) {
    RelaySetInputs in;
    in.identity = identity;
    in.network = std::make_shared<FakeNetwork>();
    in.relays = {target_of(relay.url(), relay.pin_hex())};
    in.force_relay = true;
    // The keys are captured by value because the relay tasks call this after register_at has
    // returned.
    in.member_keys = [allowed_keys] { return allowed_keys; };
    in.read_key = relay_test::read_key;
    handle = spawn_relay_tasks(r.io.get_executor(), std::move(in));
  }
  // Index 0 is enough, as register_at names a single relay.
  bool online() const { return handle->snapshot()[0].state == "online"; }
};

// The dials answer at once: a connection-less win through the channel, or an error.
RelayRouteInputs viewer_inputs(const DeviceIdentity& viewer, std::vector<RelayPathTarget> relays,
                               const DeviceIdentity& host, std::shared_ptr<int> dials, bool dial_fails) {
  RelayRouteInputs in;
  in.identity = viewer;
  in.network = std::make_shared<FakeNetwork>();
  in.relays = std::move(relays);
  in.force_relay = true;
  in.member_key = host.public_key;
  in.dial = [dials, dial_fails](RelaySession&, std::string, sync::FromRelay::Peer, sync::Cands)
      -> Awaitable<Result<RelayRouteDial>> {
    // Counted before the outcome is chosen, so a failing dial counts too.
    ++*dials;
    if (dial_fails) co_return fail("en 240.0.0.1:443 hay otro aparato");
    RelayRouteDial d;
    d.via_relay = true;
    co_return d;
  };
  return in;
}

// Port 0 lets the system pick a free port. The acceptor closes on return, so the URL names a port
// where nobody is listening any more.
std::string closed_relay_url() {
  asio::io_context probe;
  asio::ip::tcp::acceptor gone(probe, {asio::ip::make_address("127.0.0.1"), 0});
  return "ws://127.0.0.1:" + std::to_string(gone.local_endpoint().port()) + "/desk/v1";
}

TEST(RelayRoute, TheChannelWinKeepsTheSessionAndNamesTheRegion) {
  Runner r;
  auto relay = testing::StandinRelay::start().value();
  auto viewer = generate_device_identity().value();
  Host host;
  host.register_at(r, *relay, {hex_encode(viewer.public_key)});
  // Until the host is registered the relay would answer "offline" and the attempt would fail for
  // the wrong reason.
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  auto dials = std::make_shared<int>(0);
  auto got = r.run(relay_route_attempt(
      viewer_inputs(viewer, {target_of(relay->url(), relay->pin_hex())}, host.identity, dials, false)));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->region, "custom");
  // With a win through the channel the session carries the traffic, so it has to come back with
  // the result and not end with the attempt.
  EXPECT_TRUE(got->session.has_value());
  EXPECT_EQ(*dials, 1);
}

TEST(RelayRoute, NotAllowedOutranksAnUnreachableRelay) {
  Runner r;
  auto relay = testing::StandinRelay::start().value();
  auto viewer = generate_device_identity().value();
  Host host;
  // An empty list of members: the host is registered, but the relay lets no viewer through to it.
  host.register_at(r, *relay, {});
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  auto dials = std::make_shared<int>(0);
  // Two relays fail in different ways, one with a refusal and one with a failed connection. The
  // refusal has to be the reported one, as it says the host was found.
  auto got = r.run(relay_route_attempt(viewer_inputs(
      viewer, {target_of(relay->url(), relay->pin_hex()), target_of(closed_relay_url(), relay->pin_hex())},
      host.identity, dials, false)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RelayRouteError::Kind::NotAllowed);
  EXPECT_EQ(got.error().text(), "not_allowed");
  // No relay gave a peer, so there was nothing to dial.
  EXPECT_EQ(*dials, 0);
}

TEST(RelayRoute, FailuresReadAsTheirLastError) {
  Runner r;
  auto relay = testing::StandinRelay::start().value();
  auto viewer = generate_device_identity().value();
  auto dials = std::make_shared<int>(0);
  // Nobody registered under the member's key.
  Host absent;
  // The relay itself answers here; it is the host that is missing, since absent never calls
  // register_at.
  auto offline = r.run(relay_route_attempt(
      viewer_inputs(viewer, {target_of(relay->url(), relay->pin_hex())}, absent.identity, dials, false)));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text(), "offline");
  // Only an unreachable relay: its region and the connect error.
  auto unreachable = r.run(relay_route_attempt(
      viewer_inputs(viewer, {target_of(closed_relay_url(), relay->pin_hex())}, absent.identity, dials, false)));
  ASSERT_FALSE(unreachable);
  // Only the start is compared, because the rest depends on the connection error; "custom" is the
  // region that target_of sets.
  EXPECT_TRUE(unreachable.error().text().starts_with("custom: ")) << unreachable.error().text();
  // The dials failing: their last error.
  Host host;
  host.register_at(r, *relay, {hex_encode(viewer.public_key)});
  ASSERT_TRUE(eventually([&] { return host.online(); }));
  auto failed = r.run(relay_route_attempt(
      viewer_inputs(viewer, {target_of(relay->url(), relay->pin_hex())}, host.identity, dials, true)));
  ASSERT_FALSE(failed);
  // The dial's own text comes through unchanged, with no region in front of it.
  EXPECT_EQ(failed.error().text(), "en 240.0.0.1:443 hay otro aparato");
  // No relay at all.
  RelayRouteInputs none = viewer_inputs(viewer, {}, host.identity, dials, false);
  // With no relays to try, the task must come back with no route instead of waiting for one.
  EXPECT_FALSE(r.run(relay_route_task(std::move(none), std::chrono::milliseconds(0))));
}

}  // namespace
}  // namespace zu::net
