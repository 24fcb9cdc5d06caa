#include "zu/pass/vault/unlock.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "zu/blocking_pool.hpp"
#include "zu/clock.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/json.hpp"
#include "zu/pass/records/item_utils.hpp"
#include "zu/pass/vault/secrets.hpp"
#include "zu/random.hpp"
#include "vault/lazy_values.hpp"

namespace zu::pass {

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

bool box_sizes_ok(const std::vector<std::uint8_t>& nonce, const std::vector<std::uint8_t>& ct) {
  return nonce.size() == kNonceLen && ct.size() >= kTagLen;
}

ByteSpan info_bytes() { return bytes_of(kRecoveryInfo); }

}  // namespace

UnlockedVault& UnlockedVault::operator=(UnlockedVault&& other) noexcept {
  if (this != &other) {
    wipe_unlocked_vault(*this);
    vault_id = std::move(other.vault_id);
    kdf = std::move(other.kdf);
    slots = std::move(other.slots);
    index = std::move(other.index);
    device_id = std::move(other.device_id);
    device_name = std::move(other.device_name);
    vault_key = std::move(other.vault_key);
    sealed_index = std::move(other.sealed_index);
    items = std::move(other.items);
    sealed_items = std::move(other.sealed_items);
    version = other.version;
    item_texts = std::move(other.item_texts);
  }
  return *this;
}

UnlockedVault::~UnlockedVault() { wipe_unlocked_vault(*this); }

std::int64_t now_unix_ms() {
  const std::int64_t t = now_ms();
  return t < 0 ? 0 : t;
}

Sealed seal_password_slot(std::string_view vault_id, ByteSpan vault_key, std::string_view password,
                          const KdfParams& kdf) {
  const SecretBytes slot_key = derive_password_key(password, kdf);
  const auto box = aes256gcm_seal_random(slot_key, vault_key, bytes_of(password_slot_aad(vault_id, kdf)));
  return Sealed{base64_encode(box.nonce), base64_encode(box.sealed)};
}

std::optional<SecretBytes> open_password_slot(std::string_view vault_id, const KdfParams& kdf, const Sealed& slot,
                                              std::string_view password) {
  const SecretBytes slot_key = derive_password_key(password, kdf);
  auto nonce = decode_vault_base64(slot.nonce);
  auto ct = decode_vault_base64(slot.ct);
  if (!nonce || !ct || !box_sizes_ok(*nonce, *ct)) return std::nullopt;
  return aes256gcm_open(slot_key, *nonce, *ct, bytes_of(password_slot_aad(vault_id, kdf)));
}

RecoverySlot seal_recovery_slot(std::string_view vault_id, ByteSpan vault_key, ByteSpan recovery_secret) {
  RecoverySlot slot;
  slot.kdf = "hkdf-sha256";
  slot.salt = base64_encode(random_bytes(16));
  auto salt = decode_vault_base64(slot.salt);
  if (!salt) fatal("salt");
  const SecretBytes slot_key = hkdf_sha256(recovery_secret, *salt, info_bytes(), kKeyLen);
  const auto box = aes256gcm_seal_random(slot_key, vault_key, bytes_of(recovery_slot_aad(vault_id, slot.salt)));
  slot.nonce = base64_encode(box.nonce);
  slot.ct = base64_encode(box.sealed);
  return slot;
}

VaultResult<SecretBytes> open_recovery_slot(const VaultFile& file, ByteSpan recovery_secret) {
  if (!file.slots.recovery) return vault_fail(VaultError::auth());
  const RecoverySlot& slot = *file.slots.recovery;
  auto salt = decode_vault_base64(slot.salt);
  if (!salt) return vault_fail(VaultError::auth());
  const SecretBytes slot_key = hkdf_sha256(recovery_secret, *salt, info_bytes(), kKeyLen);
  auto nonce = decode_vault_base64(slot.nonce);
  auto ct = decode_vault_base64(slot.ct);
  if (!nonce || !ct || !box_sizes_ok(*nonce, *ct)) return vault_fail(VaultError::auth());
  auto key = aes256gcm_open(slot_key, *nonce, *ct, bytes_of(recovery_slot_aad(file.vault_id, slot.salt)));
  if (!key) return vault_fail(VaultError::auth());
  return std::move(*key);
}

VaultResult<UnlockedVault> create_vault_file(std::string_view password, KdfParams kdf,
                                             std::optional<ByteSpan> recovery_secret, std::string device_id,
                                             std::string device_name, std::int64_t now) {
  ZU_VAULT_TRY(check_kdf_params(kdf));
  UnlockedVault v;
  v.vault_id = new_uuid_v4_string();
  v.vault_key = random_secret(kKeyLen);
  v.slots.password = seal_password_slot(v.vault_id, *v.vault_key, password, kdf);
  if (recovery_secret) v.slots.recovery = seal_recovery_slot(v.vault_id, *v.vault_key, *recovery_secret);
  v.kdf = std::move(kdf);
  v.index.schema = 2;
  v.index.counter = 0;
  v.index.created = now;
  v.index.modified = now;
  v.index.keys.m = now;
  v.index.keys.d = device_id;
  Device dev;
  dev.c = 1;
  dev.name = device_name;
  dev.at = now;
  v.index.devices.emplace(device_id, std::move(dev));
  v.device_id = std::move(device_id);
  v.device_name = std::move(device_name);
  v.version = 2;
  return v;
}

namespace {

// An opened item text as a value whose "id" is the sealed record's.
VaultResult<json::SecretValue> read_opened_item(const SecretBytes& plain, std::string_view item_id) {
  auto value = json::parse<json::SecretValue>(as_view(plain), kItemReadOptions);
  if (!value) return vault_fail(VaultError::tampered("corrupt data"));
  const json::SecretValue& v = *value;
  if (!v.is_object()) return vault_fail(VaultError::tampered("item id mismatch"));
  auto id = v.find("id");
  if (id == v.end() || !id->is_string()) return vault_fail(VaultError::tampered("item id mismatch"));
  const auto& text = id->get_ref<const SecretStdString&>();
  if (std::string_view(text.data(), text.size()) != item_id) return vault_fail(VaultError::tampered("item id mismatch"));
  return std::move(*value);
}

// open_sealed_item from step 2 on, for texts already decoded.
VaultResult<json::SecretValue> open_decoded_item(std::string_view vault_id, ByteSpan vault_key, const SealedItem& item,
                                                 const std::vector<std::uint8_t>& nonce,
                                                 const std::vector<std::uint8_t>& ct) {
  if (vault_key.size() != kKeyLen || !box_sizes_ok(nonce, ct)) {
    return vault_fail(VaultError::tampered("item authentication failed"));
  }
  auto plain = aes256gcm_open(vault_key, nonce, ct, bytes_of(item_aad(vault_id, item.id, item.rev)));
  if (!plain) return vault_fail(VaultError::tampered("item authentication failed"));
  return read_opened_item(*plain, item.id);
}

// sealed_item_hash from decoded texts (an undecodable one counts as empty).
std::string decoded_hash(const std::vector<std::uint8_t>* nonce, const std::vector<std::uint8_t>* ct) {
  crypto::Sha256 h;
  if (nonce) h.update(*nonce);
  if (ct) h.update(*ct);
  return base64_encode(h.finish());
}

}  // namespace

VaultResult<json::SecretValue> open_sealed_item(std::string_view vault_id, ByteSpan vault_key,
                                                const SealedItem& item) {
  auto nonce = decode_vault_base64(item.nonce);
  auto ct = decode_vault_base64(item.ct);
  if (!nonce || !ct) return vault_fail(VaultError::auth());
  return open_decoded_item(vault_id, vault_key, item, *nonce, *ct);
}

namespace {

// ---------------------------------------------------------------------------
// Opening the items of a version-2 file: each item's own checks (its index
// entry, revision, hash, base64, tag, JSON, id) and its conversion are done
// in blocks of items on one or more threads, each with its own cipher context
// and buffers; then one pass in file order reports the first failure as the
// one-by-one reading did and puts the results in place.

constexpr std::size_t kItemsPerBlock = 64;
constexpr std::size_t kItemsPerThread = 1024;
constexpr unsigned kMaxUnlockThreads = 8;

unsigned unlock_threads(std::size_t items, unsigned asked) {
  unsigned n = asked;
  if (n == 0) {
    n = static_cast<unsigned>(std::min<std::size_t>({usable_cores(), kMaxUnlockThreads, items / kItemsPerThread}));
  }
  const std::size_t blocks = (items + kItemsPerBlock - 1) / kItemsPerBlock;
  return static_cast<unsigned>(std::clamp<std::size_t>(n, 1, std::max<std::size_t>(blocks, 1)));
}

// One worker's reusable state.
struct ItemScratch {
  explicit ItemScratch(ByteSpan key) : opener(key) {}
  AesGcmOpener opener;
  Sha256Hasher hasher;
  SecretBytes plain;
  std::string aad;
};

// An item's own checks up to its parsed value (the order of open_decoded_item
// and of unlock_vault_items), or its first failure. An item read as known has
// for texts an open vault's record of its id (`as_known`), which was opened
// under this key before and reads as it did then: it is left unopened (and,
// under the hash that the vault's index gives, not decoded or hashed again;
// each record a vault holds was checked against its entry when it was opened
// or sealed).
VaultResult<json::SecretValue> check_and_open(const VaultFile& file, const IndexV2& index, const SealedItem& item,
                                              ItemScratch& s, const IndexV2* known_index,
                                              const SealedItem* as_known) {
  auto entry = index.items.find(item.id);
  if (entry == index.items.end()) return vault_fail(VaultError::tampered("item not in index"));
  if (entry->second.r != item.rev) return vault_fail(VaultError::tampered("item revision mismatch"));
  const SealedItem* texts = &item;
  if (as_known) {
    texts = as_known;
    auto indexed = known_index->items.find(item.id);
    if (indexed != known_index->items.end() && indexed->second.h == entry->second.h) {
      return lazy::from_sealed_record();
    }
  }
  auto nonce = decode_vault_base64(texts->nonce);
  auto ct = decode_vault_base64(texts->ct);
  // As decoded_hash: an undecodable text counts as empty.
  const auto digest = s.hasher.digest(nonce ? ByteSpan(*nonce) : ByteSpan(), ct ? ByteSpan(*ct) : ByteSpan());
  if (base64_encode(digest) != entry->second.h) return vault_fail(VaultError::tampered("item hash mismatch"));
  if (!nonce || !ct) return vault_fail(VaultError::auth());
  if (!box_sizes_ok(*nonce, *ct)) return vault_fail(VaultError::tampered("item authentication failed"));
  if (as_known) return lazy::from_sealed_record();
  s.aad.clear();
  s.aad += "ZUPASS|v1|item|";
  s.aad += file.vault_id;
  s.aad += '|';
  s.aad += item.id;
  s.aad += '|';
  s.aad += std::to_string(item.rev);
  if (!s.opener.open(*nonce, *ct, bytes_of(s.aad), s.plain)) {
    return vault_fail(VaultError::tampered("item authentication failed"));
  }
  return read_opened_item(s.plain, item.id);
}

// Tells an id met before among a file's items, taken in file order: while they
// come ascending (as written files list them) the one before is enough; after
// a step down, every id so far is kept.
class SeenIds {
 public:
  // False when items[i]'s id was met before; i counts up from 0 by one.
  bool add(const std::vector<SealedItem>& items, std::size_t i) {
    const std::string& id = items[i].id;
    if (!all_) {
      if (i == 0 || items[i - 1].id < id) return true;
      all_.emplace();
      for (std::size_t j = 0; j < i; ++j) all_->insert(items[j].id);
    }
    return all_->insert(id).second;
  }

 private:
  std::optional<std::set<std::string_view>> all_;
};

// Opens every item of `file` against `index` into outs[i] through
// convert(value, outs[i]), which returns false for a value that is no record
// (reported only after every item's own checks, as "corrupt data"). The sealed
// records go into `sealed` in file order, but for the items read as known (see
// check_and_open), against known_index.
template <class Out, class Convert>
VaultResult<> open_items_v2(const VaultFile& file, ByteSpan key, const IndexV2& index, unsigned threads,
                            std::vector<Out>& outs, SealedItemMap& sealed, Convert convert,
                            const IndexV2* known_index = nullptr, std::vector<SealedItem>* take = nullptr,
                            const std::vector<const SealedItem*>* as_known = nullptr) {
  const std::size_t n = file.items.size();
  outs.resize(n);
  std::vector<std::uint8_t> failed(n, 0);
  std::vector<std::pair<std::size_t, VaultError>> errors;
  std::mutex errors_mutex;
  std::atomic<std::size_t> next_block{0};
  std::atomic<std::size_t> first_failed{n};
  std::atomic<bool> not_a_record{false};

  const auto work = [&] {
    ItemScratch scratch(key);
    for (;;) {
      const std::size_t begin = next_block.fetch_add(kItemsPerBlock) ;
      // Items after a failure are never looked at by the pass below.
      if (begin >= n || begin > first_failed.load()) return;
      const std::size_t end = std::min(n, begin + kItemsPerBlock);
      for (std::size_t i = begin; i < end; ++i) {
        auto value = check_and_open(file, index, file.items[i], scratch, known_index,
                                    as_known ? (*as_known)[i] : nullptr);
        if (!value) {
          failed[i] = 1;
          {
            const std::lock_guard lock(errors_mutex);
            errors.emplace_back(i, std::move(value).error());
          }
          std::size_t seen = first_failed.load();
          while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
          }
          return;
        }
        if (!convert(*value, outs[i])) not_a_record.store(true);
      }
    }
  };
  const unsigned count = unlock_threads(n, threads);
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < count; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads: the blocks are shared out all the same
      }
    }
    work();
  }

  SeenIds seen;
  for (std::size_t i = 0; i < n; ++i) {
    const SealedItem& item = file.items[i];
    if (as_known ? !seen.add(file.items, i) : sealed.contains(item.id)) {
      return vault_fail(VaultError::tampered("duplicate item"));
    }
    if (failed[i]) {
      for (auto& [at, error] : errors) {
        if (at == i) return vault_fail(std::move(error));
      }
    }
    if (as_known && (*as_known)[i]) continue;
    if (take) {
      // The texts move; the id stays for the caller's use.
      SealedItem& from = (*take)[i];
      sealed.emplace_hint(sealed.end(), item.id,
                          SealedItem{from.id, from.rev, std::move(from.nonce), std::move(from.ct)});
    } else {
      sealed.emplace_hint(sealed.end(), item.id, item);
    }
  }
  // Each id was met once, and each is in the index.
  if ((as_known ? n : sealed.size()) != index.items.size()) return vault_fail(VaultError::tampered("missing items"));
  if (not_a_record.load()) return vault_fail(VaultError::tampered("corrupt data"));
  return {};
}

// The index of a file, opened and read (either version).
struct OpenedIndex {
  IndexV2 v2;
  IndexV1 v1;
};

VaultResult<OpenedIndex> open_index(const VaultFile& file, ByteSpan vault_key) {
  if (vault_key.size() != kKeyLen) return vault_fail(VaultError::auth());
  auto nonce = decode_vault_base64(file.index.nonce);
  auto ct = decode_vault_base64(file.index.ct);
  if (!nonce || !ct) return vault_fail(VaultError::auth());
  const std::string aad = index_aad(file.vault_id, vault_header_digest(file));
  if (!box_sizes_ok(*nonce, *ct)) return vault_fail(VaultError::auth());
  // The opened index text wipes itself on every path out of here.
  std::optional<SecretBytes> plain = aes256gcm_open(vault_key, *nonce, *ct, bytes_of(aad));
  if (!plain) return vault_fail(VaultError::auth());
  OpenedIndex out;
  if (file.version == 1) {
    auto read = deserialize_index_v1(as_view(*plain));
    if (!read) return vault_fail(VaultError::tampered("corrupt index"));
    out.v1 = std::move(*read);
  } else {
    auto read = deserialize_index_v2(as_view(*plain));
    if (!read) return vault_fail(VaultError::tampered("corrupt index"));
    out.v2 = std::move(*read);
  }
  return out;
}

using ItemNode = std::map<std::string, VaultItem, std::less<>>::node_type;

}  // namespace

VaultResult<VaultContents> lazy::unlock_items_known(VaultFile file, const std::vector<const SealedItem*>& as_known,
                                                    ByteSpan vault_key, const UnlockedVault& known) {
  if (file.version == 1) {
    // Legacy files are opened whole: the texts left out go back in.
    for (std::size_t i = 0; i < file.items.size(); ++i) {
      if (!as_known[i]) continue;
      file.items[i].nonce = as_known[i]->nonce;
      file.items[i].ct = as_known[i]->ct;
    }
    return unlock_vault_items(file, vault_key, std::nullopt);
  }
  auto opened = open_index(file, vault_key);
  if (!opened) return std::unexpected(std::move(opened).error());
  VaultContents out;
  out.index = std::move(opened->v2);
  std::vector<json::SecretValue> values;
  ZU_VAULT_TRY(open_items_v2(
      file, vault_key, out.index, 0, values, out.sealed_items,
      [](json::SecretValue& value, json::SecretValue& slot) {
        slot = std::move(value);
        return true;
      },
      &known.index, &file.items, &as_known));
  // The file's ids are done with.
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.item_values.emplace_hint(out.item_values.end(), std::move(file.items[i].id), std::move(values[i]));
  }
  out.header_keys = header_keys_of_file(file);
  return out;
}

HeaderKeys header_keys_of_file(const VaultFile& file) {
  return HeaderKeys{file.kdf, file.slots, hex_encode(vault_header_digest(file))};
}

VaultResult<VaultContents> unlock_vault_items(const VaultFile& file, ByteSpan vault_key,
                                              const OpeningDevice& opening_device) {
  return unlock_vault_items(file, vault_key, opening_device, UnlockOptions{});
}

VaultResult<VaultContents> unlock_vault_items(const VaultFile& file, ByteSpan vault_key,
                                              const OpeningDevice& opening_device, const UnlockOptions& options) {
  auto opened = open_index(file, vault_key);
  if (!opened) return std::unexpected(std::move(opened).error());
  const bool v1 = file.version == 1;
  VaultContents out;
  if (!v1) {
    out.index = std::move(opened->v2);
    std::vector<json::SecretValue> values;
    ZU_VAULT_TRY(open_items_v2(file, vault_key, out.index, options.threads, values, out.sealed_items,
                               [](json::SecretValue& value, json::SecretValue& slot) {
                                 slot = std::move(value);
                                 return true;
                               }));
    for (std::size_t i = 0; i < values.size(); ++i) {
      out.item_values.emplace_hint(out.item_values.end(), file.items[i].id, std::move(values[i]));
    }
    out.header_keys = header_keys_of_file(file);
    return out;
  }
  IndexV1 old = std::move(opened->v1);

  // Legacy files are opened one item at a time.
  std::vector<MigrationItem> migration;
  migration.reserve(file.items.size());
  for (const SealedItem& item : file.items) {
    if (out.sealed_items.contains(item.id)) return vault_fail(VaultError::tampered("duplicate item"));
    auto entry = old.items.find(item.id);
    if (entry == old.items.end()) return vault_fail(VaultError::tampered("item not in index"));
    if (entry->second != item.rev) return vault_fail(VaultError::tampered("item revision mismatch"));
    auto nonce = decode_vault_base64(item.nonce);
    auto ct = decode_vault_base64(item.ct);
    if (!nonce || !ct) return vault_fail(VaultError::auth());
    auto value = open_decoded_item(file.vault_id, vault_key, item, *nonce, *ct);
    if (!value) return std::unexpected(std::move(value).error());
    MigrationItem m;
    m.id = item.id;
    m.rev = item.rev;
    m.hash = decoded_hash(&*nonce, &*ct);
    auto modified = value->find("modified");
    if (modified != value->end()) {
      if (auto ms = json::get_i64(*modified)) m.modified = *ms;
    }
    migration.push_back(std::move(m));
    out.item_values.emplace(item.id, std::move(*value));
    out.sealed_items.emplace(item.id, item);
  }
  if (out.sealed_items.size() != old.items.size()) return vault_fail(VaultError::tampered("missing items"));
  out.index = migrate_index_v1(old, migration, opening_device);
  out.header_keys = header_keys_of_file(file);
  return out;
}

VaultResult<UnlockedVault> open_vault_with_key(const VaultFile& file, SecretBytes vault_key, std::string device_id,
                                               std::string device_name, bool is_opening_device) {
  return open_vault_with_key(file, std::move(vault_key), std::move(device_id), std::move(device_name),
                             is_opening_device, UnlockOptions{});
}

namespace {

// open_vault_with_key; with `take` (the file itself, handed over), the sealed
// texts of a version-2 file and its sealed index move from it into the vault
// instead of being copied.
VaultResult<UnlockedVault> open_with_key(const VaultFile& file, SecretBytes vault_key, std::string device_id,
                                         std::string device_name, bool is_opening_device,
                                         const UnlockOptions& options, VaultFile* take) {
  // The key wipes itself when this frame ends without handing it to the vault.
  UnlockedVault v;
  if (file.version == 1) {
    OpeningDevice opening;
    if (is_opening_device) opening = MigrationDevice{device_id, device_name};
    auto contents = unlock_vault_items(file, vault_key, opening, options);
    if (!contents) return std::unexpected(std::move(contents).error());
    // Each opened value is released as soon as its item is read, so the two
    // forms of the items are never all in memory at once.
    auto& values = contents->item_values;
    while (!values.empty()) {
      auto node = values.extract(values.begin());
      if (!node.mapped().is_object()) return vault_fail(VaultError::tampered("corrupt data"));
      auto item = deserialize_vault_item(node.mapped());
      if (!item) return vault_fail(VaultError::tampered("corrupt data"));
      v.items.emplace_hint(v.items.end(), std::move(node.key()), std::move(*item));
    }
    v.index = std::move(contents->index);
    v.sealed_items = std::move(contents->sealed_items);
  } else {
    auto opened = open_index(file, vault_key);
    if (!opened) return std::unexpected(std::move(opened).error());
    v.index = std::move(opened->v2);
    // Each value becomes its record where it was opened and is dropped there,
    // so the two forms of the items are never all in memory at once.
    std::vector<ItemNode> nodes;
    ZU_VAULT_TRY(open_items_v2(file, vault_key, v.index, options.threads, nodes, v.sealed_items,
                               [](json::SecretValue& value, ItemNode& slot) {
                                 auto item = deserialize_vault_item(value);
                                 value = json::SecretValue();
                                 if (!item) return false;
                                 std::map<std::string, VaultItem, std::less<>> one;
                                 one.emplace(item->id, std::move(*item));
                                 slot = one.extract(one.begin());
                                 return true;
                               },
                               nullptr, take ? &take->items : nullptr));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // The map is keyed by the sealed record's id, which the item's own id matches.
      nodes[i].key() = file.items[i].id;
      v.items.insert(v.items.end(), std::move(nodes[i]));
    }
    if (take) {
      v.sealed_index = std::move(take->index);
    } else {
      v.sealed_index = file.index;
    }
  }
  v.vault_id = file.vault_id;
  v.kdf = file.kdf;
  v.slots = file.slots;
  v.device_id = std::move(device_id);
  v.device_name = std::move(device_name);
  v.vault_key = std::move(vault_key);
  v.version = file.version;
  return v;
}

}  // namespace

VaultResult<UnlockedVault> open_vault_with_key(const VaultFile& file, SecretBytes vault_key, std::string device_id,
                                               std::string device_name, bool is_opening_device,
                                               const UnlockOptions& options) {
  return open_with_key(file, std::move(vault_key), std::move(device_id), std::move(device_name), is_opening_device,
                       options, nullptr);
}

VaultResult<UnlockedVault> open_vault_with_key(VaultFile&& file, SecretBytes vault_key, std::string device_id,
                                               std::string device_name, bool is_opening_device,
                                               const UnlockOptions& options) {
  return open_with_key(file, std::move(vault_key), std::move(device_id), std::move(device_name), is_opening_device,
                       options, &file);
}

namespace {

// Once a slot has opened, the secret is right: a sealed index or item text that
// fails its decryption or decoding afterwards is damage, not a wrong secret.
VaultResult<UnlockedVault> damage_after_slot(VaultResult<UnlockedVault> opened) {
  if (!opened && opened.error().kind() == VaultError::Kind::Auth)
    return vault_fail(VaultError::tampered("sealed data damaged"));
  return opened;
}

}  // namespace

VaultResult<UnlockedVault> unlock_with_password(VaultFile&& file, std::string_view password, std::string device_id,
                                                std::string device_name) {
  ZU_VAULT_TRY(check_kdf_params(file.kdf));
  auto key = open_password_slot(file.vault_id, file.kdf, file.slots.password, password);
  if (!key) return vault_fail(VaultError::auth());
  return damage_after_slot(open_vault_with_key(std::move(file), std::move(*key), std::move(device_id),
                                               std::move(device_name), true, UnlockOptions{}));
}

VaultResult<UnlockedVault> unlock_with_password(const VaultFile& file, std::string_view password,
                                                std::string device_id, std::string device_name) {
  ZU_VAULT_TRY(check_kdf_params(file.kdf));
  auto key = open_password_slot(file.vault_id, file.kdf, file.slots.password, password);
  if (!key) return vault_fail(VaultError::auth());
  return damage_after_slot(open_vault_with_key(file, std::move(*key), std::move(device_id), std::move(device_name), true));
}

VaultResult<UnlockedVault> unlock_with_recovery_key(const VaultFile& file, ByteSpan recovery_secret,
                                                    std::string device_id, std::string device_name) {
  auto key = open_recovery_slot(file, recovery_secret);
  if (!key) return std::unexpected(std::move(key).error());
  return damage_after_slot(open_vault_with_key(file, std::move(*key), std::move(device_id), std::move(device_name), true));
}

}  // namespace zu::pass
