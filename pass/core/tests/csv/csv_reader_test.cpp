/*
 * Checks the CSV reader from raw text to cells: choosing the delimiter, splitting rows under the
 * quoting rules, normalizing headers and viewing cells in place. The row splitting is covered by a
 * table of texts with the rows they must give, run as one parameterized test whose case labels
 * become test names. Separate tests call the delimiter choice, the header clean-up and the row
 * views directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu/pass/csv/reader.hpp"

namespace zu::pass {
namespace {

using Rows = std::vector<std::vector<std::string>>;

struct ReadCase {
  const char* label;
  std::string text;
  Rows rows;
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of
// ReadCase; without it a parameter would be printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class CsvReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CsvReadTable, ReadsRows) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(parse_csv_rows(c.text).to_vectors(), c.rows) << c.label;
}

// The delimiter is picked by counting on the first line, even inside quotes: "a,b,c";x has two
// commas against one semicolon, so the comma wins and ;x joins the quoted cell. A line holding
// nothing but "" is dropped like an empty one, yet ,, gives three empty cells.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvReadTable,
    ::testing::Values(
        ReadCase{"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        ReadCase{"bom dropped", "\xEF\xBB\xBFname,url\nx,y", {{"name", "url"}, {"x", "y"}}},
        ReadCase{"bom only", "\xEF\xBB\xBF", {}},
        ReadCase{"short bom-like prefix kept", "\xEF\xBB", {{"\xEF\xBB"}}},
        ReadCase{"semicolon wins", "a;b;c\n1;2,3;4", {{"a", "b", "c"}, {"1", "2,3", "4"}}},
        ReadCase{"tie gives comma", "name;note,x\n1;2,3", {{"name;note", "x"}, {"1;2", "3"}}},
        ReadCase{"neither gives comma", "abc\nx;y,z", {{"abc"}, {"x;y", "z"}}},
        ReadCase{"quoted commas on line one count", "\"a,b,c\";x\n", {{"a,b,c;x"}}},
        ReadCase{"doubled quote and LF in quotes", "\"x\"\"y\nz\"\n", {{"x\"y\nz"}}},
        ReadCase{"quote in unquoted text stays", "ab\"c,\"\"\n", {{"ab\"c", ""}}},
        ReadCase{"text after closing quote joins", "\"ab\"cd,e", {{"abcd", "e"}}},
        ReadCase{"quote after close is plain", "\"a\"b\"c", {{"ab\"c"}}},
        ReadCase{"crlf rows", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        ReadCase{"cr in quotes kept, in text dropped", "\"a\rb\",c\rd\n", {{"a\rb", "cd"}}},
        ReadCase{"empty lines are no rows", "a\n\n\r\n\"\"\nb\n", {{"a"}, {"b"}}},
        ReadCase{"delimiters alone make empty cells", "a,b,c\n,,\n", {{"a", "b", "c"}, {"", "", ""}}},
        ReadCase{"last line without LF", "a\nb", {{"a"}, {"b"}}},
        ReadCase{"unclosed quote runs to the end", "a,b\n1,\"open\nstill,open\n", {{"a", "b"}, {"1", "open\nstill,open\n"}}},
        ReadCase{"ragged rows", "a,b,c\n1\n1,2,3,4", {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}}},
        ReadCase{"non-ascii passes through", "n\xC3\xA9,\xE2\x82\xAC\n", {{"n\xC3\xA9", "\xE2\x82\xAC"}}},
        ReadCase{"empty text", "", {}}),
    [](const auto& info) {
      std::string n = info.param.label;
      // GoogleTest accepts only letters, digits and underscores here and needs unique names, so
      // two labels must not differ in punctuation alone.
      for (char& ch : n) {
        // isalnum is undefined for a negative char, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(CsvDelimiter, CountsOnlyTheFirstLine) {
  EXPECT_EQ(csv_delimiter("a;b\n,,,,,"), ';');
  EXPECT_EQ(csv_delimiter("a,b\n;;;;;"), ',');
  EXPECT_EQ(csv_delimiter(""), ',');
}

TEST(CsvHeaders, TrimsAndLowerCasesFully) {
  const CsvTable t = parse_csv_rows("  Name ,URL,\xC2\xA0T\xC3\x8DTULO\t,STRASSE\xE1\xBA\x9E\n");
  const auto names = normalize_csv_headers(t.row(0));
  // U+00A0 is white space; U+1E9E (capital sharp s) lower-cases to U+00DF.
  EXPECT_EQ(names, (std::vector<std::string>{"name", "url", "t\xC3\xADtulo", "strasse\xC3\x9F"}));
}

TEST(CsvTableView, RowsViewOneBuffer) {
  // The quoted empty cell counts here because a second cell follows it on the line.
  const CsvTable t = parse_csv_rows("a,,c\n\"\",x\n");
  ASSERT_EQ(t.row_count(), 2u);
  const CsvRowView r0 = t.row(0);
  ASSERT_EQ(r0.size(), 3u);
  EXPECT_EQ(r0[0], "a");
  EXPECT_EQ(r0[1], "");
  EXPECT_EQ(r0[2], "c");
  const CsvRowView r1 = t.row(1);
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_EQ(r1[0], "");
  EXPECT_EQ(r1[1], "x");
}

}  // namespace
}  // namespace zu::pass
