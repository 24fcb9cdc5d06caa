/*
 * The building blocks for turning CSV rows into items: finding cells by header name, reading
 * numbers and times, matching folder names and splitting address cells. Lookups return views into
 * the row, so a result must be copied before the row's cells go away. Input that cannot be read
 * gives an empty view or nullopt, and the caller chooses the fallback.
 */
#include "zu/pass/csv/import_rows.hpp"

#include <algorithm>
#include <limits>

#include "zu/saturate.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {

HeaderLookup build_header_lookup(const std::vector<std::string>& names) {
  HeaderLookup lookup;
  lookup.reserve(names.size());
  // If a name occurs twice, the later column wins.
  for (std::size_t i = 0; i < names.size(); ++i) lookup.insert_or_assign(names[i], i);
  return lookup;
}

// The names are in order of preference. The first one with a cell in this row wins even if that
// cell is empty; a later name is tried only when the column is absent or the row is too short to
// reach it.
std::string_view import_row_cell_view(const RowContext& row, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    const auto it = row.headers.find(name);
    if (it != row.headers.end() && it->second < row.cells.size()) return row.cells[it->second];
  }
  return {};
}

SecretString import_row_cell(const RowContext& row, std::initializer_list<std::string_view> names) {
  return SecretString(import_row_cell_view(row, names));
}

// Accepts one optional sign and then digits only; empty text, a lone sign and inner or outer
// spaces give nullopt, so callers trim first.
std::optional<std::int64_t> parse_i64_decimal(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that the minimum value is reachable.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. Division rounds towards zero:
    // with value -922337203685477580, a next digit 8 gives the same bound and passes, reaching the
    // minimum exactly, while 9 gives a bound ending in 579 and fails.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign is out
  // of range.
  if (value == kMin) return std::nullopt;
  return -value;
}

// Returns milliseconds, guessing the unit by size: 1700000000 is below the bound, so it is taken
// as seconds and becomes 1700000000000, while 1700000000000 is returned as it is. Negative values
// also count as seconds, and only those could overflow the multiplication.
std::optional<std::int64_t> importer_parse_timestamp(const RowContext& row, std::string_view name) {
  const auto value = parse_i64_decimal(unicode_trim(import_row_cell_view(row, {name})));
  if (!value) return std::nullopt;
  constexpr std::int64_t kSecondsBelow = 100'000'000'000;
  if (*value >= kSecondsBelow) return *value;
  return checked_mul(*value, 1000);
}

// Returns the id of the folder with this name, creating it on first use. One leading "Root/" is
// removed, and the rest stays a single flat name: "Root/Work/Mail" gives "Work/Mail". An empty
// name, or "root" in any case, means no folder.
std::optional<std::string> resolve_import_folder(ImportFolderState& state, std::string_view cell) {
  std::string_view name = unicode_trim(cell);
  if (name.size() >= 5 && name.starts_with("Root/")) name = unicode_trim(name.substr(5));
  if (name.empty()) return std::nullopt;
  if (name.size() == 4) {
    bool root = true;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = name[i];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      root = root && lower == "root"[i];
    }
    if (root) return std::nullopt;
  }
  if (const auto it = state.by_name.find(name); it != state.by_name.end()) {
    return state.folders[it->second].id;
  }
  ImportFolder folder{new_uuid_v4_string(), std::string(name)};
  // The size before push_back is the index the new folder is about to get, so this line must come
  // first.
  state.by_name.emplace(folder.name, state.folders.size());
  state.folders.push_back(folder);
  return folder.id;
}

namespace {

// Plain ranges, unlike std::isalpha, do not depend on the locale and are defined for negative char
// values.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986: a letter, then letters, digits, '+', '-' or '.', then ':'.
bool begins_with_scheme(std::string_view s) {
  // "localhost:8080" passes as well, since a host name before a port has the same form as a
  // scheme.
  if (s.empty() || !ascii_alpha(s[0])) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return true;
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Labels of letters (non-ASCII bytes count as letters), digits and '-' joined
// by dots, up to the first '/', ':', '?' or '#'. The last label must hold a
// letter, so that "2.5" in a list of numbers is no host, unless all four
// labels are numbers (an IPv4 address).
bool begins_with_dotted_host(std::string_view s) {
  const std::string_view host = s.substr(0, s.find_first_of("/:?#"));
  std::size_t labels = 0;
  std::size_t numeric_labels = 0;
  bool last_has_letter = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    // Rejects "a..b" as well as a leading or trailing dot.
    if (label.empty()) return false;
    bool letters = false;
    bool digits_only = true;
    for (const char c : label) {
      const bool letter = ascii_alpha(c) || static_cast<unsigned char>(c) >= 0x80;
      if (!letter && !ascii_digit(c) && c != '-') return false;
      letters = letters || letter;
      digits_only = digits_only && ascii_digit(c);
    }
    ++labels;
    numeric_labels += digits_only;
    last_has_letter = letters;
    if (dot == host.size()) break;
    start = dot + 1;
  }
  return labels >= 2 && (last_has_letter || (labels == 4 && numeric_labels == 4));
}

bool begins_address(std::string_view piece) { return begins_with_scheme(piece) || begins_with_dotted_host(piece); }

// One line of a web-address cell: a comma followed by a piece that does not
// begin an address belongs to the address before it (a query such as
// "?ids=1,2"). One pass, so a line of many commas costs linear time.
void split_uri_line(std::string_view line, std::vector<SecretString>& uris) {
  std::size_t addr_start = 0;
  std::size_t addr_end = 0;
  bool has_address = false;
  // Cuts the address from the original line, so commas and spaces inside it are kept as written.
  // For "a.com/?ids=1,2,b.org" the piece "2" extends the first address and "b.org" starts a new
  // one, giving "a.com/?ids=1,2" and "b.org".
  const auto emit = [&] {
    if (has_address) uris.emplace_back(unicode_trim(line.substr(addr_start, addr_end - addr_start)));
  };
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t end = std::min(line.find(',', start), line.size());
    const std::string_view piece = unicode_trim(line.substr(start, end - start));
    if (!piece.empty()) {
      // The first non-empty piece is taken whatever it looks like, so a plain word such as
      // "intranet" is not lost.
      if (!has_address) {
        addr_start = start;
        has_address = true;
      } else if (begins_address(piece)) {
        emit();
        addr_start = start;
      }
      // Moved only by non-empty pieces, so trailing commas are cut off, while an empty piece
      // between two parts of one address stays in it.
      addr_end = end;
    }
    start = end + 1;
  }
  emit();
}

}  // namespace

// Line feeds separate addresses without exception, commas only as split_uri_line decides. An empty
// or blank cell gives an empty list, on which build_imported_login falls back to the username for
// the name.
std::vector<SecretString> split_uri_cell(std::string_view cell) {
  std::vector<SecretString> uris;
  std::size_t start = 0;
  while (start <= cell.size()) {
    const std::size_t end = std::min(cell.find('\n', start), cell.size());
    split_uri_line(cell.substr(start, end - start), uris);
    start = end + 1;
  }
  return uris;
}

// Sets no times, folder or text; the callers in the format mappers fill these in.
VaultItem new_note_item(std::string_view name) {
  VaultItem item;
  item.id = new_uuid_v4_string();
  item.type = ItemType::Note;
  item.name = SecretString(name);
  return item;
}

}  // namespace zu::pass
