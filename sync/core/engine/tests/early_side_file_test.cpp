// A large received file assembled while its chunks arrive: the pending pass
// places the very side file it made, falls back to the store whenever the
// early assembly gives up, and a scan meanwhile leaves the side file alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "device_fixture.hpp"
#include "zu/crypto.hpp"
#include "zu/direct_write.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/engine/early_side_file.hpp"
#include "zu/sync/engine/jobs.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/sync/engine/side_files.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/testing/wait.hpp"

namespace zu::sync {
namespace {

using testing::kOther;
namespace fs = std::filesystem;

// Random bytes, then zeros: the zeros cut into equal chunks, so the file
// holds one chunk several times.
std::string content_of(std::size_t random_mib, std::size_t zero_mib, std::uint64_t seed) {
  std::string s(random_mib << 20, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  s.append(zero_mib << 20, '\0');
  return s;
}

class EarlySideFileTest : public testing::OneDeviceTest {
 public:
  EarlySideFileTest() : OneDeviceTest("early") {}

  // A new file from the other device whose chunks this store lacks (but
  // for the first, which stays): parked pending, its sealed chunks kept
  // aside as a fetch would bring them.
  void receive(const std::string& rel, const std::string& content) {
    rec_ = me_->record_for(rel, content, {{kOther, 1}}, kOther);
    rec_.seq = 1;
    ASSERT_GE(rec_.chunks.size(), 5u);
    for (std::size_t i = 1; i < rec_.chunks.size(); ++i) {
      const std::string& id = rec_.chunks[i].id;
      if (sealed_.contains(id)) continue;
      auto bytes = store_read_chunk(me_->engine->store(), id);
      ASSERT_TRUE(bytes) << bytes.error().text();
      sealed_[id] = *bytes;
      order_.push_back(id);
      store_remove_chunk(me_->engine->store(), id);
      ASSERT_FALSE(store_has_chunk(me_->engine->store(), id));
    }
    ASSERT_TRUE(engine_ingest_remote_records(*me_->engine, kOther, {rec_}));
    ASSERT_EQ(me_->pending().size(), 1u);
    ASSERT_FALSE(me_->exists(rel));
  }
  std::set<std::string> coming() const { return {order_.begin(), order_.end()}; }
  std::unique_ptr<EarlySideFile> start(std::size_t bound = EarlySideFile::kDefaultBound, std::size_t givers = 1) {
    return EarlySideFile::start(*me_->engine, me_->ring, me_->app, rec_, coming(), givers, {}, bound);
  }
  void give(EarlySideFile& e, const std::string& id) {
    auto plain = chunk_open(me_->ring, id, sealed_.at(id));
    ASSERT_TRUE(plain) << plain.error().text();
    e.give(id, std::move(*plain));
  }
  // As the fetch's pool hands a chunk over: in a buffer that held a largest
  // chunk before.
  void give_in_large_buffer(EarlySideFile& e, const std::string& id) {
    auto plain = chunk_open(me_->ring, id, sealed_.at(id));
    ASSERT_TRUE(plain) << plain.error().text();
    SecretBuffer b;
    b.resize_for_overwrite(kChunkMax + 64);
    b.resize_for_overwrite(plain->size());
    std::memcpy(b.data(), plain->data(), plain->size());
    e.give(id, std::move(b));
  }
  // rel received, and every chunk the fetch brings given in order (and
  // stored, as the fetch's batch does, when `stored`), the fetch then over.
  std::unique_ptr<EarlySideFile> fetched_whole(const std::string& rel, const std::string& content, bool stored) {
    receive(rel, content);
    auto e = start();
    if (!e) return e;
    for (const std::string& id : order_) give(*e, id);
    if (stored) store_fetched();
    e->end_of_fetch();
    return e;
  }
  // The fetched chunks put in the store, as the fetch's batch does.
  void store_fetched() {
    for (const auto& [id, bytes] : sealed_) ASSERT_TRUE(store_write_chunk(me_->engine->store(), id, bytes));
  }
  // The pending pass with e's side file on offer; gives the identity of the
  // side file it handed out (0: none).
  std::uint64_t apply_pending(EarlySideFile* e) {
    std::uint64_t handed = 0;
    const EarlySideFiles sides = [&](const FileRec& rec) -> std::optional<ApplyPage::Outside> {
      if (!e) return std::nullopt;
      auto side = e->take(rec);
      if (side) handed = side->stat.ino;
      return side;
    };
    auto applied = engine_apply_pending(*me_->engine, sides);
    EXPECT_TRUE(applied) << applied.error().text();
    return handed;
  }
  std::uint64_t ino_of(const std::string& rel) const {
    struct stat st{};
    EXPECT_EQ(::stat(me_->at(rel).c_str(), &st), 0);
    return st.st_ino;
  }
  // Side files below the app folder, by name (their content is not read).
  std::vector<std::string> side_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(me_->dir()))
      if (e.is_regular_file() && side_file_kind(e.path().filename().string())) out.push_back(e.path().string());
    return out;
  }
  // Whether the assembly's writer thread wrote the file's first chunk (the
  // one from the store); no event tells, so it is polled.
  bool first_chunk_written() const {
    return zu::testing::eventually([&] {
      const auto sides = side_files();
      std::error_code ec;
      // Its last part block waits for the next chunk's bytes.
      const std::uint64_t whole = rec_.chunks.front().len / zu::kDirectAlign * zu::kDirectAlign;
      return !sides.empty() && fs::file_size(sides.front(), ec) >= whole;
    });
  }
  void expect_placed(const std::string& rel, const std::string& content) {
    EXPECT_TRUE(me_->pending().empty());
    EXPECT_TRUE(me_->read(rel) == content) << "content differs";
    const auto row = me_->row(rel);
    ASSERT_TRUE(row && row->local);
    EXPECT_EQ(row->rec.sha, rec_.sha);
    EXPECT_EQ(row->local->ino, ino_of(rel));
    EXPECT_TRUE(side_files().empty());
  }

  FileRec rec_;
  std::map<std::string, std::vector<std::uint8_t>> sealed_;
  std::vector<std::string> order_;  // the fetched ids in file order
};

TEST_F(EarlySideFileTest, ChunksGivenOutOfOrderArePlacedAsTheSideFileMadeOfThem) {
  const std::string content = content_of(8, 13, 1);
  receive("big/file.bin", content);
  ASSERT_LT(order_.size() + 1, rec_.chunks.size()) << "no chunk held twice";
  auto e = start();
  ASSERT_TRUE(e);
  // Pairs swapped, as two store threads hand them over; the repeated chunk
  // of zeros is given once.
  std::vector<std::string> order = order_;
  for (std::size_t i = 0; i + 1 < order.size(); i += 2) std::swap(order[i], order[i + 1]);
  for (const std::string& id : order) give(*e, id);
  store_fetched();
  e->end_of_fetch();
  const std::uint64_t handed = apply_pending(e.get());
  EXPECT_NE(handed, 0u);
  EXPECT_EQ(handed, ino_of("big/file.bin"));
  expect_placed("big/file.bin", content);
  e.reset();
  EXPECT_TRUE(me_->exists("big/file.bin"));
}

TEST_F(EarlySideFileTest, WhenItGivesUpTheFileIsAssembledFromTheStore) {
  struct Case {
    const char* name;
    std::function<void(EarlySideFileTest&, EarlySideFile&)> fetch;
    std::size_t bound;
  } cases[] = {
      {"a chunk lost",
       [](EarlySideFileTest& t, EarlySideFile& e) {
         for (std::size_t i = 0; i < t.order_.size(); ++i) {
           if (i == 2) {
             e.lost(t.order_[i]);
           } else {
             t.give(e, t.order_[i]);
           }
         }
       },
       EarlySideFile::kDefaultBound},
      {"a chunk never given",
       [](EarlySideFileTest& t, EarlySideFile& e) {
         for (std::size_t i = 0; i + 1 < t.order_.size(); ++i) t.give(e, t.order_[i]);
       },
       EarlySideFile::kDefaultBound},
      // The bound holds one chunk: the next but one, given while the
      // assembly waits for the next, could only wait for ever.
      {"out of order beyond the bound",
       [](EarlySideFileTest& t, EarlySideFile& e) {
         for (std::size_t i = 1; i < t.order_.size(); ++i) t.give(e, t.order_[i]);
         t.give(e, t.order_[0]);
       },
       1},
      // The whole file's length fits the bound, but not the buffers that
      // hold its chunks.
      {"out of order within the bound by length, beyond it by memory",
       [](EarlySideFileTest& t, EarlySideFile& e) {
         for (std::size_t i = 1; i < t.order_.size(); ++i) t.give_in_large_buffer(e, t.order_[i]);
         t.give_in_large_buffer(e, t.order_[0]);
       },
       8u << 20},
  };
  std::uint64_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "f" + std::to_string(seed) + ".bin";
    const std::string content = content_of(8, 0, seed++);
    sealed_.clear();
    order_.clear();
    receive(rel, content);
    auto e = start(c.bound);
    ASSERT_TRUE(e);
    c.fetch(*this, *e);
    e->end_of_fetch();
    store_fetched();
    EXPECT_EQ(apply_pending(e.get()), 0u);
    e.reset();
    expect_placed(rel, content);
  }
}

// A giver that finds the bound full while the assembly waits for an earlier
// chunk waits as long as another giver may still bring that chunk (a store
// thread slowed down while the other ran ahead).
TEST_F(EarlySideFileTest, AFullBoundWaitsForTheChunkAnotherGiverBrings) {
  const std::string content = content_of(8, 0, 7);
  receive("f.bin", content);
  auto e = start(1, 2);
  ASSERT_TRUE(e);
  std::thread ahead([&] {
    for (std::size_t i = 1; i < order_.size(); ++i) give(*e, order_[i]);
  });
  // The first chunk (from the store) written: the assembly waits for the
  // next, with the bound full of the one after it.
  ASSERT_TRUE(first_chunk_written());
  give(*e, order_[0]);
  ahead.join();
  store_fetched();
  e->end_of_fetch();
  const std::uint64_t handed = apply_pending(e.get());
  EXPECT_EQ(handed, ino_of("f.bin"));
  expect_placed("f.bin", content);
}

// The chunk the assembly waits for, once given, is on its way to it even
// before its thread has woken to take it: a giver that finds the bound full
// meanwhile waits for that, though no other giver is free. Giving up there
// would have the whole file read back from the store and opened again.
TEST_F(EarlySideFileTest, TheAwaitedChunkGivenButNotYetTakenIsNoReasonToGiveUp) {
  const std::string content = content_of(8, 0, 21);
  receive("g.bin", content);
  auto e = start(1, 1);
  ASSERT_TRUE(e);
  auto opened = [&](const std::string& id) {
    auto plain = chunk_open(me_->ring, id, sealed_.at(id));
    EXPECT_TRUE(plain) << plain.error().text();
    return plain ? std::move(*plain) : SecretBuffer{};
  };
  // Both opened beforehand, so the second give follows the first at once.
  SecretBuffer awaited = opened(order_[0]), next = opened(order_[1]);
  // The first chunk (from the store) written: the assembly waits for the next.
  ASSERT_TRUE(first_chunk_written());
  e->give(order_[0], std::move(awaited));
  e->give(order_[1], std::move(next));
  for (std::size_t i = 2; i < order_.size(); ++i) give(*e, order_[i]);
  store_fetched();
  e->end_of_fetch();
  const std::uint64_t handed = apply_pending(e.get());
  EXPECT_EQ(handed, ino_of("g.bin")) << "the early assembly gave up";
  expect_placed("g.bin", content);
}

// Two store threads, each handing over every other chunk in file order,
// with room for one chunk out of order: whenever both wait for room, the
// chunk the assembly waits for is given or in one of their hands, so the
// assembly never gives up, however their turns fall.
TEST_F(EarlySideFileTest, TwoGiversTakingTurnsNeverMakeItGiveUp) {
  for (std::uint64_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string rel = "t" + std::to_string(round) + ".bin";
    const std::string content = content_of(8, 0, 40 + round);
    sealed_.clear();
    order_.clear();
    receive(rel, content);
    auto e = start(1, 2);
    ASSERT_TRUE(e);
    std::map<std::string, SecretBuffer> plain;
    for (const std::string& id : order_) {
      auto opened = chunk_open(me_->ring, id, sealed_.at(id));
      ASSERT_TRUE(opened) << opened.error().text();
      plain.emplace(id, std::move(*opened));
    }
    auto turns = [&](std::size_t first) {
      for (std::size_t i = first; i < order_.size(); i += 2) e->give(order_[i], std::move(plain.at(order_[i])));
    };
    std::thread odd(turns, 1);
    turns(0);
    odd.join();
    store_fetched();
    e->end_of_fetch();
    const std::uint64_t handed = apply_pending(e.get());
    EXPECT_EQ(handed, ino_of(rel)) << "the early assembly gave up";
    e.reset();
    expect_placed(rel, content);
  }
}

TEST_F(EarlySideFileTest, NothingStartsForWhatWouldNotBePlaced) {
  const std::string content = content_of(8, 0, 3);
  receive("f.bin", content);
  // A later version of the path from the same device is here already.
  const FileRec later = me_->record_for("f.bin", "later", {{kOther, 2}}, kOther);
  auto applied = engine_apply_remote_record(*me_->engine, me_->ring, me_->app, kOther, later);
  ASSERT_TRUE(applied) << applied.error().text();
  ASSERT_EQ(applied->kind, ApplyResult::Kind::Changed);
  EXPECT_FALSE(start());
  FileRec deletion = rec_;
  deletion.deleted = true;
  deletion.vv = {{kOther, 3}};
  EXPECT_FALSE(EarlySideFile::start(*me_->engine, me_->ring, me_->app, deletion, coming()));
  EXPECT_TRUE(side_files().empty());
  EXPECT_EQ(me_->read("f.bin"), "later");
}

TEST_F(EarlySideFileTest, AScanLeavesTheSideFileBeingWrittenAlone) {
  const std::string content = content_of(8, 0, 4);
  receive("f.bin", content);
  auto e = start();
  ASSERT_TRUE(e);
  // Half the chunks: the side file exists and the assembly waits.
  const std::size_t half = order_.size() / 2;
  for (std::size_t i = 0; i < half; ++i) give(*e, order_[i]);
  ASSERT_TRUE(zu::testing::eventually([&] { return !side_files().empty(); }));
  ASSERT_EQ(side_files().size(), 1u);
  auto scanned = engine_scan_folder(*me_->engine, me_->app);
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(side_files().size(), 1u);
  EXPECT_TRUE(me_->trash().empty());
  for (std::size_t i = half; i < order_.size(); ++i) give(*e, order_[i]);
  store_fetched();
  e->end_of_fetch();
  EXPECT_NE(apply_pending(e.get()), 0u);
  expect_placed("f.bin", content);
}

TEST_F(EarlySideFileTest, AFolderMovedAwayMeanwhileGetsNothingAndTheFileLandsAtItsPath) {
  const std::string content = content_of(8, 0, 6);
  auto e = fetched_whole("big/file.bin", content, true);
  ASSERT_TRUE(e);
  const fs::path moved = base_ / "moved";
  fs::rename(me_->at("big"), moved);
  // The moved side file held open, so its inode number stays taken and
  // cannot come back as the placed file's.
  std::vector<fs::path> moved_sides;
  for (const auto& f : fs::directory_iterator(moved)) moved_sides.push_back(f.path());
  ASSERT_EQ(moved_sides.size(), 1u);
  const int held = ::open(moved_sides[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Handed out, but not what is placed.
  const std::uint64_t handed = apply_pending(e.get());
  EXPECT_NE(handed, ino_of("big/file.bin"));
  ::close(held);
  e.reset();
  expect_placed("big/file.bin", content);
  EXPECT_TRUE(fs::is_empty(moved));
}

TEST_F(EarlySideFileTest, AnUnusedSideFileGoesWithIt) {
  auto e = fetched_whole("f.bin", content_of(8, 0, 5), false);
  ASSERT_TRUE(e);
  FileRec other = rec_;
  other.sha = std::string(64, 'a');
  EXPECT_FALSE(e->take(other));
  EXPECT_EQ(side_files().size(), 1u);
  e.reset();
  EXPECT_TRUE(side_files().empty());
  EXPECT_FALSE(me_->exists("f.bin"));
  // Chunks never stored: the row still waits for them.
  EXPECT_EQ(me_->pending().size(), 1u);
}

}  // namespace
}  // namespace zu::sync
