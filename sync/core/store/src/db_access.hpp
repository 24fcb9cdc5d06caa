// The store's own way to a Db's connection, and statements prepared with
// their values bound in one call. Only the store's sources and tests include
// this: code above the store has the named row operations instead. Same
// thread rules as the Db they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zu/error.hpp"
#include "zu/sync/store/db.hpp"
#include "zu/sync/store/sqlite.hpp"

namespace zu::sync::detail {

struct DbAccess {
  static sql::Connection& conn(Db& db) noexcept { return db.conn_; }
  static std::map<std::string, Db::CachedDigest, std::less<>>& digests(Db& db) noexcept { return db.digests_; }
  static Db make(sql::Connection conn) { return Db(std::move(conn)); }
};

inline sql::Connection& db_conn(Db& db) noexcept { return DbAccess::conn(db); }

// One value for ?index by its type: text, a signed integer, or an optional
// one of either (absent binds NULL). Unsigned values are cast by the caller,
// who knows whether they fit.
template <class T>
Status bind_value(sql::Statement& st, int index, const T& value) {
  if constexpr (std::is_same_v<T, std::optional<std::string_view>>) {
    return st.bind_opt_text(index, value);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return st.bind_opt_i64(index, value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return st.bind_i64(index, static_cast<std::int64_t>(value));
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "no SQL binding for this type");
    return st.bind_text(index, std::string_view(value));
  }
}

// The statement with args bound to ?1, ?2, ... in order, compiled once per
// connection (the texts are the store's own fixed ones).
template <class... Args>
Result<sql::Statement> prepare_bound(Db& db, std::string_view sql, const Args&... args) {
  auto st = ZU_TRY(sql::Statement::prepare_cached(db_conn(db), sql));
  [[maybe_unused]] int index = 0;
  Status bound;
  ((bound ? void(bound = bind_value(st, ++index, args)) : void()), ...);
  if (!bound) return fail(std::move(bound).error());
  return st;
}

// Runs a write once.
template <class... Args>
Status run_bound(Db& db, std::string_view sql, const Args&... args) {
  auto st = ZU_TRY(prepare_bound(db, sql, args...));
  return st.run();
}

// Calls f on each row until the statement is done or a step fails: for the
// lists that leave out what they cannot read rather than failing.
template <class F>
void each_row_until_failure(sql::Statement& st, F&& f) {
  for (;;) {
    auto row = st.step();
    if (!row || !*row) return;
    f(std::as_const(st));
  }
}

// The integer in the first column of the first row (a COUNT); 0 without a row.
template <class... Args>
Result<std::int64_t> count_bound(Db& db, std::string_view sql, const Args&... args) {
  auto st = ZU_TRY(prepare_bound(db, sql, args...));
  if (!ZU_TRY(st.step())) return 0;
  return st.column_i64(0);
}

// The first column of every row, as text.
template <class... Args>
Result<std::vector<std::string>> texts_bound(Db& db, std::string_view sql, const Args&... args) {
  auto st = ZU_TRY(prepare_bound(db, sql, args...));
  std::vector<std::string> out;
  while (ZU_TRY(st.step())) out.push_back(st.column_text(0));
  return out;
}

}  // namespace zu::sync::detail
