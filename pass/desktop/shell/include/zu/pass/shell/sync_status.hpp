// The folder-sync status that the page shows: the state word of the last
// round, when a round last succeeded, why the last one failed and what it did,
// with its JSON form and the log text of a folder problem. Plain values; the
// stored record sits under SyncState::status_mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zu/json.hpp"
#include "zu/pass/vault/folder.hpp"

namespace zu::pass {

// One device of the open vault's index as the status lists it.
struct SyncDeviceRow {
  std::string id;
  std::string name;
  std::int64_t at = 0;
  bool is_this = false;  // the device this program opened the vault as
  friend bool operator==(const SyncDeviceRow&, const SyncDeviceRow&) = default;
};

struct SyncStatus {
  // "busy", "waiting", "ok", "warn", "error"; empty at start and after a stop.
  std::string state;
  std::optional<std::string> folder;  // filled only in a status reply
  std::optional<std::uint64_t> last_ok;
  std::optional<VaultFileProblem> problem;
  std::optional<VaultLoadResult> last;
  std::vector<SyncDeviceRow> devices;  // filled only in a status reply
};

// Keys "state", "folder", "lastOk", "problem", "last", "devices" in this order;
// absent values as null, devices always an array of {id, name, at, this}.
json::OrderedValue sync_status_to_json(const SyncStatus& status);

// The log form: "Damaged", "NewerVersion", `Unreachable { detail: "…" }`,
// `DifferentVault { vault_id: "…" }` (quotes and control characters escaped).
std::string vault_file_problem_text(const VaultFileProblem& problem);

}  // namespace zu::pass
