/*
 * Copies another unlocked vault's folders and items into the open one. Folders go first, since
 * they yield the id map through which each item's folder reference is rewritten; the items are
 * then gathered and stored in one call.
 */
#include "zu/pass/vault/import.hpp"

#include <map>
#include <string>
#include <vector>

#include "zu/json_value.hpp"
#include "zu/pass/records/item_utils.hpp"
#include "zu/unicode.hpp"
#include "zu/pass/vault/edit.hpp"

namespace zu::pass {

// Returns the number of items added; skipped duplicates and new folders don't count.
std::size_t import_other_vault(const UnlockedVault& other, UnlockedVault& vault, std::int64_t now) {
  // Matching looks only at the folders the open vault had before the import,
  // so two alike-named folders of the other vault become two new folders.
  const std::vector<FolderRecord> mine = sorted_folder_entries(vault.index);
  const std::vector<FolderRecord> theirs = sorted_folder_entries(other.index);
  std::vector<SecretString> mine_lower;
  mine_lower.reserve(mine.size());
  for (const FolderRecord& f : mine) mine_lower.push_back(unicode_lower(f.entry.name));

  std::map<std::string, std::string, std::less<>> folder_map;
  const auto n = static_cast<std::int64_t>(mine.size());
  std::int64_t created = 0;
  for (const FolderRecord& f : theirs) {
    const SecretString lower = unicode_lower(f.entry.name);
    std::optional<std::string> target;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (mine_lower[i].view() == lower.view()) {
        target = mine[i].id;
        break;
      }
    }
    if (!target) {
      target = new_uuid_v4_string();
      // New folders are numbered on from the existing ones: with 3 present, they get 3, 4 and so
      // on.
      save_folder(vault, *target, f.entry.name, n + created, now);
      ++created;
    }
    folder_map.insert_or_assign(f.id, std::move(*target));
  }

  std::vector<VaultItem> added;
  for (const auto& [id, item] : other.items) {
    VaultItem copy = item;
    if (copy.folder_id) {
      auto it = folder_map.find(*copy.folder_id);
      if (it == folder_map.end()) {
        // The id names none of the other vault's folders, so the item arrives without one.
        copy.folder_id.reset();
      } else {
        copy.folder_id = it->second;
      }
    }
    // Compared after the folder id is rewritten, so differing folder ids alone don't make a
    // matched folder's item look changed.
    if (const VaultItem* present = find_vault_item(vault, copy.id)) {
      if (json::same_value(serialize_vault_item_to_value(*present), serialize_vault_item_to_value(copy))) {
        zeroize_item(copy);
        continue;
      }
      // Same id but different content: a new id keeps both versions, and importing again adds
      // another copy.
      copy.id = new_uuid_v4_string();
    }
    added.push_back(std::move(copy));
  }
  // Taken before the vector is moved from.
  const std::size_t count = added.size();
  put_vault_items(vault, std::move(added), now);
  return count;
}

}  // namespace zu::pass
