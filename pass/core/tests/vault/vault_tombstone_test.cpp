// The one rule for an id that has both a live entry and a tombstone, as the
// merge of copies and this device's own changes apply it: which of the two
// stays, with which vector, and that nothing else of the survivor changes.
#include "vault/tombstone.hpp"

#include <gtest/gtest.h>

namespace zu::pass {
namespace {

struct Case {
  const char* name;
  TombstoneRule rule;
  std::optional<VersionVector> entry_v;  // none: no entry
  std::optional<VersionVector> tomb_v;   // none: no tombstone
  bool entry_stays;
  bool tomb_stays;
  VersionVector want_v;  // of whichever stays
};

const Case kCases[] = {
    {"equal vectors: the tombstone", TombstoneRule::ByVersion, {{{"A", 2}}}, {{{"A", 2}}}, false, true, {{"A", 2}}},
    {"newer tombstone", TombstoneRule::ByVersion, {{{"A", 2}}}, {{{"A", 3}, {"B", 1}}}, false, true,
     {{"A", 3}, {"B", 1}}},
    {"newer entry", TombstoneRule::ByVersion, {{{"A", 4}}}, {{{"A", 3}}}, true, false, {{"A", 4}}},
    {"concurrent: the entry, joined", TombstoneRule::ByVersion, {{{"A", 2}, {"B", 5}}}, {{{"A", 3}}}, true, false,
     {{"A", 3}, {"B", 5}}},
    {"entry alone is left as it is", TombstoneRule::ByVersion, {{{"A", 0}, {"B", 2}}}, std::nullopt, true, false,
     {{"A", 0}, {"B", 2}}},
    {"tombstone alone is left as it is", TombstoneRule::ByVersion, std::nullopt, {{{"A", -1}}}, false, true,
     {{"A", -1}}},
    {"a write revives over a newer tombstone", TombstoneRule::EntryStays, {{{"A", 1}}}, {{{"A", 3}, {"Z", 7}}},
     true, false, {{"A", 3}, {"Z", 7}}},
    {"a write over no tombstone drops counts below 1", TombstoneRule::EntryStays, {{{"A", 0}, {"B", -4}, {"C", 2}}},
     std::nullopt, true, false, {{"C", 2}}},
    {"no entry to write: the tombstone is left", TombstoneRule::EntryStays, std::nullopt, {{{"A", 3}}}, false, true,
     {{"A", 3}}},
};

template <class Entry>
Entry with_fields(VersionVector v) {
  Entry e;
  e.m = 11;
  e.d = "entry-device";
  e.v = std::move(v);
  e.extra[SecretStdString("x")] = json::SecretValue(1);
  return e;
}

template <class Entry>
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  std::optional<Entry> entry;
  if (c.entry_v) entry = with_fields<Entry>(*c.entry_v);
  std::optional<Tombstone> tomb;
  if (c.tomb_v) tomb = Tombstone{22, "tomb-device", *c.tomb_v, {}};
  resolve_tombstone(entry, tomb, c.rule);
  ASSERT_EQ(entry.has_value(), c.entry_stays);
  ASSERT_EQ(tomb.has_value(), c.tomb_stays);
  if (entry) {
    EXPECT_EQ(entry->v, c.want_v);
    Entry unchanged = with_fields<Entry>(c.want_v);
    EXPECT_EQ(*entry, unchanged) << "only the vector may change";
  }
  if (tomb) {
    EXPECT_EQ(tomb->v, c.want_v);
    EXPECT_EQ(tomb->m, 22);
    EXPECT_EQ(tomb->d, "tomb-device");
  }
}

TEST(ResolveTombstone, ItemEntries) {
  for (const Case& c : kCases) check<ItemEntry>(c);
}

TEST(ResolveTombstone, FolderEntries) {
  for (const Case& c : kCases) check<FolderEntry>(c);
}

}  // namespace
}  // namespace zu::pass
