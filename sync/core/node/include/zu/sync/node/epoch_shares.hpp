// Epoch key shares: a new epoch key reaches the members through a signed
// `keys` record holding one share per member, the key sealed to that member's
// box key. Building such records, sealing one share, finding the members that
// lack a share, and installing the shares meant for this device. Pure
// functions over copies, except check_epoch_share, which changes the keyring
// it is given (the caller holds the keyring's write lock).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/net/identity.hpp"
#include "zu/sync/group_records.hpp"
#include "zu/sync/node/group_state.hpp"
#include "zu/sync/store/keyring.hpp"

namespace zu::sync {

inline constexpr std::string_view kKeysAadLabel = "zusync keys|";

// Base64 of the epoch key sealed to boxk under "zusync keys|" group "|" fp.
// Errors: "llave de sobre" (boxk not 64 hex digits), "llave X25519 no válida", "cifrar".
Result<std::string> seal_group_key_share(std::string_view boxk, std::string_view group, std::string_view fp,
                                         std::span<const std::uint8_t, 32> key);

// A member no share could be sealed to, and why.
struct SkippedMember {
  std::string key;
  std::string name;
  std::string error;
};

// The signed `keys` record of an epoch, with a share for each of `members`
// (keys of state.members) that can be sealed to; the others are skipped and
// listed in `skipped` (when given), so one bad box key never keeps the epoch
// from the rest. Error: signing errors, or "sin miembros a los que sellar"
// when not one share could be sealed.
Result<Record> build_keys_record_for(const net::DeviceIdentity& identity, const GroupState& state,
                                     std::span<const std::string> members, std::uint32_t counter,
                                     std::span<const std::uint8_t, 32> key, std::int64_t at,
                                     std::vector<SkippedMember>* skipped = nullptr);
// For every member of the state.
Result<Record> build_keys_record(const net::DeviceIdentity& identity, const GroupState& state, std::uint32_t counter,
                                 std::span<const std::uint8_t, 32> key, std::int64_t at,
                                 std::vector<SkippedMember>* skipped = nullptr);

// Installs into the keyring's live epochs every key shared to own_key in the
// state's keys records that it lacks; returns how many. Never fails: shares
// that do not open, or open to a key of another fingerprint, are passed over.
std::size_t check_epoch_share(const GroupState& state, std::string_view own_key,
                              std::span<const std::uint8_t, 32> own_secret, Keyring& ring);

// Member keys, ascending, that no keys record of this fingerprint shares to.
std::vector<std::string> members_missing_share(const GroupState& state, std::string_view fp);

}  // namespace zu::sync
