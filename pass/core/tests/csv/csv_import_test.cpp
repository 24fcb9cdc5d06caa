/*
 * Tests the whole import, from a file's text to items, folders, format and counts, and its round
 * trip with the export. Small inline texts pin the rules for empty files, skipped rows and address
 * cells; fixture files stand for the layouts of other password managers. One sample of each item
 * type is exported and read back, then compared with a copy that has the expected losses applied.
 * At the end, results for fixtures, generated texts and random texts are hashed under a fixed
 * random stream, so a change in what is read shows up as another digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/pass/csv/export.hpp"
#include "zu/pass/csv/import.hpp"
#include "zu/testing/source_dir.hpp"
#include "zu/random.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

// Import time in milliseconds, passed in instead of read from a clock; it ends up in items whose
// rows give no time, and so in the pinned digests.
constexpr std::int64_t kNow = 1'750'000'000'000;

// Opened in binary so that CR bytes reach the reader unchanged, which the CRLF checks below rely
// on. A file that cannot be opened records a failure and gives an empty text, not an abort.
std::string fixture(const std::string& name) {
  const auto path = zu::testing::source_path("pass/core/tests/csv/fixtures") / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// On an error the test is marked as failed but goes on with an empty result, so callers assert the
// number of items before they index into them.
ImportResult must_import(std::string_view text) {
  auto result = import_file(text, kNow);
  EXPECT_TRUE(result) << (result ? "" : result.error().text());
  return result ? std::move(*result) : ImportResult{};
}

std::vector<std::string> folder_names(const ImportResult& r) {
  std::vector<std::string> names;
  for (const auto& f : r.folders) names.push_back(f.name);
  return names;
}

// Gives "" for an item without a folder and "<dangling>" when its folder id is not in the result's
// list; tests look for the latter to show that items and folders agree.
std::string folder_of(const ImportResult& r, const VaultItem& item) {
  if (!item.folder_id) return "";
  for (const auto& f : r.folders) {
    if (f.id == *item.folder_id) return f.name;
  }
  return "<dangling>";
}

std::vector<std::string> item_names(const ImportResult& r) {
  std::vector<std::string> names;
  for (const auto& i : r.items) names.emplace_back(i.name.view());
  return names;
}

// Texts of random pieces that the reader and the mappings treat specially.
std::vector<std::string> random_csv_texts(std::uint32_t seed, int count, std::uint32_t max_pieces) {
  // Delimiters, open quotes, a byte order mark and the names and prefixes with a meaning of their
  // own, so that random joins reach the special cases. The random digest at the end of the file
  // depends on this list and its order.
  const char* pieces[] = {",", ";", "\"", "\n", "\r\n", " ", "name", "password", "url", "x_zupass",
                          "login_password", "zupass.id: 12345678", "hidden:", "Root/", "\xEF\xBB\xBF", "\\n"};
  // The seed is a by-value parameter that the lambda advances, so equal arguments give equal
  // texts. Each draw is 15 bits, 0 to 32767, taken from above the weak low bits.
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  std::vector<std::string> texts;
  for (int round = 0; round < count; ++round) {
    std::string text;
    // From 0 to max_pieces - 1 pieces, so empty texts occur; max_pieces must not be 0.
    const auto len = next() % max_pieces;
    for (std::uint32_t i = 0; i < len; ++i) text += pieces[next() % std::size(pieces)];
    texts.push_back(std::move(text));
  }
  return texts;
}

// A byte order mark, blank lines and a single quoted empty cell all count as no row, and a text
// without a row is an error.
TEST(ImportFile, EmptyTexts) {
  for (const std::string text : {"", "\xEF\xBB\xBF", "\n\n\r\n", "\"\"\n"}) {
    const auto r = import_file(text, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty");
  }
}

// A header without data is a success with no items. Blank lines are not rows, but ",," is one: it
// gives no item and makes the single skipped row.
TEST(ImportFile, HeaderOnlyAndBlankRows) {
  const ImportResult header_only = must_import("url,username,password,totp,extra,name,grouping,fav\n");
  EXPECT_EQ(header_only.format, ImportFormat::LastPass);
  EXPECT_TRUE(header_only.items.empty());
  EXPECT_TRUE(header_only.folders.empty());
  EXPECT_EQ(header_only.skipped, 0u);

  const ImportResult blank = must_import("name,username,password\n\n,,\n\n");
  EXPECT_TRUE(blank.items.empty());
  EXPECT_EQ(blank.skipped, 1u);
}

// What the preview tells of a file that gives nothing: where a quote is left
// open, the delimiter and header width, and whether the header names any
// column the rows are read from.
TEST(ImportFile, WhatTellsWhyAFileGivesNothing) {
  struct Case {
    const char* text;
    std::size_t unclosed_line;
    char delimiter;
    std::size_t columns;
    bool readable;
    std::size_t rows;
    std::size_t items;
  };
  const Case cases[] = {
      {"name,username,password\nA,u,p\n", 0, ',', 3, true, 1, 1},
      {"name;username;password\r\nA;u;p\r\n", 0, ';', 3, true, 1, 1},
      {"name\tusername\tpassword\nA\tu\tp\n", 0, ',', 1, false, 1, 0},
      {"name,url\nA,a.example\n", 0, ',', 2, false, 1, 0},
      {"name,url,username,password\n", 0, ',', 4, true, 0, 0},  // Chrome
      {"Usuario;Contraseña\nu;p\n", 0, ';', 2, true, 1, 1},
      {"name,username,password\nA,\"u,p\nB,v,q\n", 2, ',', 3, true, 1, 1},
      {"name,username,password\n\"A\nB\",u,p\nC,\"open\n", 4, ',', 3, true, 2, 2},
      {"\"name,username\npassword\n", 1, ',', 1, false, 0, 0},
      {"name,username,password\nA,\"u\"\"\",p\n", 0, ',', 3, true, 1, 1},
  };
  for (const Case& c : cases) {
    const ImportResult r = must_import(c.text);
    EXPECT_EQ(r.unclosed_quote_line, c.unclosed_line) << c.text;
    EXPECT_EQ(r.delimiter, c.delimiter) << c.text;
    EXPECT_EQ(r.header_columns, c.columns) << c.text;
    EXPECT_EQ(r.columns_readable, c.readable) << c.text;
    EXPECT_EQ(r.data_rows, c.rows) << c.text;
    EXPECT_EQ(r.items.size(), c.items) << c.text;
  }
}

// Ids do not come from the row's content, so duplicate rows stay two items instead of collapsing
// into one.
TEST(ImportFile, EqualRowsGiveDistinctItems) {
  const ImportResult r = must_import("name,url,username,password\nA,a.com,u,p\nA,a.com,u,p\n");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_NE(r.items[0].id, r.items[1].id);
}

// Web-address cells through a foreign layout and the own one alike.
TEST(ImportFile, AddressCellsWithCommas) {
  struct Case {
    std::string cell;
    std::vector<std::string> uris;
  };
  const Case cases[] = {
      {"https://x.example.test/?ids=1,2", {"https://x.example.test/?ids=1,2"}},
      {"https://a.example/?q=a,b,https://b.example", {"https://a.example/?q=a,b", "https://b.example"}},
      {"a.example, b.example", {"a.example", "b.example"}},
      {"https://a.example,https://b.example", {"https://a.example", "https://b.example"}},
  };
  for (const Case& c : cases) {
    for (const std::string header : {"name,url,username,password", "type,name,login_uri,login_username,login_password"}) {
      // The cell is quoted so that its commas reach the address splitting instead of ending the
      // cell. The second header starts with a type column, so its row needs a leading "login".
      const std::string row = header.starts_with("type") ? "login,N,\"" + c.cell + "\",u,p" : "N,\"" + c.cell + "\",u,p";
      const ImportResult r = must_import(header + "\n" + row + "\n");
      ASSERT_EQ(r.items.size(), 1u) << header;
      const VaultItem item = r.items[0];
      std::vector<std::string> got;
      for (const auto& u : item.login->uris) got.emplace_back(u.view());
      EXPECT_EQ(got, c.uris) << c.cell << " / " << header;
    }
  }
}

// A row is kept for what it holds, not for its name or id. An empty name is replaced by the type's
// name, while a name of blanks stays as written.
TEST(ImportFile, KeepRule) {
  const ImportResult r = must_import(
      "type,name,notes,login_password,fields,x_zupass\n"
      "login,  ,,pw,,1\n"                     // kept: a password
      "note, ,  x ,,,1\n"                     // kept: notes
      "login, , ,,zupass.id: 123456789,1\n"   // skipped
      "card,,,,zupass.number: 4111,1\n"       // kept, named after its type
      "identity,,,,zupass.lastName: Li,1\n"   // kept, named after its type
      "wifi,,,,zupass.ssid: home,1\n"         // kept, named after its type
      "wifi,,,,zupass.security: WPA2,1\n"     // skipped: only the security
      "card,,,,zupass.icon: x,1\n");          // skipped: no card data
  EXPECT_EQ(item_names(r), (std::vector<std::string>{"  ", " ", "card", "identity", "wifi"}));
  EXPECT_EQ(r.skipped, 3u);
  EXPECT_EQ(r.format, ImportFormat::OwnExport);
}

// The folder is registered before the row is judged, so a row with no usable content still adds
// Only. The generic layout differs: there a skipped row's folder cell is not read.
TEST(ImportFile, SkippedRowStillNamesItsFolder) {
  const ImportResult r = must_import("Group,Title,Username,Password,URL\nRoot/Only,,,,\n");
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(folder_names(r), (std::vector<std::string>{"Only"}));
}

// What one fixture file must give: names and folders in result order, and the number of rows
// dropped.
struct FixtureCase {
  const char* file;
  ImportFormat format;
  const char* label;
  std::vector<std::string> names;
  std::vector<std::string> folders;
  std::size_t skipped;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the file name in place of
// the struct's raw bytes.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class ManagerFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ManagerFixtures, FormatItemsFoldersSkipped) {
  const FixtureCase& c = GetParam();
  const ImportResult r = must_import(fixture(c.file));
  EXPECT_EQ(r.format, c.format);
  EXPECT_EQ(import_format_label(r.format), c.label);
  EXPECT_EQ(item_names(r), c.names);
  EXPECT_EQ(folder_names(r), c.folders);
  EXPECT_EQ(r.skipped, c.skipped);
  // Each folder id held by an item must be in the result's own folder list.
  for (const auto& item : r.items) EXPECT_NE(folder_of(r, item), "<dangling>");
}

INSTANTIATE_TEST_SUITE_P(
    Managers, ManagerFixtures,
    ::testing::Values(
        FixtureCase{"lastpass.csv", ImportFormat::LastPass, "LastPass", {"Alarm", "Mail", "shop.example"},
                    {"Home", "Email", "Junk"}, 1},
        FixtureCase{"protonpass.csv", ImportFormat::ProtonPass, "Proton Pass", {"Visa", "Forum", "Alias"},
                    {"Personal", "Work"}, 1},
        FixtureCase{"keepassxc.csv", ImportFormat::KeePassXC, "KeePassXC", {"Mailbox", "Top"}, {"Email", "Junk"}, 1},
        FixtureCase{"keepass2.csv", ImportFormat::KeePass2, "KeePass 2", {"Bank"}, {}, 1},
        FixtureCase{"onepassword.csv", ImportFormat::OnePassword, "1Password", {"Bank", "Shop", "Old"}, {}, 1},
        FixtureCase{"bitwarden.csv", ImportFormat::Bitwarden, "Bitwarden", {"Site", "Memo", "Visa"}, {"Social"}, 0},
        FixtureCase{"firefox.csv", ImportFormat::Firefox, "Firefox", {"mozilla.example", "other.example"}, {}, 0},
        FixtureCase{"chrome.csv", ImportFormat::Chrome, "Chrome / Google Password Manager",
                    {"chrome.example", "Named"}, {}, 1},
        FixtureCase{"generic_es.csv", ImportFormat::GenericCsv, "CSV", {"Banco", "solo"}, {"Casa"}, 1},
        FixtureCase{"torture.csv", ImportFormat::Chrome, "Chrome / Google Password Manager", {"Quoted, name", "Plain", "Last"}, {}, 1}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so the extension is
      // cut at the dot: generic_es.csv becomes generic_es.
      std::string n = info.param.file;
      return n.substr(0, n.find('.'));
    });

// Home is shared by the first and third items, so a folder name met again is reused. Junk is in
// the fixture's folder list but belongs to none of the three items: it comes from the skipped row.
TEST(ManagerFixtureDetails, LastPass) {
  const ImportResult r = must_import(fixture("lastpass.csv"));
  ASSERT_EQ(r.items.size(), 3u);
  const VaultItem& alarm = r.items[0];
  EXPECT_EQ(alarm.type, ItemType::Note);
  EXPECT_EQ(alarm.notes, "Door code 4321");
  EXPECT_TRUE(alarm.favorite);
  EXPECT_EQ(folder_of(r, alarm), "Home");
  EXPECT_EQ(r.items[1].type, ItemType::Login);
  EXPECT_EQ(folder_of(r, r.items[1]), "Email");
  EXPECT_FALSE(r.items[1].favorite);
  EXPECT_EQ(r.items[2].notes, "note, with comma");
  EXPECT_EQ(r.items[2].login->totp, "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(folder_of(r, r.items[2]), "Home");
}

TEST(ManagerFixtureDetails, ProtonPass) {
  const ImportResult r = must_import(fixture("protonpass.csv"));
  ASSERT_EQ(r.items.size(), 3u);
  const VaultItem& visa = r.items[0];
  EXPECT_EQ(visa.type, ItemType::Note);
  EXPECT_EQ(visa.notes, "Expires soon");
  EXPECT_EQ(visa.created, 1700000000000);
  EXPECT_EQ(visa.modified, 1700000100000);
  const VaultItem& forum = r.items[1];
  EXPECT_EQ(forum.login->username, "me@example.com");
  EXPECT_TRUE(forum.fields.empty());
  // The row gives a creation time but no modified time; the latter, and with it password_changed,
  // falls back to the import time.
  EXPECT_EQ(forum.created, 1700000000000);
  EXPECT_EQ(forum.modified, kNow);
  EXPECT_EQ(forum.password_changed, kNow);
  const VaultItem& alias = r.items[2];
  EXPECT_EQ(alias.type, ItemType::Login);
  ASSERT_EQ(alias.fields.size(), 1u);
  EXPECT_EQ(alias.fields[0].value, "alias@example.com");
  EXPECT_EQ(folder_of(r, alias), "Work");
}

TEST(ManagerFixtureDetails, KeePassXcOnePasswordBitwarden) {
  const ImportResult x = must_import(fixture("keepassxc.csv"));
  ASSERT_EQ(x.items.size(), 2u);
  EXPECT_EQ(folder_of(x, x.items[0]), "Email");
  EXPECT_EQ(folder_of(x, x.items[1]), "");
  // A line break inside a quoted cell keeps its CR; it is not turned into a plain LF.
  EXPECT_EQ(x.items[1].notes, "multi\r\nline");

  const ImportResult o = must_import(fixture("onepassword.csv"));
  ASSERT_EQ(o.items.size(), 3u);
  EXPECT_TRUE(o.items[0].favorite);
  EXPECT_TRUE(o.items[1].favorite);
  EXPECT_FALSE(o.items[2].favorite);
  EXPECT_EQ(o.items[2].notes, "archived one");

  const ImportResult b = must_import(fixture("bitwarden.csv"));
  ASSERT_EQ(b.items.size(), 3u);
  const VaultItem& site = b.items[0];
  EXPECT_TRUE(site.favorite);
  ASSERT_TRUE(site.login);
  // One address cell gives two entries here, and the hidden kind of a custom field survives the
  // import.
  EXPECT_EQ(site.login->uris.size(), 2u);
  ASSERT_EQ(site.fields.size(), 2u);
  EXPECT_EQ(site.fields[1], (CustomField{SecretString("PIN"), SecretString("99"), FieldKind::Hidden}));
  EXPECT_EQ(b.items[2].type, ItemType::Card);
  EXPECT_EQ(folder_of(b, b.items[2]), "Social");
}

TEST(ManagerFixtureDetails, ReaderTorture) {
  const ImportResult r = must_import(fixture("torture.csv"));
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].login->password, "pw1");
  EXPECT_EQ(r.items[0].login->uris.at(0), "https://q.example");
  EXPECT_EQ(r.items[1].login->username, "user2");
  // The unclosed quote takes the rest of the file, CR bytes included.
  EXPECT_EQ(r.items[2].login->password, "p4\r\nrest,of,file\r\n");
  EXPECT_EQ(r.unclosed_quote_line, 6u);
}

// --- Round trip through the own layout.

CustomField field(std::string_view name, std::string_view value, FieldKind kind = FieldKind::Text) {
  return CustomField{SecretString(name), SecretString(value), kind};
}

// One item of each of the six types, filled with values that are hard to carry: quotes,
// backslashes, line breaks, outer spaces, empty strings and negative times. own_rows() indexes
// these six directly and its output is hashed, so adding, reordering or editing items changes the
// pinned digests. Names must stay distinct, because the round-trip test finds items by name.
std::vector<VaultItem> every_type() {
  std::vector<VaultItem> items;
  VaultItem login;
  login.id = "login-item-0001";
  login.type = ItemType::Login;
  login.name = SecretString("Mail, \"work\"");
  login.folder_id = "fw";
  login.favorite = true;
  login.notes = SecretString("line 1\nline 2\r\n \\ end ");
  login.icon = "mail";
  login.login = LoginData{};
  login.login->username = SecretString(" ann ");
  login.login->password = SecretString("p,\"w\"\n");
  // The second address should come back trimmed and the empty one should vanish.
  login.login->uris = {SecretString("https://mail.example"), SecretString(" https://b.example "),
                       SecretString("")};
  login.login->totp = SecretString("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV");
  login.login->extra["kept"] = "lost on export";
  // The value C:\dir\n holds a real backslash followed by n and must not come back as a line
  // break. The spaces around "Trim me" are lost since names are trimmed, but the leading space in
  // the value " spaced" is kept. A field with empty name and value survives.
  login.fields = {field("Back\\slash", "C:\\dir\\n"), field("Multi", "a\nb\n"), field("Lead", " spaced"),
                  field(" Trim me ", "v"), field("Code", "1234", FieldKind::Hidden), field("", "")};
  // History and extra data have no place in the CSV, so they are set here to show that they drop
  // out without disturbing the rest.
  login.password_history.push_back(HistoryEntry{SecretString("old"), 5});
  login.extra["passkey"] = json::SecretValue::object();
  login.created = -1000;
  login.modified = -1;
  login.password_changed = 1234;
  items.push_back(login);

  VaultItem card;
  card.id = "card-item-0002";
  card.type = ItemType::Card;
  card.name = SecretString("Visa");
  card.folder_id = "fm";
  card.card = CardData{};
  card.card->cardholder = SecretString("Ann Li");
  card.card->number = SecretString("4111 1111 1111 1111");
  card.card->exp_month = SecretString("12");
  card.card->exp_year = SecretString("2030");
  card.card->cvv = SecretString("123");
  card.card->pin = SecretString("");
  card.password_changed = 77;  // not kept for cards
  card.login = LoginData{};    // not read back for cards
  card.login->username = SecretString("ignored");
  card.created = 1;
  card.modified = 2;
  items.push_back(card);

  VaultItem note;
  note.id = "short";  // too short to be kept
  note.type = ItemType::Note;
  note.name = SecretString("a note");
  note.notes = SecretString("body");
  note.icon = "";  // comes back absent
  items.push_back(note);

  VaultItem identity;
  identity.id = "identity-item-3";
  identity.type = ItemType::Identity;
  identity.name = SecretString("Me");
  identity.identity = IdentityData{};
  identity.identity->first_name = SecretString("Ann");
  identity.identity->last_name = SecretString("Li");
  identity.identity->address1 = SecretString("1 Road\nFlat 2");
  identity.identity->tax_id = SecretString("X\\1");
  // Times far before and after 1970 have to survive as written.
  identity.created = -9'000'000'000'000;
  identity.modified = 9'000'000'000'000;
  items.push_back(identity);

  VaultItem wifi;
  wifi.id = "wifi-item-00004";
  wifi.type = ItemType::Wifi;
  wifi.name = SecretString("Home net");
  wifi.folder_id = "fw";
  wifi.wifi = WifiData{};
  wifi.wifi->ssid = SecretString("home");
  wifi.wifi->password = SecretString("wifi pass");
  // An empty security value gets no line in the export and is read back as WPA.
  wifi.wifi->security = SecretString("");
  wifi.wifi->hidden = true;
  wifi.password_changed = 555;
  items.push_back(wifi);

  VaultItem custom;
  custom.id = "custom-item-0005";
  custom.type = ItemType::Custom;
  custom.name = SecretString("Server");
  // This id is in neither test's folder list, so the folder cell is empty and the item comes back
  // without a folder.
  custom.folder_id = "unknown-folder";
  custom.fields = {field("host", "10.0.0.1"), field("root pw", "s3cr3t", FieldKind::Hidden)};
  custom.created = 42;
  custom.modified = 43;
  items.push_back(custom);
  return items;
}

// What the export and import lose, applied to the original.
VaultItem after_round_trip(VaultItem item) {
  item.password_history.clear();
  item.extra.clear();
  // The export writes each body an item holds, but the import reads back only the one that belongs
  // to the item's type.
  if (item.type != ItemType::Login) item.login.reset();
  if (item.type != ItemType::Card) item.card.reset();
  if (item.type != ItemType::Identity) item.identity.reset();
  if (item.type != ItemType::Wifi) item.wifi.reset();
  // The time of the last password change comes back only for logins and Wi-Fi items; the card's 77
  // becomes 0.
  if (item.type != ItemType::Login && item.type != ItemType::Wifi) item.password_changed = 0;
  if (item.login) {
    item.login->extra.clear();
    // Addresses are trimmed and blank ones dropped, so the three of the sample login become two.
    std::vector<SecretString> uris;
    for (const auto& u : item.login->uris) {
      const auto trimmed = unicode_trim(u.view());
      if (!trimmed.empty()) uris.emplace_back(trimmed);
    }
    item.login->uris = std::move(uris);
  }
  if (item.wifi && item.wifi->security.empty()) item.wifi->security = SecretString("WPA");
  if (item.icon && item.icon->empty()) item.icon.reset();
  for (auto& f : item.fields) f.name = SecretString(unicode_trim(f.name.view()));
  return item;
}

// Compares each imported item with its original after the known losses. Ids and folder ids may be
// new, so those are checked apart first and then made equal, which lets the final comparison cover
// the remaining members at once.
TEST(CsvRoundTrip, EveryTypeComesBackApartFromDocumentedLosses) {
  const std::vector<VaultItem> original = every_type();
  const std::vector<ExportFolder> folders = {{"fw", "Work"}, {"fm", "Money"}};
  const SecretString text = export_items(std::span<const VaultItem>(original), folders);
  const ImportResult r = must_import(text.view());
  EXPECT_EQ(r.format, ImportFormat::OwnExport);
  EXPECT_EQ(r.skipped, 0u);
  ASSERT_EQ(r.items.size(), original.size());
  // Folders come back by name, in the order the export wrote them (sorted names).
  EXPECT_EQ(folder_names(r), (std::vector<std::string>{"Work", "Money"}));

  const std::map<std::string, std::string> folder_by_id = {{"fw", "Work"}, {"fm", "Money"}};
  for (const VaultItem& source : original) {
    // The export sorts by name, so positions differ from the original list and the name is used as
    // the key.
    const auto it = std::find_if(r.items.begin(), r.items.end(),
                                 [&](const VaultItem& i) { return i.name == source.name; });
    ASSERT_NE(it, r.items.end()) << source.name.view();
    VaultItem expected = after_round_trip(source);
    VaultItem got = *it;
    // An id under 8 characters is not taken over; the item gets a fresh one of 36 characters,
    // which cannot be predicted, so only its length is checked.
    if (source.id.size() < 8) {
      EXPECT_EQ(got.id.size(), 36u);
      EXPECT_EQ(got.created, 0);  // written as 0, read back as 0
      got.id = expected.id;
    }
    // A folder id outside the map, or none at all, must come back as no folder.
    const auto f = source.folder_id ? folder_by_id.find(*source.folder_id) : folder_by_id.end();
    EXPECT_EQ(folder_of(r, got), f == folder_by_id.end() ? "" : f->second) << source.name.view();
    // Folders get new ids on import; the names were compared just above, so the ids are cleared on
    // both sides.
    got.folder_id.reset();
    expected.folder_id.reset();
    EXPECT_EQ(got, expected) << source.name.view();
  }
}

// The first export still holds what an import changes, such as the short id and the empty Wi-Fi
// security. After one import those are settled, so the second and third exports have to be
// identical.
TEST(CsvRoundTrip, ExportOfImportIsStable) {
  const std::vector<VaultItem> original = every_type();
  const std::vector<ExportFolder> folders = {{"fw", "Work"}, {"fm", "Money"}};
  const SecretString first = export_items(std::span<const VaultItem>(original), folders);
  ImportResult r = must_import(first.view());
  std::vector<ExportFolder> import_folders;
  // The imported items point to the folder ids made by this import, so the next export needs a
  // folder list built from the same result.
  for (const auto& f : r.folders) import_folders.emplace_back(f.id, f.name);
  // export_items() takes a span over VaultItem, so the imported list is first copied into a
  // vector.
  const std::vector<VaultItem> imported = r.items.to_vector();
  const SecretString second = export_items(std::span<const VaultItem>(imported), import_folders);
  const ImportResult again = must_import(second.view());
  const std::vector<VaultItem> imported_again = again.items.to_vector();
  const SecretString third = export_items(std::span<const VaultItem>(imported_again), [&] {
    std::vector<ExportFolder> v;
    for (const auto& f : again.folders) v.emplace_back(f.id, f.name);
    return v;
  }());
  EXPECT_EQ(second, third);
}

}  // namespace
}  // namespace zu::pass

namespace zu::pass {
namespace {

// Field names that the line syntax cannot carry come back as other names,
// values or item data: the documented losses, pinned.
TEST(CsvRoundTrip, AwkwardFieldNames) {
  VaultItem item;
  item.id = "awkward-fields-1";
  item.type = ItemType::Note;
  item.name = SecretString("odd");
  // Written as lines these become "hidden:x: 1", "a:b: 2", "zupass.icon: 3", and "multi" followed
  // by "line: 4". On reading, the first turns into a hidden field x, the second is split at its
  // first colon, and the third is taken as the item's icon, which leaves three fields out of four.
  item.fields = {field("hidden:x", "1"), field("a:b", "2"), field("zupass.icon", "3"), field("multi\nline", "4")};
  const SecretString text = export_items(std::span<const VaultItem>(&item, 1), {});
  const ImportResult r = must_import(text.view());
  ASSERT_EQ(r.items.size(), 1u);
  const VaultItem& got = r.items[0];
  ASSERT_EQ(got.fields.size(), 3u);
  EXPECT_EQ(got.fields[0], field("x", "1", FieldKind::Hidden));
  EXPECT_EQ(got.fields[1], field("a", "b: 2"));
  EXPECT_EQ(got.icon, "3");
  // The LF in the name splits the line: "multi" has no colon and is dropped.
  EXPECT_EQ(got.fields[2], field("line", "4"));
}

// Random texts: the import never fails on a text that holds a row, and never
// reads out of bounds (run under the sanitizers too).
TEST(ImportFile, RandomTextsNeverBreakIt) {
  for (const std::string& text : random_csv_texts(7, 300, 40)) {
    const auto r = import_file(text, kNow);
    // The reader itself decides whether a text holds a row; the import has to succeed in exactly
    // those cases.
    const bool has_rows = !parse_csv_rows(text).empty();
    ASSERT_EQ(r.has_value(), has_rows) << text;
    if (r) {
      for (const auto& item : r->items) EXPECT_NE(folder_of(*r, item), "<dangling>");
    }
  }
}

}  // namespace
}  // namespace zu::pass

namespace zu::pass {
namespace {

// A fixed stream in place of the system's randomness, so fresh ids repeat.
class FixedRandom {
 public:
  // The callback captures this, so the object must stay at its address while the scope is alive.
  // Each byte advances the 64-bit state once and takes its top 8 bits, the best mixed ones.
  FixedRandom()
      : scope_([this](std::span<std::uint8_t> out) {
          for (auto& b : out) {
            state_ = state_ * 6364136223846793005u + 1442695040888963407u;
            b = static_cast<std::uint8_t>(state_ >> 56);
          }
        }) {}

 private:
  // Declared before scope_, so the state is set before the callback can use it and is destroyed
  // after the scope. It starts at 1 for each object, which restarts the same stream.
  std::uint64_t state_ = 1;
  ScopedRandom scope_;
};

// Everything an import gives, as one text: format, counts, folders and the
// stored form of every item.
std::string dump(const Result<ImportResult>& r) {
  // Errors become text too, so a random text without rows is pinned by its error message.
  if (!r) return "error " + r.error().message();
  // The format goes in as its number, so reordering the ImportFormat values changes the digests
  // even if the import does not.
  std::string out = "format " + std::to_string(static_cast<int>(r->format)) + " skipped " +
                    std::to_string(r->skipped) + "\n";
  for (const auto& f : r->folders) out += "folder " + f.id + " " + f.name + "\n";
  for (const auto& item : r->items) {
    out += serialize_vault_item(item).view();
    out += "\n";
  }
  return out;
}

std::string result_digest(std::string_view text) {
  // A new stream for each text makes its digest independent of the texts and tests that ran
  // before. It must live until the import is done, since that is when fresh ids are drawn.
  const FixedRandom fixed;
  return hex_encode(crypto::sha256(dump(import_file(text, kNow))));
}

// Large texts of the shapes the benchmark uses, small enough for a test.
std::string chrome_rows(int rows) {
  std::string t = "name,url,username,password,note\n";
  // The remainders mix the cases: each seventh row has no name, each third a second address, and
  // the others end the address cell with a bare comma. The note spans two lines, holds doubled
  // quotes and ends in 0 to 39 letters x. Row 21, for example, has no name, the second address
  // b21.example and 21 letters.
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    t += (i % 7 == 0 ? std::string() : "Account " + n) + ",\"https://www.site" + n + ".example/login," +
         (i % 3 == 0 ? "b" + n + ".example" : "") + "\",user" + n + "@example.com,Pa55word-" + n +
         ",\"A note for row " + n + ", \"\"quoted\"\"\n" + std::string(static_cast<std::size_t>(i % 40), 'x') + "\"\n";
  }
  return t;
}

// Gives the six samples plus the asked number of variants, so own_rows(0) is the samples alone and
// own_rows(600) has 606 items.
std::string own_rows(int rows) {
  std::vector<VaultItem> items = every_type();
  for (int i = 0; i < rows; ++i) {
    // Taken as a copy, because the push_back below may move the vector's storage. The index stays
    // within the first six, so variants are not built from other variants.
    VaultItem item = items[static_cast<std::size_t>(i) % 6];
    // Each variant gets its own id, long enough to be kept on import, and its own name: number 7
    // is made from the card and is called "Row 7Visa".
    item.id = "generated-item-" + std::to_string(i);
    item.name = SecretString("Row " + std::to_string(i) + std::string(item.name.view()));
    item.created += i;
    items.push_back(std::move(item));
  }
  const std::vector<ExportFolder> folders = {{"fw", "Work"}, {"fm", "Money"}};
  return std::string(export_items(std::span<const VaultItem>(items), folders).view());
}

// Hashes the 500 digests joined together, so one constant covers them; a mismatch does not tell
// which text changed.
std::string random_texts_digest() {
  std::string all;
  for (const std::string& text : random_csv_texts(11, 500, 60)) all += result_digest(text);
  return hex_encode(crypto::sha256(all));
}

// What the import gives for these texts, under a fixed random stream, is
// pinned: a change to how rows are read or kept must not change a result.
TEST(ImportFile, ResultsArePinned) {
  struct Case {
    std::string name;
    std::string text;
    std::string digest;  // SHA-256 of what dump() gives
  };
  // Reads the fixture while the table is built, and uses the file name as the label printed on a
  // mismatch.
  const auto file = [](const char* name, const char* digest) { return Case{name, fixture(name), digest}; };
  const Case cases[] = {
      file("lastpass.csv", "a58a75abc21c9c59e0da71b5636a3f9ee17fc7eb14e324a900244b2336109c71"),
      file("protonpass.csv", "b0317a1d37657250553ac40e63ee17695228d5b1d3df44c64e2311297b44dde6"),
      file("keepassxc.csv", "d9f72b2af11dfc281f3ff7f0ff9604428fbf44b2b5cb94f8ea8b0b974aa41359"),
      file("keepass2.csv", "c75510bdb6478edaf35777b65995e4cb7c4450381e6b3a9b0a8f9db21a20eb21"),
      file("onepassword.csv", "278724f21104022373139eed0bf60e449e0c0986fb1f8cbfab16dca87d720bc5"),
      file("bitwarden.csv", "5bb280c72a5a1cd4bdd06ec3b74aba67edce07e86c1358aefbf3bd5c4c9c0f18"),
      file("firefox.csv", "73eed93a55abab19b92c89dcd0939e598ae84cd3b8da7769b514bc4304c1cc1e"),
      file("chrome.csv", "b156462f03182b21485e4e38a2a8bceced05b8c1ac0a5a9a2388b885b96a13cb"),
      file("generic_es.csv", "96f181d9eefdf4e29d67ec2421673b637f6210065e6563000b4981866449ae7b"),
      file("torture.csv", "df71fe1fc0b3d58ae3fe3663c4168ce8cf8f73be73a6269a6d555655fe98052d"),
      {"own export of every type", own_rows(0), "7143cabb866f6a842dffc22a9b28232f477db9f007bfe52c2a78e857bd4caf4a"},
      {"own export, 600 rows", own_rows(600), "d7a32227b1d26097d25154304b3b50efab91b5c4fcb2b923305929f6f7e9d56b"},
      {"chrome, 500 rows", chrome_rows(500), "aaba14d47f505009879c1adf2cc1702a4ae218d57627912013988089f10532de"},
      {"semicolons", "name;password;url;folder\nA;p;a.example;F\n;;;\nB;\"q;r\";b.example,c.example;G\n",
       "8c61e1fa5281cc62f89c251f1933d5acfdf7093dfa12817418f4cef4cbe5ed02"},
  };
  // The digests depend on the fixtures, the generators above and the form serialize_vault_item()
  // writes, as well as on the import, so a change to one of these calls for new values.
  for (const Case& c : cases) EXPECT_EQ(result_digest(c.text), c.digest) << c.name;
  EXPECT_EQ(random_texts_digest(), "a8e7d7769c0ae24334b2e733cbe5afc67fcf018cef9bcd6680c955fa461f5d5e");
}

}  // namespace
}  // namespace zu::pass
