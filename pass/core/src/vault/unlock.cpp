#include "zu/pass/vault/unlock.hpp"

#include <set>

#include "zu/clock.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/json.hpp"
#include "zu/pass/records/item_utils.hpp"
#include "zu/pass/vault/secrets.hpp"
#include "zu/random.hpp"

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

// open_sealed_item from step 2 on, for texts already decoded.
VaultResult<json::SecretValue> open_decoded_item(std::string_view vault_id, ByteSpan vault_key, const SealedItem& item,
                                                 const std::vector<std::uint8_t>& nonce,
                                                 const std::vector<std::uint8_t>& ct) {
  if (vault_key.size() != kKeyLen || !box_sizes_ok(nonce, ct)) {
    return vault_fail(VaultError::tampered("item authentication failed"));
  }
  auto plain = aes256gcm_open(vault_key, nonce, ct, bytes_of(item_aad(vault_id, item.id, item.rev)));
  if (!plain) return vault_fail(VaultError::tampered("item authentication failed"));
  auto value = json::parse<json::SecretValue>(as_view(*plain), kItemReadOptions);
  if (!value) return vault_fail(VaultError::tampered("corrupt data"));
  const json::SecretValue& v = *value;
  if (!v.is_object()) return vault_fail(VaultError::tampered("item id mismatch"));
  auto id = v.find("id");
  if (id == v.end() || !id->is_string()) return vault_fail(VaultError::tampered("item id mismatch"));
  const auto& text = id->get_ref<const SecretStdString&>();
  if (std::string_view(text.data(), text.size()) != item.id) return vault_fail(VaultError::tampered("item id mismatch"));
  return std::move(*value);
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

HeaderKeys header_keys_of_file(const VaultFile& file) {
  return HeaderKeys{file.kdf, file.slots, hex_encode(vault_header_digest(file))};
}

VaultResult<VaultContents> unlock_vault_items(const VaultFile& file, ByteSpan vault_key,
                                              const OpeningDevice& opening_device) {
  if (vault_key.size() != kKeyLen) return vault_fail(VaultError::auth());
  auto nonce = decode_vault_base64(file.index.nonce);
  auto ct = decode_vault_base64(file.index.ct);
  if (!nonce || !ct) return vault_fail(VaultError::auth());
  const std::string aad = index_aad(file.vault_id, vault_header_digest(file));
  if (!box_sizes_ok(*nonce, *ct)) return vault_fail(VaultError::auth());
  // The opened index text wipes itself on every path out of here.
  std::optional<SecretBytes> plain = aes256gcm_open(vault_key, *nonce, *ct, bytes_of(aad));
  if (!plain) return vault_fail(VaultError::auth());

  const bool v1 = file.version == 1;
  VaultContents out;
  IndexV1 old;
  if (v1) {
    auto read = deserialize_index_v1(as_view(*plain));
    if (!read) return vault_fail(VaultError::tampered("corrupt index"));
    old = std::move(*read);
  } else {
    auto read = deserialize_index_v2(as_view(*plain));
    if (!read) return vault_fail(VaultError::tampered("corrupt index"));
    out.index = std::move(*read);
  }
  plain.reset();

  std::vector<MigrationItem> migration;
  if (v1) migration.reserve(file.items.size());
  for (const SealedItem& item : file.items) {
    if (out.sealed_items.contains(item.id)) return vault_fail(VaultError::tampered("duplicate item"));
    auto nonce = decode_vault_base64(item.nonce);
    auto ct = decode_vault_base64(item.ct);
    std::string hash;
    if (v1) {
      auto entry = old.items.find(item.id);
      if (entry == old.items.end()) return vault_fail(VaultError::tampered("item not in index"));
      if (entry->second != item.rev) return vault_fail(VaultError::tampered("item revision mismatch"));
    } else {
      auto entry = out.index.items.find(item.id);
      if (entry == out.index.items.end()) return vault_fail(VaultError::tampered("item not in index"));
      if (entry->second.r != item.rev) return vault_fail(VaultError::tampered("item revision mismatch"));
      hash = decoded_hash(nonce ? &*nonce : nullptr, ct ? &*ct : nullptr);
      if (hash != entry->second.h) return vault_fail(VaultError::tampered("item hash mismatch"));
    }
    if (!nonce || !ct) return vault_fail(VaultError::auth());
    auto value = open_decoded_item(file.vault_id, vault_key, item, *nonce, *ct);
    if (!value) return std::unexpected(std::move(value).error());
    if (v1) {
      MigrationItem m;
      m.id = item.id;
      m.rev = item.rev;
      m.hash = decoded_hash(&*nonce, &*ct);
      auto modified = value->find("modified");
      if (modified != value->end()) {
        if (auto ms = json::get_i64(*modified)) m.modified = *ms;
      }
      migration.push_back(std::move(m));
    }
    out.item_values.emplace(item.id, std::move(*value));
    out.sealed_items.emplace(item.id, item);
  }
  const std::size_t listed = v1 ? old.items.size() : out.index.items.size();
  if (out.sealed_items.size() != listed) return vault_fail(VaultError::tampered("missing items"));
  if (v1) out.index = migrate_index_v1(old, migration, opening_device);
  out.header_keys = header_keys_of_file(file);
  return out;
}

VaultResult<UnlockedVault> open_vault_with_key(const VaultFile& file, SecretBytes vault_key, std::string device_id,
                                               std::string device_name, bool is_opening_device) {
  // The key wipes itself when this frame ends without handing it to the vault.
  OpeningDevice opening;
  if (is_opening_device) opening = MigrationDevice{device_id, device_name};
  auto contents = unlock_vault_items(file, vault_key, opening);
  if (!contents) return std::unexpected(std::move(contents).error());

  UnlockedVault v;
  // Each opened value is released as soon as its item is read, so the two forms
  // of the items are never all in memory at once.
  auto& values = contents->item_values;
  while (!values.empty()) {
    auto node = values.extract(values.begin());
    if (!node.mapped().is_object()) return vault_fail(VaultError::tampered("corrupt data"));
    auto item = deserialize_vault_item(node.mapped());
    if (!item) return vault_fail(VaultError::tampered("corrupt data"));
    v.items.emplace_hint(v.items.end(), std::move(node.key()), std::move(*item));
  }
  v.vault_id = file.vault_id;
  v.kdf = file.kdf;
  v.slots = file.slots;
  v.index = std::move(contents->index);
  v.device_id = std::move(device_id);
  v.device_name = std::move(device_name);
  v.vault_key = std::move(vault_key);
  if (file.version == 2) v.sealed_index = file.index;
  v.sealed_items = std::move(contents->sealed_items);
  v.version = file.version;
  return v;
}

VaultResult<UnlockedVault> unlock_with_password(const VaultFile& file, std::string_view password,
                                                std::string device_id, std::string device_name) {
  ZU_VAULT_TRY(check_kdf_params(file.kdf));
  auto key = open_password_slot(file.vault_id, file.kdf, file.slots.password, password);
  if (!key) return vault_fail(VaultError::auth());
  return open_vault_with_key(file, std::move(*key), std::move(device_id), std::move(device_name), true);
}

VaultResult<UnlockedVault> unlock_with_recovery_key(const VaultFile& file, ByteSpan recovery_secret,
                                                    std::string device_id, std::string device_name) {
  auto key = open_recovery_slot(file, recovery_secret);
  if (!key) return std::unexpected(std::move(key).error());
  return open_vault_with_key(file, std::move(*key), std::move(device_id), std::move(device_name), true);
}

}  // namespace zu::pass
