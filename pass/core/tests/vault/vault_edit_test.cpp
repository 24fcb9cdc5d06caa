// Recording changes: revisions, change times, version vectors, device
// counters, tombstones and folders; and the lazily sealed index.
#include "zu/pass/vault/edit.hpp"

#include <gtest/gtest.h>

#include "vault/vault_fixture.hpp"
#include "zu/pass/vault/secrets.hpp"

namespace zu::pass {
namespace {

using testing_vault::fast_kdf;
using testing_vault::sample_item;

// Exercises edits on an unlocked vault held in memory. The fixture creates a new vault for each
// test, with dev-a as the editing device. A recorded edit raises that device's counter, writes the
// new value into the version vector of the entry it touches and drops the cached sealed index; the
// next save seals the index again and keeps it. Times are passed in rather than read from a clock,
// so expected values are offsets from kNow.
constexpr std::int64_t kNow = 1700000000000;

class Edit : public testing::Test {
 protected:
  void SetUp() override {
    auto v = create_vault_file("pw", fast_kdf(), std::nullopt, "dev-a", "Laptop", kNow);
    // A fatal assertion returns from the function, which is why SetUp must be void; GoogleTest
    // then skips the test body.
    ASSERT_TRUE(v);
    vault_ = std::move(*v);
  }
  std::int64_t counter() const { return vault_.index.devices.at("dev-a").c; }
  // The id must be present, since the result of find is dereferenced unchecked. The reference
  // points into the live index, so it shows later edits and must not be used once the item is
  // deleted.
  const ItemEntry& entry(std::string_view id) const { return vault_.index.items.find(id)->second; }

  // Sealing writes back into vault_: it fills sealed_index and updates the index's counter and
  // modified time. The time passed in has no effect while a sealed index is still cached.
  std::string save(std::int64_t now) { return serialize_vault_file(seal_vault_index(vault_, now)); }

  UnlockedVault vault_;
};

TEST_F(Edit, NewItem) {
  const std::int64_t c0 = counter();
  VaultItem stored = put_vault_item(vault_, sample_item("a", ItemType::Login, "A"), kNow + 10);
  EXPECT_EQ(counter(), c0 + 1);
  const ItemEntry& e = entry("a");
  EXPECT_EQ(e.r, 1);
  EXPECT_EQ(e.m, kNow + 10);
  EXPECT_EQ(e.d, "dev-a");
  // The vector holds the counter's value after the edit raised it, not before.
  EXPECT_EQ(e.v, (VersionVector{{"dev-a", c0 + 1}}));
  // The index entry carries the hash of the sealed copy, so both must be replaced together on
  // every store.
  EXPECT_EQ(e.h, sealed_item_hash(vault_.sealed_items.at("a").nonce, vault_.sealed_items.at("a").ct));
  EXPECT_EQ(stored.created, kNow + 10);
  EXPECT_EQ(stored.modified, kNow + 10);
  ASSERT_NE(find_vault_item(vault_, "a"), nullptr);
  EXPECT_EQ(*find_vault_item(vault_, "a"), stored);
  EXPECT_EQ(find_vault_item(vault_, "b"), nullptr);
  EXPECT_EQ(vault_.index.devices.at("dev-a").at, kNow + 10);
}

TEST_F(Edit, StoringAgain) {
  VaultItem first = sample_item("a", ItemType::Note, "A");
  first.created = 5;
  put_vault_item(vault_, first, kNow + 10);
  // Copied by value, because the second store replaces the sealed item.
  const std::string old_nonce = vault_.sealed_items.at("a").nonce;
  VaultItem again = sample_item("a", ItemType::Note, "A2");
  again.created = 999;  // ignored: the stored item's created stays
  VaultItem stored = put_vault_item(vault_, again, kNow + 20);
  EXPECT_EQ(entry("a").r, 2);
  EXPECT_EQ(vault_.sealed_items.at("a").rev, 2);
  EXPECT_NE(vault_.sealed_items.at("a").nonce, old_nonce);
  EXPECT_EQ(stored.created, 5);
  EXPECT_EQ(stored.modified, kNow + 20);
  EXPECT_EQ(find_vault_item(vault_, "a")->name, "A2");
}

// A change time is the larger of now and the previous time plus one. The second store at +10 gives
// +11, and the third, with the clock 5 seconds back, gives +12.
TEST_F(Edit, ChangeTimesNeverGoBack) {
  put_vault_item(vault_, sample_item("a", ItemType::Note, "A"), kNow + 10);
  put_vault_item(vault_, sample_item("a", ItemType::Note, "B"), kNow + 10);
  EXPECT_EQ(entry("a").m, kNow + 11);
  put_vault_item(vault_, sample_item("a", ItemType::Note, "C"), kNow - 5000);  // clock went back
  EXPECT_EQ(entry("a").m, kNow + 12);
}

TEST_F(Edit, DeleteAndRevive) {
  put_vault_item(vault_, sample_item("a", ItemType::Note, "A"), kNow + 10);
  const VersionVector v_before = entry("a").v;
  EXPECT_TRUE(delete_vault_item(vault_, "a", kNow + 10));
  // This reference points into the tombstone map. The revival below erases the entry, so t must
  // not be read after it.
  const Tombstone& t = vault_.index.tombstones.at("a");
  EXPECT_EQ(t.m, kNow + 11);
  EXPECT_EQ(t.d, "dev-a");
  EXPECT_EQ(t.v.at("dev-a"), counter());
  EXPECT_GT(t.v.at("dev-a"), v_before.at("dev-a"));
  EXPECT_FALSE(vault_.index.items.contains("a"));
  EXPECT_FALSE(vault_.sealed_items.contains("a"));
  EXPECT_EQ(find_vault_item(vault_, "a"), nullptr);

  // Another device's counter in the tombstone survives the revival.
  vault_.index.tombstones.at("a").v["dev-z"] = 7;
  put_vault_item(vault_, sample_item("a", ItemType::Note, "A again"), kNow + 5);
  EXPECT_FALSE(vault_.index.tombstones.contains("a"));
  // A revived item starts again at revision 1, but its change time and version vector continue
  // from the tombstone: now is +5, the tombstone has +11, so the result is +12.
  EXPECT_EQ(entry("a").r, 1);
  EXPECT_EQ(entry("a").m, kNow + 12);  // above the tombstone's
  EXPECT_EQ(entry("a").v, (VersionVector{{"dev-a", counter()}, {"dev-z", 7}}));
}

TEST_F(Edit, DeletingUnknownIdChangesNothing) {
  // Fills the cached sealed index first, so that the last check can show a failed delete leaves it
  // in place.
  save(kNow + 1);
  ASSERT_TRUE(vault_.sealed_index);
  const std::int64_t c0 = counter();
  EXPECT_FALSE(delete_vault_item(vault_, "nope", kNow + 2));
  EXPECT_EQ(counter(), c0);
  EXPECT_TRUE(vault_.sealed_index);
}

TEST_F(Edit, ImportRaisesTheCounterOnce) {
  std::vector<VaultItem> items;
  for (const char* id : {"x", "y", "z"}) items.push_back(sample_item(id, ItemType::Note, id));
  items[0].created = 100;
  items[0].modified = 200;
  const std::int64_t c0 = counter();
  // The whole batch counts as one change, so all three items carry the same counter value. Times
  // already set on an item are kept, and the others take the import time.
  put_vault_items(vault_, std::move(items), kNow + 50);
  EXPECT_EQ(counter(), c0 + 1);
  for (const char* id : {"x", "y", "z"}) EXPECT_EQ(entry(id).v, (VersionVector{{"dev-a", c0 + 1}})) << id;
  EXPECT_EQ(find_vault_item(vault_, "x")->created, 100);
  EXPECT_EQ(find_vault_item(vault_, "x")->modified, 200);
  EXPECT_EQ(find_vault_item(vault_, "y")->created, kNow + 50);
  EXPECT_EQ(find_vault_item(vault_, "y")->modified, kNow + 50);

  save(kNow + 60);
  // An empty import records nothing: the counter stays and the cached sealed index survives.
  put_vault_items(vault_, {}, kNow + 70);
  EXPECT_EQ(counter(), c0 + 1);
  EXPECT_TRUE(vault_.sealed_index);
}

TEST_F(Edit, TouchAddsAMissingDevice) {
  // Switches the device that later edits are counted for. The index has no dev-b entry yet; the
  // touch creates it with counter 1.
  set_vault_device(vault_, "dev-b", "Phone");
  EXPECT_EQ(touch_vault_index(vault_, kNow + 3), 1);
  EXPECT_EQ(vault_.index.devices.at("dev-b"), (Device{1, "Phone", kNow + 3, {}}));
  EXPECT_EQ(vault_.index.devices.at("dev-a").c, 1);  // untouched
}

// At INT64_MAX, adding one would overflow a signed integer, which is undefined in C++. The device
// counter, change time and revision therefore stay at the maximum.
TEST_F(Edit, CountersSaturate) {
  vault_.index.devices.at("dev-a").c = INT64_MAX;
  EXPECT_EQ(touch_vault_index(vault_, kNow), INT64_MAX);
  put_vault_item(vault_, sample_item("a", ItemType::Note, "A"), kNow);
  vault_.index.items.at("a").m = INT64_MAX;
  vault_.index.items.at("a").r = INT64_MAX;
  put_vault_item(vault_, sample_item("a", ItemType::Note, "A"), kNow);
  EXPECT_EQ(entry("a").m, INT64_MAX);
  EXPECT_EQ(entry("a").r, INT64_MAX);
}

TEST_F(Edit, Folders) {
  save_folder(vault_, "f1", "Work", 0, kNow + 1);
  const FolderEntry& f = vault_.index.folders.at("f1");
  EXPECT_EQ(f.name, "Work");
  EXPECT_EQ(f.pos, 0);
  EXPECT_EQ(f.m, kNow + 1);
  EXPECT_EQ(f.v, (VersionVector{{"dev-a", counter()}}));

  const std::int64_t c0 = counter();
  save_folder(vault_, "f1", "Work", 0, kNow + 1);  // unchanged still records a change
  EXPECT_EQ(counter(), c0 + 1);
  EXPECT_EQ(vault_.index.folders.at("f1").m, kNow + 2);

  VaultItem in_folder = sample_item("a", ItemType::Note, "A");
  in_folder.folder_id = "f1";
  put_vault_item(vault_, in_folder, kNow + 3);
  delete_folder(vault_, "f1", kNow + 1);
  EXPECT_FALSE(vault_.index.folders.contains("f1"));
  const Tombstone& t = vault_.index.folder_tombstones.at("f1");
  // The delete is called with +1, but the folder was last changed at +2, so the tombstone takes
  // +3.
  EXPECT_EQ(t.m, kNow + 3);
  EXPECT_EQ(t.v.at("dev-a"), counter());
  EXPECT_EQ(find_vault_item(vault_, "a")->folder_id, "f1");  // items keep naming it

  // Recreated after deletion: the tombstone's vector joins in, its time does not.
  vault_.index.folder_tombstones.at("f1").v["dev-z"] = 4;
  save_folder(vault_, "f1", "Work again", 2, kNow + 1);
  EXPECT_FALSE(vault_.index.folder_tombstones.contains("f1"));
  // Folders differ from items here: a recreated folder takes now, +1, although its tombstone had
  // +3.
  EXPECT_EQ(vault_.index.folders.at("f1").m, kNow + 1);
  EXPECT_EQ(vault_.index.folders.at("f1").v.at("dev-z"), 4);

  const std::int64_t c1 = counter();
  delete_folder(vault_, "nope", kNow);
  EXPECT_EQ(counter(), c1);
}

TEST_F(Edit, ReorderFolders) {
  save_folder(vault_, "a", "A", 0, kNow);
  save_folder(vault_, "b", "B", 1, kNow);
  save_folder(vault_, "c", "C", 2, kNow);
  save(kNow + 1);
  const IndexV2 before = vault_.index;

  const std::int64_t c0 = counter();
  // Even an empty list raises the counter and drops the sealed index, while the folder entries
  // stay as they were.
  reorder_folders(vault_, {}, kNow + 2);
  EXPECT_EQ(counter(), c0 + 1);
  EXPECT_FALSE(vault_.sealed_index);
  EXPECT_EQ(vault_.index.folders, before.folders);

  const std::vector<std::string> same = {"a", "b", "c"};
  reorder_folders(vault_, same, kNow + 3);
  EXPECT_EQ(vault_.index.folders, before.folders);

  // A folder's position is its index in this list. The unknown id is skipped but still uses up
  // index 1, so a gets 2; c appears at 0 and 3 and ends with 3.
  const std::vector<std::string> moved = {"c", "missing", "a", "c"};
  reorder_folders(vault_, moved, kNow + 4);
  EXPECT_EQ(vault_.index.folders.at("c").pos, 3);  // last occurrence wins
  EXPECT_EQ(vault_.index.folders.at("a").pos, 2);
  EXPECT_EQ(vault_.index.folders.at("b").pos, 1);  // not listed: kept
  EXPECT_EQ(vault_.index.folders.at("b"), before.folders.at("b"));
  EXPECT_EQ(vault_.index.folders.at("a").v.at("dev-a"), counter());
  EXPECT_EQ(vault_.index.folders.at("a").m, kNow + 4);
}

// The order is position, then name, then id. The ids are saved in reverse, so insertion order
// cannot give the expected result.
TEST_F(Edit, SortedFolderEntries) {
  save_folder(vault_, "z", "Same", 1, kNow);
  save_folder(vault_, "y", "Same", 1, kNow);
  save_folder(vault_, "x", "Beta", 1, kNow);
  save_folder(vault_, "w", "Zulu", -3, kNow);
  std::vector<std::string> order;
  for (const auto& r : sorted_folder_entries(vault_.index)) order.push_back(r.id);
  EXPECT_EQ(order, (std::vector<std::string>{"w", "x", "y", "z"}));
}

TEST_F(Edit, SavesWithoutChangeAreIdentical) {
  put_vault_item(vault_, sample_item("a", ItemType::Note, "A"), kNow + 1);
  const std::string first = save(kNow + 10);
  // Sealing again would draw a new nonce, so equal text shows that the cached index was reused.
  // The checks below confirm that the second save changed neither counter nor modified time.
  EXPECT_EQ(save(kNow + 20), first);
  const std::int64_t counter_saved = vault_.index.counter;
  EXPECT_EQ(counter_saved, 1);
  EXPECT_EQ(vault_.index.modified, kNow + 10);

  const Sealed cached = *vault_.sealed_index;
  put_vault_item(vault_, sample_item("b", ItemType::Note, "B"), kNow + 30);
  const VaultFile next = seal_vault_index(vault_, kNow + 40);
  EXPECT_EQ(vault_.index.counter, counter_saved + 1);
  EXPECT_NE(next.index.nonce, cached.nonce);
  ASSERT_EQ(next.items.size(), 2u);
  EXPECT_EQ(next.items[0].id, "a");
  EXPECT_EQ(next.items[1].id, "b");
}

TEST_F(Edit, SealedFileOpens) {
  put_vault_item(vault_, sample_item("b", ItemType::Card, "B"), kNow + 1);
  put_vault_item(vault_, sample_item("a", ItemType::Login, "A"), kNow + 2);
  save_folder(vault_, "f", "F", 0, kNow + 3);
  auto file = parse_vault_file(save(kNow + 4));
  ASSERT_TRUE(file);
  auto opened = open_vault_with_key(*file, *vault_.vault_key, "dev-a", "Laptop", true);
  ASSERT_TRUE(opened) << opened.error().text();
  // The indexes can be equal because save had already written the new counter and modified time
  // into vault_ before this comparison.
  EXPECT_EQ(opened->index, vault_.index);
  EXPECT_EQ(opened->items, vault_.items);
}

TEST_F(Edit, SealItemValueLeavesTheVaultAlone) {
  json::SecretValue value = json::SecretValue::object();
  value["id"] = "copy";
  value["type"] = "note";
  value["name"] = "Conflict";
  // Returns the sealed item and its hash without storing them; adding them to the vault is left to
  // the caller.
  const auto [sealed, hash] = seal_item_value(vault_, "copy", value);
  EXPECT_EQ(sealed.id, "copy");
  EXPECT_EQ(sealed.rev, 1);
  EXPECT_EQ(hash, sealed_item_hash(sealed.nonce, sealed.ct));
  EXPECT_TRUE(vault_.sealed_items.empty());
  auto opened = open_sealed_item(vault_.vault_id, *vault_.vault_key, sealed);
  ASSERT_TRUE(opened);
  // Members are written in name order, not in the order they were set above.
  EXPECT_EQ(json::write(*opened), R"({"id":"copy","name":"Conflict","type":"note"})");
}

TEST_F(Edit, FileHeader) {
  const VaultFile h = vault_file_header(vault_, 1);
  EXPECT_EQ(h.format, "zupass-vault");
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.vault_id, vault_.vault_id);
  EXPECT_EQ(h.kdf, vault_.kdf);
  EXPECT_EQ(h.slots, vault_.slots);
  // The header leaves the sealed index and the items blank for its caller to fill in.
  EXPECT_EQ(h.index, (Sealed{"", ""}));
  EXPECT_TRUE(h.items.empty());
}

TEST(CloneSealedItems, AscendingIdOrder) {
  SealedItemMap m;
  m.emplace("b", SealedItem{"b", 2, "n2", "c2"});
  m.emplace("B", SealedItem{"B", 1, "n1", "c1"});
  m.emplace("a", SealedItem{"a", 3, "n3", "c3"});
  const auto list = clone_sealed_items(m);
  ASSERT_EQ(list.size(), 3u);
  // Ids are compared by byte value, so upper-case B (0x42) comes before a (0x61).
  EXPECT_EQ(list[0].id, "B");
  EXPECT_EQ(list[1].id, "a");
  EXPECT_EQ(list[2], (SealedItem{"b", 2, "n2", "c2"}));
  EXPECT_EQ(m.size(), 3u);
}

}  // namespace
}  // namespace zu::pass
