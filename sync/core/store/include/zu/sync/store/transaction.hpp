// Transaction: one SQLite transaction on a Db, begun when it is made (a
// deferred BEGIN: the first write takes the write lock), kept only by an
// explicit commit(), rolled back when it goes away uncommitted, so an early
// return undoes what it wrote. Transactions do not nest: beginning one while
// the Db is inside a transaction is refused. A transaction lives within one
// hold of its Db by one thread (the engine's database mutex, or its hold for
// a page of received records): another thread using the Db meanwhile would
// read its uncommitted rows and find it open.
#pragma once

#include "zu/error.hpp"
#include "zu/sync/store/db.hpp"

namespace zu::sync {

class Transaction {
 public:
  // Fails when the Db is already inside a transaction, or BEGIN fails.
  static Result<Transaction> begin(Db& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. After a failed commit the transaction is still open (SQLite keeps
  // it, e.g. for a deferred constraint) and the destructor rolls it back;
  // committing twice is refused.
  Status commit();

 private:
  explicit Transaction(Db& db) noexcept : db_(&db) {}
  Db* db_ = nullptr;  // none once committed or moved from
};

}  // namespace zu::sync
