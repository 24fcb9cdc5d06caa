// Finding devices from what a user typed, and the checks and answers of
// proposing, confirming and removing.
#include <gtest/gtest.h>

#include "node_fixture.hpp"
#include "zu/sync/node/revoke.hpp"

namespace zu::sync {
namespace {

using testing::pair;
using testing::Signer;
using testing::TestNode;

// The parameters run key, id, name, but the initialiser puts the name third and the id sixth. All
// three are strings, so a swapped pair would still compile and the lookups below would search the
// wrong field.
GroupMember member(std::string key, std::string id, std::string name) {
  return GroupMember{std::move(key), "", std::move(name), "linux", true, std::move(id), "", 0};
}

// The ids are chosen so that rules collide: k1 and k2 share the prefix ABCD, which is also the
// whole name of k5, and k3 and k4 have names that differ only in case. Changing one id or name can
// therefore alter the outcome of several rows.
TEST(Revoke, FindDevice) {
  GroupState g;
  g.group = "g";
  for (auto m : {member("k1", "ABCD1111EFGH2222", "Laptop"), member("k2", "ABCD3333EFGH4444", "Phone"),
                 member("k3", "WXYZ5555EFGH6666", "twin"), member("k4", "QRST7777EFGH8888", "Twin"),
                 member("k5", "MNOP9999EFGH0000", "ABCD")})
    g.members.emplace(m.key, m);
  struct Case {
    const char* text;
    const char* key;  // nullptr: no match
  };
  const Case cases[] = {
      {"abcd-1111-efgh-2222", "k1"},  // exact id after normalising
      {"ABCD1111EFGH2222", "k1"},
      {"laptop", "k1"},               // ASCII case ignored
      {" Laptop", nullptr},           // names are not trimmed
      {"twin", nullptr},              // two members of that name
      {"ABCD", "k5"},                 // a name wins before the prefix rule
      {"abcd-3", "k2"},               // prefix of at least 4 after normalising
      {"abcd", "k5"},
      {"WXY", nullptr},               // three characters never match by prefix
      {"wxyz", "k3"},
      {"qrst-", "k4"},                // the dash goes before counting
      {"", nullptr},
      {"ZZZZ", nullptr},
  };
  for (const auto& c : cases) {
    const GroupMember* m = node_find_device(g, c.text);
    if (c.key == nullptr) {
      EXPECT_EQ(m, nullptr) << c.text;
    } else {
      // Has to be fatal, because the next line dereferences m.
      ASSERT_NE(m, nullptr) << c.text;
      EXPECT_EQ(m->key, c.key) << c.text;
    }
  }
  // Added only after the lookups, so it plays no part in them. A name is found for current members
  // and for removed devices, and an id found in neither comes back unchanged. Membership by key
  // counts current members only, so k9 has a name but is no member.
  g.removed.emplace("k9", RemovedDevice{"GONE0000GONE0000", "Old", "k1", 1});
  EXPECT_EQ(group_device_name(g, "ABCD3333EFGH4444"), "Phone");
  EXPECT_EQ(group_device_name(g, "GONE0000GONE0000"), "Old");
  EXPECT_EQ(group_device_name(g, "NEVERSEEN0000000"), "NEVERSEEN0000000");
  EXPECT_TRUE(group_is_member_key(g, "k1"));
  EXPECT_FALSE(group_is_member_key(g, "k9"));
}

// A group of A (trusted), U (an untrusted member) and two devices without a node.
struct Group {
  TestNode a{"A"}, u{"U"};
  Signer t{90, "Tablet"}, w{91, "Watch"};
  // The order matters: U adopts the payload before Tablet and Watch are admitted, so it learns of
  // them only through the final exchange of records. Without that step U could not find "tablet"
  // to propose it. The checks are EXPECT because fatal assertions cannot be used in a constructor.
  Group() {
    EXPECT_TRUE(node_create_group(*a));
    DeviceInfo ui = *node_own_device_info(*u);
    ui.trusted = false;
    EXPECT_TRUE(node_admit_device(*a, ui));
    EXPECT_TRUE(node_adopt_group(*u, *node_pair_payload(*a), a->key_hex));
    EXPECT_TRUE(node_admit_device(*a, t.info()));
    EXPECT_TRUE(node_admit_device(*a, w.info()));
    EXPECT_TRUE(node_receive_group_records(*u, node_pair_payload(*a)->records));
  }
};

TEST(Revoke, ProposeConfirmAndTheirRefusals) {
  Group g;
  auto first = node_propose_revoke(*g.u, "tablet");  // an untrusted member may propose
  ASSERT_TRUE(first) << first.error().text();
  // Counted after the first proposal, so the repeat has to leave this number unchanged.
  const auto stored = node_pair_payload(*g.u)->records.size();
  auto again = node_propose_revoke(*g.u, "Tablet");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, first->second);
  EXPECT_EQ(node_pair_payload(*g.u)->records.size(), stored) << "one record for both";
  // A has to receive the proposal from U before it can confirm it. This also makes Tablet the one
  // device proposed, which is why Watch gives no_proposal below.
  ASSERT_TRUE(node_receive_group_records(*g.a, node_pair_payload(*g.u)->records));

  struct Case {
    TestNode* on;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {&g.u, "nobody", "not_trusted"},  // trust is checked before the target
      {&g.a, "nobody", "unknown_device"},
      {&g.a, "A", "cannot_confirm_self"},
      {&g.a, "Watch", "no_proposal"},
  };
  for (const auto& c : cases) {
    auto r = node_confirm_revoke(**c.on, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // Proposing needs no trust, but the target still has to be a known device.
  EXPECT_EQ(node_propose_revoke(*g.a, "nobody").error().message(), "unknown_device");

  auto confirmed = node_confirm_revoke(*g.a, "Tablet");
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(*confirmed, "Tablet");
  // The confirmation took Tablet out of the members, so a second one no longer finds a target.
  // Removing it again is answered differently, as the next test shows.
  EXPECT_EQ(node_confirm_revoke(*g.a, "Tablet").error().message(), "unknown_device");
  const auto state = node_group_snapshot(*g.a);
  EXPECT_TRUE(state.proposals.empty());
  // Fatal, since keys[0] is read next.
  ASSERT_EQ(state.keys.size(), 1u);
  const auto& keys = std::get<Body::Keys>(state.keys[0].body.v);
  EXPECT_EQ(keys.counter, 2u);
  // The new shares leave out the removed device but still include U: being untrusted does not cost
  // a member its share.
  EXPECT_FALSE(keys.shares.contains(g.t.key));
  EXPECT_TRUE(keys.shares.contains(g.u->key_hex));

  // Keep: every stored record the target signed (it signed none here).
  const auto records = node_pair_payload(*g.a)->records;
  for (const auto& r : records) {
    if (const auto* rv = std::get_if<Body::Revoke>(&r.body.v)) {
      EXPECT_TRUE(rv->keep.empty());
    }
  }
}

TEST(Revoke, RemoveDevice) {
  Group g;
  ASSERT_TRUE(node_remove_device(*g.a, "tablet"));
  // Tablet is no longer a member, so its id is read from the removed devices, where at() throws if
  // the entry is absent.
  const std::string tablet_id = node_group_snapshot(*g.a).removed.at(g.t.key).device_id;
  std::string lower_prefix = net::format_device_id(tablet_id).substr(0, 5);  // "XXXX-"
  // The cast is needed because tolower is undefined for negative char values. Lower case makes the
  // prefix row depend on normalising as well as on dropping the dash.
  for (char& ch : lower_prefix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // An answer pairs the device's name with whether it had already been removed. A null error marks
  // a row that succeeds.
  struct Case {
    TestNode* on;
    std::string text;
    std::optional<std::pair<std::string, bool>> answer;
    const char* error;
  };
  // The rows share one group, so their order counts. The last one really removes Watch and has to
  // stay behind the row where U is refused for the same device.
  const Case cases[] = {
      {&g.a, "A", std::nullopt, "cannot_remove_self"},
      {&g.u, "Watch", std::nullopt, "not_trusted"},
      {&g.a, "TABLET", std::pair<std::string, bool>{"Tablet", true}, nullptr},     // removed, by name (any case)
      {&g.a, "  tablet ", std::pair<std::string, bool>{"Tablet", true}, nullptr},  // trimmed
      {&g.a, lower_prefix, std::pair<std::string, bool>{"Tablet", true}, nullptr}, // id prefix, 4 characters
      {&g.a, tablet_id.substr(0, 3), std::nullopt, "unknown_device"},               // 3 never match
      {&g.a, "", std::nullopt, "unknown_device"},
      {&g.a, "   ", std::nullopt, "unknown_device"},
      {&g.a, "nobody", std::nullopt, "unknown_device"},
      {&g.a, "watch", std::pair<std::string, bool>{"Watch", false}, nullptr},      // a member: revoked now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto before = node_pair_payload(*g.a)->records.size();
    auto r = node_remove_device(**c.on, c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.answer);
      // Only a repeated removal has to leave the record count alone; a first removal may add
      // records.
      if (c.answer->second) {
        EXPECT_EQ(node_pair_payload(*g.a)->records.size(), before) << "nothing written";
      }
    }
  }
  // The counter is 2 after one removal, as the previous test shows, and Watch brings it to 3. The
  // three repeated removals of Tablet and the refused calls do not advance it.
  EXPECT_EQ(testing::current_counter(*g.a), 3u);
}

}  // namespace
}  // namespace zu::sync
