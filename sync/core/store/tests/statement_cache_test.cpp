// The connection's statement cache on a real state.db: a text is compiled
// once and reused with fresh bindings, a statement left mid-read goes back
// reset (it holds no read transaction), and the same text used twice at
// once gets a second statement rather than the one in use.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "db_fixture.hpp"
#include "zu/sync/store/chunk_batch.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/sync/store/db.hpp"

namespace zu::sync {
namespace {

class StatementCacheTest : public testing::DbTest {};

TEST_F(StatementCacheTest, ReusedWithFreshBindings) {
  const std::size_t before = conn().cached_statements();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db_meta_put(db(), fmt::format("k{}", i), std::to_string(i)));
  // One more kept for the put's text (and whatever it runs inside), not fifty.
  EXPECT_LE(conn().cached_statements(), before + 3);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(db_meta_get(db(), fmt::format("k{}", i))->value_or(""), std::to_string(i));
  EXPECT_EQ(db_meta_get(db(), "absent")->value_or("<absent>"), "<absent>");
}

TEST_F(StatementCacheTest, ALeftoverReadIsResetAndTheTextInUseIsPreparedAgain) {
  ASSERT_TRUE(db_meta_put(db(), "a", "1"));
  ASSERT_TRUE(db_meta_put(db(), "b", "2"));
  const std::string text = "SELECT k, v FROM meta ORDER BY k";
  {
    auto first = sql::Statement::prepare_cached(conn(), text);
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first->step());
    // The same text while the first is mid-read: its own statement.
    auto second = sql::Statement::prepare_cached(conn(), text);
    ASSERT_TRUE(second);
    ASSERT_TRUE(*second->step());
    EXPECT_EQ(second->column_text(0), first->column_text(0));
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(first->column_text(0), "b");
  }
  // Back in the cache reset: no read transaction stays open, no reader
  // pins the WAL, and a checkpoint can empty it.
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_TRUE(conn().exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  auto again = sql::Statement::prepare_cached(conn(), text);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(again->column_text(0), "a");
}

TEST_F(StatementCacheTest, AnErrorLeavesTheCachedStatementUsable) {
  const std::string text = "INSERT INTO meta(k, v) VALUES(?1, ?2)";
  {
    auto st = sql::Statement::prepare_cached(conn(), text);
    ASSERT_TRUE(st && st->bind_text(1, "dup") && st->bind_text(2, "x"));
    ASSERT_TRUE(st->run());
  }
  {
    auto st = sql::Statement::prepare_cached(conn(), text);
    ASSERT_TRUE(st && st->bind_text(1, "dup") && st->bind_text(2, "y"));
    EXPECT_FALSE(st->run());  // the key is taken
  }
  auto st = sql::Statement::prepare_cached(conn(), text);
  ASSERT_TRUE(st && st->bind_text(1, "other") && st->bind_text(2, "z"));
  EXPECT_TRUE(st->run());
  EXPECT_EQ(db_meta_get(db(), "other")->value_or(""), "z");
}

// The chunk batch: nothing at a chunk path before the flush, everything after
// it; a batch dropped unflushed leaves no temporary file; a chunk already in
// the batch or the store is written once; a bound makes a put flush.
class ChunkBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(*store_open(dir_.path())); }
  std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  std::string put(ChunkBatch& b, const std::string& content) {
    const auto plain = bytes(content);
    const std::string id = chunk_id(ring_, plain);
    EXPECT_TRUE(b.put(ring_, id, plain));
    return id;
  }
  std::size_t temporaries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(store_->root() / "tmp")) ++n;
    return n;
  }
  zu::testing::TempDir dir_;
  std::optional<ChunkStore> store_;
  Keyring ring_ = new_group_keys();
};

TEST_F(ChunkBatchTest, ChunksAppearOnlyAtTheFlush) {
  ChunkBatch batch(*store_);
  const std::string a = put(batch, "chunk a");
  const std::string b = put(batch, "chunk b");
  put(batch, "chunk a");
  EXPECT_EQ(batch.pending(), 2u);
  EXPECT_FALSE(store_has_chunk(*store_, a));
  EXPECT_FALSE(store_has_chunk(*store_, b));
  ASSERT_TRUE(batch.flush());
  EXPECT_EQ(batch.pending(), 0u);
  EXPECT_EQ(temporaries(), 0u);
  for (const std::string& id : {a, b}) {
    auto sealed = store_read_chunk(*store_, id);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(chunk_open(ring_, id, *sealed));
  }
  // Stored already: nothing new to write.
  put(batch, "chunk b");
  EXPECT_EQ(batch.pending(), 0u);
}

TEST_F(ChunkBatchTest, DroppedUnflushedLeavesNothing) {
  std::string id;
  {
    ChunkBatch batch(*store_);
    id = put(batch, "never flushed");
    EXPECT_EQ(temporaries(), 1u);
  }
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_FALSE(store_has_chunk(*store_, id));
}

TEST_F(ChunkBatchTest, ABoundFlushesWhatIsPending) {
  ChunkBatch batch(*store_, ChunkBatchLimits{3, 1ull << 30});
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(put(batch, fmt::format("chunk {}", i)));
  EXPECT_EQ(batch.pending(), 1u);  // two bounds reached, one chunk since
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(store_has_chunk(*store_, ids[static_cast<std::size_t>(i)])) << i;
  ASSERT_TRUE(batch.flush());
  EXPECT_TRUE(store_has_chunk(*store_, ids[6]));
}

TEST_F(ChunkBatchTest, ATornStoredCopyIsReplacedAtTheFlush) {
  ChunkBatch first(*store_);
  const std::string id = put(first, "whole chunk");
  ASSERT_TRUE(first.flush());
  {
    std::ofstream(store_chunk_path(*store_, id), std::ios::binary | std::ios::trunc) << "torn";
  }
  ChunkBatch second(*store_);
  put(second, "whole chunk");
  EXPECT_EQ(second.pending(), 1u);
  ASSERT_TRUE(second.flush());
  auto sealed = store_read_chunk(*store_, id);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(chunk_open(ring_, id, *sealed));
}

// Chunks from a peer: refused unless they verify, kept byte for byte as they
// came, shown only at the flush, and a torn stored copy gives way.
TEST_F(ChunkBatchTest, ReceivedChunksVerifyAndAppearAtTheFlush) {
  const auto plain = bytes("from a peer");
  const std::string id = chunk_id(ring_, plain);
  const auto sealed = *chunk_seal(ring_, id, plain);
  auto flipped = sealed;
  flipped.back() ^= 1;
  ChunkBatch batch(*store_);
  EXPECT_EQ(batch.put_received(ring_, id, flipped).error().text(), "no se pudo descifrar");
  EXPECT_FALSE(batch.put_received(ring_, chunk_id(ring_, bytes("other")), sealed));
  EXPECT_EQ(batch.pending(), 0u);
  EXPECT_EQ(temporaries(), 0u);

  ASSERT_TRUE(batch.put_received(ring_, id, sealed));
  ASSERT_TRUE(batch.put_received(ring_, id, sealed));
  EXPECT_EQ(batch.pending(), 1u);
  EXPECT_FALSE(store_has_chunk(*store_, id));
  ASSERT_TRUE(batch.flush());
  EXPECT_EQ(*store_read_chunk(*store_, id), sealed);
  EXPECT_EQ(temporaries(), 0u);

  std::ofstream(store_chunk_path(*store_, id), std::ios::binary | std::ios::trunc) << "torn";
  ChunkBatch again(*store_);
  ASSERT_TRUE(again.put_received(ring_, id, sealed));
  EXPECT_EQ(again.pending(), 1u);
  ASSERT_TRUE(again.flush());
  EXPECT_EQ(*store_read_chunk(*store_, id), sealed);
}

// A batch over many chunk folders: each chunk lands with its one name (no
// second name left in the temporary folder), and a file that appeared at a
// chunk path meanwhile, holding the same chunk, is kept as it is.
TEST_F(ChunkBatchTest, ChunksLandWithOneNameAndOnesThatAppearedMeanwhileStay) {
  ChunkBatch batch(*store_);
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(put(batch, fmt::format("chunk number {}", i)));
  const auto plain = bytes("written by another");
  const std::string theirs = chunk_id(ring_, plain);
  ASSERT_TRUE(batch.put(ring_, theirs, plain));
  const auto sealed = *chunk_seal(ring_, theirs, plain);
  ASSERT_TRUE(store_write_chunk(*store_, theirs, sealed));
  ASSERT_TRUE(batch.flush());
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ(*store_read_chunk(*store_, theirs), sealed);
  std::set<std::string> folders;
  for (const std::string& id : ids) {
    const auto path = store_chunk_path(*store_, id);
    folders.insert(path.parent_path().string());
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << id;
    EXPECT_EQ(st.st_nlink, 1u) << id;
    auto got = store_read_chunk(*store_, id);
    ASSERT_TRUE(got);
    EXPECT_TRUE(chunk_open(ring_, id, *got)) << id;
  }
  EXPECT_GT(folders.size(), 100u);
}

}  // namespace
}  // namespace zu::sync
