// Rows of the program's own export layout (and of Bitwarden files, which share
// it) back into vault items, with the `fields` cell's lines read back into
// custom fields and "zupass."-prefixed item data. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/pass/csv/import_rows.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

inline constexpr std::string_view kHiddenFieldPrefix = "hidden:";
inline constexpr std::string_view kItemDataPrefix = "zupass.";

// "\n" to LF, "\\" to "\"; any other backslash stays as it is.
SecretString unescape_field_value(std::string_view value);

// The lines of a `fields` cell, split into item-data pairs (key without the
// prefix, in line order; look-ups take the last) and custom fields. The keys
// view the cell and live as long as it.
struct FieldLines {
  std::vector<std::pair<std::string_view, SecretString>> data;
  std::vector<CustomField> fields;
  // The value of the last line with this key, if any.
  const SecretString* find(std::string_view key) const noexcept;
};
FieldLines parse_field_lines(std::string_view cell);

// Always gives an item; whatever cannot be read stays at its default.
VaultItem map_import_row_to_item(const RowContext& row, ImportFolderState& folders, std::int64_t now);

}  // namespace zu::pass
