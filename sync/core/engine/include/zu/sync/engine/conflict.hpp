// Placing conflict copies: finding a free copy name for a losing version,
// moving a side file to its target or to the first free copy name, and
// writing a losing version beside the file. These run inside engine jobs
// under the job lock; the name search holds the database mutex while it
// probes the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/engine/beneath.hpp"
#include "zu/sync/engine/conflict_names.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/store/file_rows.hpp"

namespace zu::sync {

// A path that fails is_valid_rel_path reaches no file operation.
inline constexpr std::string_view kBadPath = "ruta no válida";

// The first copy name (n = 1 to 999) with nothing on disk (a link counts as
// something) and no live row; none when a copy with this content already
// exists; after 999 names "sin nombre libre para la copia". Paths here and
// below must pass is_valid_rel_path, else kBadPath; a link on the way to the
// copies' folder is kLinkInPath.
Result<std::optional<std::string>> engine_conflict_free_name(FolderEngine& engine, const AppManifest& manifest,
                                                             std::string_view path, std::string_view device_name,
                                                             std::int64_t time_ms, std::string_view sha);

struct PlacedFile {
  std::string rel_path;
  LocalStat local;
};

// Moves the side file (a name in at's folder, which is target_rel's parent)
// to the target when nothing is there, else to the first free copy name
// beside it (time read afresh for every try); "sin nombre libre" after 999
// names.
Result<PlacedFile> engine_free_name(FolderEngine& engine, const BeneathPath& at, const std::string& side_file,
                                    std::string_view target_rel, std::string_view device_name);

// Writes the losing version beside its file as a conflict copy with a row of
// its own; none when the file or an existing copy already holds that content.
// kLinkInPath when a link stands on the way to the copy's folder.
Result<std::optional<std::string>> engine_write_conflict_copy(FolderEngine& engine, const Keyring& ring,
                                                              const AppManifest& manifest, const FileRec& loser);

// After a received version was applied: every live conflict copy of a changed
// path whose content now equals the file's is removed from disk (only while
// it still holds that content) and recorded as a local deletion with reason
// "conflict_cleanup". Paths that are copies themselves are skipped.
Status engine_remove_redundant_copies(FolderEngine& engine, const AppManifest& manifest,
                                      const std::vector<std::string>& changed_paths);

}  // namespace zu::sync
