// The texts the item list shows and searches: the subtitle under an item's
// name and the folded text a search runs over. Built from the item's fields
// with the card and address tools; secrets (passwords, one-time keys, hidden
// fields) never go into either. Pure functions; any thread. ItemTextCache
// keeps them between reads and has no lock: its owner's lock covers it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "zu/pass/records/item.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

SecretString item_subtitle(const VaultItem& item);
SecretString item_search_text(const VaultItem& item);

// Both texts of every item listed, so a list or a search folds only the items
// that changed since the last one. An entry is built again when the stamp it
// was built for differs from the item's current one (the caller passes a text
// that changes with every change of the item, such as its sealed record's
// nonce; an empty stamp is never trusted). The texts are wiped when dropped.
class ItemTextCache {
 public:
  struct Texts {
    std::string stamp;
    SecretString subtitle;
    SecretString search;
  };

  ItemTextCache() = default;
  ItemTextCache(const ItemTextCache&) = delete;
  ItemTextCache& operator=(const ItemTextCache&) = delete;
  ItemTextCache(ItemTextCache&& other) noexcept : by_id_(std::move(other.by_id_)) { other.clear(); }
  ItemTextCache& operator=(ItemTextCache&& other) noexcept {
    if (this != &other) {
      by_id_ = std::move(other.by_id_);
      next_ = by_id_.end();
      other.clear();
    }
    return *this;
  }

  // The texts of `item` as it is now; valid until the next call for an item
  // without a stamp, else until the entry is dropped. Asked in ascending id
  // order, each call is a step, not a search.
  const Texts& texts_of(const VaultItem& item, std::string_view stamp);

  // Drops the entries of ids that `live` (a map keyed by id) no longer holds,
  // once texts_of was asked for each of its items (so only a surplus says
  // that something is stale).
  template <class Map>
  void keep_only(const Map& live) {
    if (by_id_.size() > live.size()) {
      std::erase_if(by_id_, [&](const auto& e) { return !live.contains(e.first); });
      next_ = by_id_.end();
    }
  }

  void clear() noexcept {
    by_id_.clear();
    next_ = by_id_.end();
  }
  std::size_t size() const noexcept { return by_id_.size(); }

 private:
  using Map = std::map<std::string, Texts, std::less<>>;
  Map by_id_;
  Map::iterator next_ = by_id_.end();  // after the entry last asked for
  Texts scratch_;  // for an item without a stamp
};

}  // namespace zu::pass
