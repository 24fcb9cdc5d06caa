/*
 * Wraps SQLite's C interface in a Connection, which owns the database handle, and a Statement,
 * which owns one compiled statement; failures come back as errors with SQLite's text and code. A
 * statement is prepared, bound, stepped and read. When it is dropped, release either files it in
 * the connection's cache for the next prepare_cached of the same text or finalizes it. A Statement
 * keeps plain pointers to the handle and the cache, so it must not outlive its Connection. The
 * handle is opened without SQLite's mutex, so the callers must see to it that two threads never
 * use one connection at once.
 */
#include "zu/sync/store/sqlite.hpp"

#include <sqlite3.h>

#include <unordered_map>
#include <utility>

namespace zu::sync::sql {

namespace {

// With a handle, the text and the extended code are the handle's latest, and rc counts only
// without one. Build the error before the next call on that handle, sqlite3_finalize included, can
// replace them.
Error sqlite_error(sqlite3* db, int rc) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  return Error(std::string(text ? text : "sqlite") + " (code " + std::to_string(code) + ")");
}

// Whether only white space and comments follow the first statement.
bool only_trailing_space(const char* tail) {
  while (tail && *tail) {
    char c = *tail;
    // Spare semicolons pass too, so "SELECT 1; ;" is still one statement.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++tail;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// Free compiled statements by text. Bounded: the store's texts are a fixed
// set, and a text past the bound is simply finalized after use.
struct Connection::StatementCache {
  static constexpr std::size_t kMax = 128;
  // Holds idle statements only: prepare_cached takes an entry out and release puts it back, so two
  // Statements never share a compiled one.
  std::unordered_map<std::string, sqlite3_stmt*> free;
  ~StatementCache() {
    for (auto& [sql, st] : free) sqlite3_finalize(st);
  }
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

std::size_t Connection::cached_statements() const noexcept { return cache_ ? cache_->free.size() : 0; }

Result<Connection> Connection::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // c_str() would end at the NUL and open a file with a shorter name.
  if (name.find('\0') != std::string::npos) return fail("ruta con un byte NUL");
  sqlite3* db = nullptr;
  // With SQLITE_OPEN_URI a name that starts with "file:" is read as a URI and not as a plain path.
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle. It holds the error text, so it is read first
    // and then closed; closing a null handle does nothing.
    Error e = sqlite_error(db, rc);
    sqlite3_close(db);
    return fail(std::move(e).context("abrir " + name));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// The handle and the cache keep their addresses, so statements already prepared go on working
// after the move. The source is left with both null, and its destructor then does nothing.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    cache_.reset();  // its statements are finalized before their connection closes
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  cache_.reset();
  // While a statement is still open, sqlite3_close would refuse; the v2 form puts the closing off
  // until the last one is finalized.
  if (db_) sqlite3_close_v2(db_);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Autocommit is off exactly while a transaction is open, so this also notices one that SQLite
// rolled back by itself.
bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::total_changes() const noexcept { return sqlite3_total_changes64(db_); }

Error Connection::last_error() const { return sqlite_error(db_, SQLITE_ERROR); }

Status Connection::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

// Runs the statements in turn, each from where the one before ended, and throws their rows away.
// The first failure stops the batch; what earlier statements did stays done, unless the text or
// the caller opened a transaction.
Status Connection::exec_batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    if (!st) break;  // only white space or comments were left
    for (;;) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) continue;
      break;
    }
    if (rc != SQLITE_DONE) {
      Error e = sqlite_error(db_, rc);
      sqlite3_finalize(st);
      return fail(std::move(e));
    }
    sqlite3_finalize(st);
    p = tail;
  }
  return {};
}

Result<Statement> Statement::prepare(Connection& conn, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return fail(sqlite_error(conn.db_, rc));
  if (!st) return fail("sentencia vacía");
  const char* end = sql.data() + sql.size();
  // sql need not end in a NUL, so the rest is copied to give only_trailing_space its terminator.
  // That function stops at the first NUL, hence the separate search for one inside the text.
  std::string rest(tail, static_cast<std::size_t>(end - tail));
  if (!only_trailing_space(rest.c_str()) || rest.find('\0') != std::string::npos) {
    sqlite3_finalize(st);
    return fail("más de una sentencia");
  }
  return Statement(st, conn.db_);
}

Result<Statement> Statement::prepare_cached(Connection& conn, std::string_view sql) {
  if (conn.cache_) {
    auto it = conn.cache_->free.find(std::string(sql));
    if (it != conn.cache_->free.end()) {
      sqlite3_stmt* st = it->second;
      // Taken before erase destroys the entry; release needs it to file the statement again.
      std::string key = std::move(it->first);
      conn.cache_->free.erase(it);
      return Statement(st, conn.db_, conn.cache_.get(), std::move(key));
    }
  }
  Statement fresh = ZU_TRY(prepare(conn, sql));
  // Only now may release cache the statement; one from plain prepare has no cache and is finalized
  // after use.
  fresh.cache_ = conn.cache_.get();
  fresh.key_ = std::string(sql);
  return fresh;
}

Statement::Statement(Statement&& other) noexcept
    : st_(std::exchange(other.st_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      key_(std::move(other.key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is given back first, or its pointer would be lost.
    release();
    st_ = std::exchange(other.st_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Reset before it goes back: a statement left mid-read would keep its read
// transaction (and the WAL) pinned while it waits in the cache.
void Statement::release() noexcept {
  if (!st_) return;
  // Two statements of one text can be in use at once, the second compiled afresh. The first to be
  // released takes the place in the cache and the other is finalized.
  if (cache_ && cache_->free.size() < Connection::StatementCache::kMax && !cache_->free.contains(key_)) {
    sqlite3_reset(st_);
    // A reset keeps the bound values, and the next user of this text would inherit them.
    sqlite3_clear_bindings(st_);
    cache_->free.emplace(std::move(key_), st_);
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
  cache_ = nullptr;
}

Error Statement::error(std::string_view what) const {
  return sqlite_error(db_, SQLITE_ERROR).context(std::string(what));
}

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end after the call. A view whose
  // data() is null binds NULL, not an empty text. Parameters count from 1, columns from 0.
  int rc = sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc).context("bind ?" + std::to_string(index)));
  return {};
}

Status Statement::bind_i64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc).context("bind ?" + std::to_string(index)));
  return {};
}

Status Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(st_, index);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc).context("bind ?" + std::to_string(index)));
  return {};
}

Status Statement::bind_opt_text(int index, const std::optional<std::string_view>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Status Statement::bind_opt_i64(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_i64(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, rc));
}

// A statement without rows is finished by one step. A row means that a reading text was passed,
// and is an error.
Status Statement::run() {
  bool row = ZU_TRY(step());
  if (row) return fail("la escritura devolvió una fila");
  return {};
}

// Belongs to the connection's latest INSERT, UPDATE or DELETE, so read it right after run().
std::int64_t Statement::changes() const { return sqlite3_changes64(db_); }

Result<std::int64_t> Statement::column_i64(int index) const {
  // sqlite3_column_int64 converts without complaint, and the text "abc" would read as 0; the type
  // is checked first for that reason.
  if (sqlite3_column_type(st_, index) != SQLITE_INTEGER)
    return fail("columna " + std::to_string(index) + " no es un entero");
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, index));
}

Result<std::optional<std::int64_t>> Statement::column_opt_i64(int index) const {
  int type = sqlite3_column_type(st_, index);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return fail("columna " + std::to_string(index) + " no es un entero");
  return std::optional<std::int64_t>(sqlite3_column_int64(st_, index));
}

std::string Statement::column_text(int index) const {
  // The order matters: fetching the text may convert the value, and the byte count then fits the
  // converted form. Using the count keeps NUL bytes inside the text.
  const unsigned char* p = sqlite3_column_text(st_, index);
  int n = sqlite3_column_bytes(st_, index);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::column_opt_text(int index) const {
  // Asked before the text is fetched, because the type is undefined after a conversion. This keeps
  // NULL apart from an empty text, which column_text does not.
  if (sqlite3_column_type(st_, index) == SQLITE_NULL) return std::nullopt;
  return column_text(index);
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(st_, index) == SQLITE_NULL; }
bool Statement::column_is_text(int index) const { return sqlite3_column_type(st_, index) == SQLITE_TEXT; }

}  // namespace zu::sync::sql
