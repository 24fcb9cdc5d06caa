/*
 * Reads a whole CSV text into items, folders and counts. The first row is taken as the header and
 * settles the format for the file; each later row is mapped to an item, which keep_imported_item
 * then accepts or rejects. Every data row thus adds either one item or one to the skipped count.
 * Exceeding a limit fails the whole import and returns no partial result.
 */
#include "zu/pass/csv/import.hpp"

#include <initializer_list>

#include "zu/pass/csv/own_layout.hpp"
#include "zu/pass/csv/reader.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

// Tests for empty, not blank: a cell of spaces counts as text. The pointers must not be null.
bool any_text(std::initializer_list<const SecretString*> texts) {
  for (const SecretString* t : texts) {
    if (!t->empty()) return true;
  }
  return false;
}

// Typed data that an empty name alone must not throw away.
bool holds_typed_data(const VaultItem& item) {
  switch (item.type) {
    case ItemType::Card:
      if (const auto& c = item.card) {
        return any_text({&c->cardholder, &c->number, &c->exp_month, &c->exp_year, &c->cvv, &c->pin});
      }
      return false;
    case ItemType::Identity:
      if (const auto& d = item.identity) {
        return any_text({&d->title, &d->first_name, &d->middle_name, &d->last_name, &d->email, &d->phone,
                         &d->company, &d->address1, &d->address2, &d->city, &d->state, &d->postal_code,
                         &d->country, &d->birthday, &d->document_number, &d->tax_id});
      }
      return false;
    case ItemType::Wifi:
      // The security always has a value (its default), so it does not count.
      if (const auto& w = item.wifi) return any_text({&w->ssid, &w->password});
      return false;
    // Logins and notes need no case, as keep_imported_item has already looked at their password
    // and notes.
    default:
      return false;
  }
}

}  // namespace

// Decides whether a mapped row is worth keeping, and may change the item: a card, identity or
// Wi-Fi entry with data but no name is named after its type. A login with only a username passes
// by the first test, because build_imported_login has used the username as its name.
bool keep_imported_item(VaultItem& item) {
  if (!unicode_blank(item.name.view())) return true;
  if (item.login && !item.login->password.empty()) return true;
  if (!unicode_blank(item.notes.view())) return true;
  if (holds_typed_data(item)) {
    item.name = SecretString(item_type_name(item.type));
    return true;
  }
  return false;
}

Result<ImportResult> import_file(std::string_view text, std::int64_t now_ms) {
  if (text.size() > kMaxImportBytes) return fail(std::string(kImportTooLargeError));
  CsvRowReader reader(text);
  const std::optional<CsvRowView> header = reader.next();
  if (!header) return fail(std::string(kImportEmptyError));

  const std::vector<std::string> names = normalize_csv_headers(*header);
  ImportResult result;
  result.format = detect_csv_columns(names);
  const HeaderLookup headers = build_header_lookup(names);
  const bool own_layout = result.format == ImportFormat::OwnExport || result.format == ImportFormat::Bitwarden;
  result.delimiter = reader.delimiter();
  result.header_columns = header->size();
  // A known format has matched its required columns. An unreadable generic file is not an error:
  // the loop still runs, counts its rows and skips them, and this flag lets the caller explain
  // why.
  result.columns_readable = result.format != ImportFormat::GenericCsv || generic_rows_readable(headers);

  // Shared by all rows, so that a folder name met again gives the id made for it the first time.
  ImportFolderState folders;
  const auto keep = [&result](VaultItem& item) {
    if (keep_imported_item(item)) {
      result.items.push_back(item);
    } else {
      ++result.skipped;
    }
  };
  std::size_t rows = 0;
  while (const std::optional<CsvRowView> cells = reader.next()) {
    // Skipped rows count towards the limit too; exactly kMaxImportRows rows are still accepted.
    if (++rows > kMaxImportRows) return fail(std::string(kImportTooLargeError));
    const RowContext row{headers, *cells};
    if (own_layout) {
      VaultItem item = map_import_row_to_item(row, folders, now_ms);
      keep(item);
    } else if (std::optional<VaultItem> item = map_foreign_row(result.format, row, folders, now_ms)) {
      keep(*item);
    } else {
      ++result.skipped;
    }
  }
  // Moved out only after the last row, because by_name holds indices into this vector.
  result.folders = std::move(folders.folders);
  result.unclosed_quote_line = reader.unclosed_quote_line();
  result.data_rows = rows;
  return result;
}

}  // namespace zu::pass
