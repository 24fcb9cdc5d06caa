// Fault fixtures: a member no key share can be sealed to, a crash at each
// step of a confirmation, and adoptions that fail or are cut off at each
// step. Each ends in a state whose keys and log agree.
#include <gtest/gtest.h>

#include <cerrno>

#include "node_fixture.hpp"
#include "zu/files.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/node/revoke.hpp"
#include "zu/sync/store/peer_rows.hpp"
#include "zu/testing/crash.hpp"

namespace zu::sync {
namespace {

using testing::current_counter;
using testing::pair;
using testing::Signer;
using testing::TestNode;

// Puts whole nodes through unusable keys, failed writes and crashes, then checks that the keyring
// and the group log still match. The tests build a group through the node calls, disturb one
// point, and look at snapshots, record counts and the epoch counter. The crash tests close the
// node first, run the operation on the same data folder inside run_until_crash, and reopen that
// folder to see what reached the disk. Where a retry follows, it has to succeed from the state
// left behind.
std::size_t stored_count(NodeState& node) {
  auto g = node.engine->lock_db();
  return db_load_group_records(g.db)->size();
}

TEST(NodeFaults, AMemberWithABadBoxKeyNeverStopsTheApplication) {
  TestNode a("A"), b("B");
  ASSERT_TRUE(node_create_group(*a));
  pair(a, b);
  // A member whose box key came in broken (an older peer let it through).
  Signer broken(50, "broken");
  DeviceInfo bad = broken.info();
  // 64 characters is the length of a hex key of 32 bytes, but z is no hex digit, so nothing can be
  // sealed to it. Signing the Add directly and handing it to the intake gets round the check that
  // node_admit_device makes.
  bad.boxk = std::string(64, 'z');
  const auto group = node_group_snapshot(*a).group;
  auto add = sign_group_record(a->identity, Body{Body::Add{group, bad, 5}});
  ASSERT_TRUE(node_receive_group_records(*a, {*add}));
  ASSERT_TRUE(node_group_snapshot(*a).members.contains(broken.key));

  // What the node admits itself is checked first.
  struct Case {
    const char* boxk;
    const char* error;
  };
  const Case refused[] = {{"zz", "llave de sobre"},
                          {"0000000000000000000000000000000000000000000000000000000000000000", "llave X25519 no válida"}};
  for (const auto& c : refused) {
    DeviceInfo dev = Signer(60, "x").info();
    dev.boxk = c.boxk;
    auto r = node_admit_device(*a, dev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  std::vector<std::string> warnings;
  std::mutex mu;
  // The sink holds references to mu and warnings, so it has to be replaced before they go out of
  // scope. The mutex covers log lines that come from another thread.
  set_log_sink([&](LogLevel level, std::string_view text) {
    std::lock_guard lock(mu);
    if (level == LogLevel::Warn) warnings.emplace_back(text);
  });
  // Admitting a device and removing it again forces a key rotation: the counter goes from 1 to 2
  // while the broken member is still in the group.
  Signer lost(70, "lost");
  ASSERT_TRUE(node_admit_device(*a, lost.info()));
  auto removed = node_remove_device(*a, "lost");
  ASSERT_TRUE(removed) << removed.error().text();
  // Subscribing only after the removal keeps its events out of this check. The second application
  // finds the broken member still without a share and must not store another keys record for it,
  // yet it still publishes an event.
  auto events = a->engine->events().subscribe();
  const auto before = stored_count(*a);
  ASSERT_TRUE(node_apply_group_log(*a));
  EXPECT_EQ(stored_count(*a), before) << "nothing more to seal";
  EXPECT_EQ(events.try_recv().kind, EventBroadcast::Received::Kind::Event);
  // B, trusted and holding the key, passes the broken member over too.
  ASSERT_TRUE(node_receive_group_records(*b, node_pair_payload(*a)->records));
  set_log_sink({});
  EXPECT_EQ(current_counter(*b), 2u);

  const auto state = node_group_snapshot(*a);
  ASSERT_EQ(state.keys.size(), 1u);
  const auto& shares = std::get<Body::Keys>(state.keys[0].body.v).shares;
  // Of the three members left, A and B get a share and the broken one is passed over, which gives
  // 2.
  EXPECT_EQ(shares.size(), 2u);
  EXPECT_FALSE(shares.contains(broken.key));
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
    return w.find("broken") != std::string::npos && w.find("llave de sobre") != std::string::npos;
  }));
}

TEST(NodeFaults, AnInvalidBoxSecretIsReportedNotTakenAsZeros) {
  TestNode a("A"), b("B");
  ASSERT_TRUE(node_create_group(*a));
  pair(a, b);
  {
    std::lock_guard lock(b->secrets_mu);
    // Only the secrets in memory change. B keeps epoch 1 from the pairing, but needs box_secret to
    // open its share of epoch 2.
    b->secrets.box_secret = SecretString("not a key");
  }
  Signer lost(75, "lost");
  ASSERT_TRUE(node_admit_device(*a, lost.info()));
  ASSERT_TRUE(node_remove_device(*a, "lost"));
  std::vector<std::string> warnings;
  std::mutex mu;
  set_log_sink([&](LogLevel level, std::string_view text) {
    std::lock_guard lock(mu);
    if (level == LogLevel::Warn) warnings.emplace_back(text);
  });
  const auto records = node_pair_payload(*a)->records;
  const auto received = node_receive_group_records(*b, records);
  set_log_sink({});
  // The unreadable secret costs B the new epoch, not the whole call: the intake succeeds, the
  // counter stays at 1, and the removal of the lost device is still recorded.
  ASSERT_TRUE(received) << received.error().text();
  EXPECT_EQ(current_counter(*b), 1u) << "no key opened with a made-up secret";
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.find("box_secret") != std::string::npos; }));
  EXPECT_EQ(node_group_snapshot(*b).removed.size(), 1u) << "the rest of the application ran";
}

// A group of A with a proposal to revoke T, and the data folder to reopen.
struct Proposed {
  TestNode a{"A"};
  Signer t{80, "T"};
  // EXPECT is used because a gtest ASSERT returns from the function, which a constructor does not
  // allow. T needs no node of its own: admission takes only its device info.
  Proposed() {
    EXPECT_TRUE(node_create_group(*a));
    EXPECT_TRUE(node_admit_device(*a, t.info()));
    EXPECT_TRUE(node_propose_revoke(*a, "T"));
  }
};

TEST(NodeFaults, ACrashDuringAConfirmationLeavesNoRevokeWithoutItsKeys) {
  // Both steps come before anything is durable, even revoke-stored: a crash there must leave the
  // record count as it was. A revoke kept without its keys record would remove T while the group
  // went on with a key T holds.
  for (const char* step : {"revoke-signed", "revoke-stored"}) {
    SCOPED_TRACE(step);
    Proposed p;
    const auto records_before = stored_count(*p.a);
    p.a.node.reset();
    const auto crash = ::zu::testing::run_until_crash([&] {
      auto node = node_open(testing::node_config(p.a.dir.path(), "A"), ::zu::testing::test_pool());
      // Returning without a crash makes the crashed() assertion below fail, so a failed opening,
      // or a step name that is never reached, cannot pass for a success.
      if (!node) return;
      ScopedNodeStepHook hook([&](std::string_view s) {
        if (s == step) ::zu::testing::crash_here();
      });
      (void)node_confirm_revoke(**node, "T");
    });
    ASSERT_TRUE(crash.crashed()) << crash.describe();

    p.a.reopen();
    EXPECT_EQ(stored_count(*p.a), records_before) << "neither the revoke nor the keys record";
    const auto state = node_group_snapshot(*p.a);
    EXPECT_TRUE(state.members.contains(p.t.key));
    EXPECT_EQ(state.proposals.size(), 1u);
    // Trying again works and rotates the key.
    auto confirmed = node_confirm_revoke(*p.a, "T");
    ASSERT_TRUE(confirmed) << confirmed.error().text();
    const auto after = node_group_snapshot(*p.a);
    ASSERT_EQ(after.keys.size(), 1u);
    EXPECT_FALSE(std::get<Body::Keys>(after.keys[0].body.v).shares.contains(p.t.key));
    // The failed attempt used up no epoch: the retry goes from 1 to 2, as a first confirmation
    // would.
    EXPECT_EQ(current_counter(*p.a), 2u);
  }
}

// B in a group of its own, about to adopt A's.
struct Adoption {
  TestNode a{"A"}, b{"B"};
  PairPayload payload;
  std::string b_group;
  Adoption() {
    EXPECT_TRUE(node_create_group(*a));
    EXPECT_TRUE(node_create_group(*b));
    b_group = node_group_snapshot(*b).group;
    // The admission has to come before the payload is taken, since an adoption is refused when the
    // payload's records do not list the joiner.
    EXPECT_TRUE(node_admit_device(*a, *node_own_device_info(*b)));
    payload = *node_pair_payload(*a);
  }
  // B still in its own group, keys and log alike, in memory and on disk.
  void expect_old_group() {
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "in memory" : "reopened");
      EXPECT_EQ(node_group_snapshot(*b).group, b_group);
      EXPECT_EQ(node_keyring_copy(*b)->group_id, b_group);
      EXPECT_TRUE(node_has_group(*b));
      // The first turn checks the running node and then reopens it, so the second turn checks what
      // was loaded from disk.
      b.reopen();
    }
  }
};

TEST(NodeFaults, AFailedWriteOfTheKeysLeavesTheOldGroup) {
  Adoption f;
  {
    file_faults::Faults fail_rename;
    // Only the rename gets an error; 0 lets the other steps go ahead. The faults end with this
    // block, so the retry below writes normally.
    fail_rename.fail_at = [](file_faults::Step s) { return s == file_faults::Step::Rename ? EIO : 0; };
    file_faults::ScopedFileFaults faults(std::move(fail_rename));
    auto r = node_adopt_group(*f.b, f.payload, f.a->key_hex);
    ASSERT_FALSE(r);
  }
  f.expect_old_group();
  auto r = node_adopt_group(*f.b, f.payload, f.a->key_hex);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(node_group_snapshot(*f.b).group, node_group_snapshot(*f.a).group);
  auto ring = node_keyring_copy(*f.b);
  // B's own group had one epoch. Adopting moves it to retired, hence 1, and the failed attempt
  // must not have added a second.
  EXPECT_EQ(ring->retired.size(), 1u) << "the old group's epoch stays readable";
}

TEST(NodeFaults, AnAdoptionCutOffAtAnyStepEndsConsistent) {
  struct Case {
    const char* step;
    enum { Old, KeysOnly, New } end;
  };
  // The cases follow the order of the adoption. At group-wiped the wipe is not yet durable, so the
  // old group comes back; at group-keys-saved the new keys are on disk but the new log is not; at
  // group-committed both are.
  const Case cases[] = {{"group-wiped", Case::Old}, {"group-keys-saved", Case::KeysOnly}, {"group-committed", Case::New}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Adoption f;
    f.b.node.reset();
    const auto crash = ::zu::testing::run_until_crash([&] {
      auto node = node_open(testing::node_config(f.b.dir.path(), "B"), ::zu::testing::test_pool());
      if (!node) return;
      ScopedNodeStepHook hook([&](std::string_view s) {
        if (s == c.step) ::zu::testing::crash_here();
      });
      (void)node_adopt_group(**node, f.payload, f.a->key_hex);
    });
    ASSERT_TRUE(crash.crashed()) << crash.describe();
    f.b.reopen();
    const std::string a_group = node_group_snapshot(*f.a).group;
    const auto ring = node_keyring_copy(*f.b);
    ASSERT_TRUE(ring);
    const auto group = node_group_snapshot(*f.b).group;
    // An empty log beside a keyring is allowed, as it counts as no group. A log of one group
    // beside the keys of another is what must never appear.
    EXPECT_TRUE(group.empty() || group == ring->group_id) << "keys and log agree";
    switch (c.end) {
      case Case::Old:
        f.expect_old_group();
        break;
      case Case::KeysOnly:  // the new keys, the log dropped at opening: pair again
        EXPECT_EQ(ring->group_id, a_group);
        EXPECT_TRUE(group.empty());
        EXPECT_FALSE(node_has_group(*f.b));
        EXPECT_TRUE(node_adopt_group(*f.b, f.payload, f.a->key_hex));
        EXPECT_EQ(node_group_snapshot(*f.b).group, a_group);
        break;
      case Case::New:
        EXPECT_EQ(group, a_group);
        EXPECT_TRUE(node_has_group(*f.b));
        break;
    }
  }
}

TEST(NodeFaults, APayloadThatDoesNotListThisDeviceChangesNothing) {
  Adoption f;
  TestNode c("C");
  ASSERT_TRUE(node_create_group(*c));
  auto other = *node_pair_payload(*c);
  auto r = node_adopt_group(*f.b, other, c->key_hex);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not_added");
  // A's records do list B, so this payload gets past the not_added refusal and fails on the keys,
  // which belong to C's group.
  PairPayload mixed = f.payload;
  mixed.keys = other.keys;
  r = node_adopt_group(*f.b, mixed, f.a->key_hex);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llaves de otro grupo");
  f.expect_old_group();
}

}  // namespace
}  // namespace zu::sync
