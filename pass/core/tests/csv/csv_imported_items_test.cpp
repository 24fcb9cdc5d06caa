// Packed import items come back equal to what was added, member for member,
// whatever they hold and however many there are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu/pass/csv/imported_items.hpp"

namespace zu::pass {
namespace {

// Sets login, card, identity and wifi data together although the type is Login, so a packing that
// kept only the part matching the type would fail the comparison.
VaultItem full_item() {
  VaultItem item;
  item.id = "full-item-0001";
  item.type = ItemType::Login;
  item.name = SecretString("All \"of\" it\n");
  item.folder_id = "folder-1";
  item.favorite = true;
  // The explicit length of 12 keeps the bytes after the NUL; built from the bare literal, the
  // string would end after 4 bytes.
  item.notes = SecretString(std::string("nul \0 inside", 12));
  // Present but empty, which must stay distinct from the absent icon of bare_item().
  item.icon = "";
  item.login = LoginData{};
  item.login->username = SecretString("ann");
  item.login->password = SecretString("p\xC3\xA9");
  item.login->uris = {SecretString("https://a.example/?ids=1,2"), SecretString("")};
  item.login->totp = SecretString("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV");
  item.login->extra["kept"] = json::SecretValue::array({1, -2, 1.5, "t", nullptr});
  item.card = CardData{};
  item.card->number = SecretString("4111 1111 1111 1111");
  item.card->extra["brand"] = "visa";
  item.identity = IdentityData{};
  item.identity->tax_id = SecretString("X\\1");
  item.wifi = WifiData{};
  item.wifi->security = SecretString("");
  item.wifi->hidden = true;
  item.fields = {CustomField{SecretString("Code"), SecretString("1234"), FieldKind::Hidden},
                 CustomField{SecretString(""), SecretString(""), FieldKind::Text}};
  item.password_history = {HistoryEntry{SecretString("old"), -5}, HistoryEntry{SecretString(""), 0}};
  item.created = INT64_MIN;
  item.modified = INT64_MAX;
  item.password_changed = -1;
  // 2^64 - 1 fits neither a signed 64-bit integer nor, exactly, a double, so the number has to be
  // carried as unsigned.
  item.extra["passkey"] = json::SecretValue::object({{"id", "pk"}, {"n", 18446744073709551615u}});
  return item;
}

VaultItem bare_item() {
  VaultItem item;
  item.id = "";
  item.type = ItemType::Custom;
  return item;
}

VaultItem note_of(std::size_t bytes, char fill) {
  VaultItem item;
  item.id = "note-" + std::to_string(bytes);
  item.type = ItemType::Note;
  item.name = SecretString("Big");
  item.notes = SecretString(std::string(bytes, fill));
  return item;
}

TEST(ImportedItems, ComeBackAsTheyWent) {
  const std::vector<VaultItem> cases = {full_item(), bare_item(), note_of(0, 'a'),
                                        // Larger than a block, and one just after it.
                                        note_of(300 * 1024, 'b'), note_of(10, 'c')};
  ImportedItems items;
  EXPECT_TRUE(items.empty());
  for (const VaultItem& item : cases) items.push_back(item);
  ASSERT_EQ(items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(items[i], cases[i]) << i;
    // Compares the serialized form too, which would show a difference that operator== passes over.
    EXPECT_EQ(serialize_vault_item(items[i]), serialize_vault_item(cases[i])) << i;
  }
  EXPECT_EQ(items.to_vector(), cases);
}

TEST(ImportedItems, ManyItemsAcrossBlocksInOrder) {
  ImportedItems items;
  for (int i = 0; i < 5000; ++i) {
    // Sizes run from 0 to 96 bytes and letters from a to z, so neighbours differ: item 100 holds 3
    // bytes of 'w'.
    VaultItem item = note_of(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    // Replaces the id from note_of(), which is built from the size and would repeat after 97
    // items.
    item.id = "id-" + std::to_string(i);
    items.push_back(item);
  }
  ASSERT_EQ(items.size(), 5000u);
  int n = 0;
  for (const VaultItem item : items) {
    EXPECT_EQ(item.id, "id-" + std::to_string(n));
    EXPECT_EQ(item.notes.size(), static_cast<std::size_t>(n % 97));
    ++n;
  }
  // The loop checks only the items it visits, so this count is what catches iteration that ends
  // early.
  EXPECT_EQ(n, 5000);
}

}  // namespace
}  // namespace zu::pass
