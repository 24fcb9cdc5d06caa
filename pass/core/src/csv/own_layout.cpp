/*
 * Builds one vault item from one CSV row whose "fields" cell holds several "name: value" lines.
 * The cell is split first: lines whose name starts with kItemDataPrefix become keyed data, the
 * others become custom fields. The item then starts as a note, takes its common members from the
 * cells and the keyed data, and gets its final type and body from the "type" cell. Login bodies
 * come from the login cells, while card, identity and wifi bodies come from the keyed data.
 */
#include "zu/pass/csv/own_layout.hpp"

#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

// Sorts one line into out.data or out.fields; a line without a colon is dropped. The hidden prefix
// is checked before the data prefix, and the hidden flag matters only to custom fields.
void add_field_line(std::string_view line, FieldLines& out) {
  if (line.find(':') == std::string_view::npos) return;
  bool hidden = false;
  if (line.starts_with(kHiddenFieldPrefix)) {
    hidden = true;
    line.remove_prefix(kHiddenFieldPrefix.size());
  }
  // Searched again because the prefix may have been cut off, which shifts the offsets and can
  // leave no colon at all.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = unicode_trim(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  // Only the one space after the colon belongs to the layout. Further spaces are part of the
  // value: "pin:  12" gives " 12".
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (name.starts_with(kItemDataPrefix)) {
    out.data.emplace_back(name.substr(kItemDataPrefix.size()), unescape_field_value(value));
    return;
  }
  out.fields.push_back(CustomField{SecretString(name), unescape_field_value(value),
                                   hidden ? FieldKind::Hidden : FieldKind::Text});
}

SecretString data_text(const FieldLines& lines, std::string_view key) {
  const SecretString* v = lines.find(key);
  return v ? *v : SecretString();
}

// Gives nullopt when the key is absent, and passes on the parser's result otherwise, so callers
// choose the default with value_or.
std::optional<std::int64_t> data_int(const FieldLines& lines, std::string_view key) {
  const SecretString* v = lines.find(key);
  if (!v) return std::nullopt;
  return parse_i64_decimal(v->view());
}

// True for "1" and for "true" in any mix of ASCII case. The cell is not trimmed, so " true" with
// its five characters is false.
bool favorite_cell(std::string_view cell) {
  if (cell == "1") return true;
  if (cell.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = cell[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "true"[i]) return false;
  }
  return true;
}

}  // namespace

SecretString unescape_field_value(std::string_view value) {
  SecretString out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      if (next == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
      if (next == '\\') {
        out.push_back('\\');
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Searches from the back, so the last of several lines with the same key wins. The pointer refers
// into data and lasts only as long as that vector is left unchanged.
const SecretString* FieldLines::find(std::string_view key) const noexcept {
  for (auto it = data.rbegin(); it != data.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// The text after the last line feed is passed on as a line too. An empty cell or a trailing line
// feed therefore yields one empty line, which add_field_line drops for want of a colon.
FieldLines parse_field_lines(std::string_view cell) {
  FieldLines out;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = cell.find('\n', start);
    if (lf == std::string_view::npos) {
      add_field_line(cell.substr(start), out);
      break;
    }
    add_field_line(cell.substr(start, lf - start), out);
    start = lf + 1;
  }
  return out;
}

VaultItem map_import_row_to_item(const RowContext& row, ImportFolderState& folders, std::int64_t now) {
  const auto cell = [&row](std::string_view name) { return import_row_cell_view(row, {name}); };
  FieldLines lines = parse_field_lines(cell("fields"));

  VaultItem item = new_note_item(cell("name"));
  // An id is taken over only at 8 to 64 bytes; otherwise the item keeps the id that new_note_item
  // left in it.
  if (const SecretString* id = lines.find("id"); id && id->size() >= 8 && id->size() <= 64) {
    item.id.assign(id->data(), id->size());
  }
  item.folder_id = resolve_import_folder(folders, cell("folder"));
  item.favorite = favorite_cell(cell("favorite"));
  item.notes = SecretString(cell("notes"));
  item.created = data_int(lines, "created").value_or(now);
  item.modified = data_int(lines, "modified").value_or(now);
  // Left without a default here because the default depends on the type: now for a login with a
  // password, 0 for a login without one and for wifi.
  const std::optional<std::int64_t> password_changed = data_int(lines, "passwordChanged");
  if (const SecretString* icon = lines.find("icon")) item.icon = std::string(icon->view());

  const SecretString type = unicode_lower(cell("type"));
  const std::string_view word = type.view();
  // A row with no type counts as a login.
  if (word.empty() || word == "login") {
    item.type = ItemType::Login;
    LoginData login;
    login.password = SecretString(cell("login_password"));
    login.username = SecretString(cell("login_username"));
    login.totp = SecretString(cell("login_totp"));
    login.uris = split_uri_cell(cell("login_uri"));
    const bool has_password = !login.password.empty();
    item.login = std::move(login);
    item.password_changed = password_changed.value_or(has_password ? now : 0);
  } else if (word == "card") {
    item.type = ItemType::Card;
    CardData card;
    card.cardholder = data_text(lines, "cardholder");
    card.number = data_text(lines, "number");
    card.exp_month = data_text(lines, "expMonth");
    card.exp_year = data_text(lines, "expYear");
    card.cvv = data_text(lines, "cvv");
    card.pin = data_text(lines, "pin");
    item.card = std::move(card);
  } else if (word == "identity") {
    item.type = ItemType::Identity;
    IdentityData id;
    id.title = data_text(lines, "title");
    id.first_name = data_text(lines, "firstName");
    id.middle_name = data_text(lines, "middleName");
    id.last_name = data_text(lines, "lastName");
    id.email = data_text(lines, "email");
    id.phone = data_text(lines, "phone");
    id.company = data_text(lines, "company");
    id.address1 = data_text(lines, "address1");
    id.address2 = data_text(lines, "address2");
    id.city = data_text(lines, "city");
    id.state = data_text(lines, "state");
    id.postal_code = data_text(lines, "postalCode");
    id.country = data_text(lines, "country");
    id.birthday = data_text(lines, "birthday");
    id.document_number = data_text(lines, "documentNumber");
    id.tax_id = data_text(lines, "taxId");
    item.identity = std::move(id);
  } else if (word == "wifi") {
    item.type = ItemType::Wifi;
    WifiData wifi;
    wifi.ssid = data_text(lines, "ssid");
    wifi.password = data_text(lines, "password");
    wifi.security = data_text(lines, "security");
    if (wifi.security.empty()) wifi.security = SecretString(kDefaultWifiSecurity);
    const SecretString* hidden = lines.find("hidden");
    // Only the exact text "true" counts here, unlike the favorite cell, which also takes "1" and
    // other letter case.
    wifi.hidden = hidden && hidden->view() == "true";
    item.wifi = std::move(wifi);
    item.password_changed = password_changed.value_or(0);
  } else if (word == "custom") {
    item.type = ItemType::Custom;
  } else {
    item.type = ItemType::Note;  // "note" and any word this program does not know
  }
  // Custom fields are kept for every type. Moving them out leaves lines.data untouched, and
  // nothing reads lines.fields afterwards.
  item.fields = std::move(lines.fields);
  return item;
}

}  // namespace zu::pass
