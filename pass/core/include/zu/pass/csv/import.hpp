// The CSV import's entry: a whole file text (ours, Bitwarden's or another
// manager's) to new vault items, the folders they name and a skipped count.
// It touches no vault and no file; the caller stores the result. Each call
// stands alone; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/pass/csv/formats.hpp"
#include "zu/pass/csv/import_rows.hpp"
#include "zu/pass/records/item.hpp"

namespace zu::pass {

inline constexpr std::string_view kImportEmptyError = "empty";

struct ImportResult {
  std::vector<VaultItem> items;       // in row order; folderId names an entry of `folders`
  std::vector<ImportFolder> folders;  // in order of first use
  std::size_t skipped = 0;
  ImportFormat format = ImportFormat::GenericCsv;
};

// Whether the driver keeps what a row produced: a name, a login password or
// notes; or a card, identity or Wi-Fi item holding data, which gets its type
// word as name when it has none.
bool keep_imported_item(VaultItem& item);

// Fails with "empty" when the text holds no row at all. `now_ms` stamps items
// whose rows carry no times.
Result<ImportResult> import_file(std::string_view text, std::int64_t now_ms);

}  // namespace zu::pass
