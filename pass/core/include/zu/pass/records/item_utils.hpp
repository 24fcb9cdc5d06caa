// Operations on vault items shared by the desktop, the browser integration and
// the vault file: list subtitle, folded search text, password history, wiping,
// strength estimate and name order. Pure functions (zeroize_item changes its
// argument); safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "zu/pass/records/item.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

// Most entries kept by apply_password_history.
inline constexpr std::size_t kPasswordHistoryMax = 20;

SecretString item_subtitle(const VaultItem& item);
SecretString item_search_text(const VaultItem& item);

// Moves a replaced login or Wi-Fi password into the history (newest first, at
// most 20) and stamps passwordChanged. `stored` is the stored version, if any.
VaultItem apply_password_history(VaultItem next, const VaultItem* stored, std::int64_t now);

// Overwrites the item's texts (also those kept in extra members, passkey
// private keys included) with zeros and empties them; lists keep their entries.
void zeroize_item(VaultItem& item);

struct StrengthScore {
  std::uint8_t score = 0;  // 0 weakest .. 4 strongest
  double guesses_log10 = 0;
  friend bool operator==(const StrengthScore&, const StrengthScore&) = default;
};

// Judges the first 100 characters; user inputs are words an attacker knows.
StrengthScore password_strength_score(std::string_view password,
                                      std::span<const std::string_view> user_inputs = {});

// Name order: full Unicode lower case (with final sigma), then unsigned bytes.
bool item_name_before(const VaultItem& a, const VaultItem& b);

}  // namespace zu::pass
