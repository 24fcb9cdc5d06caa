// The engine's state database, state.db: one SQLite connection (Db), its
// schema laid down on every open, the key/value table meta and the local
// sequence counter. A Db is a handle for the store's named operations only:
// its connection is reached by the store's own sources alone, so no code
// above the store writes SQL. Every operation prepares its statement when it
// runs and binds every value. A Db is not safe for two threads at once: its
// owner serialises all use (the folder engine's database mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zu/error.hpp"
#include "zu/sync/store/sqlite.hpp"

namespace zu::sync {

// Runs on every open; every statement is idempotent, so reopening changes nothing.
inline constexpr std::string_view kStateDbSchema =
    "\n"
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS files(folder TEXT NOT NULL, path TEXT NOT NULL, deleted INT NOT NULL, size INT NOT NULL,\n"
    "  sha TEXT NOT NULL, chunks TEXT NOT NULL, vv TEXT NOT NULL, by TEXT NOT NULL, at INT NOT NULL, seq INT NOT NULL,\n"
    "  flags INT NOT NULL DEFAULT 0, lsize INT, lmtime INT, lino INT, PRIMARY KEY(folder, path));\n"
    "CREATE INDEX IF NOT EXISTS files_seq ON files(seq);\n"
    "CREATE TABLE IF NOT EXISTS folders(folder TEXT PRIMARY KEY, enabled INT NOT NULL, since INT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS peers(id TEXT PRIMARY KEY, key TEXT NOT NULL, addrs TEXT NOT NULL DEFAULT '[]',\n"
    "  last_seen INT NOT NULL DEFAULT 0, route TEXT NOT NULL DEFAULT '', remote_seq INT NOT NULL DEFAULT 0, db_id TEXT NOT NULL DEFAULT '');\n"
    "CREATE TABLE IF NOT EXISTS group_records(hash TEXT PRIMARY KEY, json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS trash(id INTEGER PRIMARY KEY AUTOINCREMENT, folder TEXT NOT NULL, path TEXT NOT NULL,\n"
    "  size INT NOT NULL, sha TEXT NOT NULL, chunks TEXT NOT NULL, reason TEXT NOT NULL, by TEXT NOT NULL, at INT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS trash_at ON trash(at);\n"
    "CREATE TABLE IF NOT EXISTS held(id INTEGER PRIMARY KEY AUTOINCREMENT, folder TEXT NOT NULL, path TEXT NOT NULL,\n"
    "  source TEXT NOT NULL, rec TEXT, at INT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS pending(folder TEXT NOT NULL, path TEXT NOT NULL, peer TEXT NOT NULL, rec TEXT NOT NULL,\n"
    "  at INT NOT NULL, tries INT NOT NULL DEFAULT 0, err TEXT NOT NULL DEFAULT '', PRIMARY KEY(folder, path, peer));\n";

inline constexpr std::string_view kStateDbFile = "state.db";
inline constexpr int kStateDbBusyTimeoutMs = 10000;

namespace detail {
struct DbAccess;  // the store's own way to the connection (src/db_access.hpp)
}

class Db {
 public:
  Db(Db&&) noexcept = default;
  Db& operator=(Db&&) noexcept = default;

  // A folder's digest as last computed, with the database's change marks at
  // the time (this connection's row changes, and SQLite's data version for
  // other connections' commits): equal marks mean no row can have changed.
  struct CachedDigest {
    std::int64_t changes = -1;
    std::int64_t data_version = -1;
    std::string digest;
  };

 private:
  friend struct detail::DbAccess;
  explicit Db(sql::Connection conn) : conn_(std::move(conn)) {}
  sql::Connection conn_;
  std::map<std::string, CachedDigest, std::less<>> digests_;
};

// Opens or creates data_dir/state.db, lays down the schema and seeds meta
// `seq` (max(first_seq, 1)) and `db_id` (16 random hex digits) when absent.
Result<Db> db_open(const std::filesystem::path& data_dir, std::int64_t first_seq);

Result<std::optional<std::string>> db_meta_get(Db& db, std::string_view key);
Status db_meta_put(Db& db, std::string_view key, std::string_view value);

// Stored `seq` + 1, stored back and returned: 1 when absent; when it is not a
// signed decimal, one above the largest stored row's seq and the clock.
Result<std::int64_t> db_next_seq(Db& db);

// Fixed statements that the node and the folder engine issue on these tables.
Status db_reset_peer_remote_seq(Db& db, std::string_view peer_id);  // one peer
Status db_reset_all_remote_seq(Db& db);                             // every peer
// "DELETE FROM group_records; DELETE FROM peers; DELETE FROM pending;"
Status db_clear_group_tables(Db& db);
// "DELETE FROM files; DELETE FROM held;"
Status db_clear_files_and_held(Db& db);
Status db_delete_held(Db& db, std::int64_t id);
// Trash rows older than at_ms go; returns how many went.
Result<std::uint64_t> db_purge_trash_before(Db& db, std::int64_t at_ms);

}  // namespace zu::sync
