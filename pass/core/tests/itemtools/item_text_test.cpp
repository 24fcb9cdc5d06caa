/*
 * Checks two texts derived from a vault item: the short subtitle and the folded text used for
 * searching. The subtitle depends on the item's type and falls back or stays empty when its first
 * choice is blank, whereas the search text gathers the name, login data, notes and visible fields.
 * Several tests change one item in place and ask again, so each expectation builds on the edits
 * before it.
 */
#include "zu/pass/itemtools/item_text.hpp"

#include <gtest/gtest.h>

#include "records/sample_items.hpp"

namespace zu::pass {
namespace {

using testing::login;
using testing::make;

TEST(ItemSubtitle, Login) {
  EXPECT_EQ(item_subtitle(make(ItemType::Login)), "");
  EXPECT_EQ(item_subtitle(login("   ")), "");
  EXPECT_EQ(item_subtitle(login("   ", {"https://www.example.com/x", "other.org"})), "example.com");
  EXPECT_EQ(item_subtitle(login("  bob \t")), "bob");
  // The subtitle is trimmed, but the search text keeps the user name with its spaces.
  EXPECT_NE(item_search_text(login("  bob \t")).view().find("  bob \t"), std::string_view::npos);
}

TEST(ItemSubtitle, NoteFirstLine) {
  auto note = make(ItemType::Note);
  // The first line counts even if it is empty. One carriage return before the line feed is dropped
  // and a second one stays; the result is cut at 80 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\nsecond", ""},
      {"abc\r\ndef", "abc"},
      {"abc\r\r\ndef", "abc\r"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& [notes, want] : cases) {
    note.notes = SecretString(notes);
    EXPECT_EQ(item_subtitle(note).view(), want) << notes;
  }
  // 80 characters, not bytes.
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "\xC3\xA9";
  note.notes = SecretString(accents);
  // Each of these letters takes two bytes in UTF-8, so 80 characters are 160 bytes.
  EXPECT_EQ(item_subtitle(note).size(), 160u);
}

TEST(ItemSubtitle, IdentityCardWifiCustom) {
  auto id = make(ItemType::Identity);
  EXPECT_EQ(item_subtitle(id), "");
  id.identity = IdentityData{};
  id.identity->first_name = "Ann";
  // A no-break space also counts as blank, so this last name is skipped and no space trails after
  // "Ann".
  id.identity->last_name = " \u00a0";
  id.identity->email = "a@x";
  EXPECT_EQ(item_subtitle(id), "Ann");
  id.identity->first_name = " ";
  EXPECT_EQ(item_subtitle(id), "a@x");
  id.identity->first_name = " Ann";
  id.identity->last_name = "Lee ";
  // Blank parts are skipped, but the rest are joined with one space and not trimmed.
  EXPECT_EQ(item_subtitle(id), " Ann Lee ");

  auto card = make(ItemType::Card);
  card.card = CardData{};
  card.card->number = "4111 1111 1111 1234";
  // Login data on a card does not affect its subtitle but is still searchable.
  card.login = LoginData{};
  card.login->username = "carduser";
  card.login->uris.emplace_back("https://bank.example");
  EXPECT_EQ(item_subtitle(card), "Visa \u2022\u2022\u2022\u2022 1234");
  const auto search = item_search_text(card);
  EXPECT_NE(search.view().find("carduser"), std::string_view::npos);
  EXPECT_NE(search.view().find("https://bank.example"), std::string_view::npos);

  auto wifi = make(ItemType::Wifi);
  wifi.wifi = WifiData{};
  wifi.wifi->ssid = " Home ";
  EXPECT_EQ(item_subtitle(wifi), " Home ");

  auto custom = make(ItemType::Custom);
  custom.fields = {{SecretString("pin"), SecretString("1"), FieldKind::Hidden},
                   {SecretString("a"), SecretString(""), FieldKind::Text},
                   {SecretString("b"), SecretString("later"), FieldKind::Text}};
  // The hidden field is passed over, and the first text field decides even though it is empty.
  // Only once it is erased does "b" supply the subtitle.
  EXPECT_EQ(item_subtitle(custom), "");
  custom.fields.erase(custom.fields.begin() + 1);
  EXPECT_EQ(item_subtitle(custom), "later");
}

TEST(ItemSearchText, FoldsAccentsAndCase) {
  // The literal is split because "c" is a hexadecimal digit and would otherwise be read as part of
  // the escape before it.
  auto note = make(ItemType::Note, "E\xCC\x81" "cole");  // decomposed
  EXPECT_TRUE(item_search_text(note).view().starts_with("ecole"));
  note.name = "\xC3\x89" "cole";  // precomposed
  EXPECT_TRUE(item_search_text(note).view().starts_with("ecole"));
  note.name = "STRASSE \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3";  // ΟΔΟΣ: final sigma
  // Lower-casing looks at the position in the word: the last sigma becomes the final form, not the
  // ordinary one.
  EXPECT_TRUE(item_search_text(note).view().starts_with("strasse \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"));
}

TEST(ItemSearchText, NotesCutAt500AndSecretsLeftOut) {
  auto item = login("user", {"https://a.example"}, "hunter2");
  // No other part of the item contains a "z", so finding one would mean the notes were not cut at
  // 500.
  item.notes = SecretString(std::string(500, 'a') + std::string(100, 'z'));
  item.login->totp = "otpauth://secret";
  item.fields = {{SecretString("Label"), SecretString("Shown"), FieldKind::Text},
                 {SecretString("Pin"), SecretString("4321"), FieldKind::Hidden}};
  const std::string s(item_search_text(item).view());
  EXPECT_EQ(s.find('z'), std::string::npos);
  EXPECT_NE(s.find(std::string(500, 'a')), std::string::npos);
  EXPECT_EQ(s.find("hunter2"), std::string::npos);
  EXPECT_EQ(s.find("otpauth"), std::string::npos);
  EXPECT_EQ(s.find("4321"), std::string::npos);
  // A hidden field loses its label as well as its value.
  EXPECT_EQ(s.find("pin"), std::string::npos);
  EXPECT_TRUE(s.ends_with(" label shown"));
  EXPECT_EQ(s, "n user user https://a.example " + std::string(500, 'a') + " label shown");
}

}  // namespace
}  // namespace zu::pass
