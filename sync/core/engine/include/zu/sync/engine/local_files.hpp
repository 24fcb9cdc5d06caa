// A file of an app folder entering the synchronised state: read once, cut
// into chunks sealed into the chunk store, hashed whole, and described by a
// new file row whose version vector carries this device's next counter. Also
// the assembly of stored versions back into side files and the reading of a
// trashed version. These run inside engine jobs (the caller holds the job
// lock); they take the database mutex only around single steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/secret.hpp"
#include "zu/sync/engine/beneath.hpp"
#include "zu/sync/engine/chunker.hpp"
#include "zu/sync/engine/engine.hpp"
#include "zu/sync/engine/side_files.hpp"
#include "zu/sync/store/chunk_batch.hpp"
#include "zu/sync/store/file_rows.hpp"

namespace zu::sync {

enum class RecordOutcome {
  Unchanged,  // same content as the live row; only its LocalStat was refreshed
  Recorded,   // a new version was written
  Unstable,   // changed while read, or not a regular file
};

LocalStat to_local_stat(const FileStat& s);

// The file at full_path chunked into the engine's store under the keyring's
// current epoch; none when it is not a regular file or changed while read.
// The path is taken as it is, links on the way followed: files of an app
// folder go through the forms below. The file's new chunks are flushed
// together before it returns.
Result<std::optional<ChunkedFile>> engine_chunk_file(FolderEngine& engine, const Keyring& ring,
                                                     const std::string& full_path);
// The same for a name of an open folder (label names it in messages).
Result<std::optional<ChunkedFile>> engine_chunk_file_at(FolderEngine& engine, const Keyring& ring, int dir,
                                                        const std::string& name, const std::string& label);
// The same for a folder-relative path resolved below the app folder without
// following links: none also when a link stands on the way; a missing folder
// on the way is the error a missing file gives.
Result<std::optional<ChunkedFile>> engine_chunk_rel_file(FolderEngine& engine, const Keyring& ring,
                                                         const AppManifest& manifest, std::string_view rel_path);
// The same into a batch of the caller's: the chunks are durable only once
// the batch is flushed, which the caller does before it commits rows naming them.
Result<std::optional<ChunkedFile>> engine_chunk_rel_file(FolderEngine& engine, const Keyring& ring,
                                                         const AppManifest& manifest, std::string_view rel_path,
                                                         ChunkBatch& batch);

// The LocalStat of a name of an open folder, the name not followed.
Result<LocalStat> local_stat_at(int dir, const std::string& name, const std::string& label);

// Records the file at rel_path given its current row (or none).
Result<RecordOutcome> engine_record_local_file(FolderEngine& engine, const Keyring& ring,
                                               const AppManifest& manifest, std::string_view rel_path,
                                               const std::optional<FileRow>& row);

// A new version made on this device: the given content under path, by this
// device, at the engine clock's now.
FileRec engine_local_version(const FolderEngine& engine, const AppManifest& manifest, std::string path,
                             std::uint64_t size, std::string sha, std::vector<ChunkRef> chunks, VersionVector vv);

// The database half of recording: content already chunked into the store,
// given the row it replaces (or none). The caller holds the database mutex.
Result<RecordOutcome> engine_record_chunked_file(FolderEngine& engine, Db& db, const AppManifest& manifest,
                                                 std::string_view rel_path, const std::optional<FileRow>& row,
                                                 ChunkedFile chunked);

// Records the file unless its row already describes it (same size, mtime and
// inode); a file that keeps changing is read at most 5 times, 50 ms apart,
// then "el fichero no deja de cambiar". A missing path, a path through a
// symbolic link or anything but a regular file is success without a write.
Status engine_record_local_file_stable(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                                       std::string_view rel_path);
// The same for a regular file its caller has just looked at (st, from an
// lstat below the app folder): nothing is opened or looked at again while its
// row still describes it.
Status engine_record_local_file_stable(FolderEngine& engine, const Keyring& ring, const AppManifest& manifest,
                                       std::string_view rel_path, const FileStat& st);

// base (or the empty vector) with this device's counter raised to the larger
// of a fresh local sequence number and its previous value plus one.
Result<VersionVector> vv_bump_local(FolderEngine& engine, Db& db, const VersionVector* base);

// The plaintext of a trashed version: "no_group", "not_found", or the error
// of reading or opening one of its chunks.
Result<SecretBytes> engine_read_trash_content(FolderEngine& engine, std::int64_t trash_id);

// Chunks from the engine's store, opened with a keyring; a stored chunk that
// does not open, or whose file gives an I/O error, is removed from the store,
// so that it counts as missing and is fetched again. Safe from several
// threads at once.
class StoreChunkSource : public ChunkSource {
 public:
  StoreChunkSource(const ChunkStore& store, const Keyring& ring) : store_(store), ring_(ring) {}
  Result<SecretBuffer> open_chunk(std::string_view id) override;

 private:
  const ChunkStore& store_;
  const Keyring& ring_;
};

// write_verified_temp over the engine's chunk store, in a folder taken as it
// is (links followed); app folders use the form below.
Result<std::string> engine_write_verified_temp(FolderEngine& engine, const Keyring& ring,
                                               const std::string& folder, const FileRec& rec);
// write_verified_temp_at over the engine's chunk store, in rec's parent
// folder; gives the side file's name.
Result<std::string> engine_write_verified_temp_at(FolderEngine& engine, const Keyring& ring,
                                                  const BeneathPath& at, const FileRec& rec);

enum class SideFileRecovery {
  Removed,    // nothing to keep: empty, or content a row or trash entry of the folder already holds
  Recovered,  // content kept in the trash as "(recuperado) <folder-relative path>", reason "recovered"; file removed
  Left,       // not a side file, unreadable, changing, or the trash write failed: left in place
};

// What a scan does with a side file an interrupted application left behind.
// A ".zusync-tmp-" file may hold the replaced file after a swap whose record
// was never written, so its content is kept unless the folder's rows or trash
// already hold it; other side files are always kept in the trash. The side
// file is reached below the app folder without following links; one outside
// it, or behind a link, is Left.
Result<SideFileRecovery> engine_recover_side_file(FolderEngine& engine, const Keyring& ring,
                                                  const AppManifest& manifest, const std::string& side_path);

inline constexpr std::string_view kRecoveredPrefix = "(recuperado) ";

inline VersionVector file_record_vv(const FileRec& r) { return r.vv; }
inline FileRec file_record_clone(const FileRec& r) { return r; }
inline FileRec file_record_with_vv(const FileRec& r, const VersionVector& vv) {
  FileRec out = r;
  out.vv = vv;
  return out;
}

}  // namespace zu::sync
