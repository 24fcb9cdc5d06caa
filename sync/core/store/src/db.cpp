#include "zu/sync/store/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "db_access.hpp"
#include "zu/clock.hpp"
#include "zu/encoding.hpp"
#include "zu/random.hpp"

namespace zu::sync {

namespace {

// Decimal digits with an optional leading sign, nothing else.
std::optional<std::int64_t> parse_seq_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool neg = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), mag);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (mag > max_pos) return std::nullopt;
    return static_cast<std::int64_t>(mag);
  }
  if (mag > max_pos + 1) return std::nullopt;
  if (mag == max_pos + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(mag);
}

Error file_error(int err, const std::string& what) {
  return Error(what + ": " + std::strerror(err)).set_os_error(err);
}

// state.db holds every file name and device of the group: it and the files
// SQLite keeps beside it are the user's alone. SQLite gives the files it
// creates beside a database the database's own mode, so the database is
// created 0600 before SQLite opens it; files left looser by an older run are
// tightened.
Status make_db_files_private(const std::filesystem::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::filesystem::path p = db_path.string() + suffix;
    const bool main = *suffix == '\0';
    int fd;
    do fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (main ? O_CREAT : 0), 0600);
    while (fd < 0 && errno == EINTR);
    // Missing, a folder, unreadable: what matters of it SQLite's own open reports.
    if (fd < 0) continue;
    struct stat st{};
    int err = 0;
    if (::fstat(fd, &st) != 0)
      err = errno;
    else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
      err = errno;
    ::close(fd);
    if (err != 0) return fail(file_error(err, "modo de " + p.string()));
  }
  return {};
}

}  // namespace

Result<Db> db_open(const std::filesystem::path& data_dir, std::int64_t first_seq) {
  ZU_TRY(make_db_files_private(data_dir / kStateDbFile));
  auto conn = ZU_TRY(sql::Connection::open(data_dir / kStateDbFile));
  ZU_TRY(conn.set_busy_timeout(kStateDbBusyTimeoutMs));
  ZU_TRY_CTX("esquema de state.db", conn.exec_batch(kStateDbSchema));
  Db db = detail::DbAccess::make(std::move(conn));
  auto seq = ZU_TRY(db_meta_get(db, "seq"));
  if (!seq) ZU_TRY(db_meta_put(db, "seq", std::to_string(first_seq > 1 ? first_seq : 1)));
  auto id = ZU_TRY(db_meta_get(db, "db_id"));
  if (!id) {
    auto raw = random_bytes(8);
    ZU_TRY(db_meta_put(db, "db_id", hex_encode(raw)));
  }
  return db;
}

Result<std::optional<std::string>> db_meta_get(Db& db, std::string_view key) {
  auto st = ZU_TRY(detail::prepare_bound(db, "SELECT v FROM meta WHERE k=?1", key));
  bool row = ZU_TRY(st.step());
  if (!row) return std::optional<std::string>();
  if (!st.column_is_text(0)) return fail("meta " + std::string(key) + ": el valor no es texto");
  return std::optional<std::string>(st.column_text(0));
}

Status db_meta_put(Db& db, std::string_view key, std::string_view value) {
  return detail::run_bound(db, "INSERT INTO meta(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v",
                           key, value);
}

namespace {
// A counter that no longer reads starts above every stored row and the
// clock, so rows written from now on are still above every peer's position.
Result<std::int64_t> reseeded_seq(Db& db) {
  auto st = ZU_TRY(detail::prepare_bound(db, "SELECT COALESCE(MAX(seq), 0) FROM files"));
  std::int64_t largest = 0;
  if (ZU_TRY(st.step())) largest = ZU_TRY(st.column_i64(0));
  return std::max(largest, now_ms_never_back());
}
}  // namespace

Result<std::int64_t> db_next_seq(Db& db) {
  auto cur = ZU_TRY(db_meta_get(db, "seq"));
  std::int64_t next = 1;
  if (cur) {
    auto n = parse_seq_text(*cur);
    if (!n) n = ZU_TRY(reseeded_seq(db));
    // The counter never wraps into negative numbers.
    next = *n == std::numeric_limits<std::int64_t>::max() ? *n : *n + 1;
  }
  ZU_TRY(db_meta_put(db, "seq", std::to_string(next)));
  return next;
}

Status db_reset_peer_remote_seq(Db& db, std::string_view peer_id) {
  return detail::run_bound(db, "UPDATE peers SET remote_seq=0 WHERE id=?1", peer_id);
}

Status db_reset_all_remote_seq(Db& db) { return detail::run_bound(db, "UPDATE peers SET remote_seq=0"); }

Status db_clear_group_tables(Db& db) {
  return detail::db_conn(db).exec_batch("DELETE FROM group_records; DELETE FROM peers; DELETE FROM pending;");
}

Status db_clear_files_and_held(Db& db) {
  return detail::db_conn(db).exec_batch("DELETE FROM files; DELETE FROM held;");
}

Status db_delete_held(Db& db, std::int64_t id) { return detail::run_bound(db, "DELETE FROM held WHERE id=?1", id); }

Result<std::uint64_t> db_purge_trash_before(Db& db, std::int64_t at_ms) {
  auto st = ZU_TRY(detail::prepare_bound(db, "DELETE FROM trash WHERE at < ?1", at_ms));
  ZU_TRY(st.run());
  const std::int64_t n = st.changes();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace zu::sync
