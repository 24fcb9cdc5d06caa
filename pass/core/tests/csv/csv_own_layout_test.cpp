/*
 * Checks how rows of a CSV sheet become vault items, and how the lines inside a fields cell are
 * split and unescaped. The row tests build a Sheet from literal text, which parses it and indexes
 * the header row, then map data rows by number and compare the items. Rows mapped through one
 * Sheet share its folder state. The current time is a fixed constant, so a defaulted time can be
 * told from one read out of the sheet.
 */
#include <gtest/gtest.h>

#include <string>

#include "zu/pass/csv/own_layout.hpp"
#include "zu/pass/csv/reader.hpp"

namespace zu::pass {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

struct Sheet {
  CsvTable table;
  HeaderLookup headers;
  ImportFolderState folders;
  explicit Sheet(std::string_view text) : table(parse_csv_rows(text)) {
    headers = build_header_lookup(normalize_csv_headers(table.row(0)));
  }
  // Row 0 holds the headers, so the first data row is 1.
  VaultItem map(std::size_t r) { return map_import_row_to_item(RowContext{headers, table.row(r)}, folders, kNow); }
};

// Escapes are read from left to right: in a\\nb the two backslashes become one, which leaves the n
// an ordinary letter. An unknown escape or a lone backslash at the end stays as written, so three
// backslashes give two.
TEST(FieldValueEscape, Unescape) {
  EXPECT_EQ(unescape_field_value("a\\nb"), "a\nb");
  EXPECT_EQ(unescape_field_value("a\\\\nb"), "a\\nb");
  EXPECT_EQ(unescape_field_value("a\\tb"), "a\\tb");
  EXPECT_EQ(unescape_field_value("end\\"), "end\\");
  EXPECT_EQ(unescape_field_value("\\\\\\"), "\\\\");
}

TEST(FieldLinesParse, Lines) {
  // Eleven lines give five fields: four zupass. lines go to find() instead, and two are dropped
  // because no colon is left to split name from value. The name is trimmed, but the value loses
  // only one leading space, so "  Spaced  :  two" keeps " two". The hidden: prefix counts only at
  // the very start of a line.
  const FieldLines lines = parse_field_lines(
      "hidden:Floor: 3\nhidden:Floor\nNote:a:b\n hidden: x\nno colon here\n  Spaced  :  two\n"
      "zupass.created: 12\nzupass.created: 34\nhidden:zupass.icon: i\nzupass.: bare\nlast:\\n");
  ASSERT_EQ(lines.fields.size(), 5u);
  EXPECT_EQ(lines.fields[0], (CustomField{SecretString("Floor"), SecretString("3"), FieldKind::Hidden}));
  EXPECT_EQ(lines.fields[1], (CustomField{SecretString("Note"), SecretString("a:b"), FieldKind::Text}));
  EXPECT_EQ(lines.fields[2], (CustomField{SecretString("hidden"), SecretString("x"), FieldKind::Text}));
  EXPECT_EQ(lines.fields[3], (CustomField{SecretString("Spaced"), SecretString(" two"), FieldKind::Text}));
  EXPECT_EQ(lines.fields[4], (CustomField{SecretString("last"), SecretString("\n"), FieldKind::Text}));
  ASSERT_NE(lines.find("created"), nullptr);
  // The later of two lines with the same name wins.
  EXPECT_EQ(*lines.find("created"), "34");
  ASSERT_NE(lines.find("icon"), nullptr);
  EXPECT_EQ(*lines.find("icon"), "i");
  ASSERT_NE(lines.find(""), nullptr);
  EXPECT_EQ(*lines.find(""), "bare");
}

TEST(OwnLayoutRow, CrLfEndedTimeLineIsUnreadable) {
  Sheet s("name,fields\nx,\"zupass.created: 12\r\nzupass.modified: 99\"\n");
  const VaultItem item = s.map(1);
  // The CR stays inside the quoted cell, so the value is "12\r", which does not read as a number,
  // and the time falls back to now.
  EXPECT_EQ(item.created, kNow);
  EXPECT_EQ(item.modified, 99);
}

TEST(OwnLayoutRow, BitwardenNote) {
  Sheet s("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
          ",,note,Memo,Body text,\"PIN: 1234\nhidden:Secret: s\",0,,,,\n");
  const VaultItem item = s.map(1);
  EXPECT_EQ(item.type, ItemType::Note);
  EXPECT_EQ(item.name, "Memo");
  EXPECT_EQ(item.notes, "Body text");
  EXPECT_EQ(item.created, kNow);
  EXPECT_EQ(item.modified, kNow);
  EXPECT_EQ(item.password_changed, 0);
  EXPECT_FALSE(item.login);
  EXPECT_EQ(item.id.size(), 36u);
  ASSERT_EQ(item.fields.size(), 2u);
  EXPECT_EQ(item.fields[1].kind, FieldKind::Hidden);
}

// The rows built from the cases fill in login_username, so a missing login part comes from the
// type alone. Words match in any case but are not trimmed; an unknown word gives a note, an empty
// cell a login.
TEST(OwnLayoutRow, TypeWords) {
  struct Case {
    std::string cell;
    ItemType type;
    bool login;
  };
  const Case cases[] = {
      {"", ItemType::Login, true},      {"login", ItemType::Login, true}, {"LOGIN", ItemType::Login, true},
      {" login", ItemType::Note, false}, {"secure", ItemType::Note, false}, {"Card", ItemType::Card, false},
      {"identity", ItemType::Identity, false}, {"WiFi", ItemType::Wifi, false}, {"custom", ItemType::Custom, false},
      {"note", ItemType::Note, false},
  };
  for (const Case& c : cases) {
    Sheet s("type,name,login_username\n\"" + c.cell + "\",n,u\n");
    const VaultItem item = s.map(1);
    EXPECT_EQ(item.type, c.type) << c.cell;
    EXPECT_EQ(item.login.has_value(), c.login) << c.cell;
  }
  // No type column at all: logins.
  Sheet s("name,login_username\nn,u\n");
  EXPECT_EQ(s.map(1).type, ItemType::Login);
}

TEST(OwnLayoutRow, FavoriteCells) {
  const std::pair<std::string, bool> cases[] = {{"1", true},  {"true", true},  {"TRUE", true}, {"TrUe", true},
                                                {"yes", false}, {" 1", false}, {"0", false},   {"", false}};
  for (const auto& [cell, fav] : cases) {
    Sheet s("favorite,name\n\"" + cell + "\",n\n");
    EXPECT_EQ(s.map(1).favorite, fav) << cell;
  }
}

TEST(OwnLayoutRow, IdsOnlyWithinEightToSixtyFourBytes) {
  const std::pair<std::string, bool> cases[] = {
      {"1234567", false}, {"12345678", true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false}};
  // Both limits are inclusive; an id outside them is replaced by one of 36 characters.
  for (const auto& [id, kept] : cases) {
    Sheet s("name,fields\nn,zupass.id: " + id + "\n");
    const VaultItem item = s.map(1);
    EXPECT_EQ(item.id == id, kept) << id;
    if (!kept) {
      EXPECT_EQ(item.id.size(), 36u);
    }
  }
}

TEST(OwnLayoutRow, LoginPasswordChanged) {
  // Without a zupass.passwordChanged line, a login that has a password gets the import time and
  // one that has none gets 0.
  Sheet s("type,name,login_password,fields,login_uri\n"
          "login,a,,,\"x.com, ,,y.com\"\n"
          "login,b,pw,,\n"
          "login,c,pw,zupass.passwordChanged: -3,\n"
          "wifi,d,,zupass.ssid: s,\n"
          "wifi,e,,zupass.passwordChanged: 5,\n"
          "card,f,pw,zupass.passwordChanged: 5,\n");
  const VaultItem a = s.map(1);
  EXPECT_EQ(a.password_changed, 0);
  ASSERT_TRUE(a.login);
  // Splitting at commas gives four pieces, of which the two blank ones are dropped.
  ASSERT_EQ(a.login->uris.size(), 2u);
  EXPECT_EQ(a.login->uris[1], "y.com");
  EXPECT_EQ(s.map(2).password_changed, kNow);
  EXPECT_EQ(s.map(3).password_changed, -3);
  EXPECT_EQ(s.map(4).password_changed, 0);
  EXPECT_EQ(s.map(5).password_changed, 5);
  const VaultItem card = s.map(6);
  EXPECT_EQ(card.password_changed, 0);
  EXPECT_FALSE(card.login);  // login columns are read only for logins
}

TEST(OwnLayoutRow, WifiDefaultsAndHiddenFlag) {
  // An empty security value falls back to WPA. The hidden flag takes true in lower case but not
  // TRUE, unlike the favorite cell, which ignores case.
  Sheet s("type,name,fields\n"
          "wifi,a,\"zupass.security: \nzupass.hidden: TRUE\"\n"
          "wifi,b,\"zupass.security: WPA3\nzupass.hidden: true\"\n");
  const VaultItem a = s.map(1);
  ASSERT_TRUE(a.wifi);
  EXPECT_EQ(a.wifi->security, "WPA");
  EXPECT_FALSE(a.wifi->hidden);
  const VaultItem b = s.map(2);
  EXPECT_EQ(b.wifi->security, "WPA3");
  EXPECT_TRUE(b.wifi->hidden);
}

TEST(OwnLayoutRow, IconPresentEvenWhenEmpty) {
  Sheet s("name,fields\na,zupass.icon:\nb,x: y\n");
  const VaultItem a = s.map(1);
  ASSERT_TRUE(a.icon);
  EXPECT_EQ(*a.icon, "");
  EXPECT_FALSE(s.map(2).icon);
}

TEST(OwnLayoutRow, FolderThroughImportState) {
  Sheet s("folder,name\nWork,a\n Work ,b\nRoot,c\n");
  const auto a = s.map(1), b = s.map(2), c = s.map(3);
  ASSERT_TRUE(a.folder_id);
  EXPECT_EQ(a.folder_id, b.folder_id);
  EXPECT_FALSE(c.folder_id);
  // The padded Work reuses the first folder, and Root creates none.
  ASSERT_EQ(s.folders.folders.size(), 1u);
  EXPECT_EQ(s.folders.folders[0].id, *a.folder_id);
}

}  // namespace
}  // namespace zu::pass
