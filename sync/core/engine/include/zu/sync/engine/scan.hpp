// The folder scan: how changes made on this device become file records. One
// app folder is walked, new and changed files are recorded, vanished files
// become deletions (or are held when too many vanish at once), and side files
// an interrupted application left behind are brought back. Runs inside the
// engine's job lock; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/api_records.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/store/file_rows.hpp"

namespace zu::sync {

// Folder-relative path (components joined with "/") to its identity on disk,
// in bytewise path order.
using WalkedFiles = std::map<std::string, LocalStat>;

// Adds the regular files under folder (recursively, symbolic links neither
// followed nor recorded) to files, and the full paths of side files to
// side_files. Unreadable entries and names that are not UTF-8 are skipped.
void walk_folder(const std::string& folder, std::string_view prefix, WalkedFiles& files,
                 std::vector<std::string>& side_files);

// Walks the manifest's folder and records what changed since the last scan.
Result<ScanSummary> engine_scan_folder(FolderEngine& engine, const AppManifest& manifest);

// Records the deletion of a live row made on this device: the row goes to the
// trash with reason, and a tombstone with a bumped vector replaces it. The
// caller holds the database mutex and passes its Db.
Status record_local_deletion(FolderEngine& engine, Db& db, const FileRec& row, std::uint32_t flags,
                             std::string_view reason);

}  // namespace zu::sync
