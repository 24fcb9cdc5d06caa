// Four nodes in one process over the in-memory record transport: a group is
// created, B, C and D are paired in, B proposes revoking C and A confirms.
// Under every seeded delivery order (shuffled, with repeats) the members end
// with one group state, the new epoch reaches all but C, C's sessions are
// closed with the revocation code and each member writes secrets.json once.
#include <gtest/gtest.h>

#include <atomic>

#include "node_fixture.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/revoke.hpp"

namespace zu::sync {
namespace {

using testing::current_counter;
using testing::pair;
using testing::state_text;
using testing::TestNode;
using testing::Transport;

// A change of the group wakes the dialer and the relay's allow list at once,
// on the device that made it and on the one that received it.
TEST(GroupChange, WakesTheDialerAndTheRelay) {
  TestNode a("A"), b("B");
  std::atomic<int> relay_a = 0, relay_b = 0;
  a->hooks.ensure_relay_task = [&] { ++relay_a; };
  b->hooks.ensure_relay_task = [&] { ++relay_b; };
  ASSERT_TRUE(node_create_group(*a));
  (void)a->dial_wanted.take();
  relay_a = 0;
  pair(a, b);
  EXPECT_TRUE(a->dial_wanted.take());
  EXPECT_GE(relay_a.load(), 1);
  EXPECT_TRUE(b->dial_wanted.take());
  EXPECT_GE(relay_b.load(), 1);
}

class FourNodes : public ::testing::TestWithParam<unsigned> {};

TEST_P(FourNodes, RevocationSpreadsToOneStateAndANewEpoch) {
  TestNode a("A"), b("B"), c("C \xe2\x80\x94 lost"), d("D");
  ASSERT_TRUE(node_create_group(*a));
  pair(a, b);
  pair(a, c);
  pair(a, d);
  Transport net(GetParam());
  net.connect({&a, &b, &c, &d});
  ASSERT_TRUE(node_apply_group_log(*a));  // offers the whole log to everyone
  net.deliver();
  for (auto* n : {&b, &c, &d}) ASSERT_EQ(state_text(node_group_snapshot(**n)), state_text(node_group_snapshot(*a)));
  ASSERT_EQ(node_group_snapshot(*a).members.size(), 4u);

  // B names C by its id, in lower case with dashes.
  std::string typed = net::format_device_id(c->device_id);
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto proposed = node_propose_revoke(*b, typed);
  ASSERT_TRUE(proposed) << proposed.error().text();
  EXPECT_EQ(proposed->first, c.name);
  net.deliver();
  ASSERT_EQ(node_group_snapshot(*a).proposals.size(), 1u);

  std::map<const TestNode*, std::uint64_t> writes;
  for (auto* n : {&a, &b, &c, &d}) writes[n] = (*n)->secrets_writes.load();
  auto events = a->engine->events().subscribe();
  const auto confirmed = node_confirm_revoke(*a, c.name);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(*confirmed, c.name);
  net.deliver();

  const GroupState final_state = node_group_snapshot(*a);
  const std::string want = state_text(final_state);
  EXPECT_EQ(state_text(node_group_snapshot(*b)), want);
  EXPECT_EQ(state_text(node_group_snapshot(*d)), want);
  EXPECT_FALSE(final_state.members.contains(c->key_hex));
  ASSERT_TRUE(final_state.removed.contains(c->key_hex));
  EXPECT_EQ(final_state.removed.at(c->key_hex).name, c.name);
  ASSERT_EQ(final_state.keys.size(), 1u);
  const auto& keys = std::get<Body::Keys>(final_state.keys[0].body.v);
  EXPECT_EQ(keys.counter, 2u);
  EXPECT_FALSE(keys.shares.contains(c->key_hex));
  EXPECT_EQ(keys.shares.size(), 3u);

  for (auto* n : {&a, &b, &d}) {
    EXPECT_EQ(current_counter(**n), 2u) << n->name;
    EXPECT_EQ((*n)->secrets_writes.load() - writes[n], 1u) << n->name << " writes secrets.json once";
    EXPECT_EQ(net.session(*n, c).closed_with(), (std::pair<std::uint32_t, std::string>{6, "revoked"})) << n->name;
    for (auto* m : {&a, &b, &d})
      if (m != n) {
        EXPECT_EQ(net.session(*n, *m).closed_with().first, 0u) << n->name << " to " << m->name;
      }
  }
  EXPECT_EQ(current_counter(*c), 1u);
  EXPECT_FALSE(node_keyring_copy(*c)->epochs.contains(keys.fp));
  EXPECT_EQ(c->secrets_writes.load(), writes[&c]);

  bool devices_event = false;
  for (auto r = events.try_recv(); r.kind == EventBroadcast::Received::Kind::Event; r = events.try_recv())
    devices_event = devices_event || std::holds_alternative<EventDevices>(r.event.v);
  EXPECT_TRUE(devices_event);

  // The stored state folds the same after a restart.
  d.reopen();
  EXPECT_EQ(state_text(node_group_snapshot(*d)), want);
  EXPECT_FALSE(d->self_revoked.load());
}

INSTANTIATE_TEST_SUITE_P(Seeds, FourNodes, ::testing::Range(1u, 25u));

TEST(NodeGroup, KnownRecordsInsertNothingAndOtherGroupsAreKeptOut) {
  TestNode a("A"), b("B"), other("O");
  ASSERT_TRUE(node_create_group(*a));
  pair(a, b);
  ASSERT_TRUE(node_create_group(*other));
  auto known = node_pair_payload(*a)->records;
  const auto writes = b->secrets_writes.load();
  b->group_changed.take();
  ASSERT_TRUE(node_receive_group_records(*b, known));
  EXPECT_FALSE(b->group_changed.take()) << "no re-application";
  ASSERT_TRUE(node_receive_group_records(*b, node_pair_payload(*other)->records));
  EXPECT_FALSE(b->group_changed.take());
  EXPECT_EQ(node_pair_payload(*b)->records.size(), known.size());
  EXPECT_EQ(b->secrets_writes.load(), writes);
}

TEST(NodeGroup, IntakeRefusesNonCanonicalHex) {
  TestNode a("A"), b("B");
  ASSERT_TRUE(node_create_group(*a));
  pair(a, b);
  const auto p = node_propose_revoke(*a, "B");
  ASSERT_TRUE(p);
  Record upper;
  const auto stored = node_pair_payload(*a)->records;
  for (const auto& r : stored)
    if (group_record_id(r) == p->second) upper = r;
  for (char& ch : upper.sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(verify_group_record(upper));
  ASSERT_TRUE(node_receive_group_records(*b, {upper}));
  EXPECT_TRUE(node_group_snapshot(*b).proposals.empty());
}

TEST(NodeGroup, AMemberAddedLaterGetsAShareOfTheCurrentEpoch) {
  TestNode a("A"), b("B"), c("C");
  testing::Signer lost(9, "lost");
  ASSERT_TRUE(node_create_group(*a));
  pair(a, b);
  ASSERT_TRUE(node_admit_device(*a, lost.info()));
  ASSERT_TRUE(node_remove_device(*a, "lost"));
  ASSERT_EQ(current_counter(*a), 2u);
  pair(a, c);  // C gets epoch 2 by pairing; A's application gives it a share in the log
  const auto state = node_group_snapshot(*a);
  ASSERT_EQ(state.keys.size(), 2u);
  const auto& second = std::get<Body::Keys>(state.keys[1].body.v);
  EXPECT_EQ(second.counter, 2u);
  EXPECT_EQ(second.shares.size(), 1u);
  EXPECT_TRUE(second.shares.contains(c->key_hex));
  ASSERT_TRUE(node_apply_group_log(*a));
  EXPECT_EQ(node_group_snapshot(*a).keys.size(), 2u) << "the next application adds nothing";
}

TEST(NodeGroup, ARemovedDeviceNoticesOnceAndClosesItsSessions) {
  TestNode a("A"), b("B");
  ASSERT_TRUE(node_create_group(*a));
  pair(a, b);
  Transport net(7);
  net.connect({&a, &b});
  std::vector<std::string> warnings;
  std::mutex mu;
  set_log_sink([&](LogLevel level, std::string_view text) {
    std::lock_guard lock(mu);
    if (level == LogLevel::Warn) warnings.emplace_back(text);
  });
  ASSERT_TRUE(node_remove_device(*a, "b"));
  auto records = node_pair_payload(*a)->records;
  ASSERT_TRUE(node_receive_group_records(*b, records));
  ASSERT_TRUE(node_apply_group_log(*b));
  set_log_sink({});
  EXPECT_TRUE(b->self_revoked.load());
  EXPECT_EQ(net.session(b, a).closed_with().first, kCloseRevoked);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "este aparato ha sido revocado del grupo: deja de sincronizar"), 1);
  b.reopen();
  EXPECT_TRUE(b->self_revoked.load());
}

}  // namespace
}  // namespace zu::sync
