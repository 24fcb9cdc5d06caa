// The CSV export: the eleven Bitwarden columns plus "x_zupass", one row per
// item after the header, CR LF after every row, and whatever an item holds
// beyond those columns as lines of the `fields` cell. The text is as secret as
// the items. Pure functions over their arguments; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/pass/records/item.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

inline constexpr std::string_view kCsvExportHeader =
    "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp,x_zupass";

// (folder id, folder name); a later entry with the same id wins.
using ExportFolder = std::pair<std::string, std::string>;

// Quoted when it holds ',', '"', LF or CR, or starts or ends with a space.
SecretString quote_csv_cell(std::string_view cell);

// Cells quoted, joined by ',', every row ended by CR LF.
SecretString write_csv_rows(const std::vector<std::vector<SecretString>>& rows);

// Backslashes doubled, then every LF written as "\n".
SecretString escape_field_value(std::string_view value);

// One "[hidden:]name: value" line per field, in order.
std::vector<SecretString> custom_fields_to_lines(const std::vector<CustomField>& fields);

// The item-data pairs of an item (key, value), in the export's order, with
// empty values left in (export_fields_cell drops them).
std::vector<std::pair<std::string_view, SecretString>> export_item_data_pairs(const VaultItem& item);

// Appends a "zupass.key: value" line for every pair with a value, consuming
// the pairs.
void export_fields_cell(std::vector<SecretString>& lines,
                        std::vector<std::pair<std::string_view, SecretString>>&& pairs);

// The whole CSV text: the header, then the items ordered by their lower-cased
// names (stable).
SecretString export_items(std::span<const VaultItem* const> items, std::span<const ExportFolder> folders);
SecretString export_items(std::span<const VaultItem> items, std::span<const ExportFolder> folders);

}  // namespace zu::pass
