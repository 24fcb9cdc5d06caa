// The CSV reader of the import: a byte-order mark dropped, the delimiter (';'
// or ',') chosen from the first line, then one quote state machine over the
// whole text. It never fails. Cell texts are decrypted secrets, so they sit in
// wiping buffers with offsets beside them. CsvRowReader hands out one row at a
// time in a buffer it reuses (the import reads through it, so reading costs
// the longest row, not the whole text); CsvTable keeps every row. Plain
// values; neither is shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/secret.hpp"

namespace zu::pass {

// One row of a CsvTable: cheap views into the table's buffer, valid while the
// table lives.
class CsvRowView {
 public:
  CsvRowView() = default;
  CsvRowView(const char* base, const std::size_t* ends, std::size_t begin_offset, std::size_t count)
      : base_(base), ends_(ends), begin_(begin_offset), count_(count) {}

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t start = i == 0 ? begin_ : ends_[i - 1];
    return {base_ + start, ends_[i] - start};
  }

 private:
  const char* base_ = nullptr;
  const std::size_t* ends_ = nullptr;
  std::size_t begin_ = 0;
  std::size_t count_ = 0;
};

// The rows of a CSV text, each an ordered list of cells (rows may differ in
// length). Cells lie back to back in one buffer; each is known by its end.
class CsvTable {
 public:
  std::size_t row_count() const noexcept { return row_first_cell_.size(); }
  bool empty() const noexcept { return row_first_cell_.empty(); }
  CsvRowView row(std::size_t i) const noexcept;
  // The rows as owned texts (for tests and small tables).
  std::vector<std::vector<std::string>> to_vectors() const;

 private:
  friend CsvTable parse_csv_rows(std::string_view text);
  SecretString buffer_;
  std::vector<std::size_t> cell_end_;        // end offset of every cell in buffer_
  std::vector<std::size_t> row_first_cell_;  // index into cell_end_ of each row's first cell
};

// ';' when the first line (up to the first LF) holds more semicolons than
// commas, quotes or not; ',' otherwise.
char csv_delimiter(std::string_view text) noexcept;

// The rows of a CSV text in order, one at a time. The text must outlive the
// reader.
class CsvRowReader {
 public:
  explicit CsvRowReader(std::string_view text);

  // The next row, or none after the last. The view stays valid until the next
  // call; a row of exactly one empty cell is no row and is passed over.
  std::optional<CsvRowView> next();

  char delimiter() const noexcept { return delimiter_; }
  // Once the last row is out: the line (from 1) where the quoted field opens
  // that runs to the end of the text because it is never closed; 0 when every
  // quote closes.
  std::size_t unclosed_quote_line() const noexcept { return unclosed_quote_line_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool done_ = false;
  char delimiter_ = ',';
  std::size_t unclosed_quote_line_ = 0;
  SecretString buffer_;            // the cells of the current row, back to back
  std::vector<std::size_t> ends_;  // end offset of each of its cells
};

CsvTable parse_csv_rows(std::string_view text);

// Each header cell trimmed of Unicode white space and fully lower-cased.
std::vector<std::string> normalize_csv_headers(CsvRowView header);

}  // namespace zu::pass
