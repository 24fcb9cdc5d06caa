// Vault items and their typed bodies: exact writers and strict readers.
#include "zu/pass/records/item.hpp"

#include <array>
#include <cstdio>

#include "read_util.hpp"
#include "zu/random.hpp"

namespace zu::pass {

using json::SecretValue;
using detail::invalid_type;
using detail::missing_field;
using detail::read_text;
using detail::string_view_of;

namespace {

// The order must match the values of ItemType: item_type_name uses the value as an index and
// item_type_from_name casts the index back. A new type needs its name at the same place, and in
// the error text of deserialize_vault_item.
constexpr std::array<std::string_view, 6> kTypeNames = {"login", "card", "note", "identity", "wifi", "custom"};

// --- writing -----------------------------------------------------------------

void put_key(SecretString& out, std::string_view key, bool& first) {
  // `first` belongs to one object. The caller sets it to true after writing the opening brace and
  // passes the same flag for each member; a nested object needs a flag of its own. One value must
  // follow each key.
  if (!first) out.push_back(',');
  first = false;
  json::write_string_to(out, key);
  out.push_back(':');
}

// An empty value is written as `""`, not left out, so callers decide for themselves whether a
// member appears at all.
void put_text(SecretString& out, std::string_view key, std::string_view value, bool& first) {
  put_key(out, key, first);
  json::write_string_to(out, value);
}

void put_int(SecretString& out, std::string_view key, std::int64_t value, bool& first) {
  put_key(out, key, first);
  char buf[24];
  // %lld wants a long long, hence the cast. The longest value has 20 characters, so with the
  // ending null it fits in 24 and n is the true length.
  const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  out.append(buf, static_cast<std::size_t>(n));
}

void put_bool(SecretString& out, std::string_view key, bool value, bool& first) {
  put_key(out, key, first);
  out.append(value ? "true" : "false");
}

// Goes after the known members. The readers put only keys they do not know in `extra`, so a record
// that was read does not write a key twice.
void put_extra(SecretString& out, const Extra& extra, bool& first) {
  for (const auto& [key, value] : extra) {
    put_key(out, std::string_view(key.data(), key.size()), first);
    json::write_to(out, value);
  }
}

// The text is copied into the string type of SecretValue, so the tree owns its copy and can
// outlive the record it came from.
SecretValue text_value(std::string_view s) { return SecretValue(SecretStdString(s.data(), s.size())); }

void add_extra(SecretValue& obj, const Extra& extra) {
  // `obj` must already be an object, since the pointer is used unchecked. The callers build it
  // with SecretValue::object().
  auto& o = *obj.get_ptr<SecretValue::object_t*>();
  // An extra key equal to one already set replaces that value in the tree, whereas the text
  // writers would write both.
  for (const auto& [key, value] : extra) o.insert_or_assign(key, value);
}

// --- reading -------------------------------------------------------------------

Status read_bool(const SecretValue& v, bool& out) {
  // Takes true and false alone; 0, 1 or "true" are type errors, and `out` then keeps its value.
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status read_uris(const SecretValue& v, std::vector<SecretString>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  // The list is built aside and moved over at the end, so a bad element leaves `out` as it was.
  std::vector<SecretString> uris;
  uris.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    uris.emplace_back(string_view_of(e));
  }
  out = std::move(uris);
  return {};
}

// A body's own text members, by key, in written order.
template <class Body>
struct TextMember {
  std::string_view key;
  // A pointer to member, so one table per body type can serve reading, writing and tree building
  // for any object of that type.
  SecretString Body::*member;
};

template <class Body, std::size_t N>
Status read_text_body(const SecretValue& value, std::string_view struct_name,
                      const std::array<TextMember<Body>, N>& members, Body& body) {
  // The callers have checked that the value is an object, and this dereference relies on it.
  // Members are looked up in the table one by one, and a key found in none of its rows goes to
  // body.extra with its value.
  for (const auto& [key, v] : *value.get_ptr<const SecretValue::object_t*>()) {
    const std::string_view k(key.data(), key.size());
    bool own = false;
    for (const auto& m : members) {
      if (m.key == k) {
        // An error from read_text ends the read here, and the caller then drops the partly filled
        // body.
        ZU_TRY(read_text(v, body.*(m.member)));
        own = true;
        break;
      }
    }
    if (!own) body.extra.insert_or_assign(key, v);
  }
  (void)struct_name;
  return {};
}

template <class Body, std::size_t N>
void write_text_body(const Body& body, const std::array<TextMember<Body>, N>& members, SecretString& out) {
  // Writes each member in the table's order, empty ones included, then the extra ones. The object
  // is appended to `out`, so it can follow a key already written there.
  out.push_back('{');
  bool first = true;
  for (const auto& m : members) put_text(out, m.key, (body.*(m.member)).view(), first);
  put_extra(out, body.extra, first);
  out.push_back('}');
}

template <class Body, std::size_t N>
SecretValue text_body_value(const Body& body, const std::array<TextMember<Body>, N>& members) {
  // The tree twin of write_text_body. As both use one table, they hold the same members.
  SecretValue obj = SecretValue::object();
  for (const auto& m : members) obj[SecretStdString(m.key)] = text_value((body.*(m.member)).view());
  add_extra(obj, body.extra);
  return obj;
}

// One row here is all a new card text member needs besides its field in CardData. The stated size
// must equal the number of rows: with too few rows the remaining ones would hold null member
// pointers, which the loops over the table would then use.
const std::array<TextMember<CardData>, 6> kCardMembers = {{
    {"cardholder", &CardData::cardholder},
    {"number", &CardData::number},
    {"expMonth", &CardData::exp_month},
    {"expYear", &CardData::exp_year},
    {"cvv", &CardData::cvv},
    {"pin", &CardData::pin},
}};

// The keys are camel case and the fields snake case, so each row also serves as the translation
// between the two. The row order is the written order, and the size must match the rows as with
// the card table.
const std::array<TextMember<IdentityData>, 16> kIdentityMembers = {{
    {"title", &IdentityData::title},
    {"firstName", &IdentityData::first_name},
    {"middleName", &IdentityData::middle_name},
    {"lastName", &IdentityData::last_name},
    {"email", &IdentityData::email},
    {"phone", &IdentityData::phone},
    {"company", &IdentityData::company},
    {"address1", &IdentityData::address1},
    {"address2", &IdentityData::address2},
    {"city", &IdentityData::city},
    {"state", &IdentityData::state},
    {"postalCode", &IdentityData::postal_code},
    {"country", &IdentityData::country},
    {"birthday", &IdentityData::birthday},
    {"documentNumber", &IdentityData::document_number},
    {"taxId", &IdentityData::tax_id},
}};

}  // namespace

// The value is used as an index as it stands, so `type` must be one of the six declared types.
std::string_view item_type_name(ItemType type) noexcept { return kTypeNames[static_cast<std::size_t>(type)]; }

// Names are compared exactly, so `Login` finds nothing. `note` is at index 2 and gives the type
// with value 2. The caller decides what an unknown name means.
std::optional<ItemType> item_type_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<ItemType>(i);
  }
  return std::nullopt;
}

// Two kinds exist in the text form, and whatever is not Hidden is written as `text`. read_fields
// accepts these same two words.
std::string_view field_kind_name(FieldKind kind) noexcept { return kind == FieldKind::Hidden ? "hidden" : "text"; }

// --- bodies ----------------------------------------------------------------------

void serialize_login_data(const LoginData& body, SecretString& out) {
  // Login is written by hand, not from a table, because `uris` is a list and a TextMember row can
  // only name a single text.
  out.push_back('{');
  bool first = true;
  put_text(out, "username", body.username.view(), first);
  put_text(out, "password", body.password.view(), first);
  put_key(out, "uris", first);
  out.push_back('[');
  for (std::size_t i = 0; i < body.uris.size(); ++i) {
    // Array elements have no key, so put_key cannot place their commas; the index does it.
    if (i) out.push_back(',');
    json::write_string_to(out, body.uris[i].view());
  }
  out.push_back(']');
  put_text(out, "totp", body.totp.view(), first);
  put_extra(out, body.extra, first);
  out.push_back('}');
}

void serialize_card_data(const CardData& body, SecretString& out) { write_text_body(body, kCardMembers, out); }
void serialize_identity_data(const IdentityData& body, SecretString& out) {
  write_text_body(body, kIdentityMembers, out);
}

void serialize_wifi_data(const WifiData& body, SecretString& out) {
  // By hand for the same reason as login: `hidden` is a boolean, which the text table cannot hold.
  out.push_back('{');
  bool first = true;
  put_text(out, "ssid", body.ssid.view(), first);
  put_text(out, "password", body.password.view(), first);
  put_text(out, "security", body.security.view(), first);
  put_bool(out, "hidden", body.hidden, first);
  put_extra(out, body.extra, first);
  out.push_back('}');
}

// Must keep the same members as serialize_login_data and deserialize_login_data. A member the
// reader lacks would end up in `extra` and be written a second time from there.
SecretValue serialize_login_data_to_value(const LoginData& body) {
  SecretValue obj = SecretValue::object();
  obj["username"] = text_value(body.username.view());
  obj["password"] = text_value(body.password.view());
  SecretValue uris = SecretValue::array();
  for (const auto& u : body.uris) uris.push_back(text_value(u.view()));
  // The list is built apart and moved in, which spares a copy of the addresses.
  obj["uris"] = std::move(uris);
  obj["totp"] = text_value(body.totp.view());
  add_extra(obj, body.extra);
  return obj;
}

SecretValue serialize_card_data_to_value(const CardData& body) { return text_body_value(body, kCardMembers); }
SecretValue serialize_identity_data_to_value(const IdentityData& body) {
  return text_body_value(body, kIdentityMembers);
}

// The tree form of serialize_wifi_data, to be changed together with it and with
// deserialize_wifi_data.
SecretValue serialize_wifi_data_to_value(const WifiData& body) {
  SecretValue obj = SecretValue::object();
  obj["ssid"] = text_value(body.ssid.view());
  obj["password"] = text_value(body.password.view());
  obj["security"] = text_value(body.security.view());
  // Stays a JSON boolean, since read_bool refuses a text here.
  obj["hidden"] = body.hidden;
  add_extra(obj, body.extra);
  return obj;
}

// No member is required: an empty object gives a LoginData with its defaults. A wrong type in a
// known member fails the whole body.
Result<LoginData> deserialize_login_data(const SecretValue& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct LoginData"));
  LoginData body;
  for (const auto& [key, v] : *value.get_ptr<const SecretValue::object_t*>()) {
    const std::string_view k(key.data(), key.size());
    if (k == "username") {
      ZU_TRY(read_text(v, body.username));
    } else if (k == "password") {
      ZU_TRY(read_text(v, body.password));
    } else if (k == "uris") {
      ZU_TRY(read_uris(v, body.uris));
    } else if (k == "totp") {
      ZU_TRY(read_text(v, body.totp));
    } else {
      // Unknown members are kept with their values and written back by both login serializers.
      body.extra.insert_or_assign(key, v);
    }
  }
  return body;
}

Result<CardData> deserialize_card_data(const SecretValue& value) {
  // This check has to come first: read_text_body takes the object pointer without testing it.
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct CardData"));
  CardData body;
  ZU_TRY(read_text_body(value, "struct CardData", kCardMembers, body));
  return body;
}

Result<IdentityData> deserialize_identity_data(const SecretValue& value) {
  // As with cards, the type is tested here because read_text_body relies on it.
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct IdentityData"));
  IdentityData body;
  ZU_TRY(read_text_body(value, "struct IdentityData", kIdentityMembers, body));
  return body;
}

// Like the login reader, it requires no member and keeps unknown ones; `hidden` is the one member
// that is not text.
Result<WifiData> deserialize_wifi_data(const SecretValue& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct WifiData"));
  WifiData body;
  for (const auto& [key, v] : *value.get_ptr<const SecretValue::object_t*>()) {
    const std::string_view k(key.data(), key.size());
    if (k == "ssid") {
      ZU_TRY(read_text(v, body.ssid));
    } else if (k == "password") {
      ZU_TRY(read_text(v, body.password));
    } else if (k == "security") {
      ZU_TRY(read_text(v, body.security));
    } else if (k == "hidden") {
      ZU_TRY(read_bool(v, body.hidden));
    } else {
      body.extra.insert_or_assign(key, v);
    }
  }
  return body;
}

// --- items -------------------------------------------------------------------------

SecretString serialize_vault_item(const VaultItem& item) {
  SecretString out;
  // A starting size that spares the first few growths. Longer items make the buffer grow as they
  // are written.
  out.reserve(256);
  out.push_back('{');
  bool first = true;
  put_text(out, "id", item.id, first);
  put_text(out, "type", item_type_name(item.type), first);
  put_text(out, "name", item.name.view(), first);
  // An item without a folder has no `folderId` key at all, not a null. read_optional_text turns
  // both into an empty optional.
  if (item.folder_id) put_text(out, "folderId", *item.folder_id, first);
  put_bool(out, "favorite", item.favorite, first);
  put_text(out, "notes", item.notes.view(), first);
  if (item.icon) put_text(out, "icon", *item.icon, first);
  // Whether a body is written depends on its presence, not on item.type. An item holding two
  // bodies writes both.
  if (item.login) {
    put_key(out, "login", first);
    serialize_login_data(*item.login, out);
  }
  if (item.card) {
    put_key(out, "card", first);
    serialize_card_data(*item.card, out);
  }
  if (item.identity) {
    put_key(out, "identity", first);
    serialize_identity_data(*item.identity, out);
  }
  if (item.wifi) {
    put_key(out, "wifi", first);
    serialize_wifi_data(*item.wifi, out);
  }
  // `fields` and `passwordHistory` are written even when empty, as `[]`, unlike the optional
  // members above.
  put_key(out, "fields", first);
  out.push_back('[');
  for (std::size_t i = 0; i < item.fields.size(); ++i) {
    if (i) out.push_back(',');
    const auto& f = item.fields[i];
    out.push_back('{');
    // Each field object starts with its own flag. Using the outer `first`, which is false by now,
    // would put a comma right after the opening brace.
    bool f_first = true;
    put_text(out, "name", f.name.view(), f_first);
    put_text(out, "value", f.value.view(), f_first);
    put_text(out, "kind", field_kind_name(f.kind), f_first);
    out.push_back('}');
  }
  out.push_back(']');
  put_key(out, "passwordHistory", first);
  out.push_back('[');
  for (std::size_t i = 0; i < item.password_history.size(); ++i) {
    if (i) out.push_back(',');
    const auto& h = item.password_history[i];
    out.push_back('{');
    // A fresh flag per entry, for the same reason as with the fields.
    bool h_first = true;
    put_text(out, "password", h.password.view(), h_first);
    put_int(out, "changed", h.changed, h_first);
    out.push_back('}');
  }
  out.push_back(']');
  put_int(out, "created", item.created, first);
  put_int(out, "modified", item.modified, first);
  put_int(out, "passwordChanged", item.password_changed, first);
  // Unknown members go last, after `passwordChanged`, and share the item's comma flag.
  put_extra(out, item.extra, first);
  out.push_back('}');
  return out;
}

// Gives the same members as serialize_vault_item, but as a tree. The two must be changed together,
// along with deserialize_vault_item.
SecretValue serialize_vault_item_to_value(const VaultItem& item) {
  SecretValue obj = SecretValue::object();
  obj["id"] = text_value(item.id);
  obj["type"] = text_value(item_type_name(item.type));
  obj["name"] = text_value(item.name.view());
  // Left out when absent, as in the text form, so the tree has no null members for missing
  // options.
  if (item.folder_id) obj["folderId"] = text_value(*item.folder_id);
  obj["favorite"] = item.favorite;
  obj["notes"] = text_value(item.notes.view());
  if (item.icon) obj["icon"] = text_value(*item.icon);
  if (item.login) obj["login"] = serialize_login_data_to_value(*item.login);
  if (item.card) obj["card"] = serialize_card_data_to_value(*item.card);
  if (item.identity) obj["identity"] = serialize_identity_data_to_value(*item.identity);
  if (item.wifi) obj["wifi"] = serialize_wifi_data_to_value(*item.wifi);
  SecretValue fields = SecretValue::array();
  for (const auto& f : item.fields) {
    SecretValue fo = SecretValue::object();
    fo["name"] = text_value(f.name.view());
    fo["value"] = text_value(f.value.view());
    // The kind is stored by name, not by number, which is the form read_fields understands.
    fo["kind"] = text_value(field_kind_name(f.kind));
    fields.push_back(std::move(fo));
  }
  obj["fields"] = std::move(fields);
  SecretValue history = SecretValue::array();
  for (const auto& h : item.password_history) {
    SecretValue ho = SecretValue::object();
    ho["password"] = text_value(h.password.view());
    ho["changed"] = h.changed;
    history.push_back(std::move(ho));
  }
  obj["passwordHistory"] = std::move(history);
  obj["created"] = item.created;
  obj["modified"] = item.modified;
  obj["passwordChanged"] = item.password_changed;
  // Runs after the known members are set, because add_extra replaces a key that is already there.
  add_extra(obj, item.extra);
  return obj;
}

namespace {

Status read_optional_text(const SecretValue& v, std::optional<std::string>& out) {
  // A null clears the optional, so `"folderId":null` means the same as no folderId. An empty
  // string is different: it gives an optional that holds "".
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out.emplace(string_view_of(v));
  return {};
}

template <class Body, class Reader>
Status read_body(const SecretValue& v, Boxed<Body>& out, Reader reader) {
  // A null body is taken as no body. Otherwise `reader` does the work, its type check included,
  // and an error from it leaves `out` unchanged.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  out = ZU_TRY(reader(v));
  return {};
}

Status read_fields(const SecretValue& v, std::vector<CustomField>& out) {
  // Each field needs a name and a value, while `kind` may be missing and then keeps the default of
  // CustomField. The list replaces `out` only when the whole of it is good.
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<CustomField> fields;
  fields.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_object()) return std::unexpected(invalid_type(e, "struct CustomField"));
    CustomField f;
    // Flags are needed because an empty name or value is allowed and looks just like an absent one
    // afterwards.
    bool has_name = false, has_value = false;
    for (const auto& [key, m] : *e.get_ptr<const SecretValue::object_t*>()) {
      const std::string_view k(key.data(), key.size());
      if (k == "name") {
        ZU_TRY(read_text(m, f.name));
        has_name = true;
      } else if (k == "value") {
        ZU_TRY(read_text(m, f.value));
        has_value = true;
      } else if (k == "kind") {
        if (!m.is_string()) return std::unexpected(invalid_type(m, "a string"));
        // The two words are matched exactly. A third one is an error, so a kind this code does not
        // know is refused and not turned into plain text. Other unknown keys of a field are
        // skipped, not kept.
        const auto s = string_view_of(m);
        if (s == "text") {
          f.kind = FieldKind::Text;
        } else if (s == "hidden") {
          f.kind = FieldKind::Hidden;
        } else {
          return fail("unknown variant of `kind`, expected `text` or `hidden`");
        }
      }
    }
    if (!has_name) return std::unexpected(missing_field("name"));
    if (!has_value) return std::unexpected(missing_field("value"));
    fields.push_back(std::move(f));
  }
  out = std::move(fields);
  return {};
}

Status read_history(const SecretValue& v, std::vector<HistoryEntry>& out) {
  // Both `password` and `changed` are required in an entry, and unknown keys in it are skipped.
  // One bad entry fails the whole list and leaves `out` as it was.
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<HistoryEntry> history;
  history.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_object()) return std::unexpected(invalid_type(e, "struct HistoryEntry"));
    HistoryEntry h;
    // `changed` may well be 0 and a password may be empty, so presence is tracked apart from the
    // values.
    bool has_password = false, has_changed = false;
    for (const auto& [key, m] : *e.get_ptr<const SecretValue::object_t*>()) {
      const std::string_view k(key.data(), key.size());
      if (k == "password") {
        ZU_TRY(read_text(m, h.password));
        has_password = true;
      } else if (k == "changed") {
        h.changed = ZU_TRY(detail::read_i64(m, "changed"));
        has_changed = true;
      }
    }
    if (!has_password) return std::unexpected(missing_field("password"));
    if (!has_changed) return std::unexpected(missing_field("changed"));
    history.push_back(std::move(h));
  }
  out = std::move(history);
  return {};
}

}  // namespace

// `type` and `name` are required, `id` is filled in when absent, and the rest keeps the defaults
// of VaultItem. Nothing here ties `type` to the bodies: an item of type `note` that also has a
// `card` is accepted with both.
Result<VaultItem> deserialize_vault_item(const SecretValue& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct VaultItem"));
  VaultItem item;
  // Members arrive in the order of the object, so what is missing can be told only after the loop.
  bool has_id = false, has_type = false, has_name = false;
  for (const auto& [key, v] : *value.get_ptr<const SecretValue::object_t*>()) {
    const std::string_view k(key.data(), key.size());
    if (k == "id") {
      ZU_TRY(read_text(v, item.id));
      has_id = true;
    } else if (k == "type") {
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      const auto t = item_type_from_name(string_view_of(v));
      if (!t) {
        return fail("unknown variant of `type`, expected one of `login`, `card`, `note`, `identity`, `wifi`, `custom`");
      }
      // Reached only with a known name; any other word has already ended the read, so no item
      // carries a type outside the table.
      item.type = *t;
      has_type = true;
    } else if (k == "name") {
      ZU_TRY(read_text(v, item.name));
      has_name = true;
    } else if (k == "folderId") {
      ZU_TRY(read_optional_text(v, item.folder_id));
    } else if (k == "favorite") {
      ZU_TRY(read_bool(v, item.favorite));
    } else if (k == "notes") {
      ZU_TRY(read_text(v, item.notes));
    } else if (k == "icon") {
      ZU_TRY(read_optional_text(v, item.icon));
    } else if (k == "login") {
      ZU_TRY(read_body(v, item.login, deserialize_login_data));
    } else if (k == "card") {
      ZU_TRY(read_body(v, item.card, deserialize_card_data));
    } else if (k == "identity") {
      ZU_TRY(read_body(v, item.identity, deserialize_identity_data));
    } else if (k == "wifi") {
      ZU_TRY(read_body(v, item.wifi, deserialize_wifi_data));
    } else if (k == "fields") {
      ZU_TRY(read_fields(v, item.fields));
    } else if (k == "passwordHistory") {
      ZU_TRY(read_history(v, item.password_history));
    } else if (k == "created") {
      item.created = ZU_TRY(detail::read_i64(v, "created"));
    } else if (k == "modified") {
      item.modified = ZU_TRY(detail::read_i64(v, "modified"));
    } else if (k == "passwordChanged") {
      item.password_changed = ZU_TRY(detail::read_i64(v, "passwordChanged"));
    } else {
      // Kept at the item's top level and written back by both item serializers.
      item.extra.insert_or_assign(key, v);
    }
  }
  // A text without an id gets a new random one at each read, so the caller must store the item to
  // keep that id. An `id` that is present but empty is not replaced here.
  if (!has_id) item.id = new_uuid_v4_string();
  if (!has_type) return std::unexpected(missing_field("type"));
  if (!has_name) return std::unexpected(missing_field("name"));
  return item;
}

Result<VaultItem> deserialize_vault_item(const json::Value& value) {
  // Converts a plain tree into a SecretValue, which lets the one reader above serve both kinds of
  // tree.
  return deserialize_vault_item(SecretValue(value));
}

Result<VaultItem> parse_vault_item(std::string_view text) {
  // Syntax faults end here with the parser's error; the shape of the item is checked afterwards by
  // deserialize_vault_item.
  auto value = ZU_TRY(json::parse<SecretValue>(text, kItemReadOptions));
  return deserialize_vault_item(value);
}

std::string new_uuid_v4_string() {
  std::array<std::uint8_t, 16> b{};
  // 16 random bytes give 128 bits, of which the next two lines fix six, leaving 122 random.
  random_fill(b);
  // The high half of byte 6 is the version number, 4: 0xA7 becomes 0x47.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 are the variant and must be 10, so 0x12 becomes 0x92 and 0xFF
  // becomes 0xBF. The digit written first is therefore 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 hex digits and 4 dashes.
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // The high half goes first, so 0x4F is written as `4f`.
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace zu::pass
