// Rows of `folders` (the app folders this device synchronises), `peers` (one
// per known peer device) and `group_records` (the signed group log).
// Database operations follow db.hpp's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/group_records.hpp"
#include "zu/sync/store/db.hpp"

namespace zu::sync {

struct PeerRow {
  std::string id;
  std::string key;
  std::vector<std::string> addrs;  // empty when the column does not parse
  std::int64_t last_seen = 0;
  std::string route;               // "lan", "tailscale", "public", "relay"; empty before the first
  std::int64_t remote_seq = 0;
  std::string db_id;
  friend bool operator==(const PeerRow&, const PeerRow&) = default;
};

// `since` is stored only when the row is created.
Status db_set_folder_enabled(Db& db, std::string_view folder, bool enabled, std::int64_t at);
// Ascending byte order.
Result<std::vector<std::string>> db_enabled_folders(Db& db);

// An existing row stays as it is, also with another key.
Status db_add_peer(Db& db, std::string_view id, std::string_view key);
// The peer's row, then its pending rows.
Status db_delete_peer(Db& db, std::string_view id);
Result<std::optional<PeerRow>> db_get_peer(Db& db, std::string_view id);
Result<std::vector<PeerRow>> db_list_peers(Db& db);
// remote_seq = max(remote_seq, seq).
Status db_raise_remote_seq(Db& db, std::string_view id, std::int64_t seq);
// A reported db_id other than the stored one stores it and sets remote_seq to 0.
Status db_reset_peer_db(Db& db, std::string_view id, std::string_view db_id);
// Without an address list the stored addrs stay.
Status db_update_peer_route(Db& db, std::string_view id, const std::optional<std::vector<std::string>>& addrs,
                            std::string_view route, std::int64_t at);
std::string addrs_to_json(std::span<const std::string> addrs);

// Rows that do not read as records are left out.
Result<std::vector<Record>> db_load_group_records(Db& db);
// Stores the records whose signature verifies; returns how many were new.
Result<std::int64_t> db_insert_group_record(Db& db, std::span<const Record> records);

}  // namespace zu::sync
