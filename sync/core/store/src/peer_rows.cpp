/*
 * Reads and writes the folders, peers, pending and group_records tables through the
 * bound-statement helpers in detail. Peer rows go through one column list and one decoder, so the
 * lookup by id and the listing cannot disagree about positions. Nothing here begins a transaction:
 * a caller that needs the two deletes of a peer, or a read and the write that depends on it, to
 * land together has to open one around the call.
 */
#include "zu/sync/store/peer_rows.hpp"

#include "db_access.hpp"
#include "zu/sync/wire_json.hpp"

namespace zu::sync {

namespace {

// The order is the one peer_from_row reads by position, id at 0 to db_id at 6; a column put in the
// middle shifts the indexes after it.
constexpr std::string_view kPeerColumns = "SELECT id, key, addrs, last_seen, route, remote_seq, db_id FROM peers";

// Text that does not parse, or that is not accepted as a list of strings, gives an empty list, so
// a bad addrs column does not keep the peer from being read.
std::vector<std::string> addrs_from_json(std::string_view text) {
  wire::Document doc;
  if (!doc.parse(text)) return {};
  auto list = wire::read_string_list(doc, doc.root());
  if (!list) return {};
  return std::move(*list);
}

Result<PeerRow> peer_from_row(const sql::Statement& st) {
  PeerRow p;
  p.id = st.column_text(0);
  p.key = st.column_text(1);
  p.addrs = addrs_from_json(st.column_text(2));
  // column_text turns NULL into an empty string, but column_i64 fails on anything that is not an
  // integer, and that fails the whole row.
  p.last_seen = ZU_TRY(st.column_i64(3));
  p.route = st.column_text(4);
  p.remote_seq = ZU_TRY(st.column_i64(5));
  p.db_id = st.column_text(6);
  return p;
}

}  // namespace

// The conflict branch leaves since alone: enabled at 100 and disabled at 200, a folder still has
// since 100.
Status db_set_folder_enabled(Db& db, std::string_view folder, bool enabled, std::int64_t at) {
  return detail::run_bound(db,
                           "INSERT INTO folders(folder, enabled, since) VALUES(?1, ?2, ?3) ON CONFLICT(folder) DO "
                           "UPDATE SET enabled=excluded.enabled",
                           folder, enabled ? 1 : 0, at);
}

Result<std::vector<std::string>> db_enabled_folders(Db& db) {
  return detail::texts_bound(db, "SELECT folder FROM folders WHERE enabled=1 ORDER BY folder");
}

// Adding a known id again succeeds and changes nothing, even when the key passed differs from the
// stored one.
Status db_add_peer(Db& db, std::string_view id, std::string_view key) {
  return detail::run_bound(db, "INSERT INTO peers(id, key) VALUES(?1, ?2) ON CONFLICT(id) DO NOTHING", id, key);
}

Status db_delete_peer(Db& db, std::string_view id) {
  ZU_TRY(detail::run_bound(db, "DELETE FROM peers WHERE id=?1", id));
  return detail::run_bound(db, "DELETE FROM pending WHERE peer=?1", id);
}

Result<std::optional<PeerRow>> db_get_peer(Db& db, std::string_view id) {
  auto st = ZU_TRY(detail::prepare_bound(db, std::string(kPeerColumns) + " WHERE id=?1", id));
  // No such peer is an empty optional; an error is kept for a query that failed.
  if (!ZU_TRY(st.step())) return std::optional<PeerRow>();
  return std::optional<PeerRow>(ZU_TRY(peer_from_row(st)));
}

Result<std::vector<PeerRow>> db_list_peers(Db& db) {
  auto st = ZU_TRY(detail::prepare_bound(db, kPeerColumns));
  std::vector<PeerRow> out;
  while (ZU_TRY(st.step())) out.push_back(ZU_TRY(peer_from_row(st)));
  return out;
}

// The stored number never goes down here: with 40 stored, a seq of 25 leaves 40. The way back is
// db_reset_peer_db.
Status db_raise_remote_seq(Db& db, std::string_view id, std::int64_t seq) {
  return detail::run_bound(db, "UPDATE peers SET remote_seq=MAX(remote_seq, ?2) WHERE id=?1", id, seq);
}

// An unknown peer or an unchanged db_id returns success without a write, which keeps remote_seq. A
// new db_id sets it to 0 in the same UPDATE, so a number reached under the old id is never paired
// with the new one.
Status db_reset_peer_db(Db& db, std::string_view id, std::string_view db_id) {
  auto row = ZU_TRY(db_get_peer(db, id));
  if (!row || row->db_id == db_id) return {};
  return detail::run_bound(db, "UPDATE peers SET db_id=?2, remote_seq=0 WHERE id=?1", id, db_id);
}

std::string addrs_to_json(std::span<const std::string> addrs) {
  std::string out;
  wire::put_str_list(out, addrs);
  return out;
}

Status db_update_peer_route(Db& db, std::string_view id, const std::optional<std::vector<std::string>>& addrs,
                            std::string_view route, std::int64_t at) {
  // An absent list keeps the stored addresses, while a present but empty one overwrites them.
  if (addrs)
    return detail::run_bound(db, "UPDATE peers SET addrs=?2, route=?3, last_seen=?4 WHERE id=?1", id,
                             addrs_to_json(*addrs), route, at);
  return detail::run_bound(db, "UPDATE peers SET route=?2, last_seen=?3 WHERE id=?1", id, route, at);
}

Result<std::vector<Record>> db_load_group_records(Db& db) {
  auto st = ZU_TRY(detail::prepare_bound(db, "SELECT json FROM group_records"));
  std::vector<Record> out;
  detail::each_row_until_failure(st, [&](const sql::Statement& row) {
    // A row whose JSON does not decode is left out; it does not fail the load.
    if (auto rec = record_from_json_str(row.column_text(0))) out.push_back(std::move(*rec));
  });
  return out;
}

Result<std::int64_t> db_insert_group_record(Db& db, std::span<const Record> records) {
  std::int64_t count = 0;
  for (const auto& r : records) {
    // A record that does not verify is skipped without an error. Of three records, one unverified
    // and one dropped by OR IGNORE, the result is 1, because changes() gives 0 for the dropped
    // one.
    if (!verify_group_record(r)) continue;
    std::string json;
    record_to_json_bytes(r, json);
    auto st = ZU_TRY(detail::prepare_bound(db, "INSERT OR IGNORE INTO group_records(hash, json) VALUES(?1, ?2)",
                                           group_record_id(r), json));
    ZU_TRY(st.run());
    count += st.changes();
  }
  return count;
}

}  // namespace zu::sync
