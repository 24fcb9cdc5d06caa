// Removal of conflict copies whose content the file itself holds again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/beneath.hpp"
#include "zu/sync/engine/chunker.hpp"
#include "zu/sync/engine/conflict.hpp"
#include "zu/sync/engine/conflict_names.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/sync/store/file_rows.hpp"

namespace zu::sync {

Status engine_remove_redundant_copies(FolderEngine& engine, const AppManifest& manifest,
                                      const std::vector<std::string>& changed_paths) {
  for (const std::string& path : changed_paths) {
    if (path.find(kConflictMarker) != std::string::npos) continue;
    if (!is_valid_rel_path(path)) continue;
    auto guard = engine.lock_db();
    Db& db = guard.db;
    const auto sha = ZU_TRY(db_live_sha(db, manifest.id, path));
    if (!sha) continue;
    const std::string prefix = conflict_copy_prefix(path);
    // Most paths have no copy: the folder is opened only when one is recorded.
    const auto candidates = ZU_TRY(db_live_paths_with_sha(db, manifest.id, prefix, *sha));
    if (candidates.empty()) continue;
    // The copies sit beside the file. Behind a link they are not this
    // folder's to remove, and what cannot be looked at is left alone.
    const auto parent = engine_open_parent(engine, manifest, path, false);
    if (!parent) continue;
    const PathParts parts = split_conflict_path(path);
    for (const std::string& candidate : candidates) {
      if (!is_conflict_copy_of(path, candidate) || !is_valid_rel_path(candidate)) continue;
      const auto copy = ZU_TRY(db_get_file(db, manifest.id, candidate));
      if (!copy || copy->rec.deleted || copy->rec.sha != *sha) continue;
      if (*parent) {
        const BeneathPath& at = **parent;
        const std::string name = candidate.substr(parts.dir.size());
        const std::string full = engine_full_path(engine, manifest, candidate);
        const auto kind = node_kind_at(at.dir.get(), name, full);
        if (!kind) continue;
        if (*kind != NodeKind::Absent) {
          // Only while it still holds the recorded content: an edited copy is the user's.
          const auto on_disk = sha256_file_at(at.dir.get(), name, full);
          if (!on_disk || *on_disk != copy->rec.sha) continue;
          if (::unlinkat(at.dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return fail(os_error(errno, "borrar " + full));
        }
      }
      ZU_TRY(record_local_deletion(engine, db, copy->rec, 0, "conflict_cleanup"));
    }
  }
  return {};
}

}  // namespace zu::sync
