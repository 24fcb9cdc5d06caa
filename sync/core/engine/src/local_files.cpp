/*
 * Turns files on disk into stored chunks and database rows, and stored chunks back into files or
 * bytes. On the way in, a file is opened below its app folder, chunked into a batch that is
 * flushed, and only then recorded under a version vector with this device's entry raised. On the
 * way out, chunks are read from the store, opened with the keyring and joined or written to a
 * temporary file. Side files left behind by an interrupted run take the inward path too, but end
 * in the trash instead of as live rows.
 */
#include "zu/sync/engine/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <limits>

#include "zu/sync/engine/chunk_read_ahead.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/log.hpp"
#include "zu/sync/store/held_rows.hpp"

namespace zu::sync {
namespace {

// Large files are chunked on the engine's pool.
ChunkOptions engine_chunk_options(FolderEngine& engine) {
  ChunkOptions options;
  options.pool = &engine.pool();
  return options;
}

}  // namespace

// Sizes and inode numbers above the signed 64-bit maximum are clipped to it, where a plain cast
// would make them negative. Stats to be compared must both come through here, so that the same
// file gives the same values.
LocalStat to_local_stat(const FileStat& s) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  LocalStat l;
  l.size = static_cast<std::int64_t>(std::min(s.size, kMax));
  l.mtime = s.mtime_ns;
  l.ino = static_cast<std::int64_t>(std::min(s.ino, kMax));
  return l;
}

namespace {

// The returned function holds references only, so batch and ring must outlive the chunking that
// calls it.
StoreChunkFn batch_put(ChunkBatch& batch, const Keyring& ring) {
  return [&batch, &ring](std::string_view id, std::span<const std::uint8_t> plain) -> Status {
    return batch.put(ring, id, plain);
  };
}

// One file's chunks in a batch of their own, flushed together at its end.
Result<std::optional<ChunkedFile>> chunk_and_flush(
    FolderEngine& engine, const std::function<Result<std::optional<ChunkedFile>>(ChunkBatch&)>& chunk) {
  ChunkBatch batch(engine.store());
  auto chunked = chunk(batch);
  if (!chunked) return chunked;
  // The flush comes before the result is handed back, so a caller that writes a row afterwards
  // refers to chunks already flushed. When chunking fails, the error returns without a flush.
  ZU_TRY(batch.flush());
  return chunked;
}

Result<std::optional<ChunkedFile>> chunk_file_at_into(FolderEngine& engine, const Keyring& ring, int dir,
                                                      const std::string& name, const std::string& label,
                                                      ChunkBatch& batch) {
  return chunk_file_at(dir, name, label, ring.id_key.span(), batch_put(batch, ring), engine_chunk_options(engine));
}

}  // namespace

Result<std::optional<ChunkedFile>> engine_chunk_file(FolderEngine& engine, const Keyring& ring,
                                                     const std::string& full_path) {
  return chunk_and_flush(engine, [&](ChunkBatch& batch) {
    return chunk_regular_file(full_path, ring.id_key.span(), batch_put(batch, ring), engine_chunk_options(engine));
  });
}

Result<std::optional<ChunkedFile>> engine_chunk_file_at(FolderEngine& engine, const Keyring& ring, int dir,
                                                        const std::string& name, const std::string& label) {
  return chunk_and_flush(engine,
                         [&](ChunkBatch& batch) { return chunk_file_at_into(engine, ring, dir, name, label, batch); });
}

Result<std::optional<ChunkedFile>> engine_chunk_rel_file(FolderEngine& engine, const Keyring& ring,
                                                         const AppManifest& manifest, std::string_view rel_path) {
  return chunk_and_flush(engine, [&](ChunkBatch& batch) {
    return engine_chunk_rel_file(engine, ring, manifest, rel_path, batch);
  });
}

// Leaves the batch unflushed: the caller can gather several files in it, and must flush before
// recording rows that name their chunks. A path through a link gives an empty result, not an
// error.
Result<std::optional<ChunkedFile>> engine_chunk_rel_file(FolderEngine& engine, const Keyring& ring,
                                                         const AppManifest& manifest, std::string_view rel_path,
                                                         ChunkBatch& batch) {
  auto at = engine_open_parent(engine, manifest, rel_path, false);
  if (!at) {
    // Not a file of this folder: the walk never goes through links either.
    if (is_link_in_path(at.error())) return std::optional<ChunkedFile>{};
    return fail(std::move(at).error());
  }
  // The open succeeded but found no parent folder, which is reported like a missing file.
  if (!*at) return fail(os_error(ENOENT, "leer metadatos de " + engine_full_path(engine, manifest, rel_path)));
  return chunk_file_at_into(engine, ring, (*at)->dir.get(), (*at)->name, (*at)->full, batch);
}

Result<LocalStat> local_stat_at(int dir, const std::string& name, const std::string& label) {
  const LinkStat st = ZU_TRY(lstat_at(dir, name, label));
  return to_local_stat(st.stat);
}

// Raises this device's entry to the larger of a new database sequence number and the old entry
// plus one. With sequence 60 and an entry of 57 the result is 60; with sequence 40 it is 58. The
// entry thus grows even if the database's counter is behind what the vector already holds. Without
// a base the vector starts empty, and the entry is at least 1.
Result<VersionVector> vv_bump_local(FolderEngine& engine, Db& db, const VersionVector* base) {
  VersionVector vv = base ? *base : VersionVector{};
  const std::int64_t seq = ZU_TRY(db_next_seq(db));
  // A sequence that isn't positive counts as 0 here, because the cast would turn a negative one
  // into a huge counter.
  const std::uint64_t fresh = seq > 0 ? static_cast<std::uint64_t>(seq) : 0;
  std::uint64_t next = 1;
  if (auto it = vv.find(engine.device_id()); it != vv.end())
    next = it->second == std::numeric_limits<std::uint64_t>::max() ? it->second : it->second + 1;
  vv_set(vv, engine.device_id(), std::max(fresh, next));
  return vv;
}

FileRec engine_local_version(const FolderEngine& engine, const AppManifest& manifest, std::string path,
                             std::uint64_t size, std::string sha, std::vector<ChunkRef> chunks, VersionVector vv) {
  FileRec rec;
  rec.folder = manifest.id;
  rec.path = std::move(path);
  rec.deleted = false;
  rec.size = size;
  rec.sha = std::move(sha);
  rec.chunks = std::move(chunks);
  rec.vv = std::move(vv);
  rec.by = engine.device_id();
  rec.at = engine_now(engine);
  rec.flags = 0;
  return rec;
}

// Unchanged content only refreshes the stored stat: no new version arises, so a mere touch of the
// file sends nothing to peers. Otherwise the vector is built on the row's own, also when that row
// is a deletion, so the new version counts as newer than the deletion it follows. The caller holds
// the database lock.
Result<RecordOutcome> engine_record_chunked_file(FolderEngine& engine, Db& db, const AppManifest& manifest,
                                                 std::string_view rel_path, const std::optional<FileRow>& row,
                                                 ChunkedFile chunked) {
  const LocalStat local = to_local_stat(chunked.stat);
  const bool live = row && !row->rec.deleted;
  if (live && row->rec.sha == chunked.sha) {
    ZU_TRY(db_set_local_stat(db, manifest.id, rel_path, local));
    return RecordOutcome::Unchanged;
  }
  VersionVector vv = ZU_TRY(vv_bump_local(engine, db, row ? &row->rec.vv : nullptr));
  // The former version's chunk list goes to the trash before the new row is put, so it can still
  // be restored. A deleted row has no content to keep.
  if (live) ZU_TRY(db_insert_trash(db, row->rec, "older", engine.device_id(), engine_now(engine)));
  FileRec rec = engine_local_version(engine, manifest, std::string(rel_path), chunked.size, std::move(chunked.sha),
                                     std::move(chunked.chunks), std::move(vv));
  ZU_TRY(db_put_file(db, rec, local));
  return RecordOutcome::Recorded;
}

Result<RecordOutcome> engine_record_local_file(FolderEngine& engine, const Keyring& ring,
                                               const AppManifest& manifest, std::string_view rel_path,
                                               const std::optional<FileRow>& row) {
  auto chunked = ZU_TRY(engine_chunk_rel_file(engine, ring, manifest, rel_path));
  if (!chunked) return RecordOutcome::Unstable;
  // Locked only after the file was read and chunked, so a large file doesn't keep the database
  // from other threads.
  auto guard = engine.lock_db();
  return engine_record_chunked_file(engine, guard.db, manifest, rel_path, row, std::move(*chunked));
}

Status engine_record_local_file_stable(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                                       std::string_view rel_path) {
  // Behind a link the file is not part of this folder; a peer naming it must
  // not make this device record, and then offer, what lies out there.
  auto at = engine_open_parent(engine, manifest, rel_path, false);
  // A path that can't be opened, is missing or isn't a regular file counts as nothing to record,
  // not as a failure.
  if (!at || !*at) return {};
  auto st = lstat_at((*at)->dir.get(), (*at)->name, (*at)->full);
  if (!st || !st->regular) return {};
  return engine_record_local_file_stable(engine, ring, manifest, rel_path, st->stat);
}

Status engine_record_local_file_stable(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                                       std::string_view rel_path, const FileStat& st) {
  std::optional<FileRow> row;
  {
    auto guard = engine.lock_db();
    row = ZU_TRY(db_get_file(guard.db, manifest.id, rel_path));
  }
  // A live row whose stored stat equals the current one is taken as up to date, and the content
  // isn't read at all.
  if (row && !row->rec.deleted && row->local && *row->local == to_local_stat(st)) return {};
  // An unstable outcome, where chunking gave no result, becomes false and asks for another try.
  // Every try uses the row read above.
  return retry_until_stable([&]() -> Result<bool> {
    const RecordOutcome outcome = ZU_TRY(engine_record_local_file(engine, ring, manifest, rel_path, row));
    return outcome != RecordOutcome::Unstable;
  });
}

// Joins the entry's chunks in their listed order. One chunk that can't be read or opened fails the
// whole call, so partial content is never returned. The database lock is released before the store
// is read.
Result<SecretBytes> engine_read_trash_content(FolderEngine& engine, std::int64_t trash_id) {
  const Keyring ring = ZU_TRY(engine_group_keyring(engine));
  std::optional<TrashEntry> entry;
  {
    auto guard = engine.lock_db();
    entry = ZU_TRY(db_get_trash_entry(guard.db, trash_id));
  }
  if (!entry) return fail("not_found");
  SecretBytes out;
  for (const ChunkRef& c : entry->chunks) {
    const auto sealed = ZU_TRY(store_read_chunk(engine.store(), c.id));
    const SecretBytes plain = ZU_TRY(chunk_open(ring, c.id, sealed));
    out.insert(out.end(), plain.begin(), plain.end());
  }
  return out;
}

namespace {

// The kind by the prefix alone: the walk hands over every name that starts
// with one, also when the digits after it are not 16 hex.
std::optional<SideKind> side_prefix_kind(std::string_view name) {
  if (name.size() < 12) return std::nullopt;
  for (SideKind k : {SideKind::Tmp, SideKind::Del, SideKind::Old})
    if (name.starts_with(side_file_prefix(k))) return k;
  return std::nullopt;
}

// The side file's path inside the app folder (its sub-folder kept), so that
// a restore without a new name lands beside where it was; none outside it.
std::optional<std::string> side_rel_path(FolderEngine& engine, const AppManifest& manifest,
                                         const std::string& side_path) {
  // The closing slash keeps a sibling out: with the folder /a/app, the path /a/app2/f doesn't
  // match, while /a/app/docs/f gives docs/f. The size check rules out an empty remainder.
  const std::string base = engine_app_folder(engine, manifest) + "/";
  if (side_path.starts_with(base) && side_path.size() > base.size()) return side_path.substr(base.size());
  return std::nullopt;
}

}  // namespace

// Works from doubt towards keeping: whatever can't be identified, opened or read in full is Left
// on disk. A file is removed only if it is a half-written temporary, if its content is empty or
// already known, or once a trash entry holds it.
Result<SideFileRecovery> engine_recover_side_file(FolderEngine& engine, const Keyring& ring,
                                                  const AppManifest& manifest, const std::string& side_path) {
  const std::string name = std::filesystem::path(side_path).filename().string();
  const auto kind = side_prefix_kind(name);
  if (!kind) return SideFileRecovery::Left;
  const auto rel = side_rel_path(engine, manifest, side_path);
  if (!rel) return SideFileRecovery::Left;
  auto opened = engine_open_parent(engine, manifest, *rel, false);
  if (!opened || !*opened) return SideFileRecovery::Left;
  const BeneathPath& at = **opened;
  // One the engine died writing holds part of a received version only.
  struct stat st{};
  // The permission bits serve as the marker: a temporary file whose mode is still exactly
  // kSideFileBeingWritten was never finished. The stat doesn't follow links, so the mode is that
  // of the entry itself.
  if (*kind == SideKind::Tmp && ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && (st.st_mode & 07777) == kSideFileBeingWritten) {
    if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0) return SideFileRecovery::Left;
    return SideFileRecovery::Removed;
  }
  // This also stores and flushes the chunks, which the trash entry below will refer to.
  auto chunked = engine_chunk_file_at(engine, ring, at.dir.get(), at.name, at.full);
  if (!chunked || !*chunked) return SideFileRecovery::Left;
  const ChunkedFile& content = **chunked;
  auto guard = engine.lock_db();
  if (*kind == SideKind::Tmp) {
    // Applies to Tmp alone; the other two kinds go to the trash even when their content is empty
    // or known.
    const bool known = content.size == 0 || ZU_TRY(db_content_known(guard.db, manifest.id, content.sha));
    if (known) {
      ::unlinkat(at.dir.get(), at.name.c_str(), 0);
      return SideFileRecovery::Removed;
    }
  }
  const std::int64_t now = engine_now(engine);
  FileRec rec;
  rec.folder = manifest.id;
  rec.path = std::string(kRecoveredPrefix) + *rel;
  rec.size = content.size;
  rec.sha = content.sha;
  rec.chunks = content.chunks;
  rec.by = engine.device_id();
  rec.at = now;
  // The entry must exist before the file is unlinked, or a failure between the two would lose the
  // content. A failed insert leaves the file for a later attempt.
  if (!db_insert_trash(guard.db, rec, "recovered", engine.device_id(), now)) return SideFileRecovery::Left;
  ::unlinkat(at.dir.get(), at.name.c_str(), 0);
  return SideFileRecovery::Recovered;
}

Result<SecretBuffer> StoreChunkSource::open_chunk(std::string_view id) {
  // A stored chunk that does not open (or cannot be read off the disk) goes:
  // while it stays, it counts as stored and is never fetched again, so the
  // version that needs it could never be placed.
  auto drop = [&](Error e) -> Result<SecretBuffer> {
    log_warn("trozo " + std::string(id.substr(0, 12)) + " dañado en el almacén (" + e.text() +
             "): se borra para pedirlo de nuevo");
    store_remove_chunk(store_, id);
    return fail(std::move(e));
  };
  auto sealed = store_read_chunk(store_, id);
  if (!sealed) {
    // Only a disk read error condemns the chunk. Other failures, such as a lack of descriptors,
    // say nothing about its content, so it stays stored and just the error is returned.
    if (sealed.error().os_error() == EIO) return drop(std::move(sealed).error());
    return fail(std::move(sealed).error());
  }
  SecretBuffer plain;
  if (Status opened = chunk_open_into(ring_, id, *sealed, plain); !opened) return drop(std::move(opened).error());
  return plain;
}

Result<std::string> engine_write_verified_temp(FolderEngine& engine, const Keyring& ring,
                                               const std::string& folder, const FileRec& rec) {
  StoreChunkSource store(engine.store(), ring);
  // Declared after store, which it reads from, so it is destroyed first.
  ChunkReadAhead source(store, rec.chunks);
  return write_verified_temp(folder, rec, source);
}

// Writes through the folder descriptor already open in at, so the path isn't walked again. The
// returned name is relative to that folder, and the caller has to move the file into place or
// unlink it.
Result<std::string> engine_write_verified_temp_at(FolderEngine& engine, const Keyring& ring,
                                                  const BeneathPath& at, const FileRec& rec) {
  StoreChunkSource store(engine.store(), ring);
  ChunkReadAhead source(store, rec.chunks);
  return write_verified_temp_at(at.dir.get(), at.folder, rec, source);
}

}  // namespace zu::sync
