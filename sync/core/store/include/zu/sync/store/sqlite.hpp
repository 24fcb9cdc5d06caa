// A thin RAII layer over one SQLite connection: prepared statements with
// numbered parameters, bound values only, columns read by position with their
// type checked. Every failure is an Error holding SQLite's text and code.
// A Connection keeps the statements it prepared through prepare_cached for
// reuse, so a fixed text is compiled once per connection. A Connection and
// its Statements belong to one thread at a time (the connection is opened
// without SQLite's own mutex); no Statement outlives its Connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zu/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zu::sync::sql {

class Connection {
 public:
  // Read-write, created when missing, URI names allowed, no connection mutex.
  static Result<Connection> open(const std::filesystem::path& path);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Status set_busy_timeout(int ms);
  // Runs every statement of a fixed text in order; rows they return are dropped.
  // For fixed texts only: values always go through Statement's bindings.
  Status exec_batch(std::string_view sql);

  // Row id of the last successful insert on this connection.
  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open (SQLite is out of autocommit mode).
  bool in_transaction() const noexcept;
  // Rows inserted, changed or deleted through this connection since it opened.
  std::int64_t total_changes() const noexcept;

  // SQLite's current error as an Error ("<text> (code <n>)").
  Error last_error() const;

  // Statements kept for reuse (for tests and diagnostics).
  std::size_t cached_statements() const noexcept;

  struct StatementCache;  // sqlite.cpp

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  // Stable while the Connection moves, since cached Statements point at it.
  std::unique_ptr<StatementCache> cache_;
};

class Statement {
 public:
  // One statement; text holding a second statement after it is refused.
  static Result<Statement> prepare(Connection& conn, std::string_view sql);
  // The same, reusing the connection's compiled statement of this text when
  // one is free: it comes back reset with its bindings cleared, and goes back
  // to the cache when the Statement goes away. A text in use is prepared anew.
  static Result<Statement> prepare_cached(Connection& conn, std::string_view sql);

  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Status bind_text(int index, std::string_view value);
  Status bind_i64(int index, std::int64_t value);
  Status bind_null(int index);
  Status bind_opt_text(int index, const std::optional<std::string_view>& value);
  Status bind_opt_i64(int index, const std::optional<std::int64_t>& value);

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Runs a write once; a statement that returns a row is an error.
  Status run();
  // Rows changed by the last run of this connection.
  std::int64_t changes() const;

  // Integer column: NULL or another type is an error.
  Result<std::int64_t> column_i64(int index) const;
  // Nullable integer column: NULL gives nullopt, another type is an error.
  Result<std::optional<std::int64_t>> column_opt_i64(int index) const;
  // Text column (a NULL reads as empty text).
  std::string column_text(int index) const;
  std::optional<std::string> column_opt_text(int index) const;
  bool column_is_null(int index) const;
  bool column_is_text(int index) const;

 private:
  Statement(sqlite3_stmt* st, sqlite3* db, Connection::StatementCache* cache = nullptr, std::string key = {})
      : st_(st), db_(db), cache_(cache), key_(std::move(key)) {}
  Error error(std::string_view what) const;
  void release() noexcept;
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  Connection::StatementCache* cache_ = nullptr;  // where it goes back; none: finalized
  std::string key_;
};

}  // namespace zu::sync::sql
