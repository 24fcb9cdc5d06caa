// Transactions on a real state.db: a commit keeps, going away uncommitted
// rolls back, a failed commit reports and still rolls back, and no nesting.
// A second connection to the same file tells what others can see.
#include <gtest/gtest.h>

#include <utility>

#include "db_fixture.hpp"
#include "zu/sync/store/db.hpp"
#include "zu/sync/store/transaction.hpp"

namespace zu::sync {
namespace {

class TransactionTest : public testing::DbTest {
 protected:
  // The meta value as a second connection sees it (committed data only).
  std::string seen_by_other(std::string_view key) {
    auto other = sql::Connection::open(dir_.path() / kStateDbFile);
    EXPECT_TRUE(other) << other.error().text();
    auto st = sql::Statement::prepare(*other, "SELECT v FROM meta WHERE k=?1");
    EXPECT_TRUE(st && st->bind_text(1, key));
    auto row = st->step();
    EXPECT_TRUE(row) << row.error().text();
    return *row ? st->column_text(0) : "<absent>";
  }
  std::string meta(std::string_view key) { return db_meta_get(db(), key)->value_or("<absent>"); }
};

TEST_F(TransactionTest, CommitKeepsAndOthersSeeItOnlyAfter) {
  auto tx = Transaction::begin(db());
  ASSERT_TRUE(tx) << tx.error().text();
  ASSERT_TRUE(db_meta_put(db(), "k", "v"));
  EXPECT_EQ(meta("k"), "v");
  EXPECT_EQ(seen_by_other("k"), "<absent>");
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(seen_by_other("k"), "v");

  // Still there after the database is opened again.
  db_.reset();
  auto reopened = db_open(dir_.path(), 1);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(db_meta_get(*reopened, "k")->value_or("<absent>"), "v");
}

TEST_F(TransactionTest, GoingAwayUncommittedRollsBack) {
  ASSERT_TRUE(db_meta_put(db(), "before", "1"));
  {
    auto tx = Transaction::begin(db());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_meta_put(db(), "k", "v"));
    ASSERT_TRUE(db_meta_put(db(), "before", "2"));
  }
  EXPECT_EQ(meta("k"), "<absent>");
  EXPECT_EQ(meta("before"), "1");
  // The connection is out of the transaction: the next write stands alone.
  ASSERT_TRUE(db_meta_put(db(), "after", "x"));
  EXPECT_EQ(seen_by_other("after"), "x");
}

TEST_F(TransactionTest, EarlyReturnRollsBack) {
  auto step = [&](bool stop) -> Status {
    auto tx = ZU_TRY(Transaction::begin(db()));
    ZU_TRY(db_meta_put(db(), "k", "v"));
    if (stop) return fail("stopped half-way");
    return tx.commit();
  };
  EXPECT_FALSE(step(true));
  EXPECT_EQ(meta("k"), "<absent>");
  EXPECT_TRUE(step(false));
  EXPECT_EQ(meta("k"), "v");
}

TEST_F(TransactionTest, FailedCommitReportsAndRollsBack) {
  // A deferred foreign key is checked at COMMIT, which then fails and leaves
  // the transaction open.
  ASSERT_TRUE(conn().exec_batch(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "PRAGMA foreign_keys=ON;"));
  {
    auto tx = Transaction::begin(db());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_meta_put(db(), "k", "v"));
    ASSERT_TRUE(conn().exec_batch("INSERT INTO child VALUES(5);"));
    auto done = tx->commit();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find("FOREIGN KEY"), std::string::npos) << done.error().text();
    EXPECT_TRUE(conn().in_transaction());
  }
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(meta("k"), "<absent>");
  EXPECT_EQ(seen_by_other("k"), "<absent>");
  // Nothing is left behind that blocks the next one.
  auto tx = Transaction::begin(db());
  ASSERT_TRUE(tx) << tx.error().text();
  ASSERT_TRUE(db_meta_put(db(), "k", "w"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(seen_by_other("k"), "w");
}

TEST_F(TransactionTest, NestingIsRefusedAndTheOuterOneGoesOn) {
  auto outer = Transaction::begin(db());
  ASSERT_TRUE(outer);
  ASSERT_TRUE(db_meta_put(db(), "k", "v"));
  auto inner = Transaction::begin(db());
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().text(), "ya hay una transacción abierta");
  ASSERT_TRUE(outer->commit());
  EXPECT_EQ(seen_by_other("k"), "v");
}

TEST_F(TransactionTest, CommitTwiceIsRefused) {
  auto tx = Transaction::begin(db());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->commit());
  auto again = tx->commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "la transacción ya terminó");
  // The refused commit touched nothing: a new transaction begins.
  EXPECT_TRUE(Transaction::begin(db()));
}

TEST_F(TransactionTest, MovedTransactionIsCommittedOrRolledBackOnce) {
  {
    auto tx = Transaction::begin(db());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_meta_put(db(), "moved", "1"));
    Transaction owner = std::move(*tx);
    EXPECT_FALSE(tx->commit());  // the moved-from one no longer owns it
    EXPECT_TRUE(conn().in_transaction());
    ASSERT_TRUE(owner.commit());
  }
  EXPECT_EQ(seen_by_other("moved"), "1");
  {
    auto tx = Transaction::begin(db());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_meta_put(db(), "dropped", "1"));
    Transaction owner = std::move(*tx);
  }
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(meta("dropped"), "<absent>");
}

}  // namespace
}  // namespace zu::sync
