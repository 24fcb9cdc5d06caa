// The records the commands exchange with the front end: the item list and the
// masked item detail built from the open vault, the field paths that reveal
// and copy resolve, the one-time-code rows, and the readers of the values the
// front end sends (items, settings, generator options, update maps). Pure
// functions of their arguments: callers hold whatever lock guards the vault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/pass/generator/generator.hpp"
#include "zu/pass/otp/totp.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/pass/shell/settings.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

// U+2022, the mask of every secret in a detail.
inline constexpr std::string_view kMask = "\xE2\x80\xA2";

// --- Replies (written records).

// {"items":[ItemSummary...],"folders":[{"id","name"}...]} as JSON text, keys in
// declared order, items in id order, folders in display order.
std::string item_list_json(const UnlockedVault& vault);
// The same text, with the items' list texts taken from (and kept in) the
// vault's cache.
std::string item_list_json(UnlockedVault& vault);
// Appends one ItemSummary object.
void append_item_summary(std::string& out, const VaultItem& item);

// A copy of the item with every secret masked; `passkey` is kept (the detail
// drops it itself).
VaultItem masked_item(const VaultItem& item);
// The detail reply: the masked item as a value without `passkey`, plus
// passkeys, cardBrand, strength and modifiedOn; keys sorted at every level.
json::SecretValue item_detail_value(const UnlockedVault& vault, const VaultItem& item);

// A field path ("login.password", "uri.0", "identity.email", ...) resolved
// against the stored item; none when the path names nothing. The empty text
// is a value. `now_ms` is the moment of a "login.totp" code.
std::optional<SecretString> item_field_value(const VaultItem& item, std::string_view path, std::int64_t now_ms);
// One or more ASCII digits, optionally after one "+", within 64 bits.
std::optional<std::uint64_t> parse_decimal_index(std::string_view text);

// {"code","issuer","period","remaining"} for the given second.
json::SecretValue totp_code_value(const TotpParams& params, std::int64_t unix_seconds);
// The rows of every item with a readable one-time-code setting at `now_ms`,
// sorted by the lower-cased name (stable, so equal names keep id order), as
// JSON text; each row's keys in ascending byte order.
std::string totp_all_json(const UnlockedVault& vault, std::int64_t now_ms);

// --- Readers of values sent by the front end.

// The editor's item: the vault's own item reading, with custom fields and
// history entries also accepted in their array forms.
Result<VaultItem> vault_item_from_json_value(const json::Value& value);

// The settings record from one object; absent keys take their defaults,
// unknown keys are dropped.
Result<Settings> settings_from_json_value(const json::Value& object);

// Generator options given by position, in the records' declared field order.
Result<PasswordOptions> password_options_from_json_array(const json::Value& array);
Result<PassphraseOptions> passphrase_options_from_json_array(const json::Value& array);
// The `opts` argument: an object by key, an array by position.
Result<PasswordOptions> password_options_from_value(const json::Value& value);
Result<PassphraseOptions> passphrase_options_from_value(const json::Value& value);

// One download of the update payload: its SHA-256 as text and its size.
struct Download {
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const Download&, const Download&) = default;
};
// An object (other keys ignored) or an array [sha256, size].
Result<Download> deserialize_download(const json::Value& value);
// Maps of the update payload; the first failing entry fails the whole map.
Result<std::map<std::string, std::string>> update_notes_from_json_value(const json::Value& value);
Result<std::map<std::string, Download>> update_downloads_from_json_value(const json::Value& value);

}  // namespace zu::pass
