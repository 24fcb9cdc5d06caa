// How one id of the index ends when it has both a live entry and a tombstone:
// only one of them stays, and the one that stays carries both version vectors
// joined, so a later copy that saw either counts it as seen. Used by the merge
// of copies and by the changes this device makes. Pure; no shared state.
#pragma once

#include <optional>

#include "zu/pass/records/index.hpp"
#include "zu/pass/vault/merge.hpp"

namespace zu::pass {

enum class TombstoneRule {
  // Merging copies: the tombstone stays when its vector is newer than or equal
  // to the entry's, the entry otherwise.
  ByVersion,
  // This device writes the entry now: it stays and revives the id. Its vector
  // is joined with the tombstone's even when there is none, since a join also
  // drops counts below 1.
  EntryStays,
};

// Leaves at most one of `entry` and `tombstone` set. Nothing to decide when
// the entry is absent, or (by version) when the tombstone is.
template <class Entry>
void resolve_tombstone(std::optional<Entry>& entry, std::optional<Tombstone>& tombstone, TombstoneRule rule) {
  if (!entry) return;
  if (rule == TombstoneRule::EntryStays) {
    entry->v = version_vector_join(tombstone ? tombstone->v : VersionVector{}, entry->v);
    tombstone.reset();
    return;
  }
  if (!tombstone) return;
  const VersionOrder order = compare_version_vectors(tombstone->v, entry->v);
  VersionVector joined = version_vector_join(tombstone->v, entry->v);
  if (order == VersionOrder::Equal || order == VersionOrder::FirstNewer) {
    tombstone->v = std::move(joined);
    entry.reset();
  } else {
    entry->v = std::move(joined);
    tombstone.reset();
  }
}

}  // namespace zu::pass
