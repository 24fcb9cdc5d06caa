/*
 * Checks the CSV import helpers that turn text into typed values: cells found by header name,
 * timestamps, folder paths, address lists and blank notes. The cell and timestamp tests parse a
 * small text through Sheet, whose first row becomes the header lookup, and read its data rows
 * through a RowContext. The other tests call their function directly. Folder resolution is the
 * stateful part: the ImportFolderState passed to it collects the folders, so the order of those
 * calls decides what the later expectations see.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <regex>
#include <string>

#include "zu/pass/csv/import_rows.hpp"
#include "zu/pass/csv/reader.hpp"

namespace zu::pass {
namespace {

struct Sheet {
  CsvTable table;
  HeaderLookup headers;
  // Row 0 is read unconditionally, so the text must hold at least a header line. Data rows start
  // at index 1.
  explicit Sheet(std::string_view text) : table(parse_csv_rows(text)) {
    headers = build_header_lookup(normalize_csv_headers(table.row(0)));
  }
  RowContext row(std::size_t i) const { return RowContext{headers, table.row(i)}; }
};

TEST(ImportRowCell, ShortRowsAndSynonyms) {
  // Row 1 has one cell under three headers, while row 2 reaches all three with an empty middle
  // cell. The pair separates a column the row does not reach from one that is present but empty.
  const Sheet s("name,user,login\nN\nN,,L\n");
  EXPECT_EQ(import_row_cell(s.row(1), {"name"}), "N");
  EXPECT_EQ(import_row_cell(s.row(1), {"user"}), "");  // beyond the row
  EXPECT_EQ(import_row_cell(s.row(1), {"missing", "name"}), "N");
  // The first synonym the row reaches is used, even when it is empty.
  EXPECT_EQ(import_row_cell(s.row(2), {"user", "login"}), "");
  // Column "login" lies beyond row 1, so the search moves on to "name". An empty cell that exists
  // would have ended it.
  EXPECT_EQ(import_row_cell(s.row(1), {"login", "name"}), "N");
}

TEST(ImportRowCell, LaterDuplicateHeaderWins) {
  // Normalizing trims and folds case, so "url" and "URL" become one key, and the later column
  // supplies the value.
  const Sheet s(" Name ,url,URL\nn,first,second\n");
  EXPECT_EQ(import_row_cell(s.row(1), {"name"}), "n");
  EXPECT_EQ(import_row_cell(s.row(1), {"url"}), "second");
}

TEST(ImporterTimestamp, SecondsAndMilliseconds) {
  struct Case {
    std::string cell;
    std::optional<std::int64_t> ms;
  };
  // Values below 100000000000 count as seconds and are multiplied by 1000; from there on they are
  // already milliseconds. The comparison is signed, so even large negative numbers are seconds:
  // -9223372036854776 times 1000 falls below the 64-bit minimum and gives no value, while
  // -9223372036854775 still fits.
  const Case cases[] = {
      {"1700000000", 1700000000000},
      {"1700000000123", 1700000000123},
      {"99999999999", 99999999999000},
      {"100000000000", 100000000000},
      {" +5 ", 5000},
      {"-5", -5000},
      {"0", 0},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::nullopt},  // seconds that overflow as milliseconds
      {"-9223372036854776", std::nullopt},
      {"-9223372036854775", -9223372036854775000},
  };
  for (const Case& c : cases) {
    const Sheet s("t\n\"" + c.cell + "\"\n");
    // The empty case uses a row view without cells, so it exercises a column that the row does not
    // reach.
    const RowContext row = c.cell.empty() ? RowContext{s.headers, CsvRowView()} : s.row(1);
    EXPECT_EQ(importer_parse_timestamp(row, "t"), c.ms) << "cell '" << c.cell << "'";
  }
}

// The parser itself is strict: one optional sign, then digits, with no spaces around them. The
// timestamp reader accepts " +5 ", so the trimming happens outside this function.
TEST(ParseI64, Range) {
  EXPECT_EQ(parse_i64_decimal("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i64_decimal("+9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_i64_decimal("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(parse_i64_decimal(" 1"), std::nullopt);
  EXPECT_EQ(parse_i64_decimal("1 "), std::nullopt);
  EXPECT_EQ(parse_i64_decimal("+-1"), std::nullopt);
  EXPECT_EQ(parse_i64_decimal("007"), 7);
}

TEST(ResolveImportFolder, RootPrefixAndNames) {
  ImportFolderState state;
  EXPECT_EQ(resolve_import_folder(state, "Root"), std::nullopt);
  EXPECT_EQ(resolve_import_folder(state, "ROOT"), std::nullopt);
  EXPECT_EQ(resolve_import_folder(state, "Root/"), std::nullopt);
  EXPECT_EQ(resolve_import_folder(state, "   "), std::nullopt);
  // The prefix is removed and the rest trimmed before the root name is compared, so this is still
  // the root.
  EXPECT_EQ(resolve_import_folder(state, "Root/ root "), std::nullopt);
  const auto work = resolve_import_folder(state, "  Root/Work  ");
  ASSERT_TRUE(work);
  EXPECT_EQ(resolve_import_folder(state, "Work"), work);
  const auto lower = resolve_import_folder(state, "work");
  ASSERT_TRUE(lower);
  EXPECT_NE(*lower, *work);
  const auto nested = resolve_import_folder(state, "Root/Work/Mail");
  // Only the exact prefix "Root/" is stripped. The lower-case form stays in the name and makes a
  // folder of its own.
  const auto case_kept = resolve_import_folder(state, "root/Work");
  ASSERT_TRUE(nested && case_kept);
  // Five calls returned a folder but four were created, because the second "Work" reused the first
  // one's id. Folders stay in order of creation.
  ASSERT_EQ(state.folders.size(), 4u);
  EXPECT_EQ(state.folders[0], (ImportFolder{*work, "Work"}));
  EXPECT_EQ(state.folders[1].name, "work");
  EXPECT_EQ(state.folders[2].name, "Work/Mail");
  EXPECT_EQ(state.folders[3].name, "root/Work");
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& f : state.folders) EXPECT_TRUE(std::regex_match(f.id, uuid)) << f.id;
}

TEST(SplitUriCell, CommasAndLineFeeds) {
  struct Case {
    std::string cell;
    std::vector<std::string> uris;
  };
  // A comma cuts only if an address follows. In "?ids=1,2,3,b.example" the first two commas stay,
  // since 2 and 3 do not begin an address, and the third cuts.
  const Case cases[] = {
      {" a.com , ,b.com\n\n c.com,", {"a.com", "b.com", "c.com"}},
      {"", {}},
      {" , ,\n", {}},
      {"https://a.example,https://b.example", {"https://a.example", "https://b.example"}},
      {"https://www.a.com/x, https://b.org", {"https://www.a.com/x", "https://b.org"}},
      // A comma that no address follows belongs to the address before it.
      {"https://x.example.test/?ids=1,2", {"https://x.example.test/?ids=1,2"}},
      {"https://x.example.test/?ids=1,2,3,b.example", {"https://x.example.test/?ids=1,2,3", "b.example"}},
      {"https://m.example/?ll=48.85,2.35&z=3", {"https://m.example/?ll=48.85,2.35&z=3"}},
      {"https://x.example/?a=1,,2", {"https://x.example/?a=1,,2"}},
      {"https://x.example/?a=1, x", {"https://x.example/?a=1, x"}},
      {"https://x.example/?a=1,", {"https://x.example/?a=1"}},
      {",2", {"2"}},
      // What begins an address: a scheme, a dotted host name, an IPv4 address.
      {"a.example,androidapp://com.example.app", {"a.example", "androidapp://com.example.app"}},
      {"a.example,localhost:8080", {"a.example", "localhost:8080"}},
      {"a.example,mail.example:993/x", {"a.example", "mail.example:993/x"}},
      {"https://r.example/,192.168.1.1", {"https://r.example/", "192.168.1.1"}},
      {"https://r.example/?v=1,2.5", {"https://r.example/?v=1,2.5"}},
      {"https://r.example/?v=1,1.2.3", {"https://r.example/?v=1,1.2.3"}},
      {"a.example,b\xC3\xBC" "cher.example", {"a.example", "b\xC3\xBC" "cher.example"}},
      {"a.example,x..y", {"a.example,x..y"}},
      {"a.example,x.", {"a.example,x."}},
      {"one,two", {"one,two"}},
      // A line feed always cuts.
      {"https://x.example/?ids=1\n2", {"https://x.example/?ids=1", "2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& u : split_uri_cell(c.cell)) got.emplace_back(u.view());
    EXPECT_EQ(got, c.uris) << c.cell;
  }
}

// Many commas with nothing between them are read in one pass.
TEST(SplitUriCell, LongRunOfCommas) {
  // The "2" at the end begins no address, so the whole run of 1048576 commas stays in the single
  // result. Looking ahead afresh from each comma would make the work grow with the square of the
  // run.
  const std::string cell = "https://x.example/?a=1" + std::string(1 << 20, ',') + "2";
  const auto uris = split_uri_cell(cell);
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_EQ(uris[0].size(), cell.size());
}

TEST(NewNoteItem, FreshDefaults) {
  const VaultItem a = new_note_item(" N ");
  const VaultItem b = new_note_item(" N ");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.type, ItemType::Note);
  EXPECT_EQ(a.name, " N ");
  VaultItem expected = a;
  expected = VaultItem{};
  // The id differs on each call, so it is copied over. Everything else must equal a default item,
  // and the name keeps its spaces.
  expected.id = a.id;
  expected.name = SecretString(" N ");
  EXPECT_EQ(a, expected);
}

}  // namespace
}  // namespace zu::pass
