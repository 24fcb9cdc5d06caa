// Every change to an open vault: items stored, changed and deleted, folders
// created, moved and deleted, each recorded as one change of this device
// (touch_vault_index). A changed item is sealed at once; the index is sealed
// lazily when a file is built (seal_vault_index), so a save without a change
// writes the same sealed index again. Also builds the legacy (version 1) backup
// file. Callers hold the open vault exclusively; "now" always comes from them.
// Operations that need the vault key stop the program on a wiped vault
// ("vault locked"): callers never keep a wiped vault.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {

// Raises this device's counter, stamps its name and time, drops the cached
// sealed index; returns the new counter.
std::int64_t touch_vault_index(UnlockedVault& vault, std::int64_t now);

VaultItem put_vault_item(UnlockedVault& vault, VaultItem item, std::int64_t now);
// One change for the whole list (imports); an empty list changes nothing.
void put_vault_items(UnlockedVault& vault, std::vector<VaultItem> items, std::int64_t now);
bool delete_vault_item(UnlockedVault& vault, std::string_view id, std::int64_t now);
const VaultItem* find_vault_item(const UnlockedVault& vault, std::string_view id);

void save_folder(UnlockedVault& vault, std::string_view id, std::string_view name, std::int64_t pos,
                 std::int64_t now);
void delete_folder(UnlockedVault& vault, std::string_view id, std::int64_t now);
void reorder_folders(UnlockedVault& vault, std::span<const std::string> ids, std::int64_t now);
// Display order: pos, name, id.
std::vector<FolderRecord> sorted_folder_entries(const IndexV2& index);

void set_vault_device(UnlockedVault& vault, std::string device_id, std::string device_name);

// Seals the item under the next revision with the given counter (called by the
// put operations with the counter they obtained).
VaultItem seal_vault_item(UnlockedVault& vault, VaultItem item, std::int64_t counter, std::int64_t now);

// A JSON value sealed as revision 1 of id, for conflict copies. The vault is not changed.
std::pair<SealedItem, std::string> seal_item_value(const UnlockedVault& vault, std::string_view id,
                                                   const json::SecretValue& value);

// The header of a file of the given version; empty index, no items.
VaultFile vault_file_header(const UnlockedVault& vault, std::int32_t version);

// The version-2 file to write; seals the index only when it changed.
VaultFile seal_vault_index(UnlockedVault& vault, std::int64_t now);

// The bytes of serialize_vault_file(seal_vault_index(vault, now)), written in
// one pass straight from the open vault's sealed records: only a change seals
// anything again (each changed item when it changed, the index here); every
// other sealed item is written as the bytes it was read or sealed as.
std::string serialize_sealed_vault(UnlockedVault& vault, std::int64_t now);

// The legacy version-1 backup file; the vault is not changed.
VaultFile build_backup_vault(const UnlockedVault& vault, std::int64_t now);

// Each item in id order with its list texts from the vault's cache, built
// again only for an item whose sealed record changed since it was last
// visited; the texts are valid during the call. Entries of items no longer
// held are dropped after the walk.
void visit_item_texts(UnlockedVault& vault,
                      const std::function<void(const VaultItem&, const ItemTextCache::Texts&)>& visit);

// Copies of all sealed items in ascending id order.
std::vector<SealedItem> clone_sealed_items(const SealedItemMap& sealed_items);

}  // namespace zu::pass
