// Rows of the `files` table (one per folder and path: the newest accepted
// version plus the file's identity on this device's disk), the JSON texts of
// chunk lists and version vectors, the per-folder digest peers compare, and the
// version-vector operations. Database operations follow db.hpp's rules; the
// vector helpers are pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/file_records.hpp"
#include "zu/sync/store/db.hpp"

namespace zu::sync {

// A file's identity on this device's disk: size, mtime in ns, inode.
struct LocalStat {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ino = 0;
  friend bool operator==(const LocalStat&, const LocalStat&) = default;
};

struct FileRow {
  FileRec rec;
  std::optional<LocalStat> local;
  friend bool operator==(const FileRow&, const FileRow&) = default;
};

// The content hash of path's live row; none when it has no row or a deletion.
Result<std::optional<std::string>> db_live_sha(Db& db, std::string_view folder, std::string_view path);

// Upserts the row under a fresh number from db_next_seq, also written into rec.seq.
// No LocalStat clears the local identity.
Status db_put_file(Db& db, FileRec& rec, const std::optional<LocalStat>& local);
Result<std::optional<FileRow>> db_get_file(Db& db, std::string_view folder, std::string_view path);
// Deleted rows included, in SQLite's order.
Result<std::vector<FileRow>> db_list_folder_files(Db& db, std::string_view folder);
// What a scan compares with the disk: whether the row is a deletion, and the
// local identity. The whole records of a large folder would cost many times
// the memory.
struct LocalRow {
  bool deleted = false;
  std::optional<LocalStat> local;
  friend bool operator==(const LocalRow&, const LocalRow&) = default;
};
// Every row of the folder, deletions included, by path.
Result<std::map<std::string, LocalRow>> db_folder_local_rows(Db& db, std::string_view folder);
// Paths of the folder's rows that are not deletions, in path order.
Result<std::vector<std::string>> db_list_live_paths(Db& db, std::string_view folder);
// Paths of the folder's live rows that start with prefix and hold this
// content, in path order. Reads a range of the primary key, so a large folder
// is not read whole for every changed path.
Result<std::vector<std::string>> db_live_paths_with_sha(Db& db, std::string_view folder, std::string_view prefix,
                                                        std::string_view sha);
// Rows with seq > since in the given folders, ascending seq, at most limit.
Result<std::vector<FileRec>> db_files_since(Db& db, std::int64_t since, std::span<const std::string> folders,
                                            std::int64_t limit);
// Leaves seq alone; no matching row is no error.
Status db_set_local_stat(Db& db, std::string_view folder, std::string_view path,
                         const std::optional<LocalStat>& local);
// 32 hex digits of BLAKE3 over the live rows (path, 0, sha, LF; in path order)
// and the row count as 8 little-endian bytes.
Result<std::string> db_folder_digest(Db& db, std::string_view folder);

// [["id",len],...]; "[]" for none.
std::string chunk_ids_to_json(std::span<const ChunkRef> chunks);
// Text that is not such a list gives nullopt.
std::optional<std::vector<ChunkRef>> chunk_ids_from_json(std::string_view text);

// Comparison result: bit 0 the first is newer somewhere, bit 1 the second.
inline constexpr int kVvEqual = 0;
inline constexpr int kVvFirstNewer = 1;
inline constexpr int kVvSecondNewer = 2;
inline constexpr int kVvConcurrent = 3;

int vv_compare(const VersionVector& a, const VersionVector& b);
// A counter of 0 removes the device.
void vv_set(VersionVector& vv, std::string_view device, std::uint64_t counter);
VersionVector vv_merge(const VersionVector& a, const VersionVector& b);
std::string vv_to_json(const VersionVector& vv);
// Text that does not parse gives the empty vector.
VersionVector vv_from_json(std::string_view text);

}  // namespace zu::sync
