/*
 * Edits an unlocked vault in memory and turns it into a file or its text. An edit to items or
 * folders takes one change count from touch_vault_index, which also drops the cached sealed index,
 * and stamps the entries it alters with that count. Items are sealed as they are edited, but the
 * index only at the next write, so many edits cost one index seal. Functions that seal or write
 * stop in key_of when the vault has no key.
 */
#include "zu/pass/vault/edit.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "vault/file_text.hpp"
#include "vault/sealed_text.hpp"
#include "vault/tombstone.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/pass/records/item_utils.hpp"
#include "zu/saturate.hpp"

namespace zu::pass {

namespace {

// Returns a reference into the vault, so the key must not be wiped while a caller still uses it.
// AES-256 takes exactly 32 bytes.
const SecretBytes& key_of(const UnlockedVault& vault) {
  if (!vault.vault_key || vault.vault_key->size() != 32) fatal("vault locked");
  return *vault.vault_key;
}

// The hash kept in the index, from the raw bytes (the same as sealed_item_hash
// of their base64 texts, without decoding them again).
std::string raw_sealed_hash(const NonceAndSealed& box) {
  crypto::Sha256 h;
  // The nonce goes first, as in sealed_item_hash; the other order would give a different hash for
  // the same item.
  h.update(box.nonce);
  h.update(box.sealed);
  return base64_encode(h.finish());
}

template <class Entry>
std::optional<Entry> find_copy(const IdMap<Entry>& map, std::string_view id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Takes the id's tombstone out of the index, if it has one.
std::optional<Tombstone> take_tombstone(IdMap<Tombstone>& tombstones, std::string_view id) {
  auto it = tombstones.find(id);
  if (it == tombstones.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element.
  Tombstone t = std::move(it->second);
  tombstones.erase(it);
  return t;
}

// The tombstone of an entry this device removes as change `counter`: later
// than the entry, with its versions and this change.
template <class Entry>
Tombstone tombstone_of(Entry removed, const UnlockedVault& vault, std::int64_t counter, std::int64_t now) {
  Tombstone t;
  // A clock that runs behind can't date the removal before the entry: with now 100 and removed.m
  // 250, t.m is 251.
  t.m = std::max(now, saturating_inc(removed.m));
  t.d = vault.device_id;
  t.v = std::move(removed.v);
  t.v.insert_or_assign(vault.device_id, counter);
  return t;
}

// The additional data holds the digest of the header, so the index opens only beside the same
// format, version, vault id, KDF and slots. The digest leaves out the header's index and items,
// which may still be empty here.
Sealed seal_index_text(const UnlockedVault& vault, const VaultFile& header, std::string_view text) {
  const std::string aad = index_aad(vault.vault_id, vault_header_digest(header));
  const auto box = aes256gcm_seal_random(key_of(vault), bytes_of(text), bytes_of(aad));
  return Sealed{base64_encode(box.nonce), base64_encode(box.sealed)};
}

}  // namespace

std::int64_t touch_vault_index(UnlockedVault& vault, std::int64_t now) {
  auto [it, inserted] = vault.index.devices.try_emplace(vault.device_id);
  Device& dev = it->second;
  dev.c = saturating_inc(dev.c);
  dev.name = vault.device_name;
  dev.at = now;
  // Without this the next write would put the old sealed index beside the new items.
  vault.sealed_index.reset();
  return dev.c;
}

// Expects `counter` from a touch_vault_index call made for this edit. Replaces the sealed record,
// the index entry and the plain item together, since all three must describe the same revision.
// The returned item is a further plain copy that the caller has to wipe.
VaultItem seal_vault_item(UnlockedVault& vault, VaultItem item, std::int64_t counter, std::int64_t now) {
  const SecretBytes& key = key_of(vault);
  const std::string id = item.id;

  // The new entry starts from the stored one (its extra members kept) or a
  // blank one, and revives the id over its tombstone.
  std::optional<ItemEntry> entry = find_copy(vault.index.items, id);
  std::optional<Tombstone> tomb = take_tombstone(vault.index.tombstones, id);
  const bool stored = entry.has_value();
  if (!stored) entry.emplace();
  // A stored revision 4 is sealed again as 5. An id without an entry starts at 1, even when it has
  // a tombstone.
  const std::int64_t rev = stored ? saturating_inc(entry->r) : 1;
  std::optional<std::int64_t> lower;
  if (stored) {
    // The new time must pass that of the entry or tombstone it replaces: with entry->m 500 and now
    // 480, the item gets 501.
    lower = saturating_inc(entry->m);
  } else if (tomb) {
    lower = saturating_inc(tomb->m);
  }
  resolve_tombstone(entry, tomb, TombstoneRule::EntryStays);
  entry->v.insert_or_assign(vault.device_id, counter);

  NonceAndSealed box;
  {
    const SecretString text = serialize_vault_item(item);
    // The revision is part of the additional data, so the record and the entry below must carry
    // this same `rev`, and an older sealed text can't pass for the new one.
    box = aes256gcm_seal_random(key, bytes_of(text.view()), bytes_of(item_aad(vault.vault_id, id, rev)));
  }  // the item text is wiped here
  SealedItem sealed{id, rev, base64_encode(box.nonce), base64_encode(box.sealed)};
  std::string hash = raw_sealed_hash(box);
  vault.sealed_items.insert_or_assign(id, std::move(sealed));
  vault.sealed_index.reset();

  entry->r = rev;
  entry->h = std::move(hash);
  entry->m = lower ? std::max(now, *lower) : now;
  entry->d = vault.device_id;
  vault.index.items.insert_or_assign(id, std::move(*entry));

  if (auto it = vault.items.find(id); it != vault.items.end()) {
    // Wiped before the assignment, which could otherwise free or reuse the old texts' memory
    // without clearing it.
    zeroize_item(it->second);
    it->second = item;
  } else {
    vault.items.emplace(id, item);
  }
  return item;
}

// For an item already in the vault the stored creation time wins over the caller's; a new item
// keeps its own if positive.
VaultItem put_vault_item(UnlockedVault& vault, VaultItem item, std::int64_t now) {
  if (auto it = vault.items.find(item.id); it != vault.items.end()) {
    item.created = it->second.created;
  } else if (item.created <= 0) {
    item.created = now;
  }
  item.modified = now;
  const std::int64_t counter = touch_vault_index(vault, now);
  return seal_vault_item(vault, std::move(item), counter, now);
}

void put_vault_items(UnlockedVault& vault, std::vector<VaultItem> items, std::int64_t now) {
  // An empty batch counts no change and keeps the cached index.
  if (items.empty()) return;
  const std::int64_t counter = touch_vault_index(vault, now);
  for (VaultItem& item : items) {
    // Unlike put_vault_item, this keeps positive times as given, also for an item already stored.
    // The whole batch shares one change count.
    if (item.created <= 0) item.created = now;
    if (item.modified <= 0) item.modified = now;
    VaultItem stored = seal_vault_item(vault, std::move(item), counter, now);
    zeroize_item(stored);
  }
}

// An unknown id returns false before anything is counted. Otherwise the entry becomes a tombstone,
// and the plain item and the sealed record both go.
bool delete_vault_item(UnlockedVault& vault, std::string_view id, std::int64_t now) {
  auto it = vault.index.items.find(id);
  if (it == vault.index.items.end()) return false;
  // Copied first, as `id` may be a view into the entry that is about to be erased.
  const std::string key(id);
  ItemEntry removed = std::move(it->second);
  vault.index.items.erase(it);
  const std::int64_t counter = touch_vault_index(vault, now);
  vault.index.tombstones.insert_or_assign(key, tombstone_of(std::move(removed), vault, counter, now));

  if (auto item = vault.items.find(key); item != vault.items.end()) {
    zeroize_item(item->second);
    vault.items.erase(item);
  }
  vault.sealed_items.erase(key);
  return true;
}

// The pointer leads into the vault's own map, so don't keep it past an edit that may remove the
// item.
const VaultItem* find_vault_item(const UnlockedVault& vault, std::string_view id) {
  auto it = vault.items.find(id);
  return it == vault.items.end() ? nullptr : &it->second;
}

void save_folder(UnlockedVault& vault, std::string_view id, std::string_view name, std::int64_t pos,
                 std::int64_t now) {
  const std::int64_t counter = touch_vault_index(vault, now);
  const std::string key(id);
  // As for items: the stored entry or a blank one revives the id over its
  // tombstone (whose time, unlike an item's, sets no lower bound).
  std::optional<FolderEntry> entry = find_copy(vault.index.folders, key);
  std::optional<Tombstone> tomb = take_tombstone(vault.index.folder_tombstones, key);
  // Worked out before the blank entry is made, since after that a new folder would look like a
  // stored one.
  const std::int64_t m = entry ? std::max(now, saturating_inc(entry->m)) : now;
  if (!entry) entry.emplace();
  resolve_tombstone(entry, tomb, TombstoneRule::EntryStays);
  entry->name = std::string(name);
  entry->pos = pos;
  entry->m = m;
  entry->d = vault.device_id;
  entry->v.insert_or_assign(vault.device_id, counter);
  vault.index.folders.insert_or_assign(key, std::move(*entry));
}

// Only the folder's entry is replaced by a tombstone; items are not looked at here.
void delete_folder(UnlockedVault& vault, std::string_view id, std::int64_t now) {
  auto it = vault.index.folders.find(id);
  if (it == vault.index.folders.end()) return;
  const std::string key(id);
  FolderEntry removed = std::move(it->second);
  vault.index.folders.erase(it);
  const std::int64_t counter = touch_vault_index(vault, now);
  vault.index.folder_tombstones.insert_or_assign(key, tombstone_of(std::move(removed), vault, counter, now));
}

void reorder_folders(UnlockedVault& vault, std::span<const std::string> ids, std::int64_t now) {
  const std::int64_t counter = touch_vault_index(vault, now);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = vault.index.folders.find(ids[i]);
    // An unknown id is skipped but still uses up its position: for a, x, b with x unknown, a gets
    // 0 and b gets 2.
    if (it == vault.index.folders.end()) continue;
    FolderEntry& f = it->second;
    const auto pos = static_cast<std::int64_t>(i);
    // A folder already in place keeps its time and versions, so only real moves are stamped.
    if (f.pos == pos) continue;
    f.pos = pos;
    f.m = std::max(now, saturating_inc(f.m));
    f.d = vault.device_id;
    f.v.insert_or_assign(vault.device_id, counter);
  }
}

std::vector<FolderRecord> sorted_folder_entries(const IndexV2& index) {
  std::vector<FolderRecord> out = collect_index_map_values(index.folders);
  std::sort(out.begin(), out.end(), folder_display_before);
  return out;
}

// Entries stamped earlier keep the old device id; the index learns the new name at the next
// touch_vault_index.
void set_vault_device(UnlockedVault& vault, std::string device_id, std::string device_name) {
  vault.device_id = std::move(device_id);
  vault.device_name = std::move(device_name);
}

// Seals at revision 1 and changes nothing in the vault: storing the record and its hash is left to
// the caller.
std::pair<SealedItem, std::string> seal_item_value(const UnlockedVault& vault, std::string_view id,
                                                   const json::SecretValue& value) {
  const SecretBytes& key = key_of(vault);
  NonceAndSealed box;
  {
    SecretString text;
    json::write_to(text, value);
    box = aes256gcm_seal_random(key, bytes_of(text.view()), bytes_of(item_aad(vault.vault_id, id, 1)));
  }
  std::string hash = raw_sealed_hash(box);
  return {SealedItem{std::string(id), 1, base64_encode(box.nonce), base64_encode(box.sealed)}, std::move(hash)};
}

// Index and items are left empty for the caller. The digest covers `version`, so an index has to
// be sealed under the header it is written with.
VaultFile vault_file_header(const UnlockedVault& vault, std::int32_t version) {
  VaultFile f;
  f.format = std::string(kVaultFormat);
  f.version = version;
  f.vault_id = vault.vault_id;
  f.kdf = vault.kdf;
  f.slots = vault.slots;
  f.index = Sealed{"", ""};
  return f;
}

// Walks both maps side by side, so `visit` must not add or remove items.
void visit_item_texts(UnlockedVault& vault,
                      const std::function<void(const VaultItem&, const ItemTextCache::Texts&)>& visit) {
  auto sealed = vault.sealed_items.begin();
  for (const auto& [id, item] : vault.items) {
    // Both maps hold the same ids in the same order: a step, not a search.
    while (sealed != vault.sealed_items.end() && sealed->first < id) ++sealed;
    // The nonce is new with every seal, so it changes whenever the item does.
    std::string_view stamp;
    if (sealed != vault.sealed_items.end() && sealed->first == id) stamp = sealed->second.nonce;
    visit(item, vault.item_texts.texts_of(item, stamp));
  }
  // Drops the cached texts of items that are no longer in the vault.
  vault.item_texts.keep_only(vault.items);
}

std::vector<SealedItem> clone_sealed_items(const SealedItemMap& sealed_items) {
  std::vector<SealedItem> out;
  out.reserve(sealed_items.size());
  for (const auto& [id, item] : sealed_items) out.push_back(item);
  return out;
}

namespace {

// Below this many items the file is written in one pass on the calling thread.
constexpr std::size_t kItemsWorthAThread = 1000;

// The index sealed under `header` into the vault's cache when it changed.
const Sealed& cached_sealed_index(UnlockedVault& vault, const VaultFile& header, std::int64_t now) {
  // The counter rises only when the index is sealed anew: two writes without an edit between them
  // share one counter and one sealed text. A cached index is returned without a look at `header`,
  // so whoever changes the KDF or slots must reset it.
  if (!vault.sealed_index) {
    vault.index.counter = saturating_inc(vault.index.counter);
    vault.index.modified = now;
    vault.index.schema = 2;
    const SecretString text = serialize_index_v2(vault.index);
    vault.sealed_index = seal_index_text(vault, header, text.view());
  }
  return *vault.sealed_index;
}

}  // namespace

VaultFile seal_vault_index(UnlockedVault& vault, std::int64_t now) {
  key_of(vault);  // a wiped vault is never written, cached index or not
  VaultFile file = vault_file_header(vault, 2);
  file.index = cached_sealed_index(vault, file, now);
  file.items = clone_sealed_items(vault.sealed_items);
  return file;
}

std::string detail::serialize_sealed_vault_here(UnlockedVault& vault, std::int64_t now) {
  key_of(vault);
  const VaultFile header = vault_file_header(vault, 2);
  return detail::write_vault_text(header, cached_sealed_index(vault, header, now), vault.sealed_items);
}

std::string serialize_sealed_vault(UnlockedVault& vault, std::int64_t now) {
  // With the index cached there is nothing to run beside the items' part.
  if (vault.sealed_index || vault.sealed_items.size() < kItemsWorthAThread) {
    return detail::serialize_sealed_vault_here(vault, now);
  }
  key_of(vault);
  const VaultFile header = vault_file_header(vault, 2);
  // The index is written and sealed here while a helper writes the items'
  // part (neither touches what the other reads), then the parts are joined.
  std::string items_text;
  {
    // Declared outside the try block so that it is joined at the end of this scope, even on an
    // exception: items_text is then complete before it is read. If no thread can be started, the
    // items are written here instead.
    std::jthread helper;
    try {
      helper = std::jthread([&vault, &items_text] { items_text = detail::write_items_text(vault.sealed_items); });
    } catch (const std::system_error&) {
      items_text = detail::write_items_text(vault.sealed_items);
    }
    cached_sealed_index(vault, header, now);
  }
  return detail::write_vault_text(header, *vault.sealed_index, items_text);
}

// The index is converted and sealed under a version 1 header, without touching the vault's counter
// or cache. The sealed items are copied as they are, because item_aad doesn't include the file's
// version.
VaultFile build_backup_vault(const UnlockedVault& vault, std::int64_t now) {
  key_of(vault);
  VaultFile file = vault_file_header(vault, 1);
  const SecretString text = serialize_index_v1(index_v1_from_v2(vault.index, now));
  file.index = seal_index_text(vault, file, text.view());
  file.items = clone_sealed_items(vault.sealed_items);
  return file;
}

}  // namespace zu::pass
