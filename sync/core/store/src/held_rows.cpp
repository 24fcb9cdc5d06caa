#include "zu/sync/store/held_rows.hpp"

#include "zu/sync/store/file_rows.hpp"

namespace zu::sync {

namespace {

Result<TrashEntry> trash_from_row(const sql::Statement& st) {
  TrashEntry e;
  e.id = ZU_TRY(st.column_i64(0));
  e.folder = st.column_text(1);
  e.path = st.column_text(2);
  e.size = static_cast<std::uint64_t>(ZU_TRY(st.column_i64(3)));
  e.sha = st.column_text(4);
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
  auto st = ZU_TRY(sql::Statement::prepare(
      db.conn(),
      "INSERT INTO trash(folder, path, size, sha, chunks, reason, by, at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"));
  ZU_TRY(st.bind_text(1, rec.folder));
  ZU_TRY(st.bind_text(2, rec.path));
  ZU_TRY(st.bind_i64(3, static_cast<std::int64_t>(rec.size)));
  ZU_TRY(st.bind_text(4, rec.sha));
  ZU_TRY(st.bind_text(5, chunk_ids_to_json(rec.chunks)));
  ZU_TRY(st.bind_text(6, reason));
  ZU_TRY(st.bind_text(7, by));
  ZU_TRY(st.bind_i64(8, at));
  ZU_TRY(st.run());
  return db.conn().last_insert_rowid();
}

Result<std::vector<TrashEntry>> db_list_trash(Db& db, std::optional<std::string_view> folder,
                                              std::optional<std::string_view> path) {
  auto st = ZU_TRY(sql::Statement::prepare(
      db.conn(),
      "SELECT id, folder, path, size, sha, chunks, reason, by, at FROM trash WHERE (?1 IS NULL OR folder=?1) "
      "AND (?2 IS NULL OR path=?2) ORDER BY at DESC, id DESC"));
  ZU_TRY(st.bind_opt_text(1, folder));
  ZU_TRY(st.bind_opt_text(2, path));
  std::vector<TrashEntry> out;
  while (ZU_TRY(st.step())) out.push_back(ZU_TRY(trash_from_row(st)));
  return out;
}

Result<std::optional<TrashEntry>> db_get_trash_entry(Db& db, std::int64_t id) {
  auto st = ZU_TRY(sql::Statement::prepare(
      db.conn(), "SELECT id, folder, path, size, sha, chunks, reason, by, at FROM trash WHERE id=?1"));
  ZU_TRY(st.bind_i64(1, id));
  if (!ZU_TRY(st.step())) return std::optional<TrashEntry>();
  return std::optional<TrashEntry>(ZU_TRY(trash_from_row(st)));
}

Status db_hold_deletion(Db& db, std::string_view folder, std::string_view path, std::string_view source,
                        const std::optional<FileRec>& rec, std::int64_t at) {
  std::int64_t count = 0;
  {
    auto counted = [&]() -> Result<std::int64_t> {
      auto st = ZU_TRY(sql::Statement::prepare(
          db.conn(), "SELECT COUNT(*) FROM held WHERE folder=?1 AND path=?2 AND source=?3"));
      ZU_TRY(st.bind_text(1, folder));
      ZU_TRY(st.bind_text(2, path));
      ZU_TRY(st.bind_text(3, source));
      if (!ZU_TRY(st.step())) return 0;
      return st.column_i64(0);
    }();
    if (counted) count = *counted;
  }
  std::optional<std::string> json;
  if (rec) json = rec_json(*rec);
  std::optional<std::string_view> json_view;
  if (json) json_view = *json;
  if (count > 0) {
    auto st = ZU_TRY(sql::Statement::prepare(
        db.conn(), "UPDATE held SET rec=?4, at=?5 WHERE folder=?1 AND path=?2 AND source=?3"));
    ZU_TRY(st.bind_text(1, folder));
    ZU_TRY(st.bind_text(2, path));
    ZU_TRY(st.bind_text(3, source));
    ZU_TRY(st.bind_opt_text(4, json_view));
    ZU_TRY(st.bind_i64(5, at));
    return st.run();
  }
  auto st = ZU_TRY(sql::Statement::prepare(
      db.conn(), "INSERT INTO held(folder, path, source, rec, at) VALUES(?1,?2,?3,?4,?5)"));
  ZU_TRY(st.bind_text(1, folder));
  ZU_TRY(st.bind_text(2, path));
  ZU_TRY(st.bind_text(3, source));
  ZU_TRY(st.bind_opt_text(4, json_view));
  ZU_TRY(st.bind_i64(5, at));
  return st.run();
}

Result<std::vector<HeldEntry>> db_list_held(Db& db, std::optional<std::string_view> folder) {
  auto st = ZU_TRY(sql::Statement::prepare(
      db.conn(), "SELECT id, folder, path, source, rec, at FROM held WHERE (?1 IS NULL OR folder=?1) ORDER BY id"));
  ZU_TRY(st.bind_opt_text(1, folder));
  std::vector<HeldEntry> out;
  while (ZU_TRY(st.step())) {
    HeldEntry e;
    e.id = ZU_TRY(st.column_i64(0));
    e.folder = st.column_text(1);
    e.path = st.column_text(2);
    e.source = st.column_text(3);
    if (auto text = st.column_opt_text(4)) {
      if (auto r = file_rec_from_json_string(*text)) e.rec = std::move(*r);
    }
    e.at = ZU_TRY(st.column_i64(5));
    out.push_back(std::move(e));
  }
  return out;
}

Result<bool> db_count_held_path(Db& db, std::string_view folder, std::string_view path) {
  auto st = ZU_TRY(sql::Statement::prepare(db.conn(), "SELECT COUNT(*) FROM held WHERE folder=?1 AND path=?2"));
  ZU_TRY(st.bind_text(1, folder));
  ZU_TRY(st.bind_text(2, path));
  if (!ZU_TRY(st.step())) return false;
  return ZU_TRY(st.column_i64(0)) > 0;
}

Status db_queue_pending(Db& db, const FileRec& rec, std::string_view peer, std::int64_t at) {
  const std::string json = rec_json(rec);
  auto st = ZU_TRY(sql::Statement::prepare(
      db.conn(),
      "INSERT INTO pending(folder, path, peer, rec, at) VALUES(?1,?2,?3,?4,?5) ON CONFLICT(folder, path, peer) "
      "DO UPDATE SET rec=excluded.rec, at=excluded.at, tries=0, err=''"));
  ZU_TRY(st.bind_text(1, rec.folder));
  ZU_TRY(st.bind_text(2, rec.path));
  ZU_TRY(st.bind_text(3, peer));
  ZU_TRY(st.bind_text(4, json));
  ZU_TRY(st.bind_i64(5, at));
  return st.run();
}

Status db_delete_pending_if_seq(Db& db, std::string_view folder, std::string_view path, std::string_view peer,
                                std::int64_t seq) {
  auto st = ZU_TRY(sql::Statement::prepare(
      db.conn(),
      "DELETE FROM pending WHERE folder=?1 AND path=?2 AND peer=?3 AND json_extract(rec, '$.seq')=?4"));
  ZU_TRY(st.bind_text(1, folder));
  ZU_TRY(st.bind_text(2, path));
  ZU_TRY(st.bind_text(3, peer));
  ZU_TRY(st.bind_i64(4, seq));
  return st.run();
}

Status db_mark_pending_failed(Db& db, std::string_view folder, std::string_view path, std::string_view peer,
                              std::string_view err, std::int64_t at) {
  auto st = ZU_TRY(sql::Statement::prepare(
      db.conn(), "UPDATE pending SET tries=tries+1, err=?4, at=?5 WHERE folder=?1 AND path=?2 AND peer=?3"));
  ZU_TRY(st.bind_text(1, folder));
  ZU_TRY(st.bind_text(2, path));
  ZU_TRY(st.bind_text(3, peer));
  ZU_TRY(st.bind_text(4, err));
  ZU_TRY(st.bind_i64(5, at));
  return st.run();
}

Result<std::int64_t> db_count_pending(Db& db, std::string_view folder) {
  auto st = ZU_TRY(sql::Statement::prepare(db.conn(), "SELECT COUNT(*) FROM pending WHERE folder=?1"));
  ZU_TRY(st.bind_text(1, folder));
  if (!ZU_TRY(st.step())) return 0;
  return st.column_i64(0);
}

Result<std::vector<PendingEntry>> db_list_pending(Db& db) {
  auto st =
      ZU_TRY(sql::Statement::prepare(db.conn(), "SELECT rec, peer, tries, err, at FROM pending ORDER BY at"));
  std::vector<PendingEntry> out;
  for (;;) {
    auto row = st.step();
    if (!row || !*row) break;
    auto rec = file_rec_from_json_string(st.column_text(0));
    auto tries = st.column_i64(2);
    auto at = st.column_i64(4);
    if (!rec || !tries || !at) continue;
    out.push_back(PendingEntry{std::move(*rec), st.column_text(1), *tries, st.column_text(3), *at});
  }
  return out;
}

Result<std::unordered_set<std::string>> db_live_chunk_ids(Db& db) {
  std::unordered_set<std::string> ids;
  auto collect = [&](std::string_view sql, bool records) -> Status {
    auto st = ZU_TRY(sql::Statement::prepare(db.conn(), sql));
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
  ZU_TRY(collect("SELECT chunks FROM files WHERE deleted=0", false));
  ZU_TRY(collect("SELECT chunks FROM trash", false));
  ZU_TRY(collect("SELECT rec FROM pending UNION ALL SELECT rec FROM held WHERE rec IS NOT NULL", true));
  return ids;
}

}  // namespace zu::sync
