// Trash, held and pending rows and the live chunk-id set.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "store_test_util.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/sync/store/held_rows.hpp"

namespace zu::sync {
namespace {

using testing::hex64;
using testing::make_rec;
using testing::TempDir;

class Rows : public testing::DbTest {
 protected:
  // The table name is joined into the SQL text because a bound parameter cannot stand for an
  // identifier, so pass only literal names from the tests.
  std::int64_t count(const std::string& table) {
    auto st = sql::Statement::prepare(conn(), "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st && *st->step());
    return *st->column_i64(0);
  }
};

TEST_F(Rows, TrashIdsGrowAndListNewestFirst) {
  FileRec r = make_rec("pass", "a", "s", {{hex64('1'), 3}});
  auto id1 = db_insert_trash(db(), r, "replaced", "DEV", 100);
  auto id2 = db_insert_trash(db(), r, "deleted_here", "DEV", 100);
  auto id3 = db_insert_trash(db(), make_rec("test", "b"), "older", "DEV", 50);
  ASSERT_TRUE(id1 && id2 && id3);
  EXPECT_LT(*id1, *id2);
  // The cut-off of 1000 lies above all three times, so this empties the table. The next id must
  // still be greater than id3: an id worked out from the rows present would start over, and an old
  // id could then name a different entry.
  ASSERT_TRUE(db_purge_trash_before(db(), 1000));
  auto id4 = db_insert_trash(db(), r, "replaced", "DEV", 200);
  ASSERT_TRUE(id4);
  EXPECT_GT(*id4, *id3);

  ASSERT_TRUE(db_insert_trash(db(), make_rec("pass", "c"), "replaced", "X", 10));
  ASSERT_TRUE(db_insert_trash(db(), make_rec("pass", "d"), "replaced", "X", 10));
  // A folder or path of nullopt means no filter on it. The three rows inserted since the purge
  // have times 200, 10 and 10, so time decides the first place and insertion order the other two.
  auto all = db_list_trash(db(), std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, *id4);
  EXPECT_EQ((*all)[1].path, "d");  // same time: the later insert first
  EXPECT_EQ((*all)[2].path, "c");
  EXPECT_EQ((*all)[0].chunks, r.chunks);
  EXPECT_EQ(db_list_trash(db(), "pass", "c")->size(), 1u);
  EXPECT_EQ(db_list_trash(db(), "test", std::nullopt)->size(), 0u);

  auto got = db_get_trash_entry(db(), *id4);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->reason, "replaced");
  // A purged id is a successful lookup that holds an empty optional, not an error. The arrow goes
  // through the result and has_value asks the optional inside it.
  EXPECT_FALSE(db_get_trash_entry(db(), *id1)->has_value());
}

TEST_F(Rows, TrashPurgeCountsWhatWent) {
  for (std::int64_t at : {5, 10, 10, 11})
    ASSERT_TRUE(db_insert_trash(db(), make_rec("pass", "a"), "older", "DEV", at));
  // Strictly older only: the rows at the cut-off stay.
  EXPECT_EQ(*db_purge_trash_before(db(), 10), 1u);
  // Repeating the cut-off finds nothing more below 10 and reports 0. Cut-off 12 then takes what
  // was left, the rows at 10, 10 and 11.
  EXPECT_EQ(*db_purge_trash_before(db(), 10), 0u);
  EXPECT_EQ(*db_purge_trash_before(db(), 12), 3u);
  EXPECT_EQ(count("trash"), 0);
}

TEST_F(Rows, ContentIsKnownFromLiveRowsAndTheTrash) {
  FileRec live = make_rec("pass", "live", "s-live");
  FileRec tomb = make_rec("pass", "gone", "s-tomb");
  // The tombstone still carries a sha, but a deleted row must not count as a place where the
  // content can be found, so s-tomb is expected to be unknown.
  tomb.deleted = true;
  ASSERT_TRUE(db_put_file(db(), live, std::nullopt));
  ASSERT_TRUE(db_put_file(db(), tomb, std::nullopt));
  ASSERT_TRUE(db_insert_trash(db(), make_rec("pass", "old", "s-trash"), "older", "DEV", 1));
  ASSERT_TRUE(db_insert_trash(db(), make_rec("test", "old", "s-elsewhere"), "older", "DEV", 1));
  // The lookup is by folder and whole sha. s-live and s-elsewhere are each asked for in both
  // folders and found only in their own, and "s-" is the start of every stored sha, so a prefix
  // match would wrongly report it as known.
  struct Case {
    const char* folder;
    const char* sha;
    bool known;
  } cases[] = {
      {"pass", "s-live", true},      {"pass", "s-trash", true},  {"pass", "s-tomb", false},
      {"pass", "s-elsewhere", false}, {"test", "s-live", false}, {"test", "s-elsewhere", true},
      {"pass", "s-", false},
  };
  for (const Case& c : cases) {
    auto known = db_content_known(db(), c.folder, c.sha);
    ASSERT_TRUE(known) << known.error().text();
    EXPECT_EQ(*known, c.known) << c.folder << " " << c.sha;
  }
}

TEST_F(Rows, HoldingAgainKeepsTheIdPerSource) {
  FileRec del = make_rec("pass", "a", "");
  del.deleted = true;
  ASSERT_TRUE(db_hold_deletion(db(), "pass", "a", "PEER", del, 10));
  FileRec del2 = del;
  del2.at = 999;
  // Same folder, path and source as the hold before, so this replaces the time and the record in
  // the existing row instead of adding a second one.
  ASSERT_TRUE(db_hold_deletion(db(), "pass", "a", "PEER", del2, 20));
  auto held = db_list_held(db(), std::nullopt);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].at, 20);
  EXPECT_EQ((*held)[0].rec, del2);
  const std::int64_t first_id = (*held)[0].id;
  // A different source gets its own row for the same path and leaves the one from PEER alone. The
  // record is optional here, so a hold without one is valid.
  ASSERT_TRUE(db_hold_deletion(db(), "pass", "a", "local", std::nullopt, 30));
  held = db_list_held(db(), "pass");
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0].id, first_id);
  EXPECT_FALSE((*held)[1].rec.has_value());
  EXPECT_TRUE(*db_count_held_path(db(), "pass", "a"));
  EXPECT_FALSE(*db_count_held_path(db(), "pass", "b"));
  // A held row whose record cannot be read is still listed, with an empty rec, so it stays visible
  // and can be deleted by its id. db_list_pending treats such a row differently and leaves it out.
  ASSERT_TRUE(conn().exec_batch("UPDATE held SET rec='garbage' WHERE source='PEER';"));
  held = db_list_held(db(), "pass");
  ASSERT_TRUE(held);
  EXPECT_FALSE((*held)[0].rec.has_value());
  EXPECT_EQ(db_list_held(db(), "test")->size(), 0u);
  ASSERT_TRUE(db_delete_held(db(), first_id));
  EXPECT_EQ(db_list_held(db(), std::nullopt)->size(), 1u);
}

TEST_F(Rows, PendingQueueReplaceAndPerPeer) {
  FileRec r1 = make_rec("pass", "a");
  r1.seq = 5;
  FileRec r2 = r1;
  r2.seq = 6;
  ASSERT_TRUE(db_queue_pending(db(), r1, "P1", 100));
  ASSERT_TRUE(db_mark_pending_failed(db(), "pass", "a", "P1", "first", 150));
  // Queueing for the same folder, path and peer replaces the whole row: the try and the error
  // "first" recorded just above are gone, and tries is back to 0 with the new time 200.
  ASSERT_TRUE(db_queue_pending(db(), r2, "P1", 200));
  auto list = db_list_pending(db());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (PendingEntry{r2, "P1", 0, "", 200}));
  ASSERT_TRUE(db_queue_pending(db(), r1, "P2", 50));
  list = db_list_pending(db());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].peer, "P2");  // oldest first
  EXPECT_EQ(*db_count_pending(db(), "pass"), 2);
  EXPECT_EQ(*db_count_pending(db(), "test"), 0);

  ASSERT_TRUE(db_mark_pending_failed(db(), "pass", "a", "P1", "e1", 300));
  ASSERT_TRUE(db_mark_pending_failed(db(), "pass", "a", "P1", "e2", 400));
  // Marking a row that does not exist succeeds and creates nothing; the count for the folder is
  // still 2 further down.
  ASSERT_TRUE(db_mark_pending_failed(db(), "pass", "zzz", "P1", "no row", 500));
  list = db_list_pending(db());
  EXPECT_EQ((*list)[1].tries, 2);
  EXPECT_EQ((*list)[1].err, "e2");
  EXPECT_EQ((*list)[1].at, 400);  // the last try, which the retry waits from

  // A failed try moves the row behind the ones still waiting.
  ASSERT_TRUE(db_mark_pending_failed(db(), "pass", "a", "P2", "e", 600));
  // The failure moved the time of P2 from 50 to 600, past the 400 of P1, so the order of the two
  // is now reversed.
  list = db_list_pending(db());
  EXPECT_EQ((*list)[0].peer, "P1");
  EXPECT_EQ((*list)[1].peer, "P2");

  // A seq that does not match leaves the row in place and still reports success, so finishing the
  // send of an older record cannot drop the newer one that replaced it. Only the count tells
  // whether a row went.
  ASSERT_TRUE(db_delete_pending_if_seq(db(), "pass", "a", "P1", 5));  // queued one has seq 6
  EXPECT_EQ(*db_count_pending(db(), "pass"), 2);
  ASSERT_TRUE(db_delete_pending_if_seq(db(), "pass", "a", "P1", 6));
  EXPECT_EQ(*db_count_pending(db(), "pass"), 1);
}

TEST_F(Rows, ListPendingSkipsUnreadableRows) {
  ASSERT_TRUE(db_queue_pending(db(), make_rec("pass", "a"), "P", 30));
  ASSERT_TRUE(db_queue_pending(db(), make_rec("pass", "b"), "P", 10));
  // The bad row has time 20, between b at 10 and a at 30, so the list has to step over it and
  // carry on rather than stop there.
  ASSERT_TRUE(conn().exec_batch("INSERT INTO pending(folder, path, peer, rec, at) VALUES('pass','c','P','{bad',20);"));
  auto list = db_list_pending(db());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].rec.path, "b");
  EXPECT_EQ((*list)[1].rec.path, "a");
}

TEST_F(Rows, LiveChunkIdsCoverEveryReferencingTable) {
  FileRec live = make_rec("pass", "live", "s", {{hex64('1'), 1}});
  FileRec dead = make_rec("pass", "dead", "", {{hex64('2'), 1}});
  dead.deleted = true;
  ASSERT_TRUE(db_put_file(db(), live, std::nullopt));
  ASSERT_TRUE(db_put_file(db(), dead, std::nullopt));
  ASSERT_TRUE(db_insert_trash(db(), make_rec("pass", "t", "s", {{hex64('3'), 1}}), "replaced", "D", 1));
  ASSERT_TRUE(db_queue_pending(db(), make_rec("pass", "p", "s", {{hex64('4'), 1}}), "P", 1));
  ASSERT_TRUE(db_hold_deletion(db(), "pass", "h", "P", make_rec("pass", "h", "s", {{hex64('5'), 1}}), 1));
  ASSERT_TRUE(db_hold_deletion(db(), "pass", "n", "P", std::nullopt, 1));
  auto ids = db_live_chunk_ids(db());
  ASSERT_TRUE(ids) << ids.error().text();
  // Chunk 2 is named only by a tombstone and is therefore not live. The held row without a record
  // adds nothing and is no error, unlike a record that is there but cannot be read.
  EXPECT_EQ(*ids, (std::unordered_set<std::string>{hex64('1'), hex64('3'), hex64('4'), hex64('5')}));
}

// A chunk is listed for the folders whose rows name it, by any table; a sha,
// or the same id in another folder, lists nothing.
TEST_F(Rows, ChunksAreListedOnlyForTheFoldersThatHoldThem) {
  // The sha here and the one in the pending record are shaped like chunk ids on purpose of the
  // cases for 9 and 8: a plain text search through the row or the record would find them, while
  // only the chunk lists may count.
  FileRec file = make_rec("pass", "live", hex64('9'), {{hex64('1'), 1}});
  ASSERT_TRUE(db_put_file(db(), file, std::nullopt));
  ASSERT_TRUE(db_insert_trash(db(), make_rec("pass", "t", "s", {{hex64('3'), 1}}), "replaced", "D", 1));
  ASSERT_TRUE(db_queue_pending(db(), make_rec("pass", "p", hex64('8'), {{hex64('4'), 1}}), "P", 1));
  ASSERT_TRUE(db_hold_deletion(db(), "pass", "h", "P", make_rec("pass", "h", "s", {{hex64('5'), 1}}), 1));
  FileRec other = make_rec("test", "x", "s", {{hex64('6'), 1}});
  ASSERT_TRUE(db_put_file(db(), other, std::nullopt));
  // Case keeps a reference to its folder list, so these vectors need names and must outlive the
  // loop below.
  const std::vector<std::string> pass = {"pass"}, test = {"test"}, both = {"test", "pass"}, none = {};
  struct Case {
    char id;
    const std::vector<std::string>& folders;
    bool listed;
  };
  // One matching folder is enough, as chunk 1 in both shows, where the folder that holds it comes
  // second. An empty folder list matches nothing, and chunk 2 is in no row at all.
  for (const Case& c : {Case{'1', pass, true}, Case{'3', pass, true}, Case{'4', pass, true}, Case{'5', pass, true},
                        Case{'1', test, false}, Case{'1', both, true}, Case{'6', pass, false}, Case{'6', test, true},
                        Case{'1', none, false}, Case{'8', pass, false}, Case{'9', pass, false},
                        Case{'2', pass, false}}) {
    auto listed = db_folders_list_chunk(db(), c.folders, hex64(c.id));
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, c.listed) << c.id << " in " << c.folders.size() << " folder(s)";
  }
  EXPECT_FALSE(*db_folders_list_chunk(db(), pass, "1"));  // not a chunk id
}

// The purge deletes whatever is not in the set: a row it cannot read must stop it.
TEST_F(Rows, LiveChunkIdsRefuseUnreadableRows) {
  // One bad row for each of the four tables: a chunk list that breaks off, text that is not JSON,
  // an object with no record in it, and an object where the chunk list belongs. The last two parse
  // as JSON, so the shape has to be checked too.
  const char* corruptions[] = {
      "INSERT INTO trash(folder,path,size,sha,chunks,reason,by,at) VALUES('f','p',1,'s','[[oops','r','b',1);",
      "INSERT INTO pending(folder,path,peer,rec,at) VALUES('f','p','P','not json',1);",
      "INSERT INTO held(folder,path,source,rec,at) VALUES('f','p','P','{}',1);",
      "INSERT INTO files(folder,path,deleted,size,sha,chunks,vv,by,at,seq) VALUES('f','p',0,1,'s','{}','{}','b',1,1);",
  };
  for (const char* sql : corruptions) {
    // Each case opens a database of its own, so the refusal can only come from the row inserted
    // here. Locals are destroyed in reverse order, so the database goes before its directory.
    TempDir dir;
    auto db = db_open(dir.path(), 1);
    ASSERT_TRUE(db);
    ASSERT_TRUE(detail::db_conn(*db).exec_batch(sql));
    EXPECT_FALSE(db_live_chunk_ids(*db)) << sql;
  }
}

}  // namespace
}  // namespace zu::sync
