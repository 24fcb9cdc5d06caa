// Records the engine's local API writes: the self-update state, the events of
// a subscribed connection, scan summaries, app manifests, trash entries and
// transfer counters, and the device-name map of the command line. Events are
// written as compact text in declared order; the others become JSON values
// whose members the reply writer puts in ascending byte order. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zu/error.hpp"
#include "zu/json.hpp"
#include "zu/sync/file_records.hpp"

namespace zu::sync {

struct EngineUpdateStateIdle {};

struct EngineUpdateStateOff {};

struct EngineUpdateStateChecking {};

struct EngineUpdateStateUpToDate {
  std::int64_t at = 0;
};

struct EngineUpdateStateAvailable {
  std::string version;
};

struct EngineUpdateStateDownloading {
  std::string version;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

struct EngineUpdateStateReady {
  std::string version;
  std::string path;
};

struct EngineUpdateStateInstalling {
  std::string version;
};

struct EngineUpdateStateFailed {
  std::string error;
};

struct EngineUpdateState {
  using Idle = EngineUpdateStateIdle;
  using Off = EngineUpdateStateOff;
  using Checking = EngineUpdateStateChecking;
  using UpToDate = EngineUpdateStateUpToDate;
  using Available = EngineUpdateStateAvailable;
  using Downloading = EngineUpdateStateDownloading;
  using Ready = EngineUpdateStateReady;
  using Installing = EngineUpdateStateInstalling;
  using Failed = EngineUpdateStateFailed;
  std::variant<Idle, Off, Checking, UpToDate, Available, Downloading, Ready, Installing, Failed> v;
};

struct EventChanged {
  std::string app;
  std::vector<std::string> paths;
};

struct EventHeld {
  std::string app;
  std::uint64_t count = 0;
  std::string source;
};

struct EventDevices {};

struct Event {
  using Changed = EventChanged;
  using Held = EventHeld;
  using Devices = EventDevices;
  struct Index {};  // internal notice, never written
  std::variant<Changed, Held, Index, Devices> v;
};

struct ScanSummary {
  std::uint64_t new_files = 0;  // "new"
  std::uint64_t changed = 0;
  std::uint64_t deleted = 0;
  std::uint64_t held = 0;
  std::uint64_t unstable = 0;
};

enum class MergeMode { App, Copies };

struct AppManifest {
  std::string id;
  std::string dir;
  MergeMode merge = MergeMode::App;
  std::vector<std::string> precious;
  std::vector<std::string> transient;
  bool hidden = false;
  std::vector<std::string> aliases;
};

struct TrashEntry {
  std::int64_t id = 0;
  std::string folder;
  std::string path;
  std::uint64_t size = 0;
  std::string sha;
  std::vector<ChunkRef> chunks;  // kept, never written
  std::string reason;
  std::string by;
  std::int64_t at = 0;
};

struct TransferCounters {
  std::uint64_t chunks_in = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t chunks_served = 0;
  std::uint64_t sessions_opened = 0;
};

json::Value update_state_to_value(const EngineUpdateState& s);
// Fails for Index, writing nothing.
Status api_event_to_json(const Event& e, std::string& out);
json::Value scan_summary_to_value(const ScanSummary& s);
json::Value app_manifest_to_value(const AppManifest& m);
json::Value app_manifests_to_value(std::span<const AppManifest> list);
json::Value trash_entry_to_value(const TrashEntry& e);
json::Value trash_entries_to_value(std::span<const TrashEntry> list);
json::Value stats_to_value(const TransferCounters& c);

// Device id without its dashes -> name; a later id replaces an earlier one.
std::unordered_map<std::string, std::string> device_name_map_from_list(std::span<const json::Value> list);

}  // namespace zu::sync
