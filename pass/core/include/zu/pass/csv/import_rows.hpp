// What every row mapping of the CSV import reads through: the header lookup,
// the row context, the folder state of one import with its ImportFolder
// records, and the shared helpers (a cell by header name, a time, a folder
// cell, a new note). One import owns its lookup and folder state; nothing here
// is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zu/pass/csv/reader.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Header name (trimmed, lower-cased) to column index; a later duplicate wins.
using HeaderLookup = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;

HeaderLookup build_header_lookup(const std::vector<std::string>& names);

struct RowContext {
  const HeaderLookup& headers;
  CsvRowView cells;
};

struct ImportFolder {
  std::string id;  // fresh version-4 UUID
  std::string name;
  friend bool operator==(const ImportFolder&, const ImportFolder&) = default;
};

// The folders one import names, in order of first use, with a lookup by exact
// name.
struct ImportFolderState {
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> by_name;
  std::vector<ImportFolder> folders;
};

// The cell of the first name that the header has and this row reaches, else
// the empty text.
SecretString import_row_cell(const RowContext& row, std::initializer_list<std::string_view> names);
std::string_view import_row_cell_view(const RowContext& row, std::initializer_list<std::string_view> names);

// An optional sign and one or more ASCII digits, nothing else, in range.
std::optional<std::int64_t> parse_i64_decimal(std::string_view text) noexcept;

// The trimmed cell as an integer; below 10^11 it counts seconds (times 1000),
// else milliseconds. None when unreadable or when the seconds overflow.
std::optional<std::int64_t> importer_parse_timestamp(const RowContext& row, std::string_view name);

// Drops one leading "Root/"; "root" in any ASCII case and the empty text give
// no folder; a new name adds an ImportFolder with a fresh id.
std::optional<std::string> resolve_import_folder(ImportFolderState& state, std::string_view cell);

// A web-address cell cut at every LF, and at a ',' only where the next
// non-empty piece begins an address (a scheme such as "https:", or a host name
// with a dot); otherwise the comma stays in the address ("?ids=1,2"). Pieces
// trimmed, empty ones dropped.
std::vector<SecretString> split_uri_cell(std::string_view cell);

// A note with a fresh id and the given name; every other member at its default.
VaultItem new_note_item(std::string_view name);

}  // namespace zu::pass
