// Importing another open vault: folders matched by name ignoring case, items
// already present skipped, clashing ids renewed, and one recorded change.
#include "zu/pass/vault/import.hpp"

#include <gtest/gtest.h>

#include "vault/vault_fixture.hpp"
#include "zu/pass/vault/edit.hpp"

namespace zu::pass {
namespace {

using testing_vault::fast_kdf;
using testing_vault::sample_item;

// Fixed time in milliseconds. Tests add small offsets to it, so the time of an import can be told
// from the time an item was saved.
constexpr std::int64_t kNow = 1765800000000;

// The device string is passed twice and ends up as the key in index.devices, which is how later
// checks find the counter of dev-a.
UnlockedVault new_vault(std::string device) {
  auto v = create_vault_file("pw", fast_kdf(), std::nullopt, device, device, kNow);
  EXPECT_TRUE(v);
  return std::move(*v);
}

// Takes the item by value, so the caller's copy keeps its folder. The folder id is not checked
// here, which lets a test name a folder that does not exist.
VaultItem in_folder(VaultItem item, std::string folder) {
  item.folder_id = std::move(folder);
  return item;
}

// The open vault's items with the given name.
std::vector<const VaultItem*> items_named(const UnlockedVault& v, std::string_view name) {
  // The pointers refer to entries inside v.items, so fetch the list again after changing the vault
  // instead of keeping an old one.
  std::vector<const VaultItem*> out;
  for (const auto& [id, item] : v.items) {
    if (item.name.view() == name) out.push_back(&item);
  }
  return out;
}

// Every import here runs from theirs_ into mine_: the first argument is read, the second receives
// the items.
class Import : public testing::Test {
 protected:
  void SetUp() override {
    mine_ = new_vault("dev-a");
    theirs_ = new_vault("dev-o");
  }
  UnlockedVault mine_;
  UnlockedVault theirs_;
};

TEST_F(Import, SameContentAddsNothing) {
  save_folder(mine_, "fm", "Work", 0, kNow);
  save_folder(theirs_, "fo", "Work", 0, kNow);
  VaultItem item = sample_item("x", ItemType::Login, "Mail");
  put_vault_item(mine_, in_folder(item, "fm"), kNow);
  // The same item in their vault, in their folder of the same name.
  VaultItem copy = *find_vault_item(mine_, "x");
  // The two vaults know "Work" under different ids, fo and fm, so the items only count as equal
  // once the folder has been mapped by name.
  copy.folder_id = "fo";
  put_vault_items(theirs_, {copy}, kNow);
  // Comparing the whole index shows that an import with nothing to add leaves counters and times
  // alone too, although it is given a later time.
  const IndexV2 before = mine_.index;
  EXPECT_EQ(import_other_vault(theirs_, mine_, kNow + 10), 0u);
  EXPECT_EQ(mine_.index, before);
}

TEST_F(Import, FolderNamesMatchIgnoringCase) {
  save_folder(mine_, "fm", "Banking \xC3\x84", 0, kNow);   // Ä
  save_folder(theirs_, "fo", "BANKING \xC3\xA4", 3, kNow);  // ä
  put_vault_item(theirs_, in_folder(sample_item("y", ItemType::Note, "Statement"), "fo"), kNow);
  // The result counts items only; the matched folder adds nothing to it.
  EXPECT_EQ(import_other_vault(theirs_, mine_, kNow + 10), 1u);
  EXPECT_EQ(mine_.index.folders.size(), 1u);
  EXPECT_EQ(find_vault_item(mine_, "y")->folder_id, std::optional<std::string>("fm"));
  EXPECT_EQ(mine_.index.folders.at("fm").name, "Banking \xC3\x84");  // unchanged
}

TEST_F(Import, NewFoldersGoAfterExistingOnes) {
  save_folder(mine_, "m1", "Existing", 0, kNow);
  save_folder(theirs_, "o1", "Games", 0, kNow);
  // Folders are matched against those mine_ already had, not against ones added by the same
  // import, so "Games" and "games" both arrive.
  save_folder(theirs_, "o2", "games", 1, kNow);  // alike, and V lacks both
  put_vault_item(theirs_, in_folder(sample_item("a", ItemType::Note, "in o2"), "o2"), kNow);
  // No folder has the id "ghost", so the item is still imported but ends up without a folder.
  put_vault_item(theirs_, in_folder(sample_item("b", ItemType::Note, "nowhere"), "ghost"), kNow);
  EXPECT_EQ(import_other_vault(theirs_, mine_, kNow + 10), 2u);
  const auto folders = sorted_folder_entries(mine_.index);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[1].entry.name, "Games");
  // Existing holds position 0, so their positions 0 and 1 become 1 and 2, in the same order.
  EXPECT_EQ(folders[1].entry.pos, 1);
  EXPECT_EQ(folders[2].entry.name, "games");
  EXPECT_EQ(folders[2].entry.pos, 2);
  EXPECT_EQ(find_vault_item(mine_, "a")->folder_id, std::optional<std::string>(folders[2].id));
  EXPECT_FALSE(find_vault_item(mine_, "b")->folder_id);
}

TEST_F(Import, SameIdNewContentGetsNewIdEachTime) {
  put_vault_item(mine_, sample_item("x", ItemType::Login, "Mine"), kNow);
  put_vault_item(theirs_, sample_item("x", ItemType::Login, "Theirs"), kNow);
  EXPECT_EQ(import_other_vault(theirs_, mine_, kNow + 10), 1u);
  EXPECT_EQ(find_vault_item(mine_, "x")->name.view(), "Mine");
  auto first = items_named(mine_, "Theirs");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0]->id, "x");
  EXPECT_EQ(first[0]->id.size(), 36u);

  // Twice: compared only with the item of the same id, so it is added again.
  EXPECT_EQ(import_other_vault(theirs_, mine_, kNow + 20), 1u);
  auto second = items_named(mine_, "Theirs");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0]->id, second[1]->id);
  // One "Mine" plus two separately added copies of "Theirs".
  EXPECT_EQ(mine_.items.size(), 3u);
}

TEST_F(Import, SameContentInAnotherFolderIsAdded) {
  save_folder(mine_, "m1", "One", 0, kNow);
  save_folder(mine_, "m2", "Two", 1, kNow);
  save_folder(theirs_, "o2", "Two", 0, kNow);
  put_vault_item(mine_, in_folder(sample_item("x", ItemType::Note, "N"), "m1"), kNow);
  VaultItem copy = *find_vault_item(mine_, "x");
  // o2 maps to m2 by name, while mine_ holds x in m1. The folder is part of the comparison, so
  // this counts as different content.
  copy.folder_id = "o2";
  put_vault_items(theirs_, {copy}, kNow);
  EXPECT_EQ(import_other_vault(theirs_, mine_, kNow + 10), 1u);
  auto added = items_named(mine_, "N");
  ASSERT_EQ(added.size(), 2u);
}

TEST_F(Import, AddedItemsAreOneSealedChange) {
  VaultItem zero = sample_item("z", ItemType::Card, "Card");
  put_vault_item(theirs_, zero, kNow);
  // Their stored times are kept, unless 0.
  theirs_.items.at("z").created = 0;
  theirs_.items.at("z").modified = 0;
  put_vault_item(theirs_, sample_item("w", ItemType::Identity, "Me"), kNow + 1);
  const std::int64_t c0 = mine_.index.devices.at("dev-a").c;
  EXPECT_EQ(import_other_vault(theirs_, mine_, kNow + 50), 2u);
  // Two items were added, yet the device counter rises by one, not two.
  EXPECT_EQ(mine_.index.devices.at("dev-a").c, c0 + 1);
  EXPECT_EQ(find_vault_item(mine_, "z")->created, kNow + 50);
  EXPECT_EQ(find_vault_item(mine_, "z")->modified, kNow + 50);
  EXPECT_EQ(find_vault_item(mine_, "w")->created, kNow + 1);
  ASSERT_TRUE(mine_.sealed_items.contains("w"));
  // The vector starts afresh with this device alone; nothing from dev-o is carried into it.
  EXPECT_EQ(mine_.index.items.at("w").v, (VersionVector{{"dev-a", c0 + 1}}));
  // The other vault is not changed, nor its tombstones taken over.
  EXPECT_TRUE(mine_.index.tombstones.empty());
  EXPECT_FALSE(mine_.index.devices.contains("dev-o"));

  // The result opens with the open vault's own key.
  const std::string bytes = serialize_vault_file(seal_vault_index(mine_, kNow + 60));
  auto file = parse_vault_file(bytes);
  ASSERT_TRUE(file);
  auto reopened = unlock_with_password(*file, "pw", "dev-a", "dev-a");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->items.size(), 2u);
}

TEST_F(Import, EmptyOtherVaultStillBringsFolders) {
  save_folder(theirs_, "o1", "Only theirs", 0, kNow);
  const auto items_before = mine_.items.size();
  // A result of 0 does not mean that mine_ is unchanged: the folder below was added all the same.
  EXPECT_EQ(import_other_vault(theirs_, mine_, kNow + 10), 0u);
  EXPECT_EQ(mine_.items.size(), items_before);
  ASSERT_EQ(mine_.index.folders.size(), 1u);
  EXPECT_EQ(mine_.index.folders.begin()->second.name, "Only theirs");
}

}  // namespace
}  // namespace zu::pass
