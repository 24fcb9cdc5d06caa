// Passkeys stored on an item under its extra member "passkey" (one object or
// an array): listing, their detail views, adding or replacing, removing.
// Unreadable stored data is skipped or left in place, never an error. Changes
// only the given item.
#pragma once

#include <string_view>
#include <vector>

#include "zu/json.hpp"
#include "zu/pass/records/item.hpp"
#include "zu/pass/records/passkey.hpp"

namespace zu::pass {

std::vector<Passkey> item_passkeys(const VaultItem& item);
// For the item detail view: per stored passkey, in order, an object with
// credentialId, rpId, rpName, userName, userDisplayName and created.
std::vector<json::Value> item_passkey_views(const VaultItem& item);
// Replaces any passkey with the same credentialId; the new one goes last and
// the stored form becomes an array.
void upsert_item_passkey(VaultItem& item, const Passkey& passkey);
// True when a passkey was removed; the member goes away with the last one.
bool remove_item_passkey(VaultItem& item, std::string_view credential_id);

}  // namespace zu::pass
