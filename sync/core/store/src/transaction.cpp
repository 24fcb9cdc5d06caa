#include "zu/sync/store/transaction.hpp"

#include <utility>

#include "db_access.hpp"

namespace zu::sync {

Result<Transaction> Transaction::begin(Db& db) {
  sql::Connection& conn = detail::db_conn(db);
  // SQLite refuses too, but a nested BEGIN is a caller's mistake worth naming.
  if (conn.in_transaction()) return fail("ya hay una transacción abierta");
  ZU_TRY(conn.exec_batch("BEGIN"));
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (!db_) return;
  sql::Connection& conn = detail::db_conn(*db_);
  // Some failures (a full disk, an I/O error) have rolled back already.
  if (conn.in_transaction()) (void)conn.exec_batch("ROLLBACK");
}

Status Transaction::commit() {
  if (!db_) return fail("la transacción ya terminó");
  ZU_TRY(detail::db_conn(*db_).exec_batch("COMMIT"));
  db_ = nullptr;
  return {};
}

}  // namespace zu::sync
