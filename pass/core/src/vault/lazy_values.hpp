// The folder load's merge inputs with their item values left unread where the
// open vault already holds the same sealed record: such an item's value is a
// placeholder that is read (from the open vault's record, or by opening the
// sealed record again) only when the merge or the install needs it, so the
// common case of copies that mostly agree opens and converts almost nothing.
// Pure functions; the placeholders belong to the contents that hold them.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "zu/json_value.hpp"
#include "zu/pass/vault/merge.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass::lazy {

// Real item values are always objects, so these two kinds never clash with one.
// Stands for the open vault's own record of the id, written as a value.
inline json::SecretValue from_vault_record() { return json::SecretValue(nullptr); }
// Stands for the opened text of the open vault's sealed record of the id, which
// is byte for byte the record of the contents that hold the placeholder.
inline json::SecretValue from_sealed_record() { return json::SecretValue(json::SecretValue::value_t::discarded); }
inline bool is_placeholder(const json::SecretValue& v) { return v.is_null() || v.is_discarded(); }

// The value of id in the contents with its placeholder read in place; nullptr
// when it has none (or the placeholder cannot be read, which a sealed record
// the open vault already opened never gives).
using ValueOf = std::function<const json::SecretValue*(VaultContents& contents, std::string_view id)>;

// Contents hold no sealed record for an item whose value is a placeholder: its
// record is the open vault's, byte for byte, so it is neither copied nor kept
// twice.

// The open vault as a merge input, every value a from_vault_record placeholder.
VaultContents contents_of(const UnlockedVault& vault);

// Reads the placeholders of vault's contents: from the vault's records, or by
// opening the vault's sealed record with the vault key.
ValueOf value_reader(const UnlockedVault& vault);

// parse_vault_file, except that an item whose id, rev and texts are those of
// known's record of its id is read with its id and rev only (its texts are
// known's): as_known gets one entry per item in file order, known's record for
// such an item and null for the others.
VaultResult<VaultFile> parse_file_known(std::string_view bytes, const SealedItemMap& known,
                                        std::vector<const SealedItem*>& as_known);

// unlock_vault_items for a file from parse_file_known with known's records,
// with every item read as known checked against the index (entry, revision, hash,
// encoding) but not opened again: its value is a from_sealed_record
// placeholder and it has no sealed record in the result. When the file's entry
// also gives the hash that `known`'s own index gives, the record is not decoded
// or hashed again either (the open vault checked that pair when it took it).
// Succeeds exactly when unlock_vault_items does on the whole file, given that
// `known` holds only records that open under this key, each with its own hash
// in its index. The file's other sealed records move into the result.
VaultResult<VaultContents> unlock_items_known(VaultFile file, const std::vector<const SealedItem*>& as_known,
                                              ByteSpan vault_key, const UnlockedVault& known);

// merge_sibling_vaults, with item values read through value_of. With `spent`,
// what is left of the base and the copies goes there rather than being freed
// here, for the caller to drop where it costs it nothing.
SiblingMergeResult merge_sibling_vaults(VaultContents base, std::vector<NamedContents> copies,
                                        std::string_view own_device_id, std::int64_t now,
                                        const SealItemValue& seal, const ValueOf& value_of,
                                        std::vector<VaultContents>* spent = nullptr);

}  // namespace zu::pass::lazy
