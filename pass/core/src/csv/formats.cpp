/*
 * Recognises which program wrote a CSV file from its header names and turns that program's rows
 * into vault items. detect_csv_columns settles the format once per file, and map_foreign_row then
 * picks the columns for each row by that format. Most login rows end in build_imported_login,
 * which fills in the id, name, times and addresses in one place. Folder cells go through the
 * caller's ImportFolderState, so the same state must be passed for all rows of a file if equal
 * names are to share a folder.
 */
#include "zu/pass/csv/formats.hpp"

#include <array>
#include <unordered_set>

#include "zu/pass/csv/own_layout.hpp"
#include "zu/pass/itemtools/site_match.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

// Empty entries are unused slots.
struct Signature {
  ImportFormat format;
  // Proton Pass fills all eight slots; a longer signature needs a larger array.
  std::array<std::string_view, 8> required;
  // Fill from the first slot: detect_csv_columns looks only at that one to decide whether the
  // condition exists.
  std::array<std::string_view, 2> one_of;  // all empty: no such condition
};

// Tried in this order; the first that matches decides.
constexpr std::array<Signature, 10> kSignatures{{
    {ImportFormat::OwnExport, {"login_password", "x_zupass"}, {}},
    {ImportFormat::Bitwarden, {"login_password", "login_username"}, {}},
    {ImportFormat::Firefox, {"url", "username", "password", "httprealm"}, {}},
    {ImportFormat::LastPass, {"url", "username", "password", "extra", "name", "grouping"}, {}},
    {ImportFormat::ProtonPass, {"type", "name", "url", "username", "password", "note", "totp", "vault"}, {}},
    {ImportFormat::KeePassXC, {"group", "title", "username", "password", "url"}, {}},
    {ImportFormat::KeePass2, {"account", "login name", "password", "web site"}, {}},
    {ImportFormat::OnePassword, {"title", "url", "username", "password"}, {"otpauth", "archived"}},
    {ImportFormat::OnePassword, {"title", "website", "username", "password"}, {}},
    {ImportFormat::Chrome, {"name", "url", "username", "password"}, {}},
}};

bool blank(std::string_view s) { return unicode_blank(s); }

// Display hosts are copies of address cells; wipe them once used.
struct WipedString {
  std::string text;
  ~WipedString() { secure_wipe(text.data(), text.capacity()); }
};

// The columns of a GenericCsv row that decide whether it gives an item.
constexpr std::array<std::string_view, 7> kGenericUser{"username", "user",       "login",  "email",
                                                       "user name", "login name", "usuario"};
constexpr std::array<std::string_view, 5> kGenericPassword{"password", "pass", "pwd", "contraseña", "clave"};
constexpr std::array<std::string_view, 5> kGenericNotes{"notes", "note", "comments", "extra", "notas"};

// As import_row_cell_view, over a fixed list of names.
std::string_view cell_of(const RowContext& row, std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    const auto it = row.headers.find(name);
    // A row shorter than the header has no cell at this index; the next name is then tried.
    if (it != row.headers.end() && it->second < row.cells.size()) return row.cells[it->second];
  }
  return {};
}

// For files of unknown origin. A row with neither user, password nor notes gives nullopt, even if
// it has a title or an address. The test stands before resolve_import_folder, so that such a row
// does not create a folder.
std::optional<VaultItem> map_generic(const RowContext& row, ImportFolderState& folders, std::int64_t now) {
  const auto name = import_row_cell_view(row, {"name", "title", "account", "site", "service", "nombre",
                                               "título", "titulo"});
  const auto user = cell_of(row, kGenericUser);
  const auto password = cell_of(row, kGenericPassword);
  const auto uri = import_row_cell_view(row, {"url", "uri", "website", "web site", "web", "login_uri", "address"});
  const auto notes = cell_of(row, kGenericNotes);
  const auto totp = import_row_cell_view(row, {"totp", "otp", "otpauth", "2fa"});
  if (password.empty() && user.empty() && notes.empty()) return std::nullopt;
  auto folder = resolve_import_folder(
      folders, import_row_cell_view(row, {"folder", "group", "grouping", "category", "carpeta"}));
  return build_imported_login(name, user, password, uri, totp, notes, std::move(folder), now);
}

VaultItem map_last_pass(const RowContext& row, ImportFolderState& folders, std::int64_t now) {
  const auto url = import_row_cell_view(row, {"url"});
  const bool favorite = import_row_cell_view(row, {"fav"}) == "1";
  auto folder = resolve_import_folder(folders, import_row_cell_view(row, {"grouping"}));
  if (url == "http://sn") {
    VaultItem note = new_note_item(import_row_cell_view(row, {"name"}));
    note.notes = SecretString(import_row_cell_view(row, {"extra"}));
    note.folder_id = std::move(folder);
    note.favorite = favorite;
    // new_note_item sets no times, unlike build_imported_login, so they are set here.
    note.created = now;
    note.modified = now;
    return note;
  }
  VaultItem login = build_imported_login(
      import_row_cell_view(row, {"name"}), import_row_cell_view(row, {"username"}),
      import_row_cell_view(row, {"password"}), url, import_row_cell_view(row, {"totp"}),
      import_row_cell_view(row, {"extra"}), std::move(folder), now);
  login.favorite = favorite;
  return login;
}

// An empty type, "login" and "alias" give a login; any other type becomes a note that keeps the
// name and the note text. Times come from the file where they can be read, otherwise from `now`.
VaultItem map_proton_pass(const RowContext& row, ImportFolderState& folders, std::int64_t now) {
  const SecretString type = unicode_lower(import_row_cell_view(row, {"type"}));
  auto folder = resolve_import_folder(folders, import_row_cell_view(row, {"vault"}));
  const std::int64_t created = importer_parse_timestamp(row, "createtime").value_or(now);
  const std::int64_t modified = importer_parse_timestamp(row, "modifytime").value_or(now);
  const auto name = import_row_cell_view(row, {"name"});
  VaultItem item;
  if (!type.empty() && type.view() != "login" && type.view() != "alias") {
    item = new_note_item(name);
    item.notes = SecretString(import_row_cell_view(row, {"note"}));
    item.folder_id = std::move(folder);
  } else {
    const auto username = import_row_cell_view(row, {"username"});
    const auto email = import_row_cell_view(row, {"email"});
    // The email stands in for a blank username. If both are filled and differ, the username is the
    // login name and the email is kept as a text field, so neither is lost.
    const std::string_view user = blank(username) ? email : username;
    item = build_imported_login(name, user, import_row_cell_view(row, {"password"}),
                                import_row_cell_view(row, {"url"}), import_row_cell_view(row, {"totp"}),
                                import_row_cell_view(row, {"note"}), std::move(folder), now);
    if (!blank(email) && email != user) {
      item.fields.push_back(CustomField{SecretString("Email"), SecretString(email), FieldKind::Text});
    }
  }
  // Replaces the import time that build_imported_login put in, and gives the note branch its
  // times.
  item.created = created;
  item.modified = modified;
  // build_imported_login leaves 0 when there is no password, and that must stay 0. Otherwise the
  // file's modification time is the closest known time of the password, better than the time of
  // the import.
  if (item.password_changed >= 1) item.password_changed = modified;
  return item;
}

}  // namespace

std::string_view import_format_label(ImportFormat format) noexcept {
  switch (format) {
    case ImportFormat::OwnExport: return "Zu Pass";
    case ImportFormat::Chrome: return "Chrome / Google Password Manager";
    case ImportFormat::Bitwarden: return "Bitwarden";
    case ImportFormat::KeePassXC: return "KeePassXC";
    case ImportFormat::KeePass2: return "KeePass 2";
    case ImportFormat::OnePassword: return "1Password";
    case ImportFormat::LastPass: return "LastPass";
    case ImportFormat::Firefox: return "Firefox";
    case ImportFormat::ProtonPass: return "Proton Pass";
    case ImportFormat::GenericCsv: return "CSV";
  }
  // Reached by a value that has no case above. With no default in the switch, compilers can warn
  // when a new format lacks a label.
  return "CSV";
}

ImportFormat detect_csv_columns(std::span<const std::string> header_names) {
  std::unordered_set<std::string, TextHash, std::equal_to<>> names;
  // Trimmed and lowercased, because the signatures are written in lower case. The transparent hash
  // and equality allow lookups by string_view without building a string.
  for (const auto& name : header_names) names.emplace(unicode_lower(unicode_trim(name)).view());
  if (names.empty()) return ImportFormat::GenericCsv;
  // The order matters where one signature contains another. LastPass and Proton Pass files also
  // have name, url, username and password, which is all that Chrome asks for, so Chrome comes
  // last. Likewise KeePassXC has the title, url, username and password of 1Password and must be
  // tried before it.
  for (const Signature& sig : kSignatures) {
    bool all = true;
    for (const std::string_view need : sig.required) all = all && (need.empty() || names.contains(need));
    if (!all) continue;
    // True from the start when the signature has no alternatives. For the first 1Password entry it
    // starts false, and "otpauth" or "archived" must be present.
    bool any = sig.one_of[0].empty();
    for (const std::string_view alt : sig.one_of) any = any || (!alt.empty() && names.contains(alt));
    if (any) return sig.format;
  }
  return ImportFormat::GenericCsv;
}

// Tests the same three name lists by which map_generic accepts a row. If none of these columns
// exists, map_generic returns nullopt for each row of the file. A name added to a list takes
// effect in both places.
bool generic_rows_readable(const HeaderLookup& headers) {
  const auto any = [&headers](std::span<const std::string_view> names) {
    for (const std::string_view name : names) {
      if (headers.contains(name)) return true;
    }
    return false;
  };
  return any(kGenericUser) || any(kGenericPassword) || any(kGenericNotes);
}

// The name is the first of these that is available: the given name, the host of the first address,
// the username. It can still end up blank, which keep_imported_item deals with later. Each call
// makes a new id, so importing a file twice gives separate items.
VaultItem build_imported_login(std::string_view name, std::string_view username, std::string_view password,
                               std::string_view uri_cell, std::string_view totp_cell, std::string_view notes,
                               std::optional<std::string> folder_id, std::int64_t now) {
  LoginData login;
  login.uris = split_uri_cell(uri_cell);
  login.username = SecretString(username);
  // Username, password and notes are stored as they stand, since a space may be part of a
  // password; the one-time code cell is trimmed.
  login.password = SecretString(password);
  login.totp = SecretString(unicode_trim(totp_cell));

  VaultItem item;
  item.id = new_uuid_v4_string();
  item.type = ItemType::Login;
  if (!blank(name)) {
    item.name = SecretString(unicode_trim(name));
  } else if (!login.uris.empty()) {
    // The name below takes its own copy of the text, so the host can be wiped at the end of this
    // block.
    const WipedString host{uri_display_host(login.uris.front().view())};
    item.name = SecretString(unicode_trim(host.text));
  } else {
    item.name = SecretString(unicode_trim(username));
  }
  item.notes = SecretString(notes);
  item.folder_id = std::move(folder_id);
  item.created = now;
  item.modified = now;
  // 0 stands for "no password"; map_proton_pass and the export both rely on it.
  item.password_changed = password.empty() ? 0 : now;
  item.login = std::move(login);
  return item;
}

// Gives nullopt only by way of map_generic; the other formats return an item for any row, and
// keep_imported_item then judges whether it is worth keeping.
std::optional<VaultItem> map_foreign_row(ImportFormat format, const RowContext& row, ImportFolderState& folders,
                                         std::int64_t now) {
  const auto cell = [&row](std::initializer_list<std::string_view> names) {
    return import_row_cell_view(row, names);
  };
  switch (format) {
    case ImportFormat::Chrome:
      return build_imported_login(cell({"name"}), cell({"username"}), cell({"password"}), cell({"url"}), {},
                                  cell({"note", "notes"}), std::nullopt, now);
    case ImportFormat::KeePassXC: {
      // KeePassXC writes the group as a path from the root: "Root/Mail" gives the folder "Mail",
      // and "Root" alone gives none.
      auto folder = resolve_import_folder(folders, cell({"group"}));
      return build_imported_login(cell({"title"}), cell({"username"}), cell({"password"}), cell({"url"}),
                                  cell({"totp"}), cell({"notes"}), std::move(folder), now);
    }
    case ImportFormat::KeePass2:
      return build_imported_login(cell({"account"}), cell({"login name"}), cell({"password"}),
                                  cell({"web site"}), {}, cell({"comments"}), std::nullopt, now);
    case ImportFormat::OnePassword: {
      VaultItem item = build_imported_login(cell({"title"}), cell({"username"}), cell({"password"}),
                                            cell({"url", "website", "urls"}), cell({"otpauth"}), cell({"notes"}),
                                            std::nullopt, now);
      const auto fav = cell({"favorite"});
      item.favorite = fav == "1" || fav == "true";
      return item;
    }
    case ImportFormat::LastPass:
      return map_last_pass(row, folders, now);
    case ImportFormat::Firefox: {
      const auto url = cell({"url"});
      // The Firefox signature has no name column, so the host serves as the name. `host` must
      // outlive the call, which receives a view of its text. An empty host leaves the choice of
      // name to build_imported_login.
      const WipedString host{uri_display_host(url)};
      return build_imported_login(host.text, cell({"username"}), cell({"password"}), url, {}, {}, std::nullopt, now);
    }
    case ImportFormat::ProtonPass:
      return map_proton_pass(row, folders, now);
    // import_file maps these two layouts itself; the cases serve callers that pass every format
    // through here.
    case ImportFormat::OwnExport:
    case ImportFormat::Bitwarden:
      return map_import_row_to_item(row, folders, now);
    case ImportFormat::GenericCsv:
      return map_generic(row, folders, now);
  }
  return map_generic(row, folders, now);
}

}  // namespace zu::pass
