/*
 * Keeps the losing side of a conflict under a free name beside the original. The copy path finds a
 * name free on disk and in the database, writes the content to a side file in the same folder,
 * renames it only if the name is still absent, then records a row. The database lock is dropped
 * between the search and the rename, so a name found free is not reserved and the rename has the
 * last word. An empty optional means no copy is needed, not an error.
 */
#include "zu/sync/engine/conflict.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/local_files.hpp"

namespace zu::sync {
namespace {

// The last component of a folder-relative path.
std::string last_component(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

}  // namespace

// A name is free when no live row records it and nothing on disk has it. If n = 1 is recorded with
// other content and n = 2 sits on disk unrecorded, the result is the name for n = 3.
Result<std::optional<std::string>> engine_conflict_free_name(FolderEngine& engine, const AppManifest& manifest,
                                                             std::string_view path, std::string_view device_name,
                                                             std::int64_t time_ms, std::string_view sha) {
  if (!is_valid_rel_path(path)) return fail(std::string(kBadPath));
  // Copies sit beside the file: one folder to probe, reached without links.
  const auto parent = ZU_TRY(engine_open_parent(engine, manifest, path, false));
  auto guard = engine.lock_db();
  for (unsigned n = 1; n <= 999; ++n) {
    std::string name = conflict_copy_name(path, device_name, time_ms, sha, n);
    bool on_disk = false;
    if (parent) {
      // Anything there, a link included, takes the name; so does what cannot be looked at.
      auto kind = node_kind_at(parent->dir.get(), last_component(name), parent->folder);
      on_disk = !kind || *kind != NodeKind::Absent;
    }
    const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, name));
    if (!row || row->rec.deleted) {
      if (!on_disk) return std::optional<std::string>(std::move(name));
      continue;
    }
    // A live row with this hash ends the search whatever the disk probe said; one with other
    // content moves on to the next n.
    if (row->rec.sha == sha) return std::optional<std::string>{};
  }
  return fail("sin nombre libre para la copia");
}

Result<PlacedFile> engine_free_name(FolderEngine& engine, const BeneathPath& at, const std::string& side_file,
                                    std::string_view target_rel, std::string_view device_name) {
  if (!is_valid_rel_path(target_rel)) return fail(std::string(kBadPath));
  const int dir = at.dir.get();
  const std::string target = last_component(target_rel);
  if (ZU_TRY(rename_if_absent_at(dir, side_file, target)))
    return PlacedFile{std::string(target_rel), ZU_TRY(local_stat_at(dir, target, at.full))};
  // The plain target was taken. The empty sha leaves the hash out of these names, n = 1 adds no
  // counter, and when every try finds its name taken the side file stays for the caller.
  for (unsigned n = 1; n <= 999; ++n) {
    const std::string name = conflict_copy_name(target_rel, device_name, engine_now(engine), "", n);
    const std::string last = last_component(name);
    if (ZU_TRY(rename_if_absent_at(dir, side_file, last)))
      return PlacedFile{name, ZU_TRY(local_stat_at(dir, last, at.folder + "/" + last))};
  }
  return fail("sin nombre libre");
}

Result<std::optional<std::string>> engine_write_conflict_copy(FolderEngine& engine, const Keyring& ring,
                                                              const AppManifest& manifest, const FileRec& loser) {
  // The losing version may come from a peer: its path is checked before it names anything.
  if (!is_valid_rel_path(loser.path)) return fail(std::string(kBadPath));
  const std::string device_name =
      loser.by == engine.device_id() ? engine_device_label(engine) : group_device_name(engine, loser.by);
  {
    // The block frees the lock before engine_conflict_free_name takes it again; a thread without a
    // DbHold would otherwise block on itself.
    auto guard = engine.lock_db();
    const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, loser.path));
    if (row && !row->rec.deleted && row->rec.sha == loser.sha) return std::optional<std::string>{};
  }
  const auto name = ZU_TRY(engine_conflict_free_name(engine, manifest, loser.path, device_name, loser.at, loser.sha));
  if (!name) return std::optional<std::string>{};
  // Written only below the app folder: a folder swapped for a link is refused.
  const BeneathPath at = ZU_TRY(engine_make_parent(engine, manifest, *name));
  const int dir = at.dir.get();
  const std::string side = ZU_TRY(engine_write_verified_temp_at(engine, ring, at, loser));
  auto moved = rename_if_absent_at(dir, side, at.name);
  if (!moved || !*moved) {
    ::unlinkat(dir, side.c_str(), 0);
    if (!moved) return fail(std::move(moved).error());
    return fail("la copia de conflicto apareció mientras se escribía");
  }
  const LocalStat local = ZU_TRY(local_stat_at(dir, at.name, at.full));
  auto guard = engine.lock_db();
  const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, *name));
  // A deleted row may still exist under the free name; the bump then starts from its version
  // vector, so the new record builds on the deletion.
  VersionVector vv = ZU_TRY(vv_bump_local(engine, guard.db, row ? &row->rec.vv : nullptr));
  FileRec rec = engine_local_version(engine, manifest, *name, loser.size, loser.sha, loser.chunks, std::move(vv));
  ZU_TRY(db_put_file(guard.db, rec, local));
  return name;
}

}  // namespace zu::sync
