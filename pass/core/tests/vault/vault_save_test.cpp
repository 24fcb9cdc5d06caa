// Saving an open vault in one pass: the same bytes as the file record's
// writer, an edited item sealed afresh (new nonce, next revision), every other
// sealed item written as the bytes it was read as, and the result opening to
// the same items.
#include <gtest/gtest.h>

#include <set>

#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {
namespace {

constexpr std::int64_t kNow = 1700000000000;

UnlockedVault make_vault(int n) {
  auto v = create_vault_file("pw", new_kdf_params(8192, 1, 1), std::nullopt, "dev-a", "A", kNow);
  EXPECT_TRUE(v);
  std::vector<VaultItem> items;
  for (int i = 0; i < n; ++i) {
    VaultItem it;
    it.id = new_uuid_v4_string();
    it.type = ItemType::Note;
    it.name = SecretString("note \"" + std::to_string(i) + "\"\n");
    items.push_back(std::move(it));
  }
  put_vault_items(*v, std::move(items), kNow);
  return std::move(*v);
}

UnlockedVault reopen(const std::string& bytes, const SecretBytes& key) {
  auto file = parse_vault_file(bytes);
  EXPECT_TRUE(file);
  auto v = open_vault_with_key(*file, key, "dev-a", "A", true);
  EXPECT_TRUE(v) << v.error().text();
  return std::move(*v);
}

std::map<std::string, SealedItem> sealed_by_id(const std::string& bytes) {
  std::map<std::string, SealedItem> out;
  auto file = parse_vault_file(bytes);
  EXPECT_TRUE(file);
  for (SealedItem& it : file->items) out.emplace(it.id, std::move(it));
  return out;
}

TEST(SaveVault, OnePassGivesTheWritersBytes) {
  UnlockedVault v = make_vault(40);
  v.sealed_items.begin()->second.id.push_back('\x01');  // a text that needs an escape is sized right too
  const std::string one_pass = serialize_sealed_vault(v, kNow + 1);
  EXPECT_EQ(one_pass, serialize_vault_file(seal_vault_index(v, kNow + 1)));
  UnlockedVault empty = make_vault(0);
  EXPECT_EQ(serialize_sealed_vault(empty, kNow), serialize_vault_file(seal_vault_index(empty, kNow)));
}

TEST(SaveVault, OnlyTheEditedItemAndTheIndexAreSealedAgain) {
  UnlockedVault first = make_vault(30);
  const SecretBytes key = *first.vault_key;
  const std::string before = serialize_sealed_vault(first, kNow + 1);
  UnlockedVault v = reopen(before, key);
  // A save without a change writes the same bytes again.
  EXPECT_EQ(serialize_sealed_vault(v, kNow + 2), before);

  const std::string edited = std::next(v.items.begin(), 7)->first;
  const std::string same_content = std::next(v.items.begin(), 9)->first;
  VaultItem changed = v.items.at(edited);
  changed.notes = SecretString("changed");
  put_vault_item(v, std::move(changed), kNow + 3);
  // Stored again unchanged: still a change, so sealed afresh.
  put_vault_item(v, v.items.at(same_content), kNow + 3);
  const std::string after = serialize_sealed_vault(v, kNow + 3);

  const auto old_items = sealed_by_id(before);
  const auto new_items = sealed_by_id(after);
  ASSERT_EQ(old_items.size(), new_items.size());
  std::set<std::string> nonces;
  for (const auto& [id, it] : old_items) nonces.insert(it.nonce);
  for (const auto& [id, it] : new_items) {
    const SealedItem& old = old_items.at(id);
    if (id == edited || id == same_content) {
      EXPECT_EQ(it.rev, old.rev + 1) << id;
      EXPECT_NE(it.ct, old.ct) << id;
      EXPECT_TRUE(nonces.insert(it.nonce).second) << "nonce used before: " << id;
    } else {
      EXPECT_EQ(it, old) << id;
    }
  }
  EXPECT_NE(parse_vault_file(after)->index, parse_vault_file(before)->index);

  UnlockedVault again = reopen(after, key);
  EXPECT_EQ(again.items, v.items);
  EXPECT_EQ(again.index, v.index);
  EXPECT_EQ(again.items.at(edited).notes.view(), "changed");
}

TEST(SaveVault, DeletedItemLeavesTheFile) {
  UnlockedVault v = make_vault(5);
  const SecretBytes key = *v.vault_key;
  const std::string gone = v.items.begin()->first;
  ASSERT_TRUE(delete_vault_item(v, gone, kNow + 1));
  const std::string bytes = serialize_sealed_vault(v, kNow + 1);
  EXPECT_FALSE(sealed_by_id(bytes).contains(gone));
  UnlockedVault again = reopen(bytes, key);
  EXPECT_EQ(again.items.size(), 4u);
  EXPECT_TRUE(again.index.tombstones.contains(gone));
}

}  // namespace
}  // namespace zu::pass
