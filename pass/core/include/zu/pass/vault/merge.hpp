// Deterministic merging of copies of one vault (the main file and the sibling
// copies that other devices left in a vault folder). Works on the index: the
// entry whose version vector is newer wins; concurrent changes fall back to
// (m, d, h), and a concurrent loser whose content differs survives as a conflict
// copy with an id derived from the item and the losing version, so every device
// that meets the same pair makes the same copy. Carried items are never opened
// or re-sealed; only new conflict copies are sealed, through the given sealing
// operation. Pure apart from that operation; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/json_value.hpp"
#include "zu/pass/records/index.hpp"
#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {

// 400 days: older tombstones are forgotten after a merge.
inline constexpr std::int64_t kTombstoneMaxAgeMs = 34'560'000'000;

inline constexpr std::string_view kMainVaultName = "zupass-vault.zupass";

enum class VersionOrder { Equal, FirstNewer, SecondNewer, Concurrent };

VersionOrder compare_version_vectors(const VersionVector& a, const VersionVector& b);

// "ZUPASS|conflict|" id "|" hash → the first 16 bytes of its SHA-256 as a UUID
// text with version nibble 8 and the RFC 4122 variant.
std::string conflict_item_id(std::string_view id, std::string_view hash);

// The later tombstone (m, then d, then b), with the joined vector.
std::optional<Tombstone> merge_tombstones(const Tombstone* a, const Tombstone* b);

// Equal apart from the top-level "modified" member; number kinds kept apart.
bool same_item_value(const json::SecretValue* a, const json::SecretValue* b);

bool slots_equal(const Slots& a, const Slots& b);

// Names matching key (same length, ASCII case ignored) first, then byte order.
bool sibling_name_before(std::string_view key, std::string_view a, std::string_view b);

// Seals an item value as revision 1 of the given id; gives the sealed record and
// its item hash.
using SealItemValue = std::function<std::pair<SealedItem, std::string>(std::string_view id,
                                                                      const json::SecretValue& value)>;

// Merges incoming into current. Appends the ids of the conflict copies it makes;
// sets header_changed when the incoming header keys win over different ones.
VaultContents merge_vaults(VaultContents current, VaultContents incoming, const SealItemValue& seal,
                           std::vector<std::string>& conflict_copies, bool& header_changed);

struct SiblingMergeResult {
  VaultContents state;
  std::vector<std::string> rollback_devices;  // ascending
  std::vector<std::string> conflict_copies;   // ascending, each once, all still live
  bool rollback = false;
  bool header_changed = false;
};

using NamedContents = std::pair<std::string, VaultContents>;

// Folds the copies (ordered with sibling_name_before and the main name) into the
// base, reports rollbacks against the base, and purges old tombstones. All
// copies are merged in one pass over their ids, with exactly the result of
// merging them into the base one at a time with merge_vaults.
SiblingMergeResult merge_sibling_vaults(VaultContents base, std::vector<NamedContents> copies,
                                        std::string_view own_device_id, std::int64_t now,
                                        const SealItemValue& seal);

}  // namespace zu::pass
