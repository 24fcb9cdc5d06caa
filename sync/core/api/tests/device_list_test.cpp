// The device list's live-session fields, over two nodes paired in-process.
#include <gtest/gtest.h>

#include <optional>

#include "../../node/tests/node_fixture.hpp"
#include "zu/clock.hpp"
#include "zu/net/identity.hpp"
#include "zu/sync/api/status.hpp"
#include "zu/sync/node/revoke.hpp"

namespace zu::sync {
namespace {

using testing::TestNode;

json::Value entry_of(NodeState& node, const std::string& device_id) {
  const json::Value list = node_device_list(node);
  for (const auto& d : list["devices"])
    if (d["id"] == net::format_device_id(device_id)) return d;
  return json::Value();
}

TEST(DeviceList, ConnectedSecsRunFromTheLiveSessionsStart) {
  TestNode a("A"), b("B");
  ASSERT_TRUE(node_create_group(*a));
  testing::pair(a, b);
  EXPECT_TRUE(entry_of(*a, b->device_id)["connected_secs"].is_null());
  EXPECT_EQ(entry_of(*a, b->device_id)["online"], false);
  EXPECT_TRUE(entry_of(*a, a->device_id)["connected_secs"].is_null());

  std::int64_t now = 1'800'000'000'000;
  ScopedClock clock([&] { return now; });
  std::optional<LiveSessions::Registration> session = a->live_sessions->register_session(b->device_id);
  now += 62'900;
  auto b_entry = entry_of(*a, b->device_id);
  EXPECT_EQ(b_entry["online"], true);
  EXPECT_EQ(b_entry["connected_secs"], 62);
  EXPECT_TRUE(entry_of(*a, a->device_id)["connected_secs"].is_null());
  // A wall clock set back gives a session that has just begun.
  now -= 3'600'000;
  EXPECT_EQ(entry_of(*a, b->device_id)["connected_secs"], 0);
  session.reset();
  EXPECT_TRUE(entry_of(*a, b->device_id)["connected_secs"].is_null());
  EXPECT_EQ(entry_of(*a, b->device_id)["online"], false);
}

// The device list marks a member with an open revocation proposal, whether
// the proposal was made by its name, its id or its key.
TEST(DeviceList, AProposedRevocationIsMarkedOnItsDevice) {
  TestNode a("A"), b("B");
  ASSERT_TRUE(node_create_group(*a));
  testing::pair(a, b);
  EXPECT_EQ(entry_of(*a, b->device_id)["proposed_revoke"], false);
  auto proposed = node_propose_revoke(*a, "B");
  ASSERT_TRUE(proposed) << proposed.error().text();
  EXPECT_EQ(entry_of(*a, b->device_id)["proposed_revoke"], true) << json::write(node_device_list(*a));
  EXPECT_EQ(entry_of(*a, a->device_id)["proposed_revoke"], false);
}

}  // namespace
}  // namespace zu::sync
