// A thin RAII layer over one SQLite connection: prepared statements with
// numbered parameters, bound values only, columns read by position with their
// type checked. Every failure is an Error holding SQLite's text and code.
// A Connection and its Statements belong to one thread at a time (the
// connection is opened without SQLite's own mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

  // SQLite's current error as an Error ("<text> (code <n>)").
  Error last_error() const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  // One statement; text holding a second statement after it is refused.
  static Result<Statement> prepare(Connection& conn, std::string_view sql);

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
  Statement(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  Error error(std::string_view what) const;
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace zu::sync::sql
