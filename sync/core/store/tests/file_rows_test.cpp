// File rows, db_files_since paging and its bound folder list, the folder
// digest against the b3sum program, and the version-vector rules.
#include <gtest/gtest.h>

#include <cstdio>

#include "db_fixture.hpp"
#include "zu/sync/store/transaction.hpp"
#include "store_test_util.hpp"
#include "zu/sync/store/file_rows.hpp"
#include "zu/testing/process.hpp"

namespace zu::sync {
namespace {

using testing::make_rec;
using testing::TempDir;

// Stores file records on a fresh state.db and reads them back as single rows, folder lists, pages
// by sequence, path ranges and a folder digest. db_put_file draws a number from the counter and
// writes it into the caller's record, and both the paging and the whole-record comparisons rely on
// that. Damaged columns are planted with raw SQL through conn(). The expected digests come from
// the b3sum program, which must be installed where the tests run. The tests at the end need no
// database and cover the JSON forms and the comparing and merging of version vectors.
class FileRows : public testing::DbTest {
 protected:
  // A seed of 1000 lets a test tell a number drawn from the counter from a small value that was
  // merely left in the record.
  FileRows() : DbTest(1000) {}
};

// BLAKE3 of the given bytes from the b3sum program, an independent implementation.
std::string b3sum(const std::string& bytes) {
  // The folder must outlive the process run below, which reads the file from it.
  TempDir dir;
  const auto file = dir.write("in", bytes);
  // With --no-names the output is the digest without the file name, so stripping the line end is
  // all that is left to do.
  const auto r = zu::testing::run_process({"b3sum", "--no-names", file.string()});
  EXPECT_TRUE(r.ok()) << r.describe();
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST_F(FileRows, PutTwiceMovesTheRowToANewSeq) {
  FileRec r = make_rec("pass", "a.txt", "ab", {{testing::hex64('1'), 5}});
  ASSERT_TRUE(db_put_file(db(), r, LocalStat{10, 20, 30}));
  const std::int64_t first = r.seq;
  EXPECT_GT(first, 1000);
  r.sha = "cd";
  // Passing nullopt also wipes the local stat saved by the first put; the row does not keep the
  // old one.
  ASSERT_TRUE(db_put_file(db(), r, std::nullopt));
  EXPECT_GT(r.seq, first);
  auto row = db_get_file(db(), "pass", "a.txt");
  ASSERT_TRUE(row && *row);
  // Compares the whole record, seq included, so it also proves that the number written into r is
  // the one stored.
  EXPECT_EQ((*row)->rec, r);
  EXPECT_FALSE((*row)->local.has_value());
  auto all = db_list_folder_files(db(), "pass");
  ASSERT_TRUE(all);
  // The second put replaced the row for this folder and path; a second row would leave the
  // outdated version in the lists.
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(FileRows, RoundTripsEveryColumn) {
  // The values sit where a narrow or signed type would break: 4000000000 is above 2^31, the flags
  // have all 32 bits set, the size is 2^40, and one counter is the largest unsigned 64-bit number,
  // beyond SQLite's signed integers. The path carries quotes and a non-ASCII letter.
  FileRec r = make_rec("pass", "dir/ñ \"q\".txt", "ff", {{testing::hex64('a'), 4000000000u}, {testing::hex64('b'), 1}});
  r.deleted = true;
  r.flags = 0xFFFFFFFFu;
  r.size = 1ull << 40;
  r.vv = {{"B", 2}, {"A", 18446744073709551615ull}};
  ASSERT_TRUE(db_put_file(db(), r, LocalStat{-1, 1700000000123456789, 42}));
  auto row = db_get_file(db(), "pass", r.path);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->rec, r);
  EXPECT_EQ((*row)->local, (LocalStat{-1, 1700000000123456789, 42}));
  auto missing = db_get_file(db(), "pass", "other");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(FileRows, LocalStatReading) {
  FileRec r = make_rec("pass", "a");
  ASSERT_TRUE(db_put_file(db(), r, LocalStat{1, 2, 3}));
  // With lsize present the row counts as having a local stat, and the other two NULLs read as 0.
  ASSERT_TRUE(conn().exec_batch("UPDATE files SET lsize=10, lmtime=NULL, lino=NULL;"));
  EXPECT_EQ((*db_get_file(db(), "pass", "a"))->local, (LocalStat{10, 0, 0}));
  const std::int64_t seq = (*db_get_file(db(), "pass", "a"))->rec.seq;
  ASSERT_TRUE(db_set_local_stat(db(), "pass", "a", LocalStat{7, 8, 9}));
  auto row = *db_get_file(db(), "pass", "a");
  EXPECT_EQ(row->local, (LocalStat{7, 8, 9}));
  // Setting the local stat leaves seq alone, so the row does not turn up again for a reader of
  // db_files_since that is already past it.
  EXPECT_EQ(row->rec.seq, seq);
  ASSERT_TRUE(db_set_local_stat(db(), "pass", "a", std::nullopt));
  EXPECT_FALSE((*db_get_file(db(), "pass", "a"))->local);
  // Updating a path that has no row is not an error, so callers must not take success as proof
  // that the row exists.
  EXPECT_TRUE(db_set_local_stat(db(), "pass", "nothing", LocalStat{}));
}

TEST_F(FileRows, FolderLocalRowsHoldEveryPathOfTheFolder) {
  FileRec live = make_rec("pass", "live");
  FileRec tomb = make_rec("pass", "gone");
  tomb.deleted = true;
  FileRec theirs = make_rec("pass", "theirs");
  // Same path in another folder with a different stat; if the folder were ignored, this row could
  // take the place of the expected one.
  FileRec other = make_rec("test", "live");
  ASSERT_TRUE(db_put_file(db(), live, LocalStat{1, 2, 3}));
  ASSERT_TRUE(db_put_file(db(), tomb, std::nullopt));
  ASSERT_TRUE(db_put_file(db(), theirs, std::nullopt));
  ASSERT_TRUE(db_put_file(db(), other, LocalStat{9, 9, 9}));
  auto rows = db_folder_local_rows(db(), "pass");
  ASSERT_TRUE(rows) << rows.error().text();
  const std::map<std::string, LocalRow> want{{"gone", LocalRow{true, std::nullopt}},
                                             {"live", LocalRow{false, LocalStat{1, 2, 3}}},
                                             {"theirs", LocalRow{false, std::nullopt}}};
  EXPECT_EQ(*rows, want);
  // Missing parts of the identity read as 0; a size that is not a number fails.
  ASSERT_TRUE(conn().exec_batch("UPDATE files SET lmtime=NULL, lino=NULL WHERE path='live';"));
  EXPECT_EQ(db_folder_local_rows(db(), "pass")->at("live").local, (LocalStat{1, 0, 0}));
  ASSERT_TRUE(conn().exec_batch("UPDATE files SET lsize='big' WHERE path='live';"));
  // One unreadable size fails the whole read; the row is not left out quietly.
  EXPECT_FALSE(db_folder_local_rows(db(), "pass"));
  EXPECT_TRUE(db_folder_local_rows(db(), "nothing")->empty());
}

TEST_F(FileRows, LivePathsWithShaReadOneRangeOfPaths) {
  const std::string ff = "\xFF";
  struct Row {
    std::string folder, path, sha;
    bool deleted;
  };
  // Most rows share a sha so that one cause at a time keeps a row out: "ab" has another sha, "ac"
  // is deleted, and the last row is in another folder. "A" guards against matching without regard
  // to case, as SQLite's LIKE does for ASCII letters by default.
  const Row stored[] = {
      {"pass", "a", "s", false},         {"pass", "a (copia).x", "s", false}, {"pass", "a/b", "s", false},
      {"pass", "ab", "t", false},        {"pass", "ac", "s", true},           {"pass", "b", "s", false},
      {"pass", "A", "s", false},         {"pass", "x" + ff, "s", false},      {"pass", "x" + ff + "z", "s", false},
      {"pass", "x" + ff + ff, "s", false}, {"pass", "y", "s", false},         {"pass", ff + ff, "s", false},
      {"test", "a", "s", false},
  };
  for (const Row& r : stored) {
    FileRec rec = make_rec(r.folder, r.path, r.sha);
    rec.deleted = r.deleted;
    ASSERT_TRUE(db_put_file(db(), rec, std::nullopt));
  }
  // The results are expected in byte order: "A" (0x41) before "a" (0x61), and a space (0x20)
  // before "/" (0x2F). For the prefix "x" plus 0xFF the range ends before "y", so the stored row
  // "y" must not appear.
  struct Case {
    std::string prefix, sha;
    std::vector<std::string> want;
  } cases[] = {
      {"a", "s", {"a", "a (copia).x", "a/b"}},
      {"a", "t", {"ab"}},
      {"a (", "s", {"a (copia).x"}},
      {"b", "s", {"b"}},
      {"c", "s", {}},
      // A prefix ending in 0xFF bytes is bounded by the byte before them.
      {"x" + ff, "s", {"x" + ff, "x" + ff + "z", "x" + ff + ff}},
      {"x" + ff + ff, "s", {"x" + ff + ff}},
      // No bound above: every path from the prefix on.
      {ff, "s", {ff + ff}},
      {"", "s", {"A", "a", "a (copia).x", "a/b", "b", "x" + ff, "x" + ff + "z", "x" + ff + ff, "y", ff + ff}},
  };
  for (const Case& c : cases) {
    auto got = db_live_paths_with_sha(db(), "pass", c.prefix, c.sha);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.prefix << " " << c.sha;
  }
}

TEST_F(FileRows, MalformedJsonColumnsReadEmptyButBadTypesFail) {
  FileRec r = make_rec("pass", "a", "ab", {{testing::hex64('1'), 5}});
  ASSERT_TRUE(db_put_file(db(), r, std::nullopt));
  // The first value is cut off and the second has a negative counter. Both columns read as empty
  // while the rest of the row stays usable.
  ASSERT_TRUE(conn().exec_batch("UPDATE files SET chunks='[[\"x\"', vv='{\"a\":-1}';"));
  auto row = db_get_file(db(), "pass", "a");
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->rec.chunks.empty());
  EXPECT_TRUE((*row)->rec.vv.empty());
  // Text in a number column is treated more strictly than bad JSON: the row fails, and so does the
  // list of the folder that holds it.
  ASSERT_TRUE(conn().exec_batch("UPDATE files SET at='soon';"));
  EXPECT_FALSE(db_get_file(db(), "pass", "a"));
  EXPECT_FALSE(db_list_folder_files(db(), "pass"));
}

TEST_F(FileRows, FilesSincePagesInSeqOrder) {
  for (int i = 0; i < 1200; ++i) {
    FileRec r = make_rec(i % 2 ? "pass" : "test", "f" + std::to_string(i));
    ASSERT_TRUE(db_put_file(db(), r, std::nullopt));
  }
  // This row has the highest seq of all, so if the folder filter missed it, the last page would
  // hold 201 rows.
  FileRec other = make_rec("elsewhere", "x");
  ASSERT_TRUE(db_put_file(db(), other, std::nullopt));
  const std::vector<std::string> folders{"pass", "test"};
  std::int64_t since = 0;
  std::vector<std::size_t> pages;
  std::int64_t last = 0;
  for (;;) {
    auto page = db_files_since(db(), since, folders, 500);
    ASSERT_TRUE(page) << page.error().text();
    if (page->empty()) break;
    pages.push_back(page->size());
    for (const auto& r : *page) {
      // Strictly rising across page borders too, which rules out a row sent twice.
      EXPECT_GT(r.seq, last);
      EXPECT_NE(r.folder, "elsewhere");
      last = r.seq;
    }
    // The next page starts after this seq, not at it. The 1200 rows therefore come as 500, 500 and
    // 200, and the empty page after them ends the loop.
    since = page->back().seq;
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{500, 500, 200}));
  // An empty folder list means no rows; it must not be read as no filter.
  EXPECT_TRUE(db_files_since(db(), 0, std::vector<std::string>{}, 500)->empty());
}

TEST_F(FileRows, FolderIdsAreBoundNotSpliced) {
  // Pasted into the SQL text, these ids would break the statement or, as with OR 1=1, match the
  // other rows too. Exactly one row for each id shows that they are handled as plain values.
  const std::vector<std::string> ids{"a'b", "a", "x') OR 1=1 --", "a'b' OR folder<>'"};
  for (const auto& id : ids) {
    FileRec r = make_rec(id, "p");
    ASSERT_TRUE(db_put_file(db(), r, std::nullopt));
  }
  for (const auto& id : ids) {
    auto got = db_files_since(db(), 0, std::vector<std::string>{id}, 500);
    ASSERT_TRUE(got) << id;
    ASSERT_EQ(got->size(), 1u) << id;
    EXPECT_EQ((*got)[0].folder, id);
  }
  EXPECT_TRUE(db_files_since(db(), 0, std::vector<std::string>{"nope"}, 500)->empty());
  EXPECT_EQ(db_files_since(db(), 0, ids, 500)->size(), 4u);
}

TEST_F(FileRows, FolderDigestMatchesB3sum) {
  auto empty = db_folder_digest(db(), "pass");
  ASSERT_TRUE(empty);
  // With no rows the digest covers just the row count, eight zero bytes, and keeps the first 32
  // hex digits.
  EXPECT_EQ(*empty, b3sum(std::string(8, '\0')).substr(0, 32));

  FileRec b = make_rec("pass", "b", "shab");
  FileRec a = make_rec("pass", "a", "shaa");
  FileRec gone = make_rec("pass", "c", "");
  gone.deleted = true;
  FileRec elsewhere = make_rec("test", "a", "x");
  for (FileRec* r : {&b, &a, &gone, &elsewhere}) ASSERT_TRUE(db_put_file(db(), *r, std::nullopt));
  // Each live row adds its path, a zero byte, its sha and a line feed, in path order although "b"
  // was stored first. The deleted row and the other folder's row add nothing, so the count is 2.
  std::string fed = std::string("a") + '\0' + "shaa\n" + "b" + '\0' + "shab\n";
  // The count is eight bytes, lowest first. The explicit length is needed because the string would
  // otherwise end at its first zero byte.
  fed += std::string("\x02\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(*db_folder_digest(db(), "pass"), b3sum(fed).substr(0, 32));
}

// The digest is kept between calls: each way a row can change must still show.
TEST_F(FileRows, FolderDigestFollowsEveryChange) {
  const auto digest = [&] { return db_folder_digest(db(), "pass").value(); };
  const std::string empty = digest();
  FileRec a = make_rec("pass", "a", "shaa");
  ASSERT_TRUE(db_put_file(db(), a, std::nullopt));
  const std::string one = digest();
  EXPECT_NE(one, empty);
  // A second read with no change in between, which is where a kept digest would be used.
  EXPECT_EQ(digest(), one);

  // A change to another folder leaves this one's digest as it was.
  FileRec x = make_rec("test", "x", "shax");
  ASSERT_TRUE(db_put_file(db(), x, std::nullopt));
  EXPECT_EQ(digest(), one);

  // Read inside a transaction that is then rolled back: the rolled-back row
  // does not stay in the digest.
  {
    auto tx = Transaction::begin(db());
    ASSERT_TRUE(tx);
    FileRec b = make_rec("pass", "b", "shab");
    ASSERT_TRUE(db_put_file(db(), b, std::nullopt));
    // Inside the transaction the digest already includes the uncommitted row, so a value kept from
    // this read would be wrong after the rollback.
    EXPECT_NE(digest(), one);
  }
  EXPECT_EQ(digest(), one);
  {
    // The same rollback without a read inside the transaction, and with an existing row changed
    // where the first block added one.
    auto tx = Transaction::begin(db());
    ASSERT_TRUE(tx);
    FileRec changed = a;
    changed.sha = "other";
    ASSERT_TRUE(db_put_file(db(), changed, std::nullopt));
  }
  EXPECT_EQ(digest(), one);

  // Another connection's commit.
  {
    // This write bypasses db() and its operations, so the store has to notice from the database
    // itself that its kept digest is out of date.
    auto other = sql::Connection::open(dir_.path() / "state.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec_batch("UPDATE files SET sha='changed' WHERE folder='pass' AND path='a';"));
  }
  const std::string outside = digest();
  EXPECT_NE(outside, one);
  a.sha = "changed";
  ASSERT_TRUE(db_put_file(db(), a, std::nullopt));
  // The same content stored through db_put_file has a new seq but gives the same digest, so the
  // digest depends on path and sha and not on the sequence number.
  EXPECT_EQ(digest(), outside);
  a.sha = "shaa";
  ASSERT_TRUE(db_put_file(db(), a, std::nullopt));
  EXPECT_EQ(digest(), one);
}

TEST(ChunkListJson, WritesAndReads) {
  EXPECT_EQ(chunk_ids_to_json({}), "[]");
  std::vector<ChunkRef> list{{"a\"b", 1}, {"c", 4294967295u}};
  EXPECT_EQ(chunk_ids_to_json(list), "[[\"a\\\"b\",1],[\"c\",4294967295]]");
  EXPECT_EQ(chunk_ids_from_json(chunk_ids_to_json(list)), list);
  // Reading is strict: a missing or negative size, 4294967296 (one past the 32-bit range), a
  // number as id, or text after the list all give no value. File rows turn such a column into an
  // empty list.
  for (const char* bad : {"", "{}", "[[\"a\"]]", "[[\"a\",-1]]", "[[\"a\",4294967296]]", "[[1,2]]", "[] x"})
    EXPECT_FALSE(chunk_ids_from_json(bad)) << bad;
}

TEST(VersionVectors, Compare) {
  // An entry missing on one side counts as 0. So {a:2, b:1} is newer than {a:2}, while {a:2} and
  // {b:1} are each ahead in one entry and count as concurrent. The last row fails if counters are
  // compared as signed, where the largest value would be -1.
  struct Case {
    VersionVector a, b;
    int want;
  } cases[] = {
      {{{"a", 2}, {"b", 1}}, {{"a", 2}}, kVvFirstNewer},
      {{{"a", 1}}, {{"a", 1}, {"b", 1}}, kVvSecondNewer},
      {{{"a", 2}}, {{"b", 1}}, kVvConcurrent},
      {{}, {}, kVvEqual},
      {{{"a", 18446744073709551615ull}}, {{"a", 1}}, kVvFirstNewer},
  };
  for (const auto& c : cases) EXPECT_EQ(vv_compare(c.a, c.b), c.want);
}

TEST(VersionVectors, SetMergeAndJson) {
  VersionVector v{{"a", 1}, {"b", 2}};
  // Setting 0 removes the entry, and for an absent key it adds none, so that two equal vectors
  // also compare equal as maps.
  vv_set(v, "b", 0);
  EXPECT_EQ(v, (VersionVector{{"a", 1}}));
  vv_set(v, "c", 0);
  EXPECT_EQ(v, (VersionVector{{"a", 1}}));
  // The merge keeps the larger counter for each key: a is 3 from the second vector, b is 5 from
  // the first.
  EXPECT_EQ(vv_merge({{"a", 1}, {"b", 5}}, {{"a", 3}}), (VersionVector{{"a", 3}, {"b", 5}}));
  EXPECT_EQ(vv_to_json({{"b", 2}, {"a", 1}}), "{\"a\":1,\"b\":2}");
  EXPECT_EQ(vv_to_json({}), "{}");
  // Unreadable text gives an empty vector here, not an error as with chunk lists, so callers
  // cannot tell it apart from a real "{}".
  for (const char* bad : {"", "nope", "[]", "{\"a\":1.0}", "{\"a\":-1}", "{\"a\":\"1\"}"})
    EXPECT_TRUE(vv_from_json(bad).empty()) << bad;
  // A stored zero is dropped on reading, in line with vv_set.
  EXPECT_EQ(vv_from_json("{\"a\":1,\"z\":0}"), (VersionVector{{"a", 1}}));
}

}  // namespace
}  // namespace zu::sync
