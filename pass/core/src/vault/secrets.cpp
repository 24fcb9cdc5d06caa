/*
 * Changes the ways into an open vault without changing the vault key itself, so sealed items stay
 * readable. A new password or recovery secret only seals that same key into a fresh slot, then
 * stamps the index. Checking a password opens its slot and compares the result with the held key;
 * wiping clears key, items and index.
 */
#include "zu/pass/vault/secrets.hpp"

#include "zu/crypto.hpp"
#include "zu/pass/records/item_utils.hpp"
#include "zu/saturate.hpp"
#include "zu/pass/vault/edit.hpp"

namespace zu::pass {

namespace {

const SecretBytes& key_of(const UnlockedVault& vault) {
  if (!vault.vault_key || vault.vault_key->size() != 32) fatal("vault locked");
  return *vault.vault_key;
}

void stamp_keys(UnlockedVault& vault, std::int64_t now) {
  // Moves forward even when the clock stands behind: with m at 1000 and now at 900 it becomes
  // 1001.
  vault.index.keys.m = std::max(now, saturating_inc(vault.index.keys.m));
  vault.index.keys.d = vault.device_id;
}

}  // namespace

VaultResult<> set_master_password(UnlockedVault& vault, std::string_view new_password, KdfParams new_kdf,
                                  std::int64_t now) {
  // Refused parameters return here, before the vault is touched.
  ZU_VAULT_TRY(check_kdf_params(new_kdf));
  const SecretBytes& key = key_of(vault);
  vault.slots.password = seal_password_slot(vault.vault_id, key, new_password, new_kdf);
  // The slot was sealed under these parameters, and opening it derives its key from vault.kdf, so
  // both must change together.
  vault.kdf = std::move(new_kdf);
  stamp_keys(vault, now);
  touch_vault_index(vault, now);
  return {};
}

std::int64_t replace_recovery_slot(UnlockedVault& vault, ByteSpan new_secret, std::int64_t now) {
  const SecretBytes& key = key_of(vault);
  vault.slots.recovery = seal_recovery_slot(vault.vault_id, key, new_secret);
  stamp_keys(vault, now);
  return touch_vault_index(vault, now);
}

bool verify_master_password(const UnlockedVault& vault, std::string_view password) {
  auto opened = open_password_slot(vault.vault_id, vault.kdf, vault.slots.password, password);
  if (!opened) return false;
  return crypto::constant_time_equal(*opened, key_of(vault));
}

void wipe_unlocked_vault(UnlockedVault& vault) {
  if (vault.vault_key) {
    secure_wipe(vault.vault_key->data(), vault.vault_key->size());
    vault.vault_key.reset();
  }
  for (auto& [id, item] : vault.items) zeroize_item(item);
  vault.items.clear();
  vault.sealed_items.clear();
  vault.item_texts.clear();
  // Without the items and the key, a cached index would describe a file that
  // can no longer be built: drop it so that sealing stops instead.
  vault.sealed_index.reset();
  vault.index = IndexV2{};
  vault.index.schema = 2;
}

}  // namespace zu::pass
