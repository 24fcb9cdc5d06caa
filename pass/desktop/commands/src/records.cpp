// The item list, the masked detail, field paths and one-time-code rows.
#include <algorithm>
#include <charconv>

#include "zu/json_plain.hpp"
#include "zu/pass/commands/records.hpp"
#include "zu/pass/itemtools/card.hpp"
#include "zu/pass/itemtools/item_passkeys.hpp"
#include "zu/pass/itemtools/item_text.hpp"
#include "zu/pass/itemtools/strength.hpp"
#include "zu/pass/records/item_utils.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/unicode.hpp"

namespace zu::pass {
namespace {

using json::SecretValue;

// Keys are this file's own ASCII names: written as they are.
void put_key(std::string& out, std::string_view key, bool first = false) {
  // The first member of an object must be written with first set. The other put_ helpers that take
  // a key always write a leading comma, so none of them can open an object.
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out += "\":";
}

// A text that needs no escaping is copied whole (the list writes thousands).
void put_string(std::string& out, std::string_view value) {
  if (json::is_plain(value)) {
    out.push_back('"');
    out.append(value);
    out.push_back('"');
  } else {
    json::write_string_to(out, value);
  }
}

void put_text(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  put_string(out, value);
}

// The key is written even without a value, so a reader can tell null, nothing set, from an empty
// text.
void put_opt_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  put_key(out, key);
  if (value)
    put_string(out, *value);
  else
    out += "null";
}

void put_bool(std::string& out, std::string_view key, bool value) {
  put_key(out, key);
  out += value ? "true" : "false";
}

void put_int(std::string& out, std::string_view key, std::int64_t value) {
  put_key(out, key);
  // The longest 64-bit value, the lowest negative one, takes 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

bool blank(const SecretString& s) { return unicode_trim(s.view()).empty(); }

// One bullet for a text that holds anything, the empty text otherwise.
void mask(SecretString& s) {
  if (!s.empty()) s = SecretString(kMask);
}

void mask_card_number(SecretString& number) {
  std::string digits = card_digits(number.view());
  // With the digits 4111111111111234 the result is four masks, a space and 1234. One to three
  // digits give a single mask, and a number without digits becomes empty even if it held other
  // characters.
  if (digits.size() >= 4) {
    std::string shown;
    for (int i = 0; i < 4; ++i) shown += kMask;
    shown += ' ';
    shown += digits.substr(digits.size() - 4);
    number = SecretString(shown);
  } else if (!digits.empty()) {
    number = SecretString(kMask);
  } else {
    number = SecretString();
  }
  // A plain std::string does not clear its memory when it is destroyed, so the full number is
  // wiped by hand.
  secure_wipe(digits.data(), digits.size());
}

SecretValue text_value(std::string_view s) { return SecretValue(SecretStdString(s.data(), s.size())); }

SecretString copy_of(std::string_view s) { return SecretString(s); }

// The item's type and its body must agree before a password is scored. Other types and empty
// passwords give no score, which item_detail_value writes as null.
std::optional<std::uint32_t> strength_of(const VaultItem& item) {
  const SecretString* password = nullptr;
  if (item.type == ItemType::Login && item.login) password = &item.login->password;
  if (item.type == ItemType::Wifi && item.wifi) password = &item.wifi->password;
  if (!password || password->empty()) return std::nullopt;
  const std::string_view inputs[] = {item.name.view()};
  return password_strength_score(password->view(), inputs).score;
}

template <class List>
auto element_at(const List& list, std::string_view rest) -> const typename List::value_type* {
  // The index is compared in 64 bits before it is narrowed, so a huge number cannot wrap round to
  // a valid position. The pointer returned leads into the list and lasts only while the list is
  // unchanged.
  auto i = parse_decimal_index(rest);
  if (!i || *i >= list.size()) return nullptr;
  return &list[static_cast<std::size_t>(*i)];
}

}  // namespace

namespace {

// Subtitle and search text come from the caller, so the cached and the freshly built list share
// one writer and one member order.
void put_item_summary(std::string& out, const VaultItem& item, std::string_view subtitle, std::string_view search) {
  out.push_back('{');
  put_key(out, "id", true);
  put_string(out, item.id);
  put_text(out, "kind", item_type_name(item.type));
  put_text(out, "name", item.name.view());
  put_text(out, "subtitle", subtitle);
  put_opt_text(out, "folderId", item.folder_id);
  put_bool(out, "favorite", item.favorite);
  // This tells only that the setting is not blank; a setting that yields no code still counts.
  put_bool(out, "hasTotp", item.login && !blank(item.login->totp));
  // The key's presence alone marks a conflict, whatever value it holds.
  put_bool(out, "conflict", item.extra.find("conflictOf") != item.extra.end());
  put_opt_text(out, "icon", item.icon);
  put_int(out, "created", item.created);
  put_int(out, "modified", item.modified);
  put_text(out, "search", search);
  out.push_back('}');
}

// The summary's size when no text needs escaping: its keys, punctuation and
// integers come to well under this beside the texts.
constexpr std::size_t kSummaryFrame = 224;

// Closes the items array first and the whole object last, so the caller must have opened the
// object and its items array and left both open.
void put_folders(std::string& out, const UnlockedVault& vault) {
  out += "],\"folders\":[";
  bool first = true;
  for (const auto& f : sorted_folder_entries(vault.index)) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    put_key(out, "id", true);
    json::write_string_to(out, f.id);
    put_text(out, "name", f.entry.name);
    out.push_back('}');
  }
  out += "]}";
}

}  // namespace

void append_item_summary(std::string& out, const VaultItem& item) {
  // The views point into temporaries that live until the end of this full expression, which is
  // long enough for the call that writes them.
  put_item_summary(out, item, item_subtitle(item).view(), item_search_text(item).view());
}

std::string item_list_json(const UnlockedVault& vault) {
  std::string out;
  // A rough guess per item; longer texts only make the string grow.
  out.reserve(64 + vault.items.size() * 256);
  out += "{\"items\":[";
  bool first = true;
  for (const auto& [id, item] : vault.items) {
    if (!first) out.push_back(',');
    first = false;
    append_item_summary(out, item);
  }
  put_folders(out, vault);
  return out;
}

std::string item_list_json(UnlockedVault& vault) {
  // The texts of each item, from the cache (built again for the items whose
  // sealed record changed), noted with the size they take.
  struct Row {
    // These pointers are kept after the visit ends, so neither the items nor the cached texts may
    // move or be freed until the rows are written.
    const VaultItem* item;
    const ItemTextCache::Texts* texts;  // none: the cache could not keep them
  };
  std::vector<Row> rows;
  rows.reserve(vault.items.size());
  std::size_t size = 64;
  visit_item_texts(vault, [&](const VaultItem& item, const ItemTextCache::Texts& t) {
    // An empty stamp marks texts that must not be used after the callback. Such a row keeps no
    // pointer to them, and the second loop builds its texts again.
    rows.push_back({&item, t.stamp.empty() ? nullptr : &t});
    // The sizes are added while the texts are at hand, so that one allocation usually holds the
    // list. Escapes and folders are not counted and may still make it grow.
    size += kSummaryFrame + item.id.size() + item.name.size() + t.subtitle.size() + t.search.size() +
            (item.folder_id ? item.folder_id->size() : 0) + (item.icon ? item.icon->size() : 0);
  });
  std::string out;
  out.reserve(size);
  out += "{\"items\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (rows[i].texts) {
      put_item_summary(out, *rows[i].item, rows[i].texts->subtitle.view(), rows[i].texts->search.view());
    } else {
      append_item_summary(out, *rows[i].item);
    }
  }
  put_folders(out, vault);
  return out;
}

// Works on a full copy, so the caller's item keeps its secrets. What is not named below, such as
// notes and the user name, stays readable.
VaultItem masked_item(const VaultItem& item) {
  VaultItem m = item;
  if (m.login) {
    mask(m.login->password);
    // A setting of spaces alone counts as none and becomes empty, in step with hasTotp in the
    // list; mask would show a bullet for it.
    m.login->totp = blank(m.login->totp) ? SecretString() : SecretString(kMask);
  }
  if (m.card) {
    mask_card_number(m.card->number);
    mask(m.card->cvv);
    mask(m.card->pin);
  }
  if (m.identity) {
    mask(m.identity->document_number);
    mask(m.identity->tax_id);
  }
  if (m.wifi) mask(m.wifi->password);
  for (auto& f : m.fields)
    if (f.kind == FieldKind::Hidden) mask(f.value);
  // Old passwords are masked without looking at them, so an empty one shows a bullet too.
  for (auto& h : m.password_history) h.password = SecretString(kMask);
  return m;
}

SecretValue item_detail_value(const UnlockedVault& vault, const VaultItem& item) {
  VaultItem copy = masked_item(item);
  // The raw passkey entry must go before the copy is serialized, or it would appear in the detail.
  // The views added below are made from the original item.
  copy.extra.erase("passkey");
  SecretValue out = serialize_vault_item_to_value(copy);
  // The copy still holds readable texts such as the notes, so it is cleared as soon as the value
  // has been built from it.
  zeroize_item(copy);

  SecretValue passkeys = SecretValue::array();
  for (const auto& view : item_passkey_views(item)) passkeys.push_back(SecretValue(view));
  out["passkeys"] = std::move(passkeys);
  // Brand and strength are worked out from the original item, because the masked copy no longer
  // has the full number or the password.
  out["cardBrand"] = text_value(item.card ? card_brand_name(card_brand(item.card->number.view())) : "");
  if (auto s = strength_of(item))
    out["strength"] = *s;
  else
    out["strength"] = nullptr;
  SecretValue modified_on = nullptr;
  // Two lookups lead to the name: the item's index entry gives a device key, and the device table
  // gives the name. If either is missing, modifiedOn stays null.
  if (auto e = vault.index.items.find(item.id); e != vault.index.items.end()) {
    if (auto d = vault.index.devices.find(e->second.d); d != vault.index.devices.end())
      modified_on = text_value(d->second.name);
  }
  out["modifiedOn"] = std::move(modified_on);
  return out;
}

std::optional<std::uint64_t> parse_decimal_index(std::string_view text) {
  // from_chars does not accept a plus sign, so one is taken off here. "+7" and "007" both give 7,
  // while "+", "++1" and "-1" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  // The text is all digits by now, so what can still fail is a number above the 64-bit range.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

// No value means that the path leads nowhere in this item: an unknown head, an absent body or an
// index past the end. An unknown member of a login or card gives an empty text instead.
std::optional<SecretString> item_field_value(const VaultItem& item, std::string_view path, std::int64_t now_ms) {
  const auto dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  // Only the first dot splits the path: "login.password" gives login and password, and a path
  // without a dot leaves rest empty.
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (head == "name") return item.name;
  if (head == "notes") return item.notes;
  if (head == "login") {
    if (!item.login) return std::nullopt;
    const auto& l = *item.login;
    if (rest == "username") return l.username;
    if (rest == "password") return l.password;
    if (rest == "totpSecret") return l.totp;
    if (rest == "totp") {
      auto params = parse_otp_uri(l.totp.view());
      // A setting that does not parse gives an empty code, not a missing value.
      return params ? totp_code_at_millis(*params, now_ms) : SecretString();
    }
    return SecretString();
  }
  if (head == "uri") {
    if (!item.login) return std::nullopt;
    const auto* uri = element_at(item.login->uris, rest);
    if (!uri) return std::nullopt;
    return *uri;
  }
  if (head == "card") {
    if (!item.card) return std::nullopt;
    const auto& c = *item.card;
    if (rest == "cardholder") return c.cardholder;
    if (rest == "cvv") return c.cvv;
    if (rest == "pin") return c.pin;
    if (rest == "number") {
      std::string digits = card_digits(c.number.view());
      SecretString out(digits);
      secure_wipe(digits.data(), digits.size());
      return out;
    }
    if (rest == "expiry") {
      // Month 04 and year 2030 come out as 04/2030; the stored texts are joined unchanged.
      SecretString out = c.exp_month;
      out.push_back('/');
      out.append(c.exp_year.view());
      return out;
    }
    return SecretString();
  }
  if (head == "wifi") {
    if (!item.wifi) return std::nullopt;
    return rest == "password" ? item.wifi->password : item.wifi->ssid;
  }
  if (head == "field") {
    const auto* f = element_at(item.fields, rest);
    if (!f) return std::nullopt;
    return f->value;
  }
  if (head == "history") {
    const auto* h = element_at(item.password_history, rest);
    if (!h) return std::nullopt;
    return h->password;
  }
  if (head == "identity") {
    if (!item.identity) return std::nullopt;
    // Identity members are found by their serialized key, so the names accepted here follow the
    // serializer. A key that is absent or not a text gives no value.
    SecretValue body = serialize_identity_data_to_value(*item.identity);
    auto it = body.find(rest);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const SecretStdString&>();
    return copy_of(std::string_view(s.data(), s.size()));
  }
  return std::nullopt;
}

SecretValue totp_code_value(const TotpParams& params, std::int64_t unix_seconds) {
  // A period of zero would divide by zero below, so it counts as 30 seconds.
  const std::int64_t period = params.period == 0 ? 30 : params.period;
  // Times before the epoch count as 0, which keeps the remainder below from going negative.
  const std::int64_t seconds = std::max<std::int64_t>(0, unix_seconds);
  SecretValue out = SecretValue::object();
  SecretString code = totp_code(params, seconds / period);
  out["code"] = text_value(code.view());
  out["issuer"] = text_value(params.issuer.view());
  out["period"] = period;
  // Runs from the full period down to 1, never 0. With a period of 30, second 59 is in step 1 with
  // 1 second left, and second 60 starts step 2 with 30 left.
  out["remaining"] = period - seconds % period;
  return out;
}

std::string totp_all_json(const UnlockedVault& vault, std::int64_t now_ms) {
  struct Row {
    SecretString key;
    TotpEntry entry;
  };
  std::vector<Row> rows;
  rows.reserve(vault.items.size());
  for (const auto& [id, item] : vault.items) {
    if (!item.login) continue;
    auto entry = totp_code_now_from_setting(item, now_ms);
    if (!entry) continue;
    // The lower-case name is made once per row, not in each comparison. Items that yield no code
    // were skipped above and do not appear in the result.
    rows.push_back(Row{unicode_lower(item.name.view()), std::move(*entry)});
  }
  // Positions are sorted, not rows: moving a row would copy and wipe its texts.
  std::vector<std::uint32_t> order(rows.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Rows whose names differ only in case compare equal, and the stable sort keeps them in the
  // order of vault.items.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return rows[a].key.view() < rows[b].key.view(); });
  // Written member by member in ascending key order, as the value would be.
  std::string out;
  out.reserve(2 + rows.size() * 128);
  out.push_back('[');
  for (std::size_t i = 0; i < order.size(); ++i) {
    const TotpEntry& e = rows[order[i]].entry;
    if (i) out.push_back(',');
    out.push_back('{');
    put_key(out, "account", true);
    json::write_string_to(out, e.account.view());
    put_text(out, "code", e.code.view());
    put_text(out, "id", e.id);
    put_text(out, "name", e.name.view());
    put_int(out, "period", e.period);
    put_int(out, "remaining", e.remaining);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace zu::pass
