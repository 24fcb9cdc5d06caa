/*
 * Checks the CSV text that the vault export writes, from the quoting of one cell up to whole
 * exports. Items are built in memory, exported to text, and then compared byte for byte or read
 * back through the import's reader, so writer and reader are held to the same syntax. Twelve
 * columns carry an item; what has no column of its own goes into the fields cell as "name: value"
 * lines, with item data under names starting with zupass. The last test sends random cells through
 * writer and reader and expects them back unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu/pass/csv/export.hpp"
#include "zu/pass/csv/reader.hpp"

namespace zu::pass {
namespace {

const std::string kHeaderLine =
    "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp,x_zupass\r\n";

// The id is "id-" plus the name, so the zupass.id line an export should hold can be told from the
// name: "x" gives "id-x".
VaultItem item_named(std::string_view name, ItemType type = ItemType::Note) {
  VaultItem item;
  item.id = std::string("id-") + std::string(name);
  item.type = type;
  item.name = SecretString(name);
  return item;
}

std::string exported(const std::vector<VaultItem>& items, const std::vector<ExportFolder>& folders = {}) {
  return std::string(export_items(std::span<const VaultItem>(items), folders).view());
}

// The data rows of an export, read back by the import's reader.
std::vector<std::vector<std::string>> data_rows(const std::string& text) {
  // Row 0 is the header line, which the export writes even for an empty vault, so there is a row
  // to erase; row 0 of the result is the first item.
  auto rows = parse_csv_rows(text).to_vectors();
  rows.erase(rows.begin());
  return rows;
}

// A cell is quoted for a comma, a quote, CR, LF, or a space at either end, and inner quotes are
// doubled. Tabs and semicolons alone do not cause quoting.
TEST(CsvQuote, Rules) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {" ", "\" \""},
      {"tab\tinside", "tab\tinside"},
      {"\ttab", "\ttab"},
      {"semi;colon", "semi;colon"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_csv_cell(c.in), c.out) << c.in;
}

TEST(CsvWriteRows, CrLfAfterEveryRow) {
  const std::vector<std::vector<SecretString>> rows = {
      {SecretString("a"), SecretString("b,c")}, {SecretString(""), SecretString("")}};
  // The second row's two empty cells leave a lone comma, so the row keeps its width; no rows at
  // all give an empty text.
  EXPECT_EQ(write_csv_rows(rows), "a,\"b,c\"\r\n,\r\n");
  EXPECT_EQ(write_csv_rows({}), "");
}

TEST(CsvExport, EmptyVaultIsTheHeaderLine) {
  EXPECT_EQ(exported({}), kHeaderLine);
  EXPECT_EQ(kHeaderLine, std::string(kCsvExportHeader) + "\r\n");
}

TEST(CsvExport, WorkedExampleBytes) {
  VaultItem mail = item_named("Mail", ItemType::Login);
  mail.id = "I";
  mail.folder_id = "f1";
  mail.favorite = true;
  mail.login = LoginData{};
  mail.login->uris.emplace_back("A");
  mail.login->username = SecretString("u");
  mail.created = 1000;
  mail.modified = 2000;
  // Folder id f1 is written as its name, Work. The fields cell is quoted because its three lines
  // are joined by LF, and the empty password and one-time-code cells leave the commas between u
  // and the closing 1.
  EXPECT_EQ(exported({mail}, {{"f0", "Other"}, {"f1", "Work"}}),
            kHeaderLine + "Work,1,login,Mail,,\"zupass.id: I\nzupass.created: 1000\nzupass.modified: 2000\",0,A,u,,,1\r\n");
}

// "A" and "a" are equal once lower-cased, so they must keep their input order; a sort that is not
// stable could swap them.
TEST(CsvExport, StableLowerCaseOrder) {
  const std::vector<VaultItem> items = {item_named("b"), item_named("A"), item_named("a"), item_named(""),
                                        item_named("\xC3\x89t\xC3\xA9"), item_named("z")};
  const auto rows = data_rows(exported(items));
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.at(3));
  // "é" (U+00E9) sorts after every ASCII letter in code-point order.
  EXPECT_EQ(names, (std::vector<std::string>{"", "A", "a", "b", "z", "\xC3\x89t\xC3\xA9"}));
}

TEST(CsvExport, QuotesCellsThatNeedIt) {
  VaultItem item = item_named(" padded", ItemType::Login);
  item.notes = SecretString("two\r\nlines, \"quoted\"");
  item.login = LoginData{};
  item.login->password = SecretString("p,w");
  item.login->uris = {SecretString("a.com"), SecretString("b.com")};
  VaultItem tab = item_named("tab\there");
  const std::string text = exported({item, tab});
  EXPECT_NE(text.find(",\" padded\",\"two\r\nlines, \"\"quoted\"\"\","), std::string::npos) << text;
  EXPECT_NE(text.find(",\"a.com,b.com\",,\"p,w\",,1\r\n"), std::string::npos) << text;
  // A tab inside a name needs no quotes, so the name stands bare between its commas.
  EXPECT_NE(text.find(",note,tab\there,,"), std::string::npos) << text;
}

// Custom fields come first, in their own order, then the item data. In values a backslash is
// doubled and LF becomes \n, which keeps one field on one line. Times are written even when
// negative or 0, but a password_changed of 0 gets no line.
TEST(CsvExport, FieldLinesAndItemData) {
  VaultItem item = item_named("x", ItemType::Custom);
  item.fields = {
      {SecretString("Floor"), SecretString("3"), FieldKind::Hidden},
      {SecretString("Path"), SecretString("C:\\dir\nnext"), FieldKind::Text},
      {SecretString("odd:name"), SecretString(""), FieldKind::Text},
      {SecretString(""), SecretString("v"), FieldKind::Text},
      {SecretString("zupass.id"), SecretString("fake"), FieldKind::Text},
  };
  item.created = -5;
  item.modified = 0;
  item.password_changed = 0;
  item.icon = "ic";
  const auto rows = data_rows(exported({item}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at(5),
            "hidden:Floor: 3\nPath: C:\\\\dir\\nnext\nodd:name: \n: v\nzupass.id: fake\n"
            "zupass.id: id-x\nzupass.created: -5\nzupass.modified: 0\nzupass.icon: ic");
  EXPECT_EQ(rows[0].at(6), "0");
  EXPECT_EQ(rows[0].at(11), "1");
  EXPECT_EQ(rows[0].at(7), "");  // no login data
}

// Card, identity and Wi-Fi lines follow the item data in that order, whatever the item's type.
// Empty values such as the Wi-Fi security get no line, while the hidden flag is written even when
// false.
TEST(CsvExport, TypedDataOfAnyTypeInOrder) {
  VaultItem item = item_named("all");  // a note holding every body
  item.password_changed = 7;
  item.card = CardData{};
  item.card->number = SecretString("4111");
  item.card->cvv = SecretString("12\\3");
  item.identity = IdentityData{};
  item.identity->first_name = SecretString("Ann");
  item.identity->tax_id = SecretString("T");
  item.wifi = WifiData{};
  item.wifi->security = SecretString("");
  item.wifi->ssid = SecretString("net");
  item.login = LoginData{};
  item.login->username = SecretString("u");
  const auto rows = data_rows(exported({item}));
  EXPECT_EQ(rows[0].at(5),
            "zupass.id: id-all\nzupass.created: 0\nzupass.modified: 0\nzupass.passwordChanged: 7\n"
            "zupass.number: 4111\nzupass.cvv: 12\\\\3\nzupass.firstName: Ann\nzupass.taxId: T\n"
            "zupass.ssid: net\nzupass.hidden: false");
  EXPECT_EQ(rows[0].at(2), "note");
  EXPECT_EQ(rows[0].at(8), "u");  // login columns filled whatever the type
}

TEST(CsvExport, FolderMissingOrLaterEntryWins) {
  VaultItem a = item_named("a");
  a.folder_id = "gone";
  VaultItem b = item_named("b");
  b.folder_id = "f";
  // Id "gone" matches no folder and gives an empty cell. Id "f" is listed twice, and the later
  // name, New, is the one written.
  const auto rows = data_rows(exported({a, b}, {{"f", "Old"}, {"f", "New"}}));
  EXPECT_EQ(rows[0].at(0), "");
  EXPECT_EQ(rows[1].at(0), "New");
}

TEST(CsvExport, ReferencesOverloadMatches) {
  // The names are out of order, so both overloads have to sort to agree.
  const std::vector<VaultItem> items = {item_named("q"), item_named("p")};
  const std::vector<const VaultItem*> refs = {&items[0], &items[1]};
  EXPECT_EQ(export_items(std::span<const VaultItem* const>(refs), {}), exported(items));
}

}  // namespace
}  // namespace zu::pass

namespace zu::pass {
namespace {

// Any cells the writer quotes come back unchanged through the import's reader.
TEST(CsvWriterReader, RandomCellsSurviveTheRoundTrip) {
  const std::string alphabet[] = {",", ";", "\"", "\n", "\r", " ", "a", "b", "\xC3\xA9", "\t", "\\"};
  std::uint32_t seed = 12345;
  // Unsigned arithmetic wraps, so the sequence is the same on each run; the shift drops the low
  // bits, the least random ones of such a generator.
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  // The first row holds plain cells, so comma is the only delimiter in it. Later cells may hold
  // semicolons, which the writer leaves unquoted, and they must not be taken for delimiters.
  std::vector<std::vector<SecretString>> rows = {{SecretString("a"), SecretString("b"), SecretString("c")}};
  for (int r = 0; r < 500; ++r) {
    std::vector<SecretString> row;
    for (int c = 0; c < 3; ++c) {
      SecretString cell;
      // 0 to 7 pieces, so empty cells occur too; three empty cells still write two commas and
      // count as a row.
      const auto len = next() % 8;
      for (std::uint32_t i = 0; i < len; ++i) cell.append(alphabet[next() % std::size(alphabet)]);
      row.push_back(std::move(cell));
    }
    rows.push_back(std::move(row));
  }
  const SecretString text = write_csv_rows(rows);
  const auto back = parse_csv_rows(text.view()).to_vectors();
  ASSERT_EQ(back.size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(back[r].size(), 3u) << r;
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(back[r][c], rows[r][c].view()) << r << "/" << c;
  }
}

}  // namespace
}  // namespace zu::pass
