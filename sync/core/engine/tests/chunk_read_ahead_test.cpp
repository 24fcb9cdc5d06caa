// The read-ahead over a source that many threads may call: what it gives is
// what the source gives, in the list's order, errors where they were; it
// holds no more than its window; and it can be dropped part-way.
#include "zu/sync/engine/chunk_read_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "zu/testing/wait.hpp"

namespace zu::sync {
namespace {

// Chunk "cN" holds N bytes of value N; "bad" ids fail. Counts the opens that
// run at once, and can hold every open until released.
struct CountingSource : ChunkSource {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::size_t running = 0;
  std::size_t most_running = 0;
  std::multiset<std::string> asked;

  Result<SecretBuffer> open_chunk(std::string_view id) override {
    std::unique_lock lock(mu);
    asked.emplace(id);
    most_running = std::max(most_running, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    --running;
    if (id.starts_with("bad")) return fail("trozo dañado");
    const auto n = static_cast<std::uint8_t>(std::stoi(std::string(id.substr(1))));
    return SecretBytes(n, n);
  }
  void release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
  bool wait_asked(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, zu::testing::kEventDeadline, [&] { return asked.size() >= n; });
  }
  std::size_t asked_count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

std::vector<ChunkRef> refs(std::initializer_list<const char*> ids) {
  std::vector<ChunkRef> out;
  for (const char* id : ids) out.push_back(ChunkRef{id, 0});
  return out;
}

TEST(ChunkReadAheadTest, GivesEachChunkInOrderWithItsOwnErrorAndPassesOtherIdsThrough) {
  CountingSource src;
  const auto list = refs({"c1", "c2", "bad3", "c4", "c2", "c5"});
  ChunkReadAhead ahead(src, list, 3, 4);
  for (const ChunkRef& c : list) {
    auto got = ahead.open_chunk(c.id);
    if (c.id.starts_with("bad")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "trozo dañado");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    const auto n = static_cast<std::uint8_t>(std::stoi(c.id.substr(1)));
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), std::vector<std::uint8_t>(n, n)) << c.id;
  }
  // Not next in the list: read directly.
  auto other = ahead.open_chunk("c9");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 9u);
}

TEST(ChunkReadAheadTest, HoldsNoMoreThanItsWindow) {
  CountingSource src;
  src.held = true;
  std::vector<ChunkRef> list;
  for (int i = 1; i <= 40; ++i) list.push_back(ChunkRef{"c" + std::to_string(i), 0});
  ChunkReadAhead ahead(src, list, 8, 3);
  // Three threads start (no more than the window) and each waits in an open.
  ASSERT_TRUE(src.wait_asked(3));
  EXPECT_EQ(src.asked_count(), 3u);
  src.release();
  for (const ChunkRef& c : list) ASSERT_TRUE(ahead.open_chunk(c.id));
  EXPECT_LE(src.most_running, 3u);
  EXPECT_EQ(src.asked_count(), list.size());
}

TEST(ChunkReadAheadTest, AReaderThatStopsPartWayLeavesNothingRunning) {
  CountingSource src;
  std::vector<ChunkRef> list;
  for (int i = 1; i <= 20; ++i) list.push_back(ChunkRef{"c" + std::to_string(i), 0});
  {
    ChunkReadAhead ahead(src, list, 2, 4);
    ASSERT_TRUE(ahead.open_chunk("c1"));
  }
  // At most the window past what was taken was ever opened.
  EXPECT_LE(src.asked_count(), 5u);
  std::lock_guard lock(src.mu);
  EXPECT_EQ(src.running, 0u);
}

TEST(ChunkReadAheadTest, ASingleChunkIsReadOnTheCallersThread) {
  struct ThreadSource : ChunkSource {
    std::thread::id seen;
    Result<SecretBuffer> open_chunk(std::string_view) override {
      seen = std::this_thread::get_id();
      return SecretBytes{1};
    }
  } src;
  const auto list = refs({"c1"});
  ChunkReadAhead ahead(src, list);
  ASSERT_TRUE(ahead.open_chunk("c1"));
  EXPECT_EQ(src.seen, std::this_thread::get_id());
}

}  // namespace
}  // namespace zu::sync
