// Recognising which password manager wrote a CSV file from its header names,
// and turning the rows of the foreign layouts into logins or notes. Rows of
// the own layout and of Bitwarden files go to map_import_row_to_item instead.
// Pure functions over one import's state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu/pass/csv/import_rows.hpp"
#include "zu/pass/records/item.hpp"

namespace zu::pass {

enum class ImportFormat : std::uint8_t {
  OwnExport = 0,
  Chrome = 1,
  Bitwarden = 2,
  KeePassXC = 3,
  KeePass2 = 4,
  OnePassword = 5,
  LastPass = 6,
  Firefox = 7,
  ProtonPass = 8,
  GenericCsv = 9,
};

// The name the import preview shows ("Zu Pass", "Bitwarden", "CSV", ...).
std::string_view import_format_label(ImportFormat format) noexcept;

// The first header signature whose names are all present; GenericCsv when none.
ImportFormat detect_csv_columns(std::span<const std::string> header_names);

// Whether a GenericCsv header names any column (user name, password or notes)
// that makes one of its rows an item; without one, every row is skipped.
bool generic_rows_readable(const HeaderLookup& headers);

// A new login from one row's texts: addresses cut at ',' and LF, trimmed, the
// empty ones dropped; an empty name replaced by the first address's display
// host, else the user name.
VaultItem build_imported_login(std::string_view name, std::string_view username, std::string_view password,
                               std::string_view uri_cell, std::string_view totp_cell, std::string_view notes,
                               std::optional<std::string> folder_id, std::int64_t now);

// The row mapping of a foreign format (not OwnExport or Bitwarden). Only
// GenericCsv ever gives none.
std::optional<VaultItem> map_foreign_row(ImportFormat format, const RowContext& row, ImportFolderState& folders,
                                         std::int64_t now);

}  // namespace zu::pass
