// The status record's count of the chunk store's bytes, kept between requests
// while the store's folders show no change.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "zu/sync/api/status.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

std::string chunk_id(char c) { return std::string(64, c); }

Status put(const ChunkStore& store, char c, std::size_t size) {
  return store_write_chunk(store, chunk_id(c), std::vector<std::uint8_t>(size, 7));
}

// Sets the stamps of the store and its folders `secs` before the test began,
// as a store left alone since then.
const time_t kTestStart = ::time(nullptr);
void age_store(const ChunkStore& store, int secs) {
  const struct timespec t[2] = {{kTestStart - secs, 0}, {kTestStart - secs, 0}};
  for (const auto& e : std::filesystem::directory_iterator(store.root()))
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, store.root().c_str(), t, 0), 0);
}

TEST(StoreBytes, FollowsChunksInAndOutAndKeepsTheCountOtherwise) {
  zu::testing::TempDir dir("zu-store-bytes");
  auto store = store_open(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  FolderSummaryCache cache;
  EXPECT_EQ(cache.store_bytes(*store), 0u);

  ASSERT_TRUE(put(*store, 'a', 100));
  age_store(*store, 100);
  EXPECT_EQ(cache.store_bytes(*store), 100u);

  // A chunk in a new folder, then one more in an existing folder.
  ASSERT_TRUE(put(*store, 'b', 30));
  age_store(*store, 90);
  EXPECT_EQ(cache.store_bytes(*store), 130u);
  ASSERT_TRUE(store_write_chunk(*store, "aa" + std::string(62, 'f'), std::vector<std::uint8_t>(5, 1)));
  age_store(*store, 80);
  EXPECT_EQ(cache.store_bytes(*store), 135u);

  // A removal.
  store_remove_chunk(*store, chunk_id('a'));
  age_store(*store, 70);
  EXPECT_EQ(cache.store_bytes(*store), 35u);

  // Unchanged folders: the count is kept, so a chunk grown in place (which
  // the store never does) goes unseen while the stamps say nothing moved.
  { std::ofstream(store_chunk_path(*store, chunk_id('b')), std::ios::app) << "more"; }
  age_store(*store, 70);
  EXPECT_EQ(cache.store_bytes(*store), 35u);

  // A folder changed just now is counted every time, however close together.
  ASSERT_TRUE(put(*store, 'c', 1));
  EXPECT_EQ(cache.store_bytes(*store), store_total_bytes(*store));
  ASSERT_TRUE(put(*store, 'd', 2));
  EXPECT_EQ(cache.store_bytes(*store), store_total_bytes(*store));
  EXPECT_EQ(store_total_bytes(*store), 35u + 4 + 1 + 2);
}

}  // namespace
}  // namespace zu::sync
