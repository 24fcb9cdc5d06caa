/*
 * Keeps what waits beside the files table: trash entries, held deletions and the records queued
 * for each peer. Trash spreads a record over columns, while held and pending store it whole as
 * JSON, which decides how its chunk list is read later. The two chunk queries at the end look
 * through all four tables to tell which chunks are still listed. A new place that stores chunk
 * lists has to be added to both.
 */
#include "zu/sync/store/held_rows.hpp"

#include "db_access.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/wire_json.hpp"

namespace zu::sync {

namespace {

// Reads by index: id, folder, path, size, sha, chunks, reason, by, at. Both trash queries must
// select exactly this order.
Result<TrashEntry> trash_from_row(const sql::Statement& st) {
  TrashEntry e;
  e.id = ZU_TRY(st.column_i64(0));
  e.folder = st.column_text(1);
  e.path = st.column_text(2);
  e.size = static_cast<std::uint64_t>(ZU_TRY(st.column_i64(3)));
  e.sha = st.column_text(4);
  // An unreadable list shows as empty here, so the entry can still be listed; db_live_chunk_ids
  // treats the same text as a failure.
  e.chunks = chunk_ids_from_json(st.column_text(5)).value_or(std::vector<ChunkRef>{});
  e.reason = st.column_text(6);
  e.by = st.column_text(7);
  e.at = ZU_TRY(st.column_i64(8));
  return e;
}

std::string rec_json(const FileRec& rec) {
  std::string out;
  file_rec_to_json_bytes(rec, out);
  return out;
}

}  // namespace

Result<std::int64_t> db_insert_trash(Db& db, const FileRec& rec, std::string_view reason, std::string_view by,
                                     std::int64_t at) {
  ZU_TRY(detail::run_bound(
      db, "INSERT INTO trash(folder, path, size, sha, chunks, reason, by, at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
      rec.folder, rec.path, static_cast<std::int64_t>(rec.size), rec.sha, chunk_ids_to_json(rec.chunks), reason, by,
      at));
  // This is the connection's last insert, so nothing else may insert on it between the statement
  // above and this call.
  return detail::db_conn(db).last_insert_rowid();
}

// A filter that is not given is bound as NULL and lets every row through. Entries with the same
// time are ordered by id, the highest first.
Result<std::vector<TrashEntry>> db_list_trash(Db& db, std::optional<std::string_view> folder,
                                              std::optional<std::string_view> path) {
  auto st = ZU_TRY(detail::prepare_bound(
      db,
      "SELECT id, folder, path, size, sha, chunks, reason, by, at FROM trash WHERE (?1 IS NULL OR folder=?1) "
      "AND (?2 IS NULL OR path=?2) ORDER BY at DESC, id DESC",
      folder, path));
  std::vector<TrashEntry> out;
  while (ZU_TRY(st.step())) out.push_back(ZU_TRY(trash_from_row(st)));
  return out;
}

Result<std::optional<TrashEntry>> db_get_trash_entry(Db& db, std::int64_t id) {
  auto st = ZU_TRY(detail::prepare_bound(
      db, "SELECT id, folder, path, size, sha, chunks, reason, by, at FROM trash WHERE id=?1", id));
  if (!ZU_TRY(st.step())) return std::optional<TrashEntry>();
  return std::optional<TrashEntry>(ZU_TRY(trash_from_row(st)));
}

// Looks for the content in the folder's live files first, then in its trash, and stops at the
// first table that has it. A deleted file's row does not count by itself.
Result<bool> db_content_known(Db& db, std::string_view folder, std::string_view sha) {
  for (std::string_view text : {std::string_view("SELECT COUNT(*) FROM files WHERE folder=?1 AND deleted=0 AND sha=?2"),
                                std::string_view("SELECT COUNT(*) FROM trash WHERE folder=?1 AND sha=?2")})
    if (ZU_TRY(detail::count_bound(db, text, folder, sha)) > 0) return true;
  return false;
}

// Keeps one row for each folder, path and source. Holding the same deletion again replaces the
// record and time but keeps the id, so the entry keeps its place in db_list_held.
Status db_hold_deletion(Db& db, std::string_view folder, std::string_view path, std::string_view source,
                        const std::optional<FileRec>& rec, std::int64_t at) {
  // A failed count counts as none: the row is then inserted.
  const std::int64_t count =
      detail::count_bound(db, "SELECT COUNT(*) FROM held WHERE folder=?1 AND path=?2 AND source=?3", folder, path,
                          source)
          .value_or(0);
  std::optional<std::string> json;
  if (rec) json = rec_json(*rec);
  // The view points into json, which therefore has to live until run_bound returns. Without a
  // record it stays unset and the column is stored as NULL.
  std::optional<std::string_view> json_view;
  if (json) json_view = *json;
  // Both statements number their parameters alike, so a single argument list serves either one.
  return detail::run_bound(db,
                           count > 0 ? "UPDATE held SET rec=?4, at=?5 WHERE folder=?1 AND path=?2 AND source=?3"
                                     : "INSERT INTO held(folder, path, source, rec, at) VALUES(?1,?2,?3,?4,?5)",
                           folder, path, source, json_view, at);
}

Result<std::vector<HeldEntry>> db_list_held(Db& db, std::optional<std::string_view> folder) {
  auto st = ZU_TRY(detail::prepare_bound(
      db, "SELECT id, folder, path, source, rec, at FROM held WHERE (?1 IS NULL OR folder=?1) ORDER BY id", folder));
  std::vector<HeldEntry> out;
  while (ZU_TRY(st.step())) {
    HeldEntry e;
    e.id = ZU_TRY(st.column_i64(0));
    e.folder = st.column_text(1);
    e.path = st.column_text(2);
    e.source = st.column_text(3);
    // A missing or unreadable record leaves e.rec unset, but the entry is still listed.
    if (auto text = st.column_opt_text(4)) {
      if (auto r = file_rec_from_json_string(*text)) e.rec = std::move(*r);
    }
    e.at = ZU_TRY(st.column_i64(5));
    out.push_back(std::move(e));
  }
  return out;
}

// Counts a hold from any source.
Result<bool> db_count_held_path(Db& db, std::string_view folder, std::string_view path) {
  return ZU_TRY(detail::count_bound(db, "SELECT COUNT(*) FROM held WHERE folder=?1 AND path=?2", folder, path)) > 0;
}

// A newer record for the same path and peer takes the place of the queued one and starts afresh,
// with no tries and no error, since earlier failures concerned the older record.
Status db_queue_pending(Db& db, const FileRec& rec, std::string_view peer, std::int64_t at) {
  return detail::run_bound(
      db,
      "INSERT INTO pending(folder, path, peer, rec, at) VALUES(?1,?2,?3,?4,?5) ON CONFLICT(folder, path, peer) "
      "DO UPDATE SET rec=excluded.rec, at=excluded.at, tries=0, err=''",
      rec.folder, rec.path, peer, rec_json(rec), at);
}

// The number guards against a record queued while an older one was on its way. If 7 was sent and 9
// has since replaced it, deleting with 7 matches nothing and 9 stays queued.
Status db_delete_pending_if_seq(Db& db, std::string_view folder, std::string_view path, std::string_view peer,
                                std::int64_t seq) {
  return detail::run_bound(
      db, "DELETE FROM pending WHERE folder=?1 AND path=?2 AND peer=?3 AND json_extract(rec, '$.seq')=?4", folder,
      path, peer, seq);
}

// Setting at also changes the entry's place in db_list_pending, which sorts by it. The record
// itself stays queued.
Status db_mark_pending_failed(Db& db, std::string_view folder, std::string_view path, std::string_view peer,
                              std::string_view err, std::int64_t at) {
  return detail::run_bound(db,
                           "UPDATE pending SET tries=tries+1, err=?4, at=?5 WHERE folder=?1 AND path=?2 AND peer=?3",
                           folder, path, peer, err, at);
}

Result<std::int64_t> db_count_pending(Db& db, std::string_view folder) {
  return detail::count_bound(db, "SELECT COUNT(*) FROM pending WHERE folder=?1", folder);
}

Result<std::vector<PendingEntry>> db_list_pending(Db& db) {
  auto st = ZU_TRY(detail::prepare_bound(db, "SELECT rec, peer, tries, err, at FROM pending ORDER BY at"));
  std::vector<PendingEntry> out;
  // A row whose record or numbers cannot be read is left out, so it does not keep the others from
  // being listed.
  detail::each_row_until_failure(st, [&](const sql::Statement& row) {
    auto rec = file_rec_from_json_string(row.column_text(0));
    auto tries = row.column_i64(2);
    auto at = row.column_i64(4);
    if (rec && tries && at)
      out.push_back(PendingEntry{std::move(*rec), row.column_text(1), *tries, row.column_text(3), *at});
  });
  return out;
}

// Collects the ids listed by live files, trash, pending records and held records. It returns
// either the full set or a failure: an id quietly left out would look like a chunk nobody refers
// to.
Result<std::unordered_set<std::string>> db_live_chunk_ids(Db& db) {
  std::unordered_set<std::string> ids;
  // The flag says which form the selected text has: a whole record, or a bare chunk list.
  auto collect = [&](std::string_view sql, bool records) -> Status {
    auto st = ZU_TRY(detail::prepare_bound(db, sql));
    while (ZU_TRY_CTX("referencias de trozos", st.step())) {
      const std::string text = st.column_text(0);
      if (records) {
        auto rec = ZU_TRY_CTX("referencias de trozos: registro ilegible", file_rec_from_json_string(text));
        for (auto& c : rec.chunks) ids.insert(std::move(c.id));
      } else {
        auto list = chunk_ids_from_json(text);
        if (!list) return fail("referencias de trozos: lista de trozos ilegible");
        for (auto& c : *list) ids.insert(std::move(c.id));
      }
    }
    return {};
  };
  // Rows of deleted files do not keep their chunks alive; content that must outlast a deletion has
  // to be listed in one of the other tables.
  ZU_TRY(collect("SELECT chunks FROM files WHERE deleted=0", false));
  ZU_TRY(collect("SELECT chunks FROM trash", false));
  ZU_TRY(collect("SELECT rec FROM pending UNION ALL SELECT rec FROM held WHERE rec IS NOT NULL", true));
  return ids;
}

// Tells whether the given folders list the chunk. Unlike db_live_chunk_ids, it also looks at the
// rows of deleted files.
Result<bool> db_folders_list_chunk(Db& db, std::span<const std::string> folders, std::string_view id) {
  if (folders.empty() || !is_valid_chunk_id(id)) return false;
  // The folder ids travel as one bound JSON array, never as SQL text.
  std::string list;
  wire::put_str_list(list, folders);
  // The quotes make the search match a whole id: "ab" in quotes is not found inside "abc".
  const std::string quoted = "\"" + std::string(id) + "\"";
  // A chunk list holds ids and lengths only, so the quoted id is found there
  // only as an id.
  for (std::string_view sql :
       {"SELECT 1 FROM files WHERE folder IN (SELECT value FROM json_each(?1)) AND instr(chunks, ?2) > 0 LIMIT 1",
        "SELECT 1 FROM trash WHERE folder IN (SELECT value FROM json_each(?1)) AND instr(chunks, ?2) > 0 LIMIT 1"}) {
    auto st = ZU_TRY(detail::prepare_bound(db, sql, list, quoted));
    if (ZU_TRY(st.step())) return true;
  }
  // A record has other text fields: its chunk list is read to be sure.
  auto st = ZU_TRY(detail::prepare_bound(
      db,
      "SELECT rec FROM pending WHERE folder IN (SELECT value FROM json_each(?1)) AND instr(rec, ?2) > 0 "
      "UNION ALL SELECT rec FROM held WHERE rec IS NOT NULL AND folder IN (SELECT value FROM json_each(?1)) "
      "AND instr(rec, ?2) > 0",
      list, quoted));
  // The text search only narrows the rows, as the quoted id could also be the value of another
  // field. Only a match in the parsed chunk list counts.
  while (ZU_TRY(st.step())) {
    auto rec = file_rec_from_json_string(st.column_text(0));
    if (!rec) continue;  // unreadable: lists nothing
    for (const auto& c : rec->chunks)
      if (c.id == id) return true;
  }
  return false;
}

}  // namespace zu::sync
