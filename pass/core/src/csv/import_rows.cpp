#include "zu/pass/csv/import_rows.hpp"

#include <limits>

#include "zu/unicode.hpp"

namespace zu::pass {

HeaderLookup build_header_lookup(const std::vector<std::string>& names) {
  HeaderLookup lookup;
  lookup.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) lookup.insert_or_assign(names[i], i);
  return lookup;
}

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
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<std::int64_t> importer_parse_timestamp(const RowContext& row, std::string_view name) {
  const auto value = parse_i64_decimal(unicode_trim(import_row_cell_view(row, {name})));
  if (!value) return std::nullopt;
  constexpr std::int64_t kSecondsBelow = 100'000'000'000;
  if (*value >= kSecondsBelow) return *value;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(*value, std::int64_t{1000}, &ms)) return std::nullopt;
  return ms;
}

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
  state.by_name.emplace(folder.name, state.folders.size());
  state.folders.push_back(folder);
  return folder.id;
}

std::vector<SecretString> split_uri_cell(std::string_view cell) {
  std::vector<SecretString> uris;
  std::size_t start = 0;
  while (start <= cell.size()) {
    std::size_t cut = cell.find_first_of(",\n", start);
    if (cut == std::string_view::npos) cut = cell.size();
    const std::string_view piece = unicode_trim(cell.substr(start, cut - start));
    if (!piece.empty()) uris.emplace_back(piece);
    start = cut + 1;
  }
  return uris;
}

VaultItem new_note_item(std::string_view name) {
  VaultItem item;
  item.id = new_uuid_v4_string();
  item.type = ItemType::Note;
  item.name = SecretString(name);
  return item;
}

}  // namespace zu::pass
