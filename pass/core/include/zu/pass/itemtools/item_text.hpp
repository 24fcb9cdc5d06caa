// The texts the item list shows and searches: the subtitle under an item's
// name and the folded text a search runs over. Built from the item's fields
// with the card and address tools; secrets (passwords, one-time keys, hidden
// fields) never go into either. Pure functions; any thread.
#pragma once

#include "zu/pass/records/item.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

SecretString item_subtitle(const VaultItem& item);
SecretString item_search_text(const VaultItem& item);

}  // namespace zu::pass
