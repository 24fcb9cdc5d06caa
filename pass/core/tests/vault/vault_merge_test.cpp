// Merging copies of one vault: version vectors, the conflict id, tombstones,
// conflict copies, folders, keys, devices, the sibling order, rollbacks and the
// tombstone purge.
#include "zu/pass/vault/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"

namespace zu::pass {
namespace {

// Builds small vaults by hand, merges them and checks which side's entry, value and sealed record
// survive. The helpers put one item into the index, the value map and the sealed records under a
// single id, with texts derived from its hash, so a result shows which copy it came from. Most
// pairwise tests go through the fixture's merge(), which feeds the fake sealer and shares a list
// of conflict copy ids and a header flag across calls. The last group drives merge_sibling_vaults,
// which takes a base, named copies, the own device id and a clock value, so this fixed time makes
// the age checks repeatable.
constexpr std::int64_t kNow = 1765800000000;

// Text that fails to parse marks the test as failed but does not stop it; the caller then goes on
// with a default-constructed value.
json::SecretValue parse_value(std::string_view text) {
  auto v = json::parse<json::SecretValue>(text, kItemReadOptions);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::SecretValue();
}

// The written text has its object keys in sorted order, so expected strings must list them that
// way: {"id","type","name"} on input reads back as id, name, type.
std::string text_of(const json::SecretValue& v) {
  std::string out;
  json::write_to(out, v);
  return out;
}

// A stand-in for the vault's sealing: deterministic, and records what it sealed.
struct FakeSealer {
  std::vector<std::string> sealed;
  // The returned callable holds a pointer to this object, so the sealer must outlive each merge
  // that uses it.
  SealItemValue fn() {
    return [this](std::string_view id, const json::SecretValue& value) {
      sealed.push_back(std::string(id));
      const std::string text = text_of(value);
      SealedItem s{std::string(id), 1, "nonce-" + std::string(id), "ct-" + text};
      // The second half of the pair is the hash that the index entry of a conflict copy must end
      // up with, so the "hash-" prefix tells a freshly sealed item from one built by add_item.
      return std::pair{s, "hash-" + std::string(id)};
    };
  }
};

// Sets r to 1 in each entry, so tests vary only h, m, d and the version vector; extra stays empty
// unless a test fills it in.
ItemEntry entry(std::string h, std::int64_t m, std::string d, VersionVector v) {
  ItemEntry e;
  e.r = 1;
  e.h = std::move(h);
  e.m = m;
  e.d = std::move(d);
  e.v = std::move(v);
  return e;
}

Tombstone tomb(std::int64_t m, std::string d, VersionVector v) {
  Tombstone t;
  t.m = m;
  t.d = std::move(d);
  t.v = std::move(v);
  return t;
}

std::string item_json(std::string_view id, std::string_view name, std::int64_t modified = 1) {
  return std::string(R"({"id":")") + std::string(id) + R"(","type":"note","name":")" + std::string(name) +
         R"(","modified":)" + std::to_string(modified) + "}";
}

// Adds an item with its entry, value and sealed record.
void add_item(VaultContents& c, const std::string& id, ItemEntry e, std::string_view value_text) {
  // Must run before the entry is moved on the next line, because both sealed texts are built from
  // e.h. An entry with hash "h1" gets nonce "n-h1" and text "c-h1", which later checks use to see
  // whose record was kept.
  c.sealed_items[id] = SealedItem{id, e.r, "n-" + e.h, "c-" + e.h};
  c.index.items[id] = std::move(e);
  c.item_values[id] = parse_value(value_text);
}

// --- Version vectors

TEST(VersionVectors, Compare) {
  struct Case {
    VersionVector a, b;
    VersionOrder want;
  };
  // Counters are compared name by name. With {a:2, b:1} against {a:1, b:2} each side is ahead
  // once, so neither covers the other and the result is Concurrent. In the last row the missing
  // counter reads as 0, which is greater than -1, so the empty vector is the newer one.
  const Case cases[] = {
      {{}, {}, VersionOrder::Equal},
      {{{"a", 1}}, {{"a", 1}}, VersionOrder::Equal},
      {{{"a", 0}}, {}, VersionOrder::Equal},  // missing counts as 0
      {{{"a", 2}}, {{"a", 1}}, VersionOrder::FirstNewer},
      {{{"a", 1}, {"b", 1}}, {{"a", 1}}, VersionOrder::FirstNewer},
      {{{"a", 1}}, {{"b", 1}}, VersionOrder::Concurrent},
      {{{"a", 2}, {"b", 1}}, {{"a", 1}, {"b", 2}}, VersionOrder::Concurrent},
      {{}, {{"z", 3}}, VersionOrder::SecondNewer},
      {{{"a", -1}}, {}, VersionOrder::SecondNewer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_version_vectors(c.a, c.b), c.want);
  }
}

TEST(ConflictId, KnownValueAndShape) {
  // The id depends only on the item id and the losing hash, with no randomness, so two devices
  // that meet the same conflict arrive at the same id. The last check of this test shows that
  // another hash gives another id.
  const std::string id = conflict_item_id("item-1", "aGFzaA==");
  // Independent computation of the same rule.
  auto d = crypto::sha256(std::string("ZUPASS|conflict|item-1|aGFzaA=="));
  // Keeps the low four bits and forces the high ones to 8, the UUID version digit. That is hex
  // digit 12, and two dashes come before it, so it lands at index 14 of the text.
  d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x80);
  // Keeps the low six bits and sets the top two to binary 10, so the hex digit can only be 8, 9, a
  // or b. It is hex digit 16 with three dashes before it, hence index 19.
  d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
  // Only the first 16 of the 32 digest bytes are used: 32 hex digits plus four dashes give the 36
  // characters asserted below.
  const std::string hex = hex_encode(std::span<const std::uint8_t>(d.data(), 16));
  EXPECT_EQ(id, hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                    "-" + hex.substr(20));
  // Stops the test on a wrong length, since the checks after it index into the string.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '8');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(conflict_item_id("item-1", "other"), id);
}

TEST(Tombstones, Join) {
  Tombstone a = tomb(10, "a", {{"a", 2}});
  a.extra["x"] = 1;
  Tombstone b = tomb(10, "b", {{"b", 3}});
  // With no tombstone on either side the result is empty; with one side only, that tombstone comes
  // back unchanged.
  EXPECT_FALSE(merge_tombstones(nullptr, nullptr));
  EXPECT_EQ(*merge_tombstones(&a, nullptr), a);
  EXPECT_EQ(*merge_tombstones(nullptr, &b), b);
  // Both have m 10, so "b" beats "a" on d. The vectors are joined whichever side wins, taking the
  // larger count per name: {a:2} and {b:3} become {a:2, b:3}.
  auto r = merge_tombstones(&a, &b);  // equal m, greater d
  EXPECT_EQ(r->d, "b");
  EXPECT_EQ(r->v, (VersionVector{{"a", 2}, {"b", 3}}));
  // Here m 11 beats 10 although "a" is the smaller d, so d counts only when m is equal. The extra
  // fields come from the winner as a whole.
  Tombstone later = tomb(11, "a", {});
  later.extra["k"] = "v";
  EXPECT_EQ(merge_tombstones(&later, &b)->extra, later.extra);
  // Equal m and d: the incoming one (b), with the joined vector.
  Tombstone b2 = tomb(10, "a", {{"c", 1}});
  b2.extra["from"] = "incoming";
  r = merge_tombstones(&a, &b2);
  EXPECT_EQ(r->extra, b2.extra);
  EXPECT_EQ(r->v, (VersionVector{{"a", 2}, {"c", 1}}));
}

// Only the top-level "modified" is ignored, whether it differs or is absent on one side, and key
// order does not matter. A "modified" inside a nested object still counts as a difference, and so
// does 1 against 1.0, because the number kinds differ.
TEST(ItemValues, SameApartFromModified) {
  const auto a = parse_value(R"({"id":"x","name":"n","modified":1})");
  const auto b = parse_value(R"({"name":"n","id":"x","modified":2})");
  const auto c = parse_value(R"({"name":"n","id":"x"})");
  const auto nested = parse_value(R"({"id":"x","name":"n","f":{"modified":1}})");
  const auto nested2 = parse_value(R"({"id":"x","name":"n","f":{"modified":2}})");
  const auto i1 = parse_value(R"({"id":"x","k":1})");
  const auto f1 = parse_value(R"({"id":"x","k":1.0})");
  // Two missing values count as the same, while a missing value never equals a present one, in
  // either argument order.
  EXPECT_TRUE(same_item_value(nullptr, nullptr));
  EXPECT_FALSE(same_item_value(&a, nullptr));
  EXPECT_FALSE(same_item_value(nullptr, &a));
  EXPECT_TRUE(same_item_value(&a, &b));
  EXPECT_TRUE(same_item_value(&a, &c));
  EXPECT_FALSE(same_item_value(&nested, &nested2));
  EXPECT_FALSE(same_item_value(&i1, &f1));
}

TEST(SlotsEqual, ComparesStoredTexts) {
  Slots a{Sealed{"n", "c"}, std::nullopt};
  Slots b = a;
  EXPECT_TRUE(slots_equal(a, b));
  b.password.ct = "d";
  EXPECT_FALSE(slots_equal(a, b));
  b = a;
  // A recovery slot present on one side only makes the slots unequal, even though the password
  // parts match.
  b.recovery = RecoverySlot{"hkdf-sha256", "s", "n", "c"};
  EXPECT_FALSE(slots_equal(a, b));
  a.recovery = b.recovery;
  EXPECT_TRUE(slots_equal(a, b));
  // The two were equal just before this line, so the salt alone must be enough to tell them apart.
  a.recovery->salt = "t";
  EXPECT_FALSE(slots_equal(a, b));
}

TEST(SiblingOrder, MainNameFirstThenBytes) {
  const std::string_view key = kMainVaultName;
  EXPECT_TRUE(sibling_name_before(key, "ZUPASS-VAULT.ZUPASS", "a"));
  EXPECT_FALSE(sibling_name_before(key, "a", "ZUPASS-VAULT.ZUPASS"));
  // These two names differ only in letter case, so both match the main name. The expected order is
  // then that of the bytes: 'Z' is 0x5A and 'z' is 0x7A.
  EXPECT_TRUE(sibling_name_before(key, "ZUPASS-VAULT.ZUPASS", "zupass-vault.zupass"));
  EXPECT_FALSE(sibling_name_before(key, "zupass-vault.zupass", "ZUPASS-VAULT.ZUPASS"));
  EXPECT_TRUE(sibling_name_before(key, "zupass-vault (a).zupass", "zupass-vault (b).zupass"));
  // The first name is a prefix of the second, and the shorter one sorts first.
  EXPECT_TRUE(sibling_name_before(key, "zupass-vault", "zupass-vault (a).zupass"));
  EXPECT_TRUE(sibling_name_before(key, "Zupass-vault.zupass", "\xC3\xA9"));
  // As a signed char 0xC3 would be negative and sort before 'a' (0x61), so the comparison must use
  // unsigned bytes to give the same order on each platform.
  EXPECT_TRUE(sibling_name_before(key, "a", "\xC3\xA9"));  // unsigned bytes
}

// --- merge_vaults

class Merge : public testing::Test {
 protected:
  // Takes both vaults by value, so a test can pass a and b again after the call or move them in.
  // New conflict copy ids are appended to copies_ and earlier ones stay, so a test that merges
  // several times must clear the list or count on the running total.
  VaultContents merge(VaultContents a, VaultContents b) {
    return merge_vaults(std::move(a), std::move(b), sealer_.fn(), copies_, header_changed_);
  }
  FakeSealer sealer_;
  std::vector<std::string> copies_;
  bool header_changed_ = false;
};

TEST_F(Merge, IdenticalCopy) {
  VaultContents a;
  add_item(a, "x", entry("h1", 5, "A", {{"A", 1}}), item_json("x", "X"));
  a.index.tombstones["t"] = tomb(4, "A", {{"A", 2}});
  a.index.folders["f"] = FolderEntry{"F", 0, 3, "A", {{"A", 1}}, {}};
  a.index.devices["A"] = Device{2, "Laptop", 7, {}};
  a.index.keys = KeysEntry{1, "A", {}};
  a.header_keys = HeaderKeys{KdfParams{}, Slots{}, "d1"};
  // Merging a state with an equal one must change nothing: the vectors join to themselves, no
  // conflict copy appears and the header keys do not count as changed.
  VaultContents b = a;
  VaultContents m = merge(a, b);
  EXPECT_EQ(m.index.items, a.index.items);
  EXPECT_EQ(m.index.tombstones, a.index.tombstones);
  EXPECT_EQ(m.index.folders, a.index.folders);
  EXPECT_EQ(m.index.devices, a.index.devices);
  EXPECT_EQ(m.index.keys, a.index.keys);
  EXPECT_EQ(m.sealed_items, a.sealed_items);
  EXPECT_EQ(m.header_keys, a.header_keys);
  EXPECT_TRUE(copies_.empty());
  EXPECT_FALSE(header_changed_);
}

TEST_F(Merge, ItemCandidateTable) {
  struct Case {
    const char* name;
    std::optional<ItemEntry> e1, e2;
    std::string want_h;
    VersionVector want_v;
    bool want_conflict;
  };
  // The same hash means the same content, so that entry stays and the vectors are joined: {A:1}
  // and {B:4} give {A:1, B:4}. With different hashes a newer vector wins outright, even against a
  // greater m: {A:2, B:1} at m 1 beats {B:1} at m 9. When neither vector is newer, the greater m
  // wins, then the greater d, then the greater h, and the loser becomes a conflict copy. That
  // includes equal vectors with different hashes. A zero count disappears in the join, so {A:0,
  // B:2} comes out as {B:2}.
  const Case cases[] = {
      {"only current", entry("h1", 1, "A", {{"A", 1}}), std::nullopt, "h1", {{"A", 1}}, false},
      {"only incoming", std::nullopt, entry("h2", 1, "B", {{"B", 1}}), "h2", {{"B", 1}}, false},
      {"same hash joins", entry("h1", 1, "A", {{"A", 1}}), entry("h1", 9, "B", {{"B", 4}}), "h1",
       {{"A", 1}, {"B", 4}}, false},
      {"first newer, not joined", entry("h1", 1, "A", {{"A", 2}, {"B", 1}}), entry("h2", 9, "B", {{"B", 1}}), "h1",
       {{"A", 2}, {"B", 1}}, false},
      {"second newer", entry("h1", 9, "A", {{"A", 1}}), entry("h2", 1, "B", {{"A", 1}, {"B", 1}}), "h2",
       {{"A", 1}, {"B", 1}}, false},
      {"concurrent, greater m wins", entry("h1", 9, "A", {{"A", 1}}), entry("h2", 1, "B", {{"B", 1}}), "h1",
       {{"A", 1}, {"B", 1}}, true},
      {"concurrent, equal m, greater d", entry("h1", 5, "A", {{"A", 1}}), entry("h2", 5, "B", {{"B", 1}}), "h2",
       {{"A", 1}, {"B", 1}}, true},
      {"equal vectors, greater h", entry("h9", 5, "A", {{"A", 1}}), entry("h2", 5, "A", {{"A", 1}}), "h9",
       {{"A", 1}}, true},
      {"same hash, equal vectors", entry("h1", 1, "A", {{"A", 3}, {"B", 2}}),
       entry("h1", 1, "A", {{"A", 3}, {"B", 2}}), "h1", {{"A", 3}, {"B", 2}}, false},
      {"same hash, equal vectors with a zero count", entry("h1", 1, "A", {{"A", 0}, {"B", 2}}),
       entry("h1", 1, "A", {{"A", 0}, {"B", 2}}), "h1", {{"B", 2}}, false},
      {"same hash, one count apart", entry("h1", 1, "A", {{"A", 3}}), entry("h1", 1, "A", {{"A", 4}}), "h1",
       {{"A", 4}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture object and merge() appends to the list, so without this the count
    // at the end of a row would include the copies of earlier rows.
    copies_.clear();
    VaultContents a, b;
    // The two sides get different names in their values, because a losing value equal to the
    // winner's would not produce a conflict copy.
    if (c.e1) add_item(a, "x", *c.e1, item_json("x", "current"));
    if (c.e2) add_item(b, "x", *c.e2, item_json("x", "incoming"));
    VaultContents m = merge(std::move(a), std::move(b));
    ASSERT_TRUE(m.index.items.contains("x"));
    EXPECT_EQ(m.index.items.at("x").h, c.want_h);
    EXPECT_EQ(m.index.items.at("x").v, c.want_v);
    // The winner's sealed record and value come along unchanged.
    EXPECT_EQ(m.sealed_items.at("x").nonce, "n-" + c.want_h);
    EXPECT_EQ(copies_.size(), c.want_conflict ? 1u : 0u);
  }
}

// Ids that each copy holds alone, both hold, and only one names by a
// tombstone, interleaved: each kept id brings the value and sealed record of
// the copy it was picked from, and nothing else comes along.
TEST_F(Merge, EachKeptItemBringsItsOwnCopysRecords) {
  VaultContents a, b;
  for (int i = 0; i < 60; ++i) {
    // Starting at 100 keeps the ids the same length, so their text order is their numeric order
    // and the four cases alternate when the maps are walked in key order.
    const std::string id = "id" + std::to_string(100 + i);
    switch (i % 4) {
      case 0: add_item(a, id, entry("a" + id, 1, "A", {{"A", 1}}), item_json(id, "a")); break;
      case 1: add_item(b, id, entry("b" + id, 1, "B", {{"B", 1}}), item_json(id, "b")); break;
      case 2:
        add_item(a, id, entry("a" + id, 1, "A", {{"A", 1}}), item_json(id, "a"));
        // This vector covers the one in a, so b's version wins as plainly newer and no conflict
        // copy is added to the totals checked at the end.
        add_item(b, id, entry("b" + id, 2, "B", {{"A", 1}, {"B", 1}}), item_json(id, "b"));
        break;
      default:
        add_item(a, id, entry("a" + id, 1, "A", {{"A", 1}}), item_json(id, "a"));
        // The tombstone's vector {A:1, B:1} is newer than the item's {A:1}, so the item in a must
        // go together with its value and sealed record.
        b.index.tombstones[id] = tomb(5, "B", {{"A", 1}, {"B", 1}});
        b.sealed_items[id] = SealedItem{id, 1, "stray", "stray"};  // a record without an entry stays behind
        break;
    }
  }
  VaultContents m = merge(std::move(a), std::move(b));
  for (int i = 0; i < 60; ++i) {
    const std::string id = "id" + std::to_string(100 + i);
    SCOPED_TRACE(id);
    if (i % 4 == 3) {
      EXPECT_FALSE(m.index.items.contains(id));
      EXPECT_FALSE(m.sealed_items.contains(id));
      EXPECT_FALSE(m.item_values.contains(id));
      continue;
    }
    // Case 0 lives only in a. Case 1 lives only in b, and in case 2 the entry in b is the newer
    // one, so both expect b's hash.
    const std::string h = (i % 4 == 0 ? "a" : "b") + id;
    ASSERT_TRUE(m.index.items.contains(id));
    EXPECT_EQ(m.index.items.at(id).h, h);
    EXPECT_EQ(m.sealed_items.at(id).nonce, "n-" + h);
    EXPECT_EQ(text_of(m.item_values.at(id)), text_of(parse_value(item_json(id, i % 4 == 0 ? "a" : "b"))));
  }
  // Of the 60 ids, one in four is deleted by a tombstone, which leaves 45. A leftover or stray
  // record would raise the count.
  EXPECT_EQ(m.sealed_items.size(), 45u);
  EXPECT_EQ(m.item_values.size(), 45u);
}

TEST_F(Merge, ConcurrentEditMakesConflictCopy) {
  VaultContents a, b;
  // {A:3} and {B:2} are concurrent, and m 5 loses to m 6, so this entry is the one that must live
  // on as the conflict copy.
  ItemEntry loser = entry("hL", 5, "A", {{"A", 3}});
  loser.extra["keep"] = true;
  add_item(a, "x", loser, R"({"id":"x","type":"login","name":"mine","modified":5})");
  add_item(b, "x", entry("hW", 6, "B", {{"B", 2}}), R"({"id":"x","type":"login","name":"theirs","modified":6})");
  VaultContents m = merge(std::move(a), std::move(b));
  const std::string cid = conflict_item_id("x", "hL");
  ASSERT_EQ(copies_, std::vector<std::string>{cid});
  EXPECT_EQ(text_of(m.item_values.at("x")), R"({"id":"x","modified":6,"name":"theirs","type":"login"})");
  // The copy is the loser's value with its id replaced and "conflictOf" pointing at the original;
  // its name, type and "modified" stay as they were.
  EXPECT_EQ(text_of(m.item_values.at(cid)),
            R"({"conflictOf":"x","id":")" + cid + R"(","modified":5,"name":"mine","type":"login"})");
  const ItemEntry& ce = m.index.items.at(cid);
  EXPECT_EQ(ce.r, 1);
  EXPECT_EQ(ce.m, 5);
  EXPECT_EQ(ce.d, "A");
  EXPECT_EQ(ce.v, (VersionVector{{"A", 3}}));  // not joined
  // The copy's content has a new id, so it cannot keep the old hash "hL"; it takes the hash
  // returned by the sealer. Its m, d, vector and extra fields are carried over from the losing
  // entry.
  EXPECT_EQ(ce.h, "hash-" + cid);
  EXPECT_EQ(ce.extra, loser.extra);
  EXPECT_EQ(m.sealed_items.at(cid).id, cid);
  EXPECT_EQ(m.sealed_items.at(cid).rev, 1);
  // Only the copy is sealed. The winner keeps the sealed record it came with.
  EXPECT_EQ(sealer_.sealed, std::vector<std::string>{cid});
}

TEST_F(Merge, ConflictOnlyWhenValuesDiffer) {
  VaultContents a, b;
  // Hashes differ and the vectors are concurrent, but the values differ only in "modified" (100
  // and 200), so there is nothing worth keeping twice.
  add_item(a, "x", entry("h1", 5, "A", {{"A", 1}}), item_json("x", "same", 100));
  add_item(b, "x", entry("h2", 6, "B", {{"B", 1}}), item_json("x", "same", 200));
  merge(std::move(a), std::move(b));
  EXPECT_TRUE(copies_.empty());
}

TEST_F(Merge, ConflictPairMetAgainMakesNoSecondCopy) {
  VaultContents a, b;
  add_item(a, "x", entry("hL", 5, "A", {{"A", 1}}), item_json("x", "mine"));
  add_item(b, "x", entry("hW", 6, "B", {{"B", 1}}), item_json("x", "theirs"));
  // Passes a and b as copies because both are merged again below.
  VaultContents first = merge(a, b);
  ASSERT_EQ(copies_.size(), 1u);
  // The other device met the same pair and already holds the copy.
  VaultContents m = merge(first, b);
  EXPECT_EQ(copies_.size(), 1u);
  // Two devices' copies of the same conflict merge as one item.
  VaultContents other = merge(b, a);
  ASSERT_EQ(copies_.size(), 2u);
  EXPECT_EQ(copies_[0], copies_[1]);
  VaultContents joined = merge(std::move(first), std::move(other));
  // The two items are "x" and a single conflict copy: both sides hold that copy under the same id
  // and with the same hash, so it merges as unchanged content.
  EXPECT_EQ(joined.index.items.size(), 2u);
}

TEST_F(Merge, ConflictCopyAlwaysReadsAsAnItem) {
  struct Case {
    const char* name;
    std::optional<std::string> loser_value;
    std::optional<std::string> want;  // none: no copy
  };
  // A conflict copy must be readable as a vault item, so gaps in the loser are filled in. A
  // missing name is taken from the winner, while a missing or unknown type becomes "note" and not
  // the winner's "login". A loser that has no value or is not an object yields no copy, and only
  // the winner stays.
  const Case cases[] = {
      {"loser without value: nothing to keep", std::nullopt, std::nullopt},
      {"loser not an object", "[1,2]", std::nullopt},
      {"loser without type and name", R"({"id":"x","notes":"n"})",
       R"({"conflictOf":"x","id":"CID","name":"winner","notes":"n","type":"note"})"},
      {"unknown type", R"({"id":"x","type":"spaceship","name":"old"})",
       R"({"conflictOf":"x","id":"CID","name":"old","type":"note"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copies_.clear();
    VaultContents a, b;
    // Gives the loser its index entry and sealed record; the value is then replaced or erased, so
    // the rows differ in the value alone.
    add_item(a, "x", entry("hL", 5, "A", {{"A", 1}}), "{}");
    if (c.loser_value) {
      a.item_values["x"] = parse_value(*c.loser_value);
    } else {
      a.item_values.erase("x");
    }
    add_item(b, "x", entry("hW", 6, "B", {{"B", 1}}), R"({"id":"x","type":"login","name":"winner"})");
    VaultContents m = merge(std::move(a), std::move(b));
    if (!c.want) {
      EXPECT_TRUE(copies_.empty());
      EXPECT_EQ(m.index.items.size(), 1u);
      continue;
    }
    ASSERT_EQ(copies_.size(), 1u);
    std::string want = *c.want;
    // The real id is known only after the merge, so it is put in place of the three-letter marker
    // in the expected text.
    want.replace(want.find("CID"), 3, copies_[0]);
    EXPECT_EQ(text_of(m.item_values.at(copies_[0])), want);
    EXPECT_TRUE(deserialize_vault_item(m.item_values.at(copies_[0])));
  }
}

TEST_F(Merge, TombstoneDecision) {
  struct Case {
    const char* name;
    VersionVector tomb_v;
    VersionVector item_v;
    bool item_survives;
    VersionVector want_v;
  };
  // Only the vectors decide between a deletion and an item: the tombstone has the greater m (9
  // against 5) in each row, yet two items survive. Equal vectors go to the deletion. {A:3} against
  // {A:2, B:1} is concurrent, so the edit wins and takes the joined vector {A:3, B:1}.
  const Case cases[] = {
      {"equal vectors delete", {{"A", 2}}, {{"A", 2}}, false, {{"A", 2}}},
      {"newer tombstone deletes", {{"A", 3}}, {{"A", 2}}, false, {{"A", 3}}},
      {"older tombstone loses", {{"A", 1}}, {{"A", 2}}, true, {{"A", 2}}},
      {"concurrent edit survives", {{"A", 3}}, {{"A", 2}, {"B", 1}}, true, {{"A", 3}, {"B", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultContents a, b;
    a.index.tombstones["x"] = tomb(9, "A", c.tomb_v);
    add_item(b, "x", entry("h", 5, "B", c.item_v), item_json("x", "X"));
    VaultContents m = merge(std::move(a), std::move(b));
    // An id must end up in exactly one of the two index maps, and its value and sealed record
    // follow the item.
    EXPECT_EQ(m.index.items.contains("x"), c.item_survives);
    EXPECT_EQ(m.index.tombstones.contains("x"), !c.item_survives);
    EXPECT_EQ(m.item_values.contains("x"), c.item_survives);
    EXPECT_EQ(m.sealed_items.contains("x"), c.item_survives);
    if (c.item_survives) {
      EXPECT_EQ(m.index.items.at("x").v, c.want_v);
    } else {
      EXPECT_EQ(m.index.tombstones.at("x").v, c.want_v);
    }
  }
}

TEST_F(Merge, SurvivingEditCoversTheTombstoneLater) {
  VaultContents a, b;
  a.index.tombstones["x"] = tomb(9, "A", {{"A", 3}});
  add_item(b, "x", entry("h", 5, "B", {{"A", 2}, {"B", 1}}), item_json("x", "X"));
  // Copied before a is moved away, to stand for a device that still holds only the deletion.
  const VaultContents deleted = a;
  VaultContents m = merge(std::move(a), std::move(b));
  ASSERT_TRUE(m.index.items.contains("x"));
  // The surviving item now carries {A:3, B:1}, which covers the tombstone's {A:3}. Meeting the
  // same deletion again is therefore a plain case of an older tombstone, and the item stays.
  VaultContents again = merge(std::move(m), deleted);
  EXPECT_TRUE(again.index.items.contains("x"));
}

// The index decides what exists: a value and a sealed record under an id that no index entry names
// do not pass through the merge.
TEST_F(Merge, ValuesWithoutIndexEntryAreDropped) {
  VaultContents a, b;
  a.item_values["stray"] = parse_value(item_json("stray", "S"));
  a.sealed_items["stray"] = SealedItem{"stray", 1, "n", "c"};
  VaultContents m = merge(std::move(a), std::move(b));
  EXPECT_TRUE(m.item_values.empty());
  EXPECT_TRUE(m.sealed_items.empty());
}

TEST_F(Merge, Folders) {
  VaultContents a, b;
  // Folder f1 is concurrent at equal m 5, so the greater d "B" wins and the vectors are joined.
  // For f2 the vector {A:2} beats {A:1} even though its m is 1 against 9. For f3 the tombstone's
  // {A:1, B:1} covers the folder's {A:1}, so the folder goes and the tombstone stays.
  a.index.folders["f1"] = FolderEntry{"Mine", 1, 5, "A", {{"A", 1}}, {}};
  b.index.folders["f1"] = FolderEntry{"Theirs", 2, 5, "B", {{"B", 1}}, {}};
  a.index.folders["f2"] = FolderEntry{"Newer", 1, 1, "A", {{"A", 2}}, {}};
  b.index.folders["f2"] = FolderEntry{"Older", 1, 9, "B", {{"A", 1}}, {}};
  a.index.folders["f3"] = FolderEntry{"Gone", 0, 1, "A", {{"A", 1}}, {}};
  b.index.folder_tombstones["f3"] = tomb(2, "B", {{"A", 1}, {"B", 1}});
  VaultContents m = merge(std::move(a), std::move(b));
  EXPECT_EQ(m.index.folders.at("f1").name, "Theirs");
  EXPECT_EQ(m.index.folders.at("f1").v, (VersionVector{{"A", 1}, {"B", 1}}));
  EXPECT_EQ(m.index.folders.at("f2").name, "Newer");
  EXPECT_EQ(m.index.folders.at("f2").v, (VersionVector{{"A", 2}}));
  EXPECT_FALSE(m.index.folders.contains("f3"));
  EXPECT_TRUE(m.index.folder_tombstones.contains("f3"));
}

// Ids spread over all four maps of both copies, in unsigned-byte order with
// shared prefixes: merging everything at once settles each id exactly as
// merging that id alone does, so the walk over the maps misses, repeats or
// pairs up no id wrongly.
TEST_F(Merge, IdsOverEveryMapSettledAsAlone) {
  const std::vector<std::string> ids = {"", "B", "a", "a!", "ab", "abc", "b", "z", "\xC3\xA9", "\xF0\x9F\x98\x80"};
  VaultContents a, b;
  for (std::size_t i = 0; i < ids.size() * 4; ++i) {
    const std::string id = ids[i % ids.size()] + std::to_string(i / ids.size());
    // Each bit places the id in one map: 1 and 2 are the items and tombstones of a, 4 and 8 those
    // of b. As 7 and 16 share no factor, 16 consecutive values of i reach all 16 combinations, and
    // the 40 ids cover each at least twice. For i = 0 the value is 3, an item and a tombstone both
    // in a; for i = 4 it is 15, all four maps.
    const unsigned where = static_cast<unsigned>((i * 7 + 3) % 16);  // which of the four maps hold it
    const std::int64_t m = static_cast<std::int64_t>(i % 5);
    if (where & 1) add_item(a, id, entry("ha" + id, m, "A", {{"A", 1}}), item_json(id, "a"));
    if (where & 2) a.index.tombstones[id] = tomb(m + 1, "A", {{"A", 2}});
    // Using 4 - m against the m in a lets either side win a concurrent edit: m 0 loses to 4, m 4
    // beats 0, and at m 2 both are equal, so d decides.
    if (where & 4) add_item(b, id, entry("hb" + id, 4 - m, "B", {{"B", 1}}), item_json(id, "b"));
    if (where & 8) b.index.tombstones[id] = tomb(m, "B", {{"B", 1}});
    if (where & 1) a.index.folders[id] = FolderEntry{"fa", 0, m, "A", {{"A", 1}}, {}};
    if (where & 2) a.index.folder_tombstones[id] = tomb(m, "A", {{"A", 1}});
    if (where & 4) b.index.folders[id] = FolderEntry{"fb", 0, 2, "B", {{"B", 1}}, {}};
    if (where & 8) b.index.folder_tombstones[id] = tomb(3, "B", {{"A", 1}, {"B", 1}});
  }
  // Cuts a vault down to a single id across the index maps. Rebuilding the item through add_item
  // recreates the same sealed record, because its texts depend only on the entry's hash.
  const auto only = [](const VaultContents& c, const std::string& id) {
    VaultContents one;
    if (c.index.items.contains(id)) add_item(one, id, c.index.items.at(id), text_of(c.item_values.at(id)));
    if (c.index.tombstones.contains(id)) one.index.tombstones[id] = c.index.tombstones.at(id);
    if (c.index.folders.contains(id)) one.index.folders[id] = c.index.folders.at(id);
    if (c.index.folder_tombstones.contains(id)) one.index.folder_tombstones[id] = c.index.folder_tombstones.at(id);
    return one;
  };
  VaultContents want;
  std::vector<std::string> want_copies;
  for (std::size_t i = 0; i < ids.size() * 4; ++i) {
    const std::string id = ids[i % ids.size()] + std::to_string(i / ids.size());
    copies_.clear();
    VaultContents m = merge(only(a, id), only(b, id));
    // Moves over the entries whose ids are not yet present, so the single-id results add up to one
    // expected state. Conflict copies come along, as they are ordinary items under their own ids.
    want.index.items.merge(m.index.items);
    want.index.tombstones.merge(m.index.tombstones);
    want.index.folders.merge(m.index.folders);
    want.index.folder_tombstones.merge(m.index.folder_tombstones);
    want.sealed_items.merge(m.sealed_items);
    want_copies.insert(want_copies.end(), copies_.begin(), copies_.end());
  }
  copies_.clear();
  VaultContents got = merge(a, b);
  EXPECT_EQ(got.index.items, want.index.items);
  EXPECT_EQ(got.index.tombstones, want.index.tombstones);
  EXPECT_EQ(got.index.folders, want.index.folders);
  EXPECT_EQ(got.index.folder_tombstones, want.index.folder_tombstones);
  EXPECT_EQ(got.sealed_items, want.sealed_items);
  // The conflict ids were gathered in loop order on one side and in the order of the full merge on
  // the other, so both lists are sorted and compared as sets.
  std::sort(want_copies.begin(), want_copies.end());
  std::sort(copies_.begin(), copies_.end());
  EXPECT_EQ(copies_, want_copies);
  // Guards the comparisons above: if the pattern produced no items, tombstones or conflict copies,
  // equal empty results would prove nothing.
  EXPECT_FALSE(want.index.items.empty());
  EXPECT_FALSE(want.index.tombstones.empty());
  EXPECT_FALSE(want_copies.empty());
}

TEST_F(Merge, KeysAndHeader) {
  const HeaderKeys h1{KdfParams{}, Slots{Sealed{"n1", "c1"}, {}}, "aaaa"};
  const HeaderKeys h2{KdfParams{}, Slots{Sealed{"n2", "c2"}, {}}, "bbbb"};
  struct Case {
    const char* name;
    KeysEntry k1, k2;
    std::optional<HeaderKeys> hk1, hk2;
    bool incoming_wins;
    bool changed;
  };
  // The keys entry with the greater m wins, then the greater d, then the greater header digest
  // ("bbbb" over "aaaa"). The header keys follow the winner, but if that side has none the other
  // side's are kept, so a vault never loses them in a merge. The changed flag reports only whether
  // the current header keys were replaced by different ones: winning with identical keys leaves it
  // false, and filling in missing ones sets it.
  const Case cases[] = {
      {"greater m wins", {1, "A", {}}, {2, "A", {}}, h1, h2, true, true},
      {"smaller m loses", {3, "A", {}}, {2, "B", {}}, h1, h2, false, false},
      {"equal m, greater d", {2, "A", {}}, {2, "B", {}}, h1, h2, true, true},
      {"equal m and d, greater digest", {2, "A", {}}, {2, "A", {}}, h1, h2, true, true},
      {"equal m and d, smaller digest", {2, "A", {}}, {2, "A", {}}, h2, h1, false, false},
      {"same header keys win without change", {1, "A", {}}, {2, "A", {}}, h1, h1, true, false},
      {"incoming without header keys keeps current ones", {1, "A", {}}, {2, "A", {}}, h1, std::nullopt, true,
       false},
      {"current without header keys", {1, "A", {}}, {2, "A", {}}, std::nullopt, h2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each row, so that a true left by an earlier one cannot satisfy or break this
    // check.
    header_changed_ = false;
    VaultContents a, b;
    a.index.keys = c.k1;
    b.index.keys = c.k2;
    a.header_keys = c.hk1;
    b.header_keys = c.hk2;
    VaultContents m = merge(std::move(a), std::move(b));
    EXPECT_EQ(m.index.keys, c.incoming_wins ? c.k2 : c.k1);
    // Spells out the expected fallback: the winning side's header keys if it has them, otherwise
    // those of the other side.
    const auto& want = c.incoming_wins ? (c.hk2 ? c.hk2 : c.hk1) : (c.hk1 ? c.hk1 : c.hk2);
    EXPECT_EQ(m.header_keys, want);
    EXPECT_EQ(header_changed_, c.changed);
  }
}

TEST_F(Merge, DevicesAndIndexFields) {
  VaultContents a, b;
  // Device "A" shows that a record is put together from both sides: the name and extra fields come
  // from the one with the greater at (20 over 10), while c is the larger of the two, 5 rather than
  // 3. At equal at, "tie" expects the incoming name "zeta" and again the larger c, 4.
  a.index.devices["A"] = Device{5, "old name", 10, {}};
  a.index.devices["only-a"] = Device{1, "x", 1, {}};
  Device d{3, "new name", 20, {}};
  d.extra["os"] = "linux";
  b.index.devices["A"] = d;
  b.index.devices["only-b"] = Device{2, "y", 2, {}};
  b.index.devices["tie"] = Device{1, "zeta", 5, {}};
  a.index.devices["tie"] = Device{4, "alpha", 5, {}};
  a.index.counter = 7;
  b.index.counter = 9;
  a.index.modified = 100;
  b.index.modified = 50;
  // Zero stands for an unset creation time and must not win as the smallest value, so 40 is
  // expected here. When both sides are set, the smaller one is kept, as the 30 and 20 below show.
  a.index.created = 0;
  b.index.created = 40;
  // For unknown index fields the current side wins on a shared key, and fields found only in the
  // incoming copy are added.
  a.index.extra["both"] = "current";
  b.index.extra["both"] = "incoming";
  b.index.extra["only"] = 1;
  VaultContents m = merge(std::move(a), std::move(b));
  const Device& da = m.index.devices.at("A");
  EXPECT_EQ(da.name, "new name");
  EXPECT_EQ(da.c, 5);
  EXPECT_EQ(da.at, 20);
  EXPECT_EQ(da.extra.at("os"), "linux");
  EXPECT_EQ(m.index.devices.at("tie").name, "zeta");
  EXPECT_EQ(m.index.devices.at("tie").c, 4);
  EXPECT_TRUE(m.index.devices.contains("only-a"));
  EXPECT_EQ(m.index.devices.at("only-b"), (Device{2, "y", 2, {}}));
  EXPECT_EQ(m.index.counter, 9);
  EXPECT_EQ(m.index.modified, 100);
  EXPECT_EQ(m.index.created, 40);
  EXPECT_EQ(m.index.extra.at("both"), "current");
  EXPECT_EQ(m.index.extra.at("only"), 1);

  VaultContents c1, c2;
  c1.index.created = 30;
  c2.index.created = 20;
  EXPECT_EQ(merge(std::move(c1), std::move(c2)).index.created, 20);
}

// --- merge_sibling_vaults

TEST(SiblingMerge, RollbackDevices) {
  FakeSealer sealer;
  VaultContents base;
  // No copy lists the own device, yet it must not be reported although its counter is 50; the
  // check leaves out the id passed as "me".
  base.index.devices["me"] = Device{50, "me", 1, {}};
  base.index.devices["B"] = Device{5, "b", 1, {}};
  base.index.devices["C"] = Device{3, "c", 1, {}};
  base.index.devices["D"] = Device{1, "d", 1, {}};  // no copy lists it
  VaultContents c1, c2;
  c1.index.devices["B"] = Device{5, "b", 1, {}};
  // The best that the copies know of C is max(1, 2) = 2, below the 3 in the base, so C is
  // reported. B is matched at 5 by one copy, which is enough. D is in no copy and counts as behind
  // its 1.
  c1.index.devices["C"] = Device{1, "c", 1, {}};
  c2.index.devices["C"] = Device{2, "c", 1, {}};
  std::vector<NamedContents> copies;
  copies.emplace_back("zupass-vault (x).zupass", std::move(c1));
  copies.emplace_back(std::string(kMainVaultName), std::move(c2));
  auto r = merge_sibling_vaults(std::move(base), std::move(copies), "me", kNow, sealer.fn());
  EXPECT_EQ(r.rollback_devices, (std::vector<std::string>{"C", "D"}));
  EXPECT_TRUE(r.rollback);

  VaultContents alone;
  alone.index.devices["B"] = Device{5, "b", 1, {}};
  // Without copies there is nothing to compare the counters with, so B at 5 is not taken for a
  // rollback.
  auto none = merge_sibling_vaults(std::move(alone), {}, "me", kNow, sealer.fn());
  EXPECT_FALSE(none.rollback);
  EXPECT_TRUE(none.rollback_devices.empty());
}

TEST(SiblingMerge, PurgeAtFourHundredDays) {
  FakeSealer sealer;
  // The limit is inclusive: a tombstone exactly at the maximum age is kept, and one that is 1 ms
  // older is purged. Folder tombstones follow the same limit.
  const std::int64_t bound = kNow - kTombstoneMaxAgeMs;
  VaultContents base;
  base.index.tombstones["kept"] = tomb(bound, "A", {{"A", 1}});
  base.index.tombstones["gone"] = tomb(bound - 1, "A", {{"A", 2}});
  base.index.folder_tombstones["fkept"] = tomb(bound, "A", {{"A", 3}});
  base.index.folder_tombstones["fgone"] = tomb(bound - 1, "A", {{"A", 4}});
  // No copies at all: the purge runs anyway.
  auto r = merge_sibling_vaults(std::move(base), {}, "A", kNow, sealer.fn());
  EXPECT_TRUE(r.state.index.tombstones.contains("kept"));
  EXPECT_FALSE(r.state.index.tombstones.contains("gone"));
  EXPECT_TRUE(r.state.index.folder_tombstones.contains("fkept"));
  EXPECT_FALSE(r.state.index.folder_tombstones.contains("fgone"));
}

TEST(SiblingMerge, ConflictDeletedByALaterCopyIsNotReported) {
  FakeSealer sealer;
  VaultContents base, first, second;
  add_item(base, "x", entry("hL", 5, "A", {{"A", 1}}), item_json("x", "mine"));
  add_item(first, "x", entry("hW", 6, "B", {{"B", 1}}), item_json("x", "theirs"));
  const std::string cid = conflict_item_id("x", "hL");
  // A later copy already deleted that conflict copy.
  second.index.tombstones[cid] = tomb(kNow, "C", {{"A", 1}, {"C", 1}});
  std::vector<NamedContents> copies;
  // Handed over out of order: by name "-a" merges first and creates the conflict copy, then "-b"
  // deletes it.
  copies.emplace_back("zupass-vault-b.zupass", std::move(second));
  copies.emplace_back("zupass-vault-a.zupass", std::move(first));
  auto r = merge_sibling_vaults(std::move(base), std::move(copies), "A", kNow, sealer.fn());
  // Shows that the conflict copy really was made and sealed along the way, so the empty report
  // below comes from dropping an id that did not survive to the final state.
  EXPECT_EQ(sealer.sealed, std::vector<std::string>{cid});
  EXPECT_TRUE(r.conflict_copies.empty());
  EXPECT_FALSE(r.state.index.items.contains(cid));
  EXPECT_TRUE(r.state.index.tombstones.contains(cid));
}

TEST(SiblingMerge, CopiesMergeInNameOrder) {
  // Two copies with concurrent folder renames at equal m and d: the later merge
  // sees the incoming one win, so the order decides.
  FakeSealer sealer;
  // The vaults it makes are equal in m, d and vector and differ only in the folder name, so
  // nothing but the merge order can pick the result.
  const auto copy_named = [](std::string folder_name) {
    VaultContents c;
    c.index.folders["f"] = FolderEntry{std::move(folder_name), 0, 5, "B", {{"B", 1}}, {}};
    return c;
  };
  std::vector<NamedContents> copies;
  // The copies are listed as z, main, a. Merged in that order, the last one would leave "from a",
  // so the expected "from z" proves that they are sorted by name first.
  copies.emplace_back("zupass-vault-z.zupass", copy_named("from z"));
  copies.emplace_back("ZUPASS-VAULT.ZUPASS", copy_named("from main"));
  copies.emplace_back("zupass-vault-a.zupass", copy_named("from a"));
  auto r = merge_sibling_vaults(VaultContents{}, std::move(copies), "me", kNow, sealer.fn());
  // main, then -a, then -z: -z merged last wins the tie.
  EXPECT_EQ(r.state.index.folders.at("f").name, "from z");
}

}  // namespace
}  // namespace zu::pass
