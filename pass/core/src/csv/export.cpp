/*
 * Turns vault items into one CSV text with CRLF line ends. The items are ordered by lowercased
 * name; whatever has no column of its own (custom fields, then typed card, identity and Wi-Fi data
 * as "zupass." lines) is flattened into a single multi-line cell. Values in that cell are escaped
 * first, so one line stays one field, and the finished cell then passes through append_quoted like
 * the other text cells. The two escapings are separate layers, and a reader has to undo the CSV
 * one first.
 */
#include "zu/pass/csv/export.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <unordered_map>

#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

// The longest value, the int64 minimum, takes 20 characters, so to_chars cannot run out of room in
// 24. It writes no terminator, hence the length taken from r.ptr.
SecretString decimal(std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return SecretString(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Needs a non-empty cell, because front() and back() are undefined on an empty view; append_quoted
// returns early for that case. Spaces at either end are quoted so that a reader that trims bare
// cells keeps them.
bool needs_quotes(std::string_view cell) {
  if (cell.find_first_of(",\"\n\r") != std::string_view::npos) return true;
  return cell.front() == ' ' || cell.back() == ' ';
}

// An empty cell adds nothing, not even quotes. Inside quotes a quote is doubled: a"b becomes
// "a""b".
void append_quoted(SecretString& out, std::string_view cell) {
  if (cell.empty()) return;
  if (!needs_quotes(cell)) {
    out.append(cell);
    return;
  }
  out.push_back('"');
  for (const char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_joined(SecretString& out, const std::vector<SecretString>& parts, char sep) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.push_back(sep);
    out.append(parts[i].view());
  }
}

}  // namespace

SecretString quote_csv_cell(std::string_view cell) {
  SecretString out;
  append_quoted(out, cell);
  return out;
}

SecretString write_csv_rows(const std::vector<std::vector<SecretString>>& rows) {
  SecretString out;
  // Each cell may gain two quotes and a comma, each row a CRLF. Doubled inner quotes are not
  // counted, so the reserve is an estimate and the text may still grow past it.
  std::size_t size = 0;
  for (const auto& row : rows) {
    for (const auto& cell : row) size += cell.size() + 3;
    size += 2;
  }
  out.reserve(size);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_quoted(out, row[i].view());
    }
    out.append("\r\n");
  }
  return out;
}

// Keeps a value on one line, since the fields cell separates its entries by line feeds. The
// backslash is escaped too, so that a typed backslash followed by n (written with two backslashes)
// stays distinct from a real line feed (written with one).
SecretString escape_field_value(std::string_view value) {
  SecretString out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Gives one "name: value" line per field in the order of the item. Hidden fields get the prefix
// "hidden:" directly before the name, so the kind survives in plain text.
std::vector<SecretString> custom_fields_to_lines(const std::vector<CustomField>& fields) {
  std::vector<SecretString> lines;
  lines.reserve(fields.size());
  for (const CustomField& f : fields) {
    SecretString line;
    if (f.kind == FieldKind::Hidden) line.append("hidden:");
    line.append(f.name.view());
    line.append(": ");
    line.append(escape_field_value(f.value.view()).view());
    lines.push_back(std::move(line));
  }
  return lines;
}

// Collects the data that has no CSV column, as key and value. The keys are views of string
// literals, so they outlive the vector; the values are copies. Empty values may be included here,
// as export_fields_cell drops them.
std::vector<std::pair<std::string_view, SecretString>> export_item_data_pairs(const VaultItem& item) {
  std::vector<std::pair<std::string_view, SecretString>> pairs;
  pairs.emplace_back("id", SecretString(item.id));
  pairs.emplace_back("created", decimal(item.created));
  pairs.emplace_back("modified", decimal(item.modified));
  // Zero means that no password change is known, as build_imported_login sets it for a login
  // without a password; the line is then left out.
  if (item.password_changed > 0) pairs.emplace_back("passwordChanged", decimal(item.password_changed));
  if (item.icon) pairs.emplace_back("icon", SecretString(*item.icon));
  if (const auto& c = item.card) {
    pairs.emplace_back("cardholder", c->cardholder);
    pairs.emplace_back("number", c->number);
    pairs.emplace_back("expMonth", c->exp_month);
    pairs.emplace_back("expYear", c->exp_year);
    pairs.emplace_back("cvv", c->cvv);
    pairs.emplace_back("pin", c->pin);
  }
  if (const auto& d = item.identity) {
    pairs.emplace_back("title", d->title);
    pairs.emplace_back("firstName", d->first_name);
    pairs.emplace_back("middleName", d->middle_name);
    pairs.emplace_back("lastName", d->last_name);
    pairs.emplace_back("email", d->email);
    pairs.emplace_back("phone", d->phone);
    pairs.emplace_back("company", d->company);
    pairs.emplace_back("address1", d->address1);
    pairs.emplace_back("address2", d->address2);
    pairs.emplace_back("city", d->city);
    pairs.emplace_back("state", d->state);
    pairs.emplace_back("postalCode", d->postal_code);
    pairs.emplace_back("country", d->country);
    pairs.emplace_back("birthday", d->birthday);
    pairs.emplace_back("documentNumber", d->document_number);
    pairs.emplace_back("taxId", d->tax_id);
  }
  if (const auto& w = item.wifi) {
    pairs.emplace_back("ssid", w->ssid);
    pairs.emplace_back("password", w->password);
    pairs.emplace_back("security", w->security);
    pairs.emplace_back("hidden", SecretString(w->hidden ? "true" : "false"));
  }
  return pairs;
}

// Appends to the lines already there, so custom fields come before the "zupass." ones. The prefix
// tells these lines from fields the user made.
void export_fields_cell(std::vector<SecretString>& lines,
                        std::vector<std::pair<std::string_view, SecretString>>&& pairs) {
  for (auto& [key, value] : pairs) {
    if (value.empty()) continue;
    SecretString line("zupass.");
    line.append(key);
    line.append(": ");
    line.append(escape_field_value(value.view()).view());
    lines.push_back(std::move(line));
  }
  // Drops the copied values as soon as they are in the lines, not when the caller's temporary
  // ends.
  pairs.clear();
}

SecretString export_items(std::span<const VaultItem* const> items, std::span<const ExportFolder> folders) {
  // Holds views into `folders`, which must stay unchanged during the call. If an id occurs twice,
  // the later name wins.
  std::unordered_map<std::string_view, std::string_view> folder_names;
  for (const auto& [id, name] : folders) folder_names.insert_or_assign(id, name);

  // Lowercased once per item, not in each comparison. The sort moves indices, so keys[i] keeps
  // belonging to items[i], and items with equal keys stay in input order.
  std::vector<SecretString> keys;
  keys.reserve(items.size());
  for (const VaultItem* item : items) keys.push_back(unicode_lower(item->name.view()));
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&keys](std::size_t a, std::size_t b) { return keys[a].view() < keys[b].view(); });
  keys.clear();

  // Written straight into the text: a table of cells first would only hold a
  // second copy of every secret.
  SecretString out;
  out.append(kCsvExportHeader);
  out.append("\r\n");
  for (const std::size_t index : order) {
    const VaultItem& item = *items[index];
    std::vector<SecretString> lines = custom_fields_to_lines(item.fields);
    export_fields_cell(lines, export_item_data_pairs(item));
    SecretString fields;
    append_joined(fields, lines, '\n');

    std::string_view folder;
    if (item.folder_id) {
      // An id without a matching folder leaves the cell empty; the item is still exported.
      if (const auto it = folder_names.find(*item.folder_id); it != folder_names.end()) folder = it->second;
    }
    SecretString uris;
    if (item.login) append_joined(uris, item.login->uris, ',');

    // Adds the comma after the cell, so the calls below must follow the column order of
    // kCsvExportHeader, and the last column is written by hand with the line end.
    const auto cell = [&out](std::string_view text) {
      append_quoted(out, text);
      out.push_back(',');
    };
    cell(folder);
    cell(item.favorite ? "1" : "");
    cell(item_type_name(item.type));
    cell(item.name.view());
    cell(item.notes.view());
    cell(fields.view());
    cell("0");
    cell(uris.view());
    // Items without a login still write these cells empty, so that every row has the same number
    // of columns.
    cell(item.login ? item.login->username.view() : std::string_view());
    cell(item.login ? item.login->password.view() : std::string_view());
    cell(item.login ? item.login->totp.view() : std::string_view());
    out.append("1\r\n");
  }
  return out;
}

// The pointers refer to the caller's items and are used only during this call.
SecretString export_items(std::span<const VaultItem> items, std::span<const ExportFolder> folders) {
  std::vector<const VaultItem*> refs;
  refs.reserve(items.size());
  for (const VaultItem& item : items) refs.push_back(&item);
  return export_items(std::span<const VaultItem* const>(refs), folders);
}

}  // namespace zu::pass
