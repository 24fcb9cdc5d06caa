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

// Every character the state machine treats specially is ASCII, and UTF-8 never
// uses ASCII bytes inside a multi-byte character, so walking bytes reads the
// text exactly as walking characters would.
CsvTable parse_csv_rows(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const char delimiter = csv_delimiter(text);

  CsvTable table;
  // No cell text is longer than its source, so the buffer never moves.
  table.buffer_.reserve(text.size());
  SecretStdString& buf = table.buffer_;
  auto& ends = table.cell_end_;
  auto& rows = table.row_first_cell_;
  // Every cell ends at a delimiter, an LF or the end, so these bound the
  // counts and spare the vectors their growth copies.
  std::size_t breaks = 0;
  std::size_t lines = 0;
  for (const char c : text) {
    breaks += c == delimiter;
    lines += c == '\n';
  }
  ends.reserve(breaks + lines + 1);
  rows.reserve(lines + 1);

  std::size_t row_start_cell = 0;  // index in ends of the current row's first cell
  std::size_t cell_start = 0;      // offset in buf of the current cell
  bool in_quotes = false;

  const auto end_cell = [&] {
    ends.push_back(buf.size());
    cell_start = buf.size();
  };
  const auto end_row = [&] {
    end_cell();
    const std::size_t cells = ends.size() - row_start_cell;
    const std::size_t first_begin = row_start_cell == 0 ? 0 : ends[row_start_cell - 1];
    if (cells == 1 && ends.back() == first_begin) {
      ends.pop_back();  // a row of exactly one empty cell is no row
    } else {
      rows.push_back(row_start_cell);
    }
    row_start_cell = ends.size();
  };

  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (in_quotes) {
      if (c == '"') {
        if (p + 1 < end && p[1] == '"') {
          buf.push_back('"');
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
      buf.append(p, static_cast<std::size_t>(q - p));
      p = q;
      continue;
    }
    if (c == '"' && buf.size() == cell_start) {
      in_quotes = true;
    } else if (c == delimiter) {
      end_cell();
    } else if (c == '\n') {
      end_row();
    } else if (c != '\r') {
      buf.push_back(c);
    }
    ++p;
  }
  end_row();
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
