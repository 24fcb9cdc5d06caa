// The approved browser extensions of the open vault: the pairings slot of the
// bridge and the file browsers.bin in the data folder, sealed with AES-256-GCM
// under a key derived from the vault key and bound to the vault id. Every
// operation takes the session lock (only to derive the key) and the pairings
// lock one after the other, never together. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/pass/browser_channel/bridge.hpp"
#include "zu/pass/shell/app_state.hpp"

namespace zu::pass {

inline constexpr std::string_view kPairingsFileName = "browsers.bin";
inline constexpr std::string_view kPairingsTempName = "browsers.tmp";

// The plaintext array, each object in the order id, name, browser, key, created, lastUsed.
SecretString pairings_to_json(const std::vector<Pairing>& pairings);
// All six members required, none twice; an object or the six values as an array.
Result<std::vector<Pairing>> pairings_from_json(std::string_view text);

// Replaces the slot with the file's pairings for the open vault: an empty list
// when the file is missing, damaged or sealed for another vault. An unreadable
// file (other than missing) leaves the slot as it was and is logged, so a
// later save cannot overwrite pairings it never read; so do pairings carried
// into the open vault whose save failed. No open vault: nothing.
void load_browser_pairings(AppState& app, BridgeState& bridge);
// Writes the loaded list (atomically, 0600). Nothing to do (no vault, not
// loaded) is success; a failed write is an error and the old file stays.
Status save_browser_pairings(AppState& app, BridgeState& bridge);

struct PairingView {
  std::string id, name, browser;
  std::int64_t created = 0, last_used = 0;
};
std::vector<PairingView> list_browser_pairings(BridgeState& bridge);
json::Value pairing_view_to_json(const PairingView& v);
// Removes every pairing with the id and saves (also when none matched).
Status remove_browser_pairing(AppState& app, BridgeState& bridge, std::string_view id);
// On lock: the pairings (keys wiped), the pending pairings and the pending
// passkey requests (their waiters wake) are dropped; the file stays.
void forget_browser_pairings(BridgeState& bridge);
// A copy of the loaded list, for a command that puts another vault in place.
std::optional<std::vector<Pairing>> copy_browser_pairings(BridgeState& bridge);
// Puts the copy in the slot and seals it under the vault open now. When that
// save fails the copy stays in the slot (and the old file as it was) while
// this vault is open, and each later save of the slot writes it, as does a
// lock (save_carried_pairings) before it drops the slot.
void carry_pairings_to_new_vault(AppState& app, BridgeState& bridge, std::optional<std::vector<Pairing>> copy);
// Tries that save again when it has not succeeded yet (before a lock drops the slot).
void save_carried_pairings(AppState& app, BridgeState& bridge);

// Lookups of the sealed channel, each under the pairings lock alone.
bool pairings_loaded(BridgeState& bridge);
std::optional<SecretBytes> find_browser_pairing(BridgeState& bridge, std::string_view id);
void record_pairing_use(BridgeState& bridge, std::string_view id);

}  // namespace zu::pass
