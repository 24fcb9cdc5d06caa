#include "zu/pass/csv/reader.hpp"

#include <algorithm>
#include <cstring>

#include "zu/unicode.hpp"

namespace zu::pass {

CsvRowView CsvTable::row(std::size_t i) const noexcept {
  const std::size_t first = row_first_cell_[i];
  const std::size_t next = i + 1 < row_first_cell_.size() ? row_first_cell_[i + 1] : cell_end_.size();
  const std::size_t begin = first == 0 ? 0 : cell_end_[first - 1];
  return CsvRowView(buffer_.data(), cell_end_.data() + first, begin, next - first);
}

std::vector<std::vector<std::string>> CsvTable::to_vectors() const {
  std::vector<std::vector<std::string>> out;
  out.reserve(row_count());
  for (std::size_t r = 0; r < row_count(); ++r) {
    const CsvRowView row_view = row(r);
    auto& cells = out.emplace_back();
    for (std::size_t c = 0; c < row_view.size(); ++c) cells.emplace_back(row_view[c]);
  }
  return out;
}

char csv_delimiter(std::string_view text) noexcept {
  const std::size_t lf = text.find('\n');
  const std::string_view first = lf == std::string_view::npos ? text : text.substr(0, lf);
  const auto semicolons = std::count(first.begin(), first.end(), ';');
  const auto commas = std::count(first.begin(), first.end(), ',');
  return semicolons > commas ? ';' : ',';
}

CsvRowReader::CsvRowReader(std::string_view text) : text_(text) {
  if (text_.size() >= 3 && text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
  delimiter_ = csv_delimiter(text_);
}

// Every character the state machine treats specially is ASCII, and UTF-8 never
// uses ASCII bytes inside a multi-byte character, so walking bytes reads the
// text exactly as walking characters would. A row ends only at an LF outside
// quotes, so every row starts outside quotes.
std::optional<CsvRowView> CsvRowReader::next() {
  while (!done_) {
    buffer_.clear();
    ends_.clear();
    std::size_t cell_start = 0;  // offset in buffer_ of the current cell
    bool in_quotes = false;
    const char* quote_opened = nullptr;
    bool row_ended = false;
    const char* p = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    while (p < end && !row_ended) {
      const char c = *p;
      if (in_quotes) {
        if (c == '"') {
          if (p + 1 < end && p[1] == '"') {
            buffer_.push_back('"');
            p += 2;
            continue;
          }
          in_quotes = false;
          ++p;
          continue;
        }
        // Copy the run up to the next quote in one step.
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (q == nullptr) q = end;
        buffer_.append(p, static_cast<std::size_t>(q - p));
        p = q;
        continue;
      }
      if (c == '"' && buffer_.size() == cell_start) {
        in_quotes = true;
        quote_opened = p;
      } else if (c == delimiter_) {
        ends_.push_back(buffer_.size());
        cell_start = buffer_.size();
      } else if (c == '\n') {
        row_ended = true;
      } else if (c != '\r') {
        buffer_.push_back(c);
      }
      ++p;
    }
    pos_ = static_cast<std::size_t>(p - text_.data());
    done_ = !row_ended;
    if (in_quotes)
      unclosed_quote_line_ = 1 + static_cast<std::size_t>(std::count(text_.data(), quote_opened, '\n'));
    ends_.push_back(buffer_.size());
    if (ends_.size() == 1 && ends_[0] == 0) continue;
    return CsvRowView(buffer_.data(), ends_.data(), 0, ends_.size());
  }
  return std::nullopt;
}

CsvTable parse_csv_rows(std::string_view text) {
  CsvTable table;
  // No cell text is longer than its source, so this is all the buffer needs.
  table.buffer_.reserve(text.size());
  CsvRowReader reader(text);
  while (const std::optional<CsvRowView> row = reader.next()) {
    table.row_first_cell_.push_back(table.cell_end_.size());
    for (std::size_t c = 0; c < row->size(); ++c) {
      table.buffer_.append((*row)[c]);
      table.cell_end_.push_back(table.buffer_.size());
    }
  }
  return table;
}

std::vector<std::string> normalize_csv_headers(CsvRowView header) {
  std::vector<std::string> names;
  names.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    names.emplace_back(unicode_lower(unicode_trim(header[i])).view());
  }
  return names;
}

}  // namespace zu::pass
