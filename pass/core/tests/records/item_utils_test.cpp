/*
 * Exercises three functions over vault items (password history, wiping, name order) and the
 * Unicode case and trim functions. The history tests hand apply_password_history the new item, the
 * stored one or nullptr, and a time, and look at the history and password_changed of the item it
 * returns. Feeding that result back as the stored item of the next call builds up a longer
 * history. The wipe test fills an item, clears it in place, and checks both what is gone and what
 * must remain.
 */
#include "zu/pass/records/item_utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "records/sample_items.hpp"
#include "zu/pass/itemtools/item_passkeys.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

using testing::login;
using testing::make;

// With no stored item the caller's stamp is not kept: the note's 77 becomes 0 because it has no
// password, "pw" takes the given time 5, and an empty password counts as none.
TEST(PasswordHistory, NewItems) {
  auto note = make(ItemType::Note);
  note.password_changed = 77;
  EXPECT_EQ(apply_password_history(note, nullptr, 5).password_changed, 0);
  EXPECT_EQ(apply_password_history(login("u", {}, "pw"), nullptr, 5).password_changed, 5);
  EXPECT_EQ(apply_password_history(login("u", {}, ""), nullptr, 5).password_changed, 0);
}

TEST(PasswordHistory, TwentyFiveChangesKeepTwentyNewestFirst) {
  VaultItem stored = apply_password_history(login("u", {}, "p0"), nullptr, 0);
  // Each pass replaces the previous password, so p0 to p24 are retired in turn. That is 25 entries
  // for 20 places: p24 down to p5 remain and p0 to p4 drop off the end.
  for (int i = 1; i <= 25; ++i) {
    auto next = stored;
    next.login->password = SecretString(std::string("p").append(std::to_string(i)));
    stored = apply_password_history(next, &stored, i);
  }
  ASSERT_EQ(stored.password_history.size(), 20u);
  EXPECT_EQ(stored.password_history.front().password, "p24");
  // An entry's time is when its password was replaced, not when it was set: p24 was set at 24 and
  // gave way to p25 at 25.
  EXPECT_EQ(stored.password_history.front().changed, 25);
  EXPECT_EQ(stored.password_history.back().password, "p5");
  EXPECT_EQ(stored.password_changed, 25);
}

TEST(PasswordHistory, SamePasswordLeavesCallerValues) {
  auto stored = login("u", {}, "same");
  stored.password_history = {{SecretString("older"), 1}};
  auto next = login("u", {}, "same");
  next.password_history = {{SecretString("from caller"), 2}};
  next.password_changed = 1234;
  // An unchanged password passes the caller's history and stamp through: "older" from the stored
  // item is not merged in, and the time 99 is not used.
  const auto out = apply_password_history(next, &stored, 99);
  EXPECT_EQ(out.password_history, next.password_history);
  EXPECT_EQ(out.password_changed, 1234);
}

TEST(PasswordHistory, TypeChangeAndEmptiedAndNoOldPassword) {
  auto stored = login("u", {}, "secret");
  auto note = make(ItemType::Note);
  note.password_history = {{SecretString("caller"), 3}};
  const auto out = apply_password_history(note, &stored, 50);
  // Losing the password through a type change still retires "secret". The history is rebuilt from
  // the stored item, so the caller's own entry is gone and one entry remains.
  ASSERT_EQ(out.password_history.size(), 1u);
  EXPECT_EQ(out.password_history[0].password, "secret");
  EXPECT_EQ(out.password_changed, 50);

  auto emptied = login("u", {}, "");
  EXPECT_EQ(apply_password_history(emptied, &stored, 51).password_history.at(0).password, "secret");

  auto wifi_stored = make(ItemType::Wifi);
  wifi_stored.wifi = WifiData{};
  auto wifi_next = wifi_stored;
  wifi_next.wifi->password = "new";
  wifi_next.password_changed = 4;
  EXPECT_EQ(apply_password_history(wifi_next, &wifi_stored, 60).password_changed, 60);
  // Clearing it makes both sides empty, which is no change, so the caller's stamp 4 survives
  // instead of 60.
  wifi_next.wifi->password.clear();
  EXPECT_EQ(apply_password_history(wifi_next, &wifi_stored, 60).password_changed, 4);
}

TEST(ZeroizeItem, WipesTextsAndKeptSecretsKeepsShape) {
  auto item = login("user", {"https://a", "https://b"}, "pw");
  item.notes = "notes";
  item.login->totp = "t";
  item.card = CardData{SecretString("c"), SecretString("n"), SecretString("m"), SecretString("y"), SecretString("v"),
                       SecretString("p"), {}};
  item.identity = IdentityData{};
  item.identity->tax_id = "tax";
  item.wifi = WifiData{};
  item.wifi->password = "wp";
  item.fields = {{SecretString("k"), SecretString("v"), FieldKind::Hidden}};
  item.password_history = {{SecretString("old"), 3}};
  item.folder_id = "folder";
  Passkey pk;
  pk.credential_id = "cred";
  pk.rp_id = "example.com";
  pk.user_handle = "uh";
  pk.key = "PRIVATEKEY";
  // This puts the passkey into item.extra as an array under "passkey", outside the typed fields,
  // so wiping has to reach into JSON values as well.
  upsert_item_passkey(item, pk);
  item.login->extra[SecretStdString("hint")] = json::SecretValue("body secret");
  zeroize_item(item);
  EXPECT_EQ(item.id, "id-1");
  EXPECT_EQ(item.folder_id, "folder");
  EXPECT_EQ(item.wifi->security, "WPA");
  EXPECT_TRUE(item.name.empty());
  EXPECT_TRUE(item.notes.empty());
  EXPECT_TRUE(item.login->username.empty() && item.login->password.empty() && item.login->totp.empty());
  ASSERT_EQ(item.login->uris.size(), 2u);
  EXPECT_TRUE(item.login->uris[0].empty());
  EXPECT_TRUE(item.card->number.empty() && item.card->pin.empty());
  EXPECT_TRUE(item.identity->tax_id.empty());
  EXPECT_TRUE(item.wifi->password.empty());
  EXPECT_TRUE(item.fields[0].value.empty());
  EXPECT_TRUE(item.password_history[0].password.empty());
  EXPECT_EQ(item.password_history[0].changed, 3);
  // The passkey member stays, but its private key text no longer.
  const auto& stored = item.extra.at(SecretStdString("passkey"));
  ASSERT_TRUE(stored.is_array());
  EXPECT_EQ(stored[0].at("key"), "");
  EXPECT_EQ(item.login->extra.at(SecretStdString("hint")), "");
  // Searching the whole written text also catches a copy of the key in a member that the checks
  // above do not name.
  const std::string text(serialize_vault_item(item).view());
  EXPECT_EQ(text.find("PRIVATEKEY"), std::string::npos);
}

TEST(ItemNameOrder, ExportOrderIsStable) {
  std::vector<VaultItem> items;
  for (const char* n : {"beta", "Alpha", "alpha", "Gamma"}) items.push_back(make(ItemType::Note, n));
  // "Alpha" and "alpha" compare equal in both directions, so only a stable sort is sure to keep
  // them in input order.
  std::stable_sort(items.begin(), items.end(), item_name_before);
  std::vector<std::string> names;
  for (const auto& i : items) names.emplace_back(i.name.view());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "Gamma"}));
  EXPECT_FALSE(item_name_before(make(ItemType::Note, "Alpha"), make(ItemType::Note, "alpha")));
  EXPECT_FALSE(item_name_before(make(ItemType::Note, "alpha"), make(ItemType::Note, "Alpha")));
}

TEST(ItemNameOrder, Table) {
  // Digits compare as text, so "10" precedes "2", and accented letters follow "z" in either case.
  // The literals are split before "a" because a hex escape would otherwise swallow it as another
  // digit.
  const std::pair<const char*, const char*> before[] = {
      {"", "a"}, {"ab", "abc"}, {"10", "2"}, {"zebra", "\xC3\xA9" "a"}, {"zebra", "\xC3\x89" "a"}, {"9", "a"},
  };
  for (const auto& [a, b] : before) {
    EXPECT_TRUE(item_name_before(make(ItemType::Note, a), make(ItemType::Note, b))) << a << " < " << b;
    EXPECT_FALSE(item_name_before(make(ItemType::Note, b), make(ItemType::Note, a))) << b << " !< " << a;
  }
}

TEST(UnicodeLower, FinalSigmaAndFullMappings) {
  // A capital sigma that ends a word becomes the final form, CF 82, where the lone one below gives
  // CF 83.
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3").view(), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(unicode_lower("\xCE\xA3").view(), "\xCF\x83");  // alone: ordinary small sigma
  EXPECT_EQ(unicode_lower("\xC4\xB0").view(), "i\xCC\x87");  // İ: two characters
  EXPECT_EQ(unicode_upper("\xC3\x9F").view(), "SS");
  EXPECT_EQ(unicode_trim("\xE2\x80\x83 x \xC2\xA0"), "x");
}

}  // namespace
}  // namespace zu::pass
