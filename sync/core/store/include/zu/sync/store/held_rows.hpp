// Rows of `trash` (versions taken out of a folder, kept for restoring),
// `held` (deletions waiting for the user's decision) and `pending` (received
// records waiting for their chunks), and the set of chunk ids that rows still
// reference. Database operations follow db.hpp's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/api_records.hpp"  // TrashEntry
#include "zu/sync/file_records.hpp"
#include "zu/sync/store/db.hpp"

namespace zu::sync {

struct HeldEntry {
  std::int64_t id = 0;
  std::string folder;
  std::string path;
  std::string source;          // sending device id, or "local"
  std::optional<FileRec> rec;  // absent when NULL or unreadable
  std::int64_t at = 0;
  friend bool operator==(const HeldEntry&, const HeldEntry&) = default;
};

inline constexpr std::string_view kHeldSourceLocal = "local";

struct PendingEntry {
  FileRec rec;
  std::string peer;
  std::int64_t tries = 0;
  std::string err;
  std::int64_t at = 0;  // queued, or last failed, at this time
  friend bool operator==(const PendingEntry&, const PendingEntry&) = default;
};

// Returns the new row's id (ids are never reused).
Result<std::int64_t> db_insert_trash(Db& db, const FileRec& rec, std::string_view reason, std::string_view by,
                                     std::int64_t at);
// Newest first (at DESC, id DESC); an absent filter matches every row.
Result<std::vector<TrashEntry>> db_list_trash(Db& db, std::optional<std::string_view> folder,
                                              std::optional<std::string_view> path);
Result<std::optional<TrashEntry>> db_get_trash_entry(Db& db, std::int64_t id);
// Whether a live file row or a trash row of the folder holds this content.
Result<bool> db_content_known(Db& db, std::string_view folder, std::string_view sha);

// One row per folder, path and source: holding again replaces rec and at, keeping the id.
Status db_hold_deletion(Db& db, std::string_view folder, std::string_view path, std::string_view source,
                        const std::optional<FileRec>& rec, std::int64_t at);
// Ascending id.
Result<std::vector<HeldEntry>> db_list_held(Db& db, std::optional<std::string_view> folder);
Result<bool> db_count_held_path(Db& db, std::string_view folder, std::string_view path);

// One row per folder, path and peer: queuing again replaces rec and at and resets tries and err.
Status db_queue_pending(Db& db, const FileRec& rec, std::string_view peer, std::int64_t at);
// Deletes the row only while its record still has this seq.
Status db_delete_pending_if_seq(Db& db, std::string_view folder, std::string_view path, std::string_view peer,
                                std::int64_t seq);
// Counts a failed try at time at: tries + 1, err replaced, at moved to the
// try, so that the retry waits from there.
Status db_mark_pending_failed(Db& db, std::string_view folder, std::string_view path, std::string_view peer,
                              std::string_view err, std::int64_t at);
Result<std::int64_t> db_count_pending(Db& db, std::string_view folder);
// Oldest first; unreadable rows are left out.
Result<std::vector<PendingEntry>> db_list_pending(Db& db);

// Whether a row of one of the folders (a file row, a trash row, a pending or
// a held record) lists chunk `id`: what a peer sharing those folders may
// fetch. An id that is not a chunk id is listed by none.
Result<bool> db_folders_list_chunk(Db& db, std::span<const std::string> folders, std::string_view id);

// Chunk ids referenced by live file rows, trash rows, pending records and
// held records. Any row it cannot read is an error: the purge deletes what is
// not in this set, so the set is never a guess.
Result<std::unordered_set<std::string>> db_live_chunk_ids(Db& db);

}  // namespace zu::sync
