/*
 * Stores and reads the rows of the files table, one for each folder and path, and turns their
 * chunk lists and version vectors into JSON text and back. Storing a record draws a fresh sequence
 * number, and db_files_since walks by that number, so a caller that remembers the last one it saw
 * gets what was stored later. The readers of whole records share one column order, with the local
 * stat columns appended where they are wanted. The folder digest sums up the live rows and is kept
 * on the Db until its change marks move.
 */
#include "zu/sync/store/file_rows.hpp"

#include "db_access.hpp"
#include "row_read.hpp"
#include "zu/blake3.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/wire_json.hpp"

namespace zu::sync {

namespace {

// file_rec_from_row reads these by index, 0 to 10, so the two must change together. Columns that a
// query appends start at 11.
constexpr std::string_view kRecordColumns = "folder, path, deleted, size, sha, chunks, vv, by, at, seq, flags";

// The tail follows the last column directly, so it must begin with ", " and more columns, or with
// " FROM".
std::string select_files(std::string_view tail) {
  std::string s = "SELECT ";
  s += kRecordColumns;
  s += tail;
  return s;
}

// lsize, lmtime, lino from position first on; no size is no identity.
Result<std::optional<LocalStat>> local_stat_from_row(const sql::Statement& st, int first) {
  auto size = ZU_TRY(st.column_opt_i64(first));
  if (!size) return std::optional<LocalStat>();
  // With a size present, a missing mtime or inode reads as 0 and the stat still counts.
  auto mtime = ZU_TRY(st.column_opt_i64(first + 1));
  auto ino = ZU_TRY(st.column_opt_i64(first + 2));
  return std::optional<LocalStat>(LocalStat{*size, mtime.value_or(0), ino.value_or(0)});
}

Result<FileRow> file_row_from_row(const sql::Statement& st) {
  FileRow row;
  row.rec = ZU_TRY(detail::file_rec_from_row(st));
  // 11 is the first index after kRecordColumns; the query must append lsize, lmtime and lino
  // there, in that order.
  row.local = ZU_TRY(local_stat_from_row(st, 11));
  return row;
}

// No stat gives no value for any of the three columns, so they are cleared together and
// local_stat_from_row reads them back as no stat.
std::optional<std::int64_t> local_part(const std::optional<LocalStat>& local, std::int64_t LocalStat::*field) {
  if (!local) return std::nullopt;
  return (*local).*field;
}

// The smallest text above every text that starts with prefix; none when
// there is no such bound (an empty prefix, or one of 0xFF bytes only).
std::optional<std::string> prefix_end(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  // Trailing 0xFF bytes cannot be raised and were dropped above, so the last byte left has room
  // for one more: "docs/" gives "docs0", and "ab" followed by 0xFF gives "ac".
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

}  // namespace

namespace detail {

Result<FileRec> file_rec_from_row(const sql::Statement& st) {
  FileRec r;
  r.folder = st.column_text(0);
  r.path = st.column_text(1);
  r.deleted = ZU_TRY(st.column_i64(2)) != 0;
  r.size = static_cast<std::uint64_t>(ZU_TRY(st.column_i64(3)));
  r.sha = st.column_text(4);
  // An unreadable chunk list becomes an empty one, while a number column that cannot be read fails
  // the whole row.
  r.chunks = chunk_ids_from_json(st.column_text(5)).value_or(std::vector<ChunkRef>{});
  r.vv = vv_from_json(st.column_text(6));
  r.by = st.column_text(7);
  r.at = ZU_TRY(st.column_i64(8));
  r.seq = ZU_TRY(st.column_i64(9));
  r.flags = static_cast<std::uint32_t>(ZU_TRY(st.column_i64(10)));
  return r;
}

}  // namespace detail

// The new number is also written back to rec, so the caller's record matches the stored row. An
// update takes a new number as well, which moves the row past every reader of db_files_since
// again. The local stat is replaced with the rest: passing none clears what was stored.
Status db_put_file(Db& db, FileRec& rec, const std::optional<LocalStat>& local) {
  std::int64_t seq = ZU_TRY(db_next_seq(db));
  rec.seq = seq;
  return detail::run_bound(
      db,
      "INSERT INTO files(folder, path, deleted, size, sha, chunks, vv, by, at, seq, lsize, lmtime, lino, flags) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)\n"
      "             ON CONFLICT(folder, path) DO UPDATE SET deleted=excluded.deleted, size=excluded.size, "
      "sha=excluded.sha, chunks=excluded.chunks,\n"
      "             vv=excluded.vv, by=excluded.by, at=excluded.at, seq=excluded.seq, lsize=excluded.lsize, "
      "lmtime=excluded.lmtime, lino=excluded.lino, flags=excluded.flags",
      rec.folder, rec.path, rec.deleted ? 1 : 0, static_cast<std::int64_t>(rec.size), rec.sha,
      chunk_ids_to_json(rec.chunks), vv_to_json(rec.vv), rec.by, rec.at, seq, local_part(local, &LocalStat::size),
      local_part(local, &LocalStat::mtime), local_part(local, &LocalStat::ino), static_cast<std::int64_t>(rec.flags));
}

// The upsert in db_put_file rests on folder and path being unique, so one step is enough here. A
// deleted row is returned too, with rec.deleted set.
Result<std::optional<FileRow>> db_get_file(Db& db, std::string_view folder, std::string_view path) {
  auto st = ZU_TRY(detail::prepare_bound(
      db, select_files(", lsize, lmtime, lino FROM files WHERE folder=?1 AND path=?2"), folder, path));
  bool row = ZU_TRY(st.step());
  if (!row) return std::optional<FileRow>();
  return std::optional<FileRow>(ZU_TRY(file_row_from_row(st)));
}

// Deleted rows are included, and the order is not fixed.
Result<std::vector<FileRow>> db_list_folder_files(Db& db, std::string_view folder) {
  auto st =
      ZU_TRY(detail::prepare_bound(db, select_files(", lsize, lmtime, lino FROM files WHERE folder=?1"), folder));
  std::vector<FileRow> out;
  while (ZU_TRY(st.step())) out.push_back(ZU_TRY(file_row_from_row(st)));
  return out;
}

// Leaves out the record's JSON columns, so nothing is parsed for each row. Deleted rows are
// included and carry their flag.
Result<std::map<std::string, LocalRow>> db_folder_local_rows(Db& db, std::string_view folder) {
  auto st =
      ZU_TRY(detail::prepare_bound(db, "SELECT path, deleted, lsize, lmtime, lino FROM files WHERE folder=?1", folder));
  std::map<std::string, LocalRow> out;
  while (ZU_TRY(st.step())) {
    LocalRow r;
    r.deleted = ZU_TRY(st.column_i64(1)) != 0;
    r.local = ZU_TRY(local_stat_from_row(st, 2));
    out.insert_or_assign(st.column_text(0), r);
  }
  return out;
}

Result<std::vector<std::string>> db_list_live_paths(Db& db, std::string_view folder) {
  return detail::texts_bound(db, "SELECT path FROM files WHERE folder=?1 AND deleted=0 ORDER BY path", folder);
}

// A path with no row and a path whose row is deleted both give no value.
Result<std::optional<std::string>> db_live_sha(Db& db, std::string_view folder, std::string_view path) {
  auto shas = ZU_TRY(
      detail::texts_bound(db, "SELECT sha FROM files WHERE folder=?1 AND path=?2 AND deleted=0", folder, path));
  if (shas.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(shas.front()));
}

// Finds the prefix as a range of paths, so characters such as % and _ have no special meaning.
// With "docs/" the range runs from "docs/" up to but not including "docs0". An empty prefix has no
// upper bound and takes in every path.
Result<std::vector<std::string>> db_live_paths_with_sha(Db& db, std::string_view folder, std::string_view prefix,
                                                        std::string_view sha) {
  const std::optional<std::string> upper = prefix_end(std::string(prefix));
  // Two statements, so that the bound, when there is one, limits the index range.
  if (upper)
    return detail::texts_bound(
        db, "SELECT path FROM files WHERE folder=?1 AND path>=?2 AND path<?3 AND deleted=0 AND sha=?4 ORDER BY path",
        folder, prefix, *upper, sha);
  return detail::texts_bound(
      db, "SELECT path FROM files WHERE folder=?1 AND path>=?2 AND deleted=0 AND sha=?3 ORDER BY path", folder,
      prefix, sha);
}

// Returns rows numbered strictly above since, deleted ones included, so deletions are passed on
// too. With rows 11, 12 and 15, since 10 and limit 2 give 11 and 12; calling again with 12 gives
// 15.
Result<std::vector<FileRec>> db_files_since(Db& db, std::int64_t since, std::span<const std::string> folders,
                                            std::int64_t limit) {
  std::vector<FileRec> out;
  if (folders.empty()) return out;
  // The folder ids travel as one bound JSON array, never as SQL text. The
  // unary plus keeps the planner on files_seq: walking seq from `since` stops
  // after `limit` rows instead of sorting every row of the folders.
  std::string list;
  wire::put_str_list(list, folders);
  // Values are bound by number, not by their place in the text: limit is ?2 and the folder list is
  // ?3.
  auto st = ZU_TRY(detail::prepare_bound(
      db,
      select_files(" FROM files WHERE seq > ?1 AND +folder IN (SELECT value FROM json_each(?3)) ORDER BY seq LIMIT ?2"),
      since, limit, list));
  while (ZU_TRY(st.step())) out.push_back(ZU_TRY(detail::file_rec_from_row(st)));
  return out;
}

// The sequence number stays as it is, so refreshing a stat does not make the row show up again in
// db_files_since.
Status db_set_local_stat(Db& db, std::string_view folder, std::string_view path,
                         const std::optional<LocalStat>& local) {
  return detail::run_bound(db, "UPDATE files SET lsize=?3, lmtime=?4, lino=?5 WHERE folder=?1 AND path=?2", folder,
                           path, local_part(local, &LocalStat::size), local_part(local, &LocalStat::mtime),
                           local_part(local, &LocalStat::ino));
}

Result<std::string> db_folder_digest(Db& db, std::string_view folder) {
  // The summaries ask for every folder's digest every few seconds while
  // nothing changes: a walk over all of a folder's rows is kept until a row
  // may have changed. Inside a transaction nothing is kept (a rollback would
  // undo rows without moving the marks).
  auto& conn = detail::db_conn(db);
  const bool keep = !conn.in_transaction();
  Db::CachedDigest marks;
  if (keep) {
    // Both marks are needed: data_version moves when another connection commits, total_changes
    // when this one changes rows. They are read before the rows, so a commit that lands in between
    // leaves an older mark in the cache and the next call computes again.
    auto version = ZU_TRY(detail::prepare_bound(db, "PRAGMA data_version"));
    if (!ZU_TRY(version.step())) return fail("PRAGMA data_version sin fila");
    marks.data_version = ZU_TRY(version.column_i64(0));
    marks.changes = conn.total_changes();
    auto& cache = detail::DbAccess::digests(db);
    const auto it = cache.find(folder);
    if (it != cache.end() && it->second.changes == marks.changes && it->second.data_version == marks.data_version)
      return it->second.digest;
  }
  // The order is part of the digest: the same rows must be hashed in the same sequence whatever
  // order they were stored in.
  auto st = ZU_TRY(
      detail::prepare_bound(db, "SELECT path, sha FROM files WHERE folder=?1 AND deleted=0 ORDER BY path", folder));
  crypto::Blake3 h;
  std::uint64_t rows = 0;
  while (ZU_TRY(st.step())) {
    h.update(st.column_text(0));
    // The NUL and the newline mark where path and sha end; without them, "a" with "bc" would hash
    // like "ab" with "c".
    h.update(std::string_view("\0", 1));
    h.update(st.column_text(1));
    h.update(std::string_view("\n", 1));
    ++rows;
  }
  std::uint8_t count[8];
  // Lowest byte first, whatever the machine's byte order: 258 rows give 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>(rows >> (8 * i));
  h.update(std::span<const std::uint8_t>(count, 8));
  auto digest = h.finish();
  // Only the first 16 bytes of the hash are kept, as 32 hex digits.
  std::string text = hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
  if (keep) {
    marks.digest = text;
    detail::DbAccess::digests(db).insert_or_assign(std::string(folder), std::move(marks));
  }
  return text;
}

std::string chunk_ids_to_json(std::span<const ChunkRef> chunks) {
  std::string out;
  chunk_list_to_json_bytes(chunks, out);
  return out;
}

// Accepts an array of [id, length] pairs, and one bad element rejects the whole list. "[]" is a
// valid empty list, which callers can tell apart from no value.
std::optional<std::vector<ChunkRef>> chunk_ids_from_json(std::string_view text) {
  wire::Document doc;
  if (!doc.parse(text)) return std::nullopt;
  const auto& root = doc.root();
  if (root.type != wire::Node::Type::Array) return std::nullopt;
  std::vector<ChunkRef> out;
  for (const auto& e : doc.children(root)) {
    wire::Node pair[2];
    if (e.type != wire::Node::Type::Array || doc.take(e, pair) != 2) return std::nullopt;
    auto id = wire::read_string(doc, pair[0]);
    auto len = wire::read_u32(doc, pair[1]);
    if (!id || !len) return std::nullopt;
    out.push_back(ChunkRef{std::move(*id), *len});
  }
  return out;
}

// Returns 0 when equal, 1 when a is ahead, 2 when b is ahead and 3 when each has something the
// other lacks. A device missing from a vector counts as 0. For {x:2, y:1} against {x:1, z:1}, x
// and y put a ahead and z puts b ahead, which gives 3.
int vv_compare(const VersionVector& a, const VersionVector& b) {
  bool first_newer = false;
  bool second_newer = false;
  auto get = [](const VersionVector& v, const std::string& k) -> std::uint64_t {
    auto it = v.find(k);
    return it == v.end() ? 0 : it->second;
  };
  for (const auto& [k, x] : a) {
    std::uint64_t y = get(b, k);
    if (x > y) first_newer = true;
    if (y > x) second_newer = true;
  }
  // Needed for devices found only in b; those in both vectors just repeat the first loop's answer.
  for (const auto& [k, y] : b) {
    std::uint64_t x = get(a, k);
    if (x > y) first_newer = true;
    if (y > x) second_newer = true;
  }
  return (second_newer ? 2 : 0) + (first_newer ? 1 : 0);
}

// A zero counter is stored as no entry at all, so vectors that compare as equal also have the same
// entries and the same JSON.
void vv_set(VersionVector& vv, std::string_view device, std::uint64_t counter) {
  if (counter == 0) {
    if (auto it = vv.find(std::string(device)); it != vv.end()) vv.erase(it);
    return;
  }
  vv.insert_or_assign(std::string(device), counter);
}

// Takes the higher counter for each device, so the result is behind neither input: {x:3, y:1} with
// {x:2, y:4} gives {x:3, y:4}.
VersionVector vv_merge(const VersionVector& a, const VersionVector& b) {
  VersionVector out = a;
  for (const auto& [k, y] : b) {
    auto it = out.find(k);
    std::uint64_t x = it == out.end() ? 0 : it->second;
    if (x < y) vv_set(out, k, y);
  }
  return out;
}

std::string vv_to_json(const VersionVector& vv) {
  std::string out;
  out.reserve(128);
  json_write_field_version_vector(vv, out);
  return out;
}

// Any unreadable part empties the whole vector, never leaving half of it. An empty vector counts
// as 0 for every device, so it is behind any vector with a counter above 0.
VersionVector vv_from_json(std::string_view text) {
  wire::Document doc;
  if (!doc.parse(text)) return {};
  const auto& root = doc.root();
  if (root.type != wire::Node::Type::Object) return {};
  VersionVector out;
  for (const auto& m : doc.children(root)) {
    auto n = wire::read_u64(doc, m);
    if (!n) return {};
    vv_set(out, wire::read_key(m), *n);
  }
  return out;
}

}  // namespace zu::sync
