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
#include "zu/sync/store/sqlite.hpp"

namespace zu::sync {
namespace {

// The smallest text above every text that starts with prefix; none when
// there is no such bound (an empty prefix, or one of 0xFF bytes only).
std::optional<std::string> prefix_end(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// Live rows with this content whose path starts with prefix: a range of the
// primary key, so a large folder is not read for every changed path.
Result<std::vector<std::string>> live_copies_with_sha(Db& db, std::string_view folder, const std::string& prefix,
                                                      std::string_view sha) {
  const std::optional<std::string> upper = prefix_end(prefix);
  // Two statements, so that the bound, when there is one, limits the index range.
  auto st = ZU_TRY(sql::Statement::prepare(
      db.conn(), upper ? "SELECT path FROM files WHERE folder=?1 AND path>=?2 AND path<?3 AND deleted=0 AND sha=?4 "
                         "ORDER BY path"
                       : "SELECT path FROM files WHERE folder=?1 AND path>=?2 AND deleted=0 AND sha=?4 ORDER BY path"));
  ZU_TRY(st.bind_text(1, folder));
  ZU_TRY(st.bind_text(2, prefix));
  if (upper) ZU_TRY(st.bind_text(3, *upper));
  ZU_TRY(st.bind_text(4, sha));
  std::vector<std::string> out;
  while (ZU_TRY(st.step())) out.push_back(st.column_text(0));
  return out;
}

}  // namespace

Status engine_remove_redundant_copies(FolderEngine& engine, const AppManifest& manifest,
                                      const std::vector<std::string>& changed_paths) {
  for (const std::string& path : changed_paths) {
    if (path.find(kConflictMarker) != std::string::npos) continue;
    if (!is_valid_rel_path(path)) continue;
    auto guard = engine.lock_db();
    Db& db = guard.db;
    const auto row = ZU_TRY(db_get_file(db, manifest.id, path));
    if (!row || row->rec.deleted) continue;
    // The copies sit beside the file. Behind a link they are not this
    // folder's to remove, and what cannot be looked at is left alone.
    const auto parent = engine_open_parent(engine, manifest, path, false);
    if (!parent) continue;
    const PathParts parts = split_conflict_path(path);
    const std::string prefix = conflict_copy_prefix(path);
    for (const std::string& candidate : ZU_TRY(live_copies_with_sha(db, manifest.id, prefix, row->rec.sha))) {
      if (!is_conflict_copy_of(path, candidate) || !is_valid_rel_path(candidate)) continue;
      const auto copy = ZU_TRY(db_get_file(db, manifest.id, candidate));
      if (!copy || copy->rec.deleted || copy->rec.sha != row->rec.sha) continue;
      if (*parent) {
        const BeneathPath& at = **parent;
        const std::string name = candidate.substr(parts.dir.size());
        const std::string full = engine_full_path(engine, manifest, candidate);
        const auto kind = node_kind_at(at.dir.get(), name, full);
        if (!kind) continue;
        if (*kind != NodeKind::Absent) {
          // Only while it still holds the recorded content: an edited copy is the user's.
          const auto sha = sha256_file_at(at.dir.get(), name, full);
          if (!sha || *sha != copy->rec.sha) continue;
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
