// What an import costs in memory, measured by counting every heap block of
// this program, and the size limits that bound it.
#include <gtest/gtest.h>

#include <string>

#include "testing/csv_texts.hpp"
#include "testing/heap_hooks.hpp"
#include "zu/pass/csv/import.hpp"

namespace zu::pass {
namespace {

using testing_heap::PeakMeter;

constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr int kRows = 50'000;

// The peak heap above what was live before, over the text's size.
double peak_over_text(std::string_view text, std::size_t want_items) {
  const PeakMeter meter;
  const auto result = import_file(text, kNow);
  EXPECT_TRUE(result) << (result ? "" : result.error().text());
  if (result) {
    EXPECT_EQ(result->items.size(), want_items);
  }
  return static_cast<double>(meter.peak_above_start()) / static_cast<double>(text.size());
}

TEST(ImportMemory, FiftyThousandRowsPeakUnderThreeTimesTheFile) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t items;
  };
  const Case cases[] = {
      {"own export", std::string(testing_csv::own_export_text(kRows).view()), kRows},
      {"chrome export", testing_csv::chrome_export_text(kRows), kRows},
  };
  for (const Case& c : cases) {
    const double ratio = peak_over_text(c.text, c.items);
    EXPECT_LT(ratio, 3.0) << c.name << ": " << c.text.size() << " bytes";
  }
}

// Cells full of delimiters inside quotes, and rows of a few bytes: nothing is
// set aside per delimiter or per line ahead of reading.
TEST(ImportMemory, DelimiterCountsReserveNothing) {
  std::string commas = "name,notes\nN,\"";
  commas.append(4 << 20, ',');
  commas += "\"\n";
  EXPECT_LT(peak_over_text(commas, 1), 4.0);

  std::string skipped = "a,b\n";
  for (int i = 0; i < 150'000; ++i) skipped += ",\n";
  EXPECT_LT(peak_over_text(skipped, 0), 1.0);
}

TEST(ImportLimits, BytesJustUnderAndOver) {
  std::string text = "name,password\nn,p\n";
  text.resize(kMaxImportBytes, '\n');
  const auto at_limit = import_file(text, kNow);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->items.size(), 1u);

  text.push_back('\n');
  const auto over = import_file(text, kNow);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kImportTooLargeError);
}

TEST(ImportLimits, RowsJustUnderAndOver) {
  std::string text = "a,b\n";
  for (std::size_t i = 0; i < kMaxImportRows; ++i) text += "x,y\n";
  const auto at_limit = import_file(text, kNow);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->skipped, kMaxImportRows);

  text += "x,y\n";
  const auto over = import_file(text, kNow);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kImportTooLargeError);
}

}  // namespace
}  // namespace zu::pass
