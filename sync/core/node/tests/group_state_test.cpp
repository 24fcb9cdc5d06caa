// The fold of the group log: admission passes, revocations with keep, the
// genesis choice, proposals and keys records, and the same state whatever
// the order of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "group_fixture.hpp"

namespace zu::sync {
namespace {

using testing::Signer;
using testing::state_text;

const std::string kG = "0123456789abcdef0123456789abcdef";

// The seeds are fixed, so each test starts from the same four keys. D takes part only where a test
// adds it or lets it sign.
struct Devices {
  Signer a{1, "A"}, b{40, "B"}, c{80, "C"}, d{120, "D"};
};

// Sorted because members are keyed by public key, whose order says nothing about the names.
std::vector<std::string> member_names(const GroupState& g) {
  std::vector<std::string> out;
  for (const auto& [k, m] : g.members) out.push_back(m.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GroupFold, WithoutSelfSignedGenesisTheStateIsEmpty) {
  Devices d;
  EXPECT_EQ(group_fold_log({}), GroupState{});
  // Properly signed by A but naming B as the first device, so it founds nothing; the add that
  // follows then has no group to belong to.
  const Record foreign_genesis = d.a.sign(Body{Body::Genesis{kG, d.b.info(), 1}});
  const Record lone_add = d.a.add(kG, d.b.info());
  EXPECT_EQ(group_fold_log(std::vector{foreign_genesis, lone_add}), GroupState{});
}

TEST(GroupFold, SmallestGenesisIdDecidesTheGroup) {
  Devices d;
  const std::string other = "fedcba9876543210fedcba9876543210";
  const Record g1 = d.a.genesis(kG), g2 = d.b.genesis(other);
  const Record add1 = d.a.add(kG, d.c.info()), add2 = d.b.add(other, d.d.info());
  // The ids come from hashing, so the test asks which is smaller instead of fixing the winner.
  // Each founder adds a different device, which shows that the losing group's add is dropped along
  // with its genesis.
  const bool first_wins = group_record_id(g1) < group_record_id(g2);
  const auto s = group_fold_log(std::vector{g1, g2, add1, add2});
  EXPECT_EQ(s.group, first_wins ? kG : other);
  EXPECT_EQ(member_names(s), (first_wins ? std::vector<std::string>{"A", "C"} : std::vector<std::string>{"B", "D"}));
}

TEST(GroupFold, AdmissionNeedsATrustedMemberAndRepeatsPasses) {
  Devices d;
  struct Case {
    const char* what;
    std::vector<Record> log;
    std::vector<std::string> members;
  };
  const Record add_b = d.a.add(kG, d.b.info());
  // In the third case B signs before the list has admitted it. A single walk would pass over B's
  // add, then admit B and end with A and B; another pass is needed to take in C. In the second
  // case C is a member, but an untrusted one, so its add of D has no effect.
  const Case cases[] = {
      {"add by the genesis device", {d.a.genesis(kG), add_b}, {"A", "B"}},
      {"add by an untrusted member", {d.a.genesis(kG), d.a.add(kG, d.c.info(false)), d.c.add(kG, d.d.info())}, {"A", "C"}},
      {"signer admitted later in the list", {d.a.genesis(kG), d.b.add(kG, d.c.info()), add_b}, {"A", "B", "C"}},
      {"signer never a member", {d.a.genesis(kG), d.b.add(kG, d.c.info())}, {"A"}},
      {"foreign group", {d.a.genesis(kG), d.a.add("ffffffffffffffffffffffffffffffff", d.b.info())}, {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(member_names(group_fold_log(c.log)), c.members);
  }
}

TEST(GroupFold, FirstOfTwoAddsSuppliesTheMemberEntry) {
  Devices d;
  DeviceInfo renamed = d.b.info();
  renamed.name = "B2";
  // The first add comes earlier both in the list and by its time, 5 against 6, so this test does
  // not tell which of the two decides.
  const auto s = group_fold_log(std::vector{d.a.genesis(kG), d.a.add(kG, d.b.info(), 5), d.a.add(kG, renamed, 6)});
  EXPECT_EQ(s.members.at(d.b.key).name, "B");
  EXPECT_EQ(s.members.at(d.b.key).at, 5);
  EXPECT_EQ(s.members.at(d.b.key).by, d.a.key);
  EXPECT_EQ(s.members.at(d.b.key).device_id, device_id_of_key_text(d.b.key));
}

TEST(GroupFold, RevocationsNeedAMatchingProposalAndATrustedOtherSigner) {
  Devices d;
  const Record gen = d.a.genesis(kG), add_b = d.a.add(kG, d.b.info()), add_c = d.a.add(kG, d.c.info(false));
  // C was added as untrusted, yet its proposal against B is enough for the last case: trust is
  // asked of the revoker, not of the proposer.
  const Record p_b = d.c.propose(kG, d.b.key), p_c = d.a.propose(kG, d.c.key), p_a = d.b.propose(kG, d.a.key);
  struct Case {
    const char* what;
    std::vector<Record> extra;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"no proposal", {d.a.revoke(kG, d.b.key, p_b)}, {"A", "B", "C"}},
      {"proposal of another target", {p_c, d.a.revoke(kG, d.b.key, p_c)}, {"A", "B", "C"}},
      {"self as target", {p_a, d.a.revoke(kG, d.a.key, p_a)}, {"A", "B", "C"}},
      {"untrusted signer", {p_b, d.c.revoke(kG, d.b.key, p_b)}, {"A", "B", "C"}},
      {"untrusted proposer, trusted revoker", {p_b, d.a.revoke(kG, d.b.key, p_b)}, {"A", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Record> log{gen, add_b, add_c};
    log.insert(log.end(), c.extra.begin(), c.extra.end());
    const auto s = group_fold_log(log);
    EXPECT_EQ(member_names(s), c.members);
    // The log starts with three members, so a revocation that counts moves exactly one into
    // removed and a refused one leaves removed empty.
    EXPECT_EQ(s.removed.size(), 3 - c.members.size());
  }
}

TEST(GroupFold, ARevokedSignersRecordsCountOnlyWhenKept) {
  Devices d;
  const Record gen = d.a.genesis(kG), add_b = d.a.add(kG, d.b.info());
  // Builds a chain in which A admits B, B admits C and C admits D, so the fate of B's single add
  // decides over both C and D.
  const Record b_adds_c = d.b.add(kG, d.c.info()), c_adds_d = d.c.add(kG, d.d.info());
  const Record b_proposes = d.b.propose(kG, d.a.key);
  const Record p = d.a.propose(kG, d.b.key);
  // No shares are needed, since the test looks only at whether the record is listed.
  const Record b_keys = d.b.sign(Body{Body::Keys{kG, 2, std::string(16, 'e'), {}, 9}});
  const std::vector<Record> base{gen, add_b, b_adds_c, c_adds_d, b_proposes, p, b_keys};

  auto log = base;
  // With nothing kept, B's add, proposal and keys record all stop counting. A's own proposal goes
  // as well, because its target is now revoked.
  log.push_back(d.a.revoke(kG, d.b.key, p));
  auto s = group_fold_log(log);
  EXPECT_EQ(member_names(s), std::vector<std::string>{"A"});
  ASSERT_EQ(s.removed.size(), 1u);  // C and D were never members once B's add dropped out
  EXPECT_EQ(s.removed.at(d.b.key).name, "B");
  EXPECT_EQ(s.removed.at(d.b.key).by, d.a.key);
  EXPECT_TRUE(s.proposals.empty());
  EXPECT_TRUE(s.keys.empty());

  log = base;
  // Two of B's records are kept. C is admitted again, and D follows through C's own add, which
  // needs no entry in the list because C was not revoked.
  log.push_back(d.a.revoke(kG, d.b.key, p, {group_record_id(b_adds_c), group_record_id(b_keys)}));
  s = group_fold_log(log);
  EXPECT_EQ(member_names(s), (std::vector<std::string>{"A", "C", "D"}));
  ASSERT_EQ(s.keys.size(), 1u);
  EXPECT_TRUE(s.proposals.empty());  // B's proposal was not kept
}

TEST(GroupFold, ProposalsOfRevokedTargetsOrNonMembersAreNotListed) {
  Devices d;
  const Record gen = d.a.genesis(kG), add_b = d.a.add(kG, d.b.info()), add_c = d.a.add(kG, d.c.info());
  // The times are out of step with the log: p1 comes first but has 30, p2 has 10. The stranger's 5
  // would put it at the front if a non-member's proposal were listed.
  const Record p1 = d.b.propose(kG, d.c.key, 30), p2 = d.c.propose(kG, d.b.key, 10), stranger = d.d.propose(kG, d.b.key, 5);
  auto s = group_fold_log(std::vector{gen, add_b, add_c, p1, p2, stranger});
  ASSERT_EQ(s.proposals.size(), 2u);
  EXPECT_EQ(s.proposals[0].id, group_record_id(p2));  // ascending by at
  EXPECT_EQ(s.proposals[0].name, "B");
  EXPECT_EQ(s.proposals[1].by, d.b.key);
  s = group_fold_log(std::vector{gen, add_b, add_c, p1, p2, d.a.revoke(kG, d.c.key, p1)});
  EXPECT_TRUE(s.proposals.empty());  // C revoked: its proposal and the one against it both go
}

TEST(GroupFold, EveryOrderOfALogFoldsToOneState) {
  Devices d;
  const Record p = d.b.propose(kG, d.c.key);
  // C is revoked without a keep list, so D, which only C added, must be absent too. This makes the
  // result depend on admission and revocation together, where order could matter.
  const std::vector<Record> log{d.a.genesis(kG), d.a.add(kG, d.b.info()), d.b.add(kG, d.c.info()),
                                d.c.add(kG, d.d.info(false)), p, d.a.revoke(kG, d.c.key, p)};
  const std::string want = state_text(group_fold_log(log));
  // Makes sure the revocation took effect in the reference, so that the comparison is not between
  // states that ignored it.
  EXPECT_NE(want.find("removed"), std::string::npos);
  std::vector<std::size_t> order(log.size());
  // next_permutation runs upwards until it wraps, so it visits all 6! = 720 orders only when it
  // starts from the ascending one.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  int seen = 0;
  do {
    std::vector<Record> shuffled;
    for (auto i : order) shuffled.push_back(log[i]);
    ASSERT_EQ(state_text(group_fold_log(shuffled)), want);
    ++seen;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(seen, 720);
}

TEST(GroupFold, RememberedVerdictsNeverPassAnAlteredRecord) {
  Devices d;
  const Record gen = d.a.genesis(kG), add = d.a.add(kG, d.b.info());
  Record forged = add;
  // Picks a digit that surely differs from the one it replaces.
  forged.sig[10] = forged.sig[10] == '0' ? '1' : '0';
  Record moved = add;  // one digit of the key moved into the signature
  // The key shrinks to 63 digits and the signature grows to 129, but joined together they read the
  // same as in `add`. A memory of verdicts keyed on the two without a boundary would take this
  // record for the valid one. The digit must be copied before pop_back removes it.
  moved.sig = moved.by.substr(63) + moved.sig;
  moved.by.pop_back();
  for (int round = 0; round < 2; ++round) {  // the second round answers from the remembered verdicts
    const std::vector<Record> log{gen, add, forged, moved};
    const auto verified = group_fold_verified_records(log);
    ASSERT_EQ(verified.size(), 2u);
    EXPECT_EQ(verified[0].id, group_record_id(gen));
    EXPECT_EQ(verified[1].id, group_record_id(add));
  }
  // With the memory emptied, the forged record has to be judged afresh, and it must still fail.
  group_fold_forget_verdicts();
  EXPECT_EQ(group_fold_verified_records(std::vector{forged}).size(), 0u);
}

TEST(GroupFold, KeysWithoutAValidHexGiveEmptyDeviceIds) {
  Devices d;
  DeviceInfo odd = d.b.info();
  // The key is only data inside a record that A signs, so the add is valid and the member is filed
  // under this very text.
  odd.key = "not hex";
  const auto s = group_fold_log(std::vector{d.a.genesis(kG), d.a.add(kG, odd)});
  EXPECT_EQ(s.members.at("not hex").device_id, "");
}

}  // namespace
}  // namespace zu::sync
