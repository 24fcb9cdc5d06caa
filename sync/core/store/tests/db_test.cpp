// Opening state.db: schema, meta seeding, reopening, the sequence counter and
// the statement rules of the SQLite layer, on real files.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <type_traits>

#include "db_access.hpp"
#include "store_test_util.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/clock.hpp"
#include "zu/sync/store/db.hpp"

namespace zu::sync {
namespace {

using testing::TempDir;

// Opens state.db in temporary folders and checks the schema text, the first contents, what
// survives a reopen, the file modes and the errors. Tests that reopen keep the first Db in an
// inner block, so that it is closed before db_open runs on the same folder again. Rows and states
// that the named operations would not produce are planted with raw SQL through detail::db_conn,
// and results are read back the same way or through meta. The later tests check the sequence
// counter, the rules of sql::Statement and the fixed clean-up batches.
std::set<std::string> names_of(Db& db, std::string_view type) {
  // SQLite reserves names starting with sqlite_ for its own objects, such as the automatic indexes
  // behind primary keys. The filter leaves them out, so the lists hold what the schema names
  // itself.
  auto st = sql::Statement::prepare(detail::db_conn(db),
                                    "SELECT name FROM sqlite_master WHERE type=?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_text(1, type));
  std::set<std::string> out;
  while (*st->step()) out.insert(st->column_text(0));
  return out;
}

// The placeholder keeps a missing key apart from a key stored with empty text.
std::string meta(Db& db, std::string_view k) { return db_meta_get(db, k)->value_or("<absent>"); }

// Code above the store gets no way to the connection: only the store's own
// sources reach it, so only they write SQL.
template <class T>
concept ReachesConnection = requires(T& d) { d.conn(); } || std::is_constructible_v<T, sql::Connection>;
// Checked while compiling: a public conn() on Db, or a Connection that can be built from a Db,
// breaks the build. A private conn() would not trip it, because access counts in the concept.
static_assert(!ReachesConnection<Db>);

// Pins the schema byte for byte, so even a change of spacing fails. After an intended change both
// the length and the hash here must be renewed.
TEST(StateDbSchema, IsTheExactBatch) {
  EXPECT_EQ(kStateDbSchema.size(), 1605u);
  EXPECT_EQ(kStateDbSchema.front(), '\n');
  EXPECT_EQ(hex_encode(crypto::sha256(kStateDbSchema)),
            "2e83a9317b4ab2db1b80f42f8af757f12b6ab4d131dfbc6b0693ad446e66a783");
}

TEST(StateDbOpen, FreshFolderGetsTablesIndexesAndMeta) {
  TempDir dir;
  auto db = db_open(dir.path(), 1700000000123);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state.db"));
  EXPECT_EQ(names_of(*db, "table"), (std::set<std::string>{"meta", "files", "folders", "peers", "group_records",
                                                            "trash", "held", "pending"}));
  EXPECT_EQ(names_of(*db, "index"), (std::set<std::string>{"files_seq", "trash_at"}));
  EXPECT_EQ(meta(*db, "seq"), "1700000000123");
  // The id is random, so the test can check its form but not its value: 16 lowercase hex digits.
  const std::string id = meta(*db, "db_id");
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Asks SQLite itself for the mode in force, since the mode belongs to the database and not to a
  // row the store writes.
  auto mode = sql::Statement::prepare(detail::db_conn(*db), "PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(StateDbOpen, FirstSequenceBelowOneSeedsOne) {
  // 0 and -5 are raised to 1 and 1 stays, so a fresh counter never starts below one.
  for (std::int64_t first : {0LL, -5LL, 1LL}) {
    TempDir dir;
    auto db = db_open(dir.path(), first);
    ASSERT_TRUE(db);
    EXPECT_EQ(meta(*db, "seq"), "1") << first;
  }
}

TEST(StateDbOpen, ReopeningChangesNothing) {
  TempDir dir;
  std::string id;
  {
    auto db = db_open(dir.path(), 500);
    ASSERT_TRUE(db);
    id = meta(*db, "db_id");
    // Moves the counter from the seed 500 to 501, so that the reopened value can be told apart
    // from both seeds.
    ASSERT_TRUE(db_next_seq(*db));
    ASSERT_TRUE(detail::db_conn(*db).exec_batch("INSERT INTO folders VALUES('pass', 1, 9);"));
  }
  // A seed far above the stored value: it must be ignored, because a database that already has a
  // counter keeps it.
  auto db = db_open(dir.path(), 999999);
  ASSERT_TRUE(db);
  EXPECT_EQ(meta(*db, "seq"), "501");
  EXPECT_EQ(meta(*db, "db_id"), id);
  auto st = sql::Statement::prepare(detail::db_conn(*db), "SELECT COUNT(*) FROM folders");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->column_i64(0), 1);
}

TEST(StateDbOpen, LostDbIdIsRedrawnAndSeqKept) {
  TempDir dir;
  std::string id;
  {
    auto db = db_open(dir.path(), 40);
    ASSERT_TRUE(db);
    id = meta(*db, "db_id");
    // Removes one of the two seeded keys. The reopen has to fill in just that one, so seq stays at
    // 40 and does not take the new seed 9000.
    ASSERT_TRUE(detail::db_conn(*db).exec_batch("DELETE FROM meta WHERE k='db_id';"));
  }
  auto db = db_open(dir.path(), 9000);
  ASSERT_TRUE(db);
  EXPECT_NE(meta(*db, "db_id"), id);
  EXPECT_EQ(meta(*db, "db_id").size(), 16u);
  EXPECT_EQ(meta(*db, "seq"), "40");
}

TEST(StateDbOpen, DatabaseFilesArePrivate) {
  // Under this umask new files may be readable by group and others, so a mode of 0600 must come
  // from the store and not from the caller's umask.
  testing::ScopedUmask mask(022);
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path db_path = dir.path() / "state.db";
  const std::vector<fs::path> beside = {db_path, dir.path() / "state.db-wal", dir.path() / "state.db-shm"};
  {
    auto db = db_open(dir.path(), 1);
    ASSERT_TRUE(db) << db.error().text();
    // A write, so that the write-ahead log and its shared-memory file are in use when their modes
    // are checked.
    ASSERT_TRUE(db_next_seq(*db));
    // The database and the files SQLite keeps beside it while open.
    for (const fs::path& p : beside) {
      ASSERT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(testing::file_mode(p), 0600u) << p;
    }
  }
  // Files an older run left open to others are tightened on the next open.
  const fs::path journal = dir.path() / "state.db-journal";
  // Empty files are enough for a mode check, and they hold nothing that SQLite could replay into
  // the database.
  std::ofstream(journal).flush();
  std::ofstream(dir.path() / "state.db-wal").flush();
  for (const fs::path& p : {db_path, journal, dir.path() / "state.db-wal"})
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  auto db = db_open(dir.path(), 1);
  ASSERT_TRUE(db) << db.error().text();
  // The counter still stands at 2, the seed 1 plus one step, so tightening the modes and the empty
  // side files lost no data.
  EXPECT_EQ(meta(*db, "seq"), "2");
  for (const fs::path& p : {db_path, journal, dir.path() / "state.db-wal", dir.path() / "state.db-shm"})
    EXPECT_EQ(testing::file_mode(p), 0600u) << p;
}

TEST(StateDbOpen, UnopenableFileIsAnError) {
  TempDir dir;
  // A folder in the file's place cannot be opened as a database, whatever the user's rights, root
  // included.
  std::filesystem::create_directory(dir.path() / "state.db");
  EXPECT_FALSE(db_open(dir.path(), 1));
}

TEST(StateDbMeta, AbsentKeyAndUpsert) {
  TempDir dir;
  auto db = db_open(dir.path(), 1);
  ASSERT_TRUE(db);
  // A missing key is a successful read with no value. The two checks keep that apart from a failed
  // read.
  auto absent = db_meta_get(*db, "common:PEER");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(db_meta_put(*db, "common:PEER", "pass,test"));
  // The second put replaces the first value; it neither fails on the existing key nor adds a
  // second row.
  ASSERT_TRUE(db_meta_put(*db, "common:PEER", "pass"));
  EXPECT_EQ(meta(*db, "common:PEER"), "pass");
}

TEST(StateDbMeta, NonTextValueIsAnError) {
  TempDir dir;
  auto db = db_open(dir.path(), 1);
  ASSERT_TRUE(db);
  // X'05' is a blob, and the read must report it as an error and not pass its byte off as text.
  ASSERT_TRUE(detail::db_conn(*db).exec_batch("INSERT INTO meta VALUES('n', X'05');"));
  EXPECT_FALSE(db_meta_get(*db, "n"));
}

TEST(StateDbNextSeq, FromStoredText) {
  struct Case {
    const char* stored;
    std::int64_t next;
  } cases[] = {{"41", 42}, {"+7", 8}, {"-3", -2}, {"9223372036854775807", 9223372036854775807LL}};
  TempDir dir;
  auto db = db_open(dir.path(), 1);
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    ASSERT_TRUE(db_meta_put(*db, "seq", c.stored));
    auto n = db_next_seq(*db);
    ASSERT_TRUE(n) << c.stored;
    EXPECT_EQ(*n, c.next) << c.stored;
    EXPECT_EQ(meta(*db, "seq"), std::to_string(c.next)) << c.stored;
  }
  // Text that is no number restarts above the clock, so the rows written
  // next are still announced to peers that stand at a high position.
  for (const char* stored : {"abc", "", "4 ", "0x10"}) {
    // Read before the call, so the new number must be greater than a time already past. The "4 "
    // case shows that stored text is not trimmed before it is parsed.
    const auto before = now_ms_never_back();
    ASSERT_TRUE(db_meta_put(*db, "seq", stored));
    auto n = db_next_seq(*db);
    ASSERT_TRUE(n) << stored;
    EXPECT_GT(*n, before) << stored;
    EXPECT_EQ(meta(*db, "seq"), std::to_string(*n)) << stored;
  }
  // A missing row is treated differently from unreadable text: counting starts at 1 with no jump
  // to the clock.
  ASSERT_TRUE(detail::db_conn(*db).exec_batch("DELETE FROM meta WHERE k='seq';"));
  EXPECT_EQ(*db_next_seq(*db), 1);
  EXPECT_EQ(*db_next_seq(*db), 2);
}

TEST(SqliteStatement, RefusesASecondStatement) {
  TempDir dir;
  auto db = db_open(dir.path(), 1);
  ASSERT_TRUE(db);
  // SQLite compiles the first statement and leaves the rest unread, so without this refusal the
  // DELETE would be dropped with no sign. A lone closing semicolon is still accepted.
  EXPECT_FALSE(sql::Statement::prepare(detail::db_conn(*db), "SELECT 1; DELETE FROM meta"));
  EXPECT_TRUE(sql::Statement::prepare(detail::db_conn(*db), "SELECT 1;"));
}

TEST(SqliteStatement, WriteReturningARowIsAnError) {
  TempDir dir;
  auto db = db_open(dir.path(), 1);
  ASSERT_TRUE(db);
  auto st = sql::Statement::prepare(detail::db_conn(*db), "SELECT 1");
  ASSERT_TRUE(st);
  // run() is for statements that return no rows; getting one means that a query was passed where a
  // write was expected.
  EXPECT_FALSE(st->run());
}

TEST(SqliteStatement, IntegerColumnsAreTypeChecked) {
  TempDir dir;
  auto db = db_open(dir.path(), 1);
  ASSERT_TRUE(db);
  // SQLite's own integer read turns NULL and 'x' into 0, which would pass for a real value.
  // column_i64 refuses both; column_opt_i64 reads NULL as no value but still refuses text.
  auto st = sql::Statement::prepare(detail::db_conn(*db), "SELECT NULL, 'x', 7");
  ASSERT_TRUE(st && *st->step());
  EXPECT_FALSE(st->column_i64(0));
  EXPECT_FALSE(st->column_i64(1));
  EXPECT_EQ(*st->column_i64(2), 7);
  EXPECT_FALSE(st->column_opt_i64(0)->has_value());
  EXPECT_FALSE(st->column_opt_i64(1));
}

TEST(StateDbFixedStatements, ClearAndResetBatches) {
  TempDir dir;
  auto db = db_open(dir.path(), 1);
  ASSERT_TRUE(db);
  ASSERT_TRUE(detail::db_conn(*db).exec_batch(
      "INSERT INTO peers(id, key, remote_seq) VALUES('A','k',5),('B','k',6);"
      "INSERT INTO trash(folder,path,size,sha,chunks,reason,by,at) VALUES('f','p',1,'s','[]','r','b',10),"
      "('f','q',1,'s','[]','r','b',20);"));
  // Peer A goes from 5 to 0 while B keeps 6, which shows that the reset is limited to the id
  // given.
  ASSERT_TRUE(db_reset_peer_remote_seq(*db, "A"));
  auto q = sql::Statement::prepare(detail::db_conn(*db), "SELECT id, remote_seq FROM peers ORDER BY id");
  ASSERT_TRUE(q && *q->step());
  EXPECT_EQ(*q->column_i64(1), 0);
  ASSERT_TRUE(*q->step());
  EXPECT_EQ(*q->column_i64(1), 6);
  // The limit itself is kept: of the rows at 10 and 20, the one at 20 stays.
  ASSERT_TRUE(db_purge_trash_before(*db, 20));
  auto t = sql::Statement::prepare(detail::db_conn(*db), "SELECT COUNT(*) FROM trash");
  ASSERT_TRUE(t && *t->step());
  EXPECT_EQ(*t->column_i64(0), 1);
  ASSERT_TRUE(db_clear_group_tables(*db));
  auto p = sql::Statement::prepare(detail::db_conn(*db), "SELECT COUNT(*) FROM peers");
  ASSERT_TRUE(p && *p->step());
  EXPECT_EQ(*p->column_i64(0), 0);
}

}  // namespace
}  // namespace zu::sync
