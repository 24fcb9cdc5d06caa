// The vault item record and its four typed bodies, with their stored JSON
// forms. Items are plain values that own their texts; the texts sit in wiping
// memory because a decrypted item is a secret. Writers emit the exact compact
// bytes in the declared member order, followed by the kept unknown members
// (`extra`) in unsigned byte order. Nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/pass/records/boxed.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

// Members of a JSON object that a record does not define, kept with their values
// and written back after the record's own members. Ordered by unsigned bytes.
using Extra = json::SecretValue::object_t;

enum class ItemType : std::uint8_t { Login, Card, Note, Identity, Wifi, Custom };
enum class FieldKind : std::uint8_t { Text, Hidden };

std::string_view item_type_name(ItemType type) noexcept;  // "login", "card", ...
std::optional<ItemType> item_type_from_name(std::string_view name) noexcept;
std::string_view field_kind_name(FieldKind kind) noexcept;  // "text", "hidden"

struct CustomField {
  SecretString name;
  SecretString value;
  FieldKind kind = FieldKind::Text;
  friend bool operator==(const CustomField&, const CustomField&) = default;
};

struct HistoryEntry {
  SecretString password;
  std::int64_t changed = 0;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct LoginData {
  SecretString username;
  SecretString password;
  std::vector<SecretString> uris;
  SecretString totp;
  Extra extra;
  friend bool operator==(const LoginData&, const LoginData&) = default;
};

struct CardData {
  SecretString cardholder;
  SecretString number;
  SecretString exp_month;
  SecretString exp_year;
  SecretString cvv;
  SecretString pin;
  Extra extra;
  friend bool operator==(const CardData&, const CardData&) = default;
};

struct IdentityData {
  SecretString title;
  SecretString first_name;
  SecretString middle_name;
  SecretString last_name;
  SecretString email;
  SecretString phone;
  SecretString company;
  SecretString address1;
  SecretString address2;
  SecretString city;
  SecretString state;
  SecretString postal_code;
  SecretString country;
  SecretString birthday;
  SecretString document_number;
  SecretString tax_id;
  Extra extra;
  friend bool operator==(const IdentityData&, const IdentityData&) = default;
};

inline constexpr std::string_view kDefaultWifiSecurity = "WPA";

struct WifiData {
  SecretString ssid;
  SecretString password;
  SecretString security{kDefaultWifiSecurity};
  bool hidden = false;
  Extra extra;
  friend bool operator==(const WifiData&, const WifiData&) = default;
};

struct VaultItem {
  std::string id;
  ItemType type = ItemType::Note;
  SecretString name;
  std::optional<std::string> folder_id;
  bool favorite = false;
  SecretString notes;
  std::optional<std::string> icon;
  // The bodies sit on the heap: an item carries at most one, and inline they
  // would make every item the size of all four.
  Boxed<LoginData> login;
  Boxed<CardData> card;
  Boxed<IdentityData> identity;
  Boxed<WifiData> wifi;
  std::vector<CustomField> fields;
  std::vector<HistoryEntry> password_history;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::int64_t password_changed = 0;
  Extra extra;
  friend bool operator==(const VaultItem&, const VaultItem&) = default;
};

// --- Bodies. Text writers append the body's object to `out`; the value
// writers give the same members as a (key-sorted) value; readers take a value
// that must be an object. Reader errors read like
// "invalid type: null, expected a string".
void serialize_login_data(const LoginData& body, SecretString& out);
void serialize_card_data(const CardData& body, SecretString& out);
void serialize_identity_data(const IdentityData& body, SecretString& out);
void serialize_wifi_data(const WifiData& body, SecretString& out);
json::SecretValue serialize_login_data_to_value(const LoginData& body);
json::SecretValue serialize_card_data_to_value(const CardData& body);
json::SecretValue serialize_identity_data_to_value(const IdentityData& body);
json::SecretValue serialize_wifi_data_to_value(const WifiData& body);
Result<LoginData> deserialize_login_data(const json::SecretValue& value);
Result<CardData> deserialize_card_data(const json::SecretValue& value);
Result<IdentityData> deserialize_identity_data(const json::SecretValue& value);
Result<WifiData> deserialize_wifi_data(const json::SecretValue& value);

// --- Items.
// The stored form: compact JSON, members in declared order, then `extra`.
SecretString serialize_vault_item(const VaultItem& item);
// The same members as an in-memory value (keys sorted, so not the stored order).
json::SecretValue serialize_vault_item_to_value(const VaultItem& item);
// Reads an already parsed item object. A missing `id` gets a fresh one.
Result<VaultItem> deserialize_vault_item(const json::SecretValue& value);
Result<VaultItem> deserialize_vault_item(const json::Value& value);
// Parses an item text (repeated keys: the last one wins) and reads it.
Result<VaultItem> parse_vault_item(std::string_view text);

// Options the item text is parsed with: repeated keys last-wins, 127 levels.
inline constexpr json::ReadOptions kItemReadOptions{.duplicates = json::Duplicates::LastWins,
                                                    .max_depth = 127};

// A random version-4 UUID: 36 lower-case characters, 8-4-4-4-12.
std::string new_uuid_v4_string();

}  // namespace zu::pass
