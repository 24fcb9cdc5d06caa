// The vault index (table of contents of a vault) in its current layout IndexV2
// and the older IndexV1, with their exact compact JSON forms. All maps are
// ordered by the unsigned bytes of their keys, so equal indexes write equal
// bytes. Readers refuse a known member given twice in one object; a repeated
// unknown member or map id is last-wins. Plain values; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/secret.hpp"

namespace zu::pass {

// Unknown members of an index record, kept and written back after its own; in
// wiping memory, like the index text they come from.
using IndexExtra = json::SecretValue::object_t;

// Device id -> that device's change counter; an absent device counts as 0.
using VersionVector = std::map<std::string, std::int64_t, std::less<>>;

struct ItemEntry {
  std::int64_t r = 0;  // revision (the sealed item's rev)
  std::string h;       // sealed_item_hash of the sealed form
  std::int64_t m = 0;  // time of the latest change
  std::string d;       // device of the latest change
  VersionVector v;
  IndexExtra extra;
  friend bool operator==(const ItemEntry&, const ItemEntry&) = default;
};

struct Tombstone {
  std::int64_t m = 0;
  std::string d;
  VersionVector v;
  IndexExtra extra;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

struct FolderEntry {
  std::string name;
  std::int64_t pos = 0;
  std::int64_t m = 0;
  std::string d;
  VersionVector v;
  IndexExtra extra;
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

struct KeysEntry {
  std::int64_t m = 0;
  std::string d;
  IndexExtra extra;
  friend bool operator==(const KeysEntry&, const KeysEntry&) = default;
};

struct Device {
  std::int64_t c = 0;  // change counter
  std::string name;
  std::int64_t at = 0;
  IndexExtra extra;
  friend bool operator==(const Device&, const Device&) = default;
};

template <class T>
using IdMap = std::map<std::string, T, std::less<>>;

struct IndexV2 {
  std::int64_t schema = 2;
  std::int64_t counter = 0;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  IdMap<ItemEntry> items;
  IdMap<Tombstone> tombstones;
  IdMap<FolderEntry> folders;
  IdMap<Tombstone> folder_tombstones;
  KeysEntry keys;
  IdMap<Device> devices;
  IndexExtra extra;
  friend bool operator==(const IndexV2&, const IndexV2&) = default;
};

// One folder of the older index.
struct Folder {
  std::string id;
  std::string name;
  IndexExtra extra;  // read, but never written by index_v1_from_v2
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct IndexV1 {
  std::int64_t counter = 0;
  IdMap<std::int64_t> items;  // item id -> rev
  std::vector<Folder> folders;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  friend bool operator==(const IndexV1&, const IndexV1&) = default;
};

// Compact text, members in declared order, then extra. Wiping memory: the index
// text is a secret like the items.
SecretString serialize_index_v2(const IndexV2& index);
SecretString serialize_index_v1(const IndexV1& index);

// The opened index text: one JSON object (only JSON white space around it).
Result<IndexV2> deserialize_index_v2(std::string_view text);
// An object, or an array [counter, items, folders, created, modified] of up to
// five elements. Unknown members are dropped; a Folder needs a name and gets a
// fresh id when it has none.
Result<IndexV1> deserialize_index_v1(std::string_view text);

// One sealed item of a version-1 file, as the migration needs it.
struct MigrationItem {
  std::string id;
  std::int64_t rev = 0;
  std::string hash;           // sealed_item_hash of its nonce and ciphertext
  json::SecretValue modified;  // the opened item's "modified" member; null when absent
};

struct MigrationDevice {
  std::string id;
  std::string name;
};

// The device id used when a version-1 vault is opened without a device.
inline constexpr std::string_view kV1DeviceId = "v1";

IndexV2 migrate_index_v1(const IndexV1& old, std::span<const MigrationItem> items,
                         const std::optional<MigrationDevice>& device);

// The IndexV1 that a backup file carries: counter + 1 (saturating), revisions,
// folders in display order, created, and `now` as modified.
IndexV1 index_v1_from_v2(const IndexV2& index, std::int64_t now);

// Per device the larger value; devices whose result is 0 are left out.
VersionVector version_vector_join(const VersionVector& a, const VersionVector& b);

struct FolderRecord {
  std::string id;
  FolderEntry entry;
};
// The folders of an index as records, in ascending id order.
std::vector<FolderRecord> collect_index_map_values(const IdMap<FolderEntry>& folders);

// Folder display order: pos, then name, then id (texts by unsigned bytes).
bool folder_display_before(const FolderRecord& a, const FolderRecord& b) noexcept;

}  // namespace zu::pass
