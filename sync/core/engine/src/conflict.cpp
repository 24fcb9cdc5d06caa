#include "zu/sync/engine/conflict.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "zu/sync/engine/apps.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/engine/local_files.hpp"

namespace zu::sync {
namespace {

namespace fs = std::filesystem;

bool exists_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Result<LocalStat> placed_stat(const std::string& full) {
  const LinkStat st = ZU_TRY(lstat_file(full));
  return to_local_stat(st.stat);
}

}  // namespace

Result<std::optional<std::string>> engine_conflict_free_name(FolderEngine& engine, const AppManifest& manifest,
                                                             std::string_view path, std::string_view device_name,
                                                             std::int64_t time_ms, std::string_view sha) {
  if (!is_valid_rel_path(path)) return fail(std::string(kBadPath));
  auto guard = engine.lock_db();
  for (unsigned n = 1; n <= 999; ++n) {
    std::string name = conflict_copy_name(path, device_name, time_ms, sha, n);
    const bool on_disk = exists_following_links(engine_full_path(engine, manifest, name));
    const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, name));
    if (!row || row->rec.deleted) {
      if (!on_disk) return std::optional<std::string>(std::move(name));
      continue;
    }
    if (row->rec.sha == sha) return std::optional<std::string>{};
  }
  return fail("sin nombre libre para la copia");
}

Result<PlacedFile> engine_free_name(FolderEngine& engine, const std::string& side_file,
                                    const std::string& target_full, std::string_view target_rel,
                                    std::string_view device_name) {
  if (!is_valid_rel_path(target_rel)) return fail(std::string(kBadPath));
  const fs::path parent = fs::path(target_full).parent_path();
  ZU_TRY(create_private_folders(parent.string()));
  if (ZU_TRY(rename_if_absent(side_file, target_full)))
    return PlacedFile{std::string(target_rel), ZU_TRY(placed_stat(target_full))};
  for (unsigned n = 1; n <= 999; ++n) {
    const std::string name = conflict_copy_name(target_rel, device_name, engine_now(engine), "", n);
    const std::string full = (parent / fs::path(name).filename()).string();
    if (ZU_TRY(rename_if_absent(side_file, full))) return PlacedFile{name, ZU_TRY(placed_stat(full))};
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
    auto guard = engine.lock_db();
    const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, loser.path));
    if (row && !row->rec.deleted && row->rec.sha == loser.sha) return std::optional<std::string>{};
  }
  const auto name = ZU_TRY(engine_conflict_free_name(engine, manifest, loser.path, device_name, loser.at, loser.sha));
  if (!name) return std::optional<std::string>{};
  const std::string full = engine_full_path(engine, manifest, *name);
  const std::string folder = fs::path(full).parent_path().string();
  const std::string side = ZU_TRY(engine_write_verified_temp(engine, ring, folder, loser));
  auto moved = rename_if_absent(side, full);
  if (!moved) {
    ::unlink(side.c_str());
    return fail(std::move(moved).error());
  }
  if (!*moved) {
    ::unlink(side.c_str());
    return fail("la copia de conflicto apareció mientras se escribía");
  }
  const LocalStat local = ZU_TRY(placed_stat(full));
  auto guard = engine.lock_db();
  const auto row = ZU_TRY(db_get_file(guard.db, manifest.id, *name));
  VersionVector vv = ZU_TRY(vv_bump_local(engine, guard.db, row ? &row->rec.vv : nullptr));
  FileRec rec = engine_local_version(engine, manifest, *name, loser.size, loser.sha, loser.chunks, std::move(vv));
  ZU_TRY(db_put_file(guard.db, rec, local));
  return name;
}

}  // namespace zu::sync
