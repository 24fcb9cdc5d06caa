// Passkeys kept on an item under its extra member "passkey".
#include "zu/pass/itemtools/item_passkeys.hpp"

namespace zu::pass {

using json::SecretValue;

namespace {

// Built on the first call and shared afterwards, so lookups don't allocate the key again.
const SecretStdString& passkey_key() {
  static const SecretStdString key(kPasskeyExtraKey.data(), kPasskeyExtraKey.size());
  return key;
}

// Tests the raw JSON instead of a parsed Passkey, so an entry that deserialize_passkey rejects can
// still be found by its id. A non-object, or a missing or non-string member, counts as no match.
bool has_credential_id(const SecretValue& v, std::string_view id) {
  if (!v.is_object()) return false;
  const auto it = v.find("credentialId");
  if (it == v.end() || !it->is_string()) return false;
  const auto& s = *it->get_ptr<const SecretValue::string_t*>();
  return std::string_view(s.data(), s.size()) == id;
}

}  // namespace

// Accepts a list or a single bare object. Entries that don't deserialize are skipped, so the
// result can be shorter than the stored list.
std::vector<Passkey> item_passkeys(const VaultItem& item) {
  std::vector<Passkey> out;
  const auto it = item.extra.find(passkey_key());
  if (it == item.extra.end()) return out;
  const SecretValue& v = it->second;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!e.is_object()) continue;
      if (auto p = deserialize_passkey(e)) out.push_back(std::move(*p));
    }
  } else if (v.is_object()) {
    if (auto p = deserialize_passkey(v)) out.push_back(std::move(*p));
  }
  return out;
}

// The result is plain json::Value, not SecretValue: a member added here leaves the secret-typed
// storage.
std::vector<json::Value> item_passkey_views(const VaultItem& item) {
  std::vector<json::Value> out;
  for (const auto& p : item_passkeys(item)) {
    json::Value v = json::Value::object();
    v["credentialId"] = p.credential_id;
    v["rpId"] = p.rp_id;
    v["rpName"] = p.rp_name;
    v["userName"] = p.user_name;
    v["userDisplayName"] = p.user_display_name;
    v["created"] = p.created;
    out.push_back(std::move(v));
  }
  return out;
}

// Writes a list back even if a single object was stored. The new passkey goes last: B replaced in
// [A, B, C] gives [A, C, B].
void upsert_item_passkey(VaultItem& item, const Passkey& passkey) {
  SecretValue list = SecretValue::array();
  if (auto it = item.extra.find(passkey_key()); it != item.extra.end()) {
    // Taken out before the erase, which destroys the stored value.
    SecretValue old = std::move(it->second);
    item.extra.erase(it);
    if (old.is_array()) {
      for (auto& e : old) {
        if (!has_credential_id(e, passkey.credential_id)) list.push_back(std::move(e));
      }
    } else if (old.is_object() && !has_credential_id(old, passkey.credential_id)) {
      list.push_back(std::move(old));
    }
  }
  list.push_back(serialize_passkey_to_value(passkey));
  item.extra.insert_or_assign(passkey_key(), std::move(list));
}

// Returns whether something was removed; on false the item is unchanged.
bool remove_item_passkey(VaultItem& item, std::string_view credential_id) {
  const auto it = item.extra.find(passkey_key());
  if (it == item.extra.end()) return false;
  SecretValue& v = it->second;
  if (v.is_object()) {
    if (!has_credential_id(v, credential_id)) return false;
    item.extra.erase(it);
    return true;
  }
  if (!v.is_array()) return false;
  SecretValue kept = SecretValue::array();
  bool removed = false;
  // Copies instead of moving, because v has to stay whole when nothing matches. Duplicates of the
  // id all go.
  for (const auto& e : v) {
    if (has_credential_id(e, credential_id)) {
      removed = true;
    } else {
      kept.push_back(e);
    }
  }
  if (!removed) return false;
  // The member is dropped with its last passkey, so no empty list stays behind.
  if (kept.empty()) {
    item.extra.erase(it);
  } else {
    v = std::move(kept);
  }
  return true;
}

}  // namespace zu::pass
