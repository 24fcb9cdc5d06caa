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
#include "zu/pass/csv/imported_items.hpp"
#include "zu/pass/records/item.hpp"

namespace zu::pass {

inline constexpr std::string_view kImportEmptyError = "empty";
inline constexpr std::string_view kImportTooLargeError = "too_large";
// The importing commands' refusals of a file that is not UTF-8 text, and of
// one whose quoted field is never closed.
inline constexpr std::string_view kImportNotTextError = "not_text";
inline constexpr std::string_view kImportUnclosedQuoteError = "unclosed_quote";

// The largest text an import reads: far beyond any password manager's export
// (50,000 logins make about 10 MB), and a bound on the memory one import takes.
inline constexpr std::size_t kMaxImportBytes = 64 * 1024 * 1024;
// The most data rows an import reads. Every item takes some 600 bytes or more
// of the vault file, whose size is limited (kMaxVaultFileBytes), so no vault
// could hold that many; and a row of a few bytes costs far more than its
// bytes once it is an item or a folder, so the row count bounds memory too.
inline constexpr std::size_t kMaxImportRows = 200'000;

struct ImportResult {
  ImportedItems items;                // in row order; folderId names an entry of `folders`
  std::vector<ImportFolder> folders;  // in order of first use
  std::size_t skipped = 0;
  ImportFormat format = ImportFormat::GenericCsv;
  // Why a file gives nothing worth importing, for the preview to say: the line
  // (from 1) where a quoted field opens that is never closed and so swallows
  // the rest of the file, else 0; the delimiter and the header's cell count;
  // whether the header names any column its format reads items from; and the
  // data rows read.
  std::size_t unclosed_quote_line = 0;
  char delimiter = ',';
  std::size_t header_columns = 0;
  bool columns_readable = true;
  std::size_t data_rows = 0;
};

// Whether the driver keeps what a row produced: a name, a login password or
// notes; or a card, identity or Wi-Fi item holding data, which gets its type
// word as name when it has none.
bool keep_imported_item(VaultItem& item);

// Fails with "empty" when the text holds no row at all, and with "too_large"
// for a text over kMaxImportBytes or with more than kMaxImportRows data rows.
// `now_ms` stamps items whose rows carry no times. Rows are read and mapped
// one at a time, so memory grows with the items kept, not with the rows read.
Result<ImportResult> import_file(std::string_view text, std::int64_t now_ms);

}  // namespace zu::pass
