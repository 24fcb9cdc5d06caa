// Changing the master password and the recovery key of an open vault, checking
// a password against it, and wiping it when it is locked. The vault key never
// changes: both changes seal the same key into a new slot and drop the cached
// sealed index, whose associated data covers the slots. The open vault is taken
// by exclusive reference (verify_master_password by shared reference).
#pragma once

#include <cstdint>
#include <string_view>

#include "zu/pass/vault/unlock.hpp"

namespace zu::pass {

// Unsupported (the new parameters' bounds) leaves the vault unchanged.
VaultResult<> set_master_password(UnlockedVault& vault, std::string_view new_password, KdfParams new_kdf,
                                  std::int64_t now);

// Seals a new recovery slot; returns this device's new change counter.
std::int64_t replace_recovery_slot(UnlockedVault& vault, ByteSpan new_secret, std::int64_t now);

// One Argon2id run; compares the opened key in constant time.
bool verify_master_password(const UnlockedVault& vault, std::string_view password);

// Drops the key, the items, the sealed items, the cached sealed index and the
// index (replaced by an empty one). Repeating it changes nothing.
void wipe_unlocked_vault(UnlockedVault& vault);

}  // namespace zu::pass
