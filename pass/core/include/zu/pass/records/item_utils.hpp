// Operations on vault items shared by the desktop, the browser integration and
// the vault file: password history, wiping and name order. Pure functions
// (zeroize_item changes its argument); safe from any thread.
#pragma once

#include <cstdint>

#include "zu/pass/records/item.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

// Most entries kept by apply_password_history.
inline constexpr std::size_t kPasswordHistoryMax = 20;

// Moves a replaced login or Wi-Fi password into the history (newest first, at
// most 20) and stamps passwordChanged. `stored` is the stored version, if any.
VaultItem apply_password_history(VaultItem next, const VaultItem* stored, std::int64_t now);

// Overwrites the item's texts (also those kept in extra members, passkey
// private keys included) with zeros and empties them; lists keep their entries.
void zeroize_item(VaultItem& item);

// Name order: full Unicode lower case (with final sigma), then unsigned bytes.
bool item_name_before(const VaultItem& a, const VaultItem& b);

}  // namespace zu::pass
