// The chunk store on disk: layout, write-once, verification of received
// chunks, replacement of a bad copy, listing and totals.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "store_test_util.hpp"
#include "zu/encoding.hpp"
#include "zu/files.hpp"
#include "zu/net/sealed.hpp"
#include "zu/sync/store/chunk_store.hpp"

namespace zu::sync {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Makes a ring with one epoch from two fill bytes. Rings with the same id_fill share the id key,
// so ring_with(1, 2) and ring_with(1, 9) differ in their epoch key alone. The epoch is filed under
// the fingerprint of its own key.
Keyring ring_with(std::uint8_t id_fill, std::uint8_t epoch_fill) {
  std::array<std::uint8_t, 32> id{}, ep{};
  id.fill(id_fill);
  ep.fill(epoch_fill);
  GroupKeys g;
  g.group_id = "g";
  g.id_key = SecretString(hex_encode(id));
  g.epochs.emplace(epoch_fingerprint_hex(ep), EpochKey{1, SecretString(hex_encode(ep))});
  return *keyring_from_group_keys(g);
}

// A file that cannot be opened reads as empty.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const std::uint8_t> bytes(std::string_view s) { return net::bytes_of(s); }

// Gives each test a folder of its own, a store opened in it and a ring of one epoch. dir_ is
// declared before store_ and is therefore destroyed after it.
class Store : public ::testing::Test {
 protected:
  // The store is opened here and not in a constructor because ASSERT_TRUE returns from the
  // function it is in, which a constructor does not allow; a failure here also keeps the test body
  // from running.
  void SetUp() override {
    auto s = store_open(dir_.path());
    ASSERT_TRUE(s) << s.error().text();
    store_.emplace(*s);
  }
  const ChunkStore& store() { return *store_; }

  TempDir dir_;
  std::optional<ChunkStore> store_;
  Keyring ring_ = ring_with(1, 2);
};

TEST_F(Store, OpenEmptiesTmpAndKeepsChunks) {
  const std::string id = chunk_id(ring_, bytes("data"));
  ASSERT_TRUE(store_put_chunk(store(), ring_, id, bytes("data")));
  // Stands in for what an interrupted write leaves behind: a file in tmp named after the chunk
  // with a suffix.
  std::ofstream(dir_.path() / "store/tmp" / (id + ".123")) << "partial";
  auto again = store_open(dir_.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "store/tmp"));
  EXPECT_TRUE(store_has_chunk(*again, id));
  // A chunk lies in a folder named after the first two characters of its id.
  EXPECT_EQ(store_chunk_path(*again, id), dir_.path() / "store" / id.substr(0, 2) / id);
}

TEST_F(Store, PutIsWriteOnceForAGoodCopy) {
  const std::string id = chunk_id(ring_, bytes("data"));
  ASSERT_TRUE(store_put_chunk(store(), ring_, id, bytes("data")));
  // These bytes are the reference: the second put and the received copy below must both succeed
  // and leave them as they are.
  const std::string first = read_all(store_chunk_path(store(), id));
  ASSERT_TRUE(store_put_chunk(store(), ring_, id, bytes("data")));
  EXPECT_EQ(read_all(store_chunk_path(store(), id)), first);
  auto read = store_read_chunk(store(), id);
  ASSERT_TRUE(read);
  auto plain = chunk_open(ring_, id, *read);
  ASSERT_TRUE(plain);
  EXPECT_EQ(as_view(*plain), "data");
  // A different sealing of the same chunk, received, leaves the stored file alone.
  auto resealed = *chunk_seal(ring_, id, bytes("data"));
  ASSERT_TRUE(store_put_received_chunk(store(), ring_, id, resealed));
  EXPECT_EQ(read_all(store_chunk_path(store(), id)), first);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "store/tmp"));
}

TEST_F(Store, ReceivedChunkOfUnknownEpochLeavesNoFile) {
  // Both rings have the id fill 1 and differ only in the epoch fill, 9 against 2, so the epoch is
  // the one thing ring_ can object to.
  Keyring other = ring_with(1, 9);
  const std::string id = chunk_id(other, bytes("x"));
  auto sealed = *chunk_seal(other, id, bytes("x"));
  auto st = store_put_received_chunk(store(), ring_, id, sealed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "trozo de una época que este aparato no tiene");
  EXPECT_FALSE(store_has_chunk(store(), id));
  // Not even the chunk's two-character folder may appear, so the refusal has to come before any
  // folder is made.
  EXPECT_FALSE(fs::exists(store_chunk_path(store(), id).parent_path()));
}

TEST_F(Store, ReceivedChunkFailingVerificationIsRefused) {
  const std::string id = chunk_id(ring_, bytes("x"));
  auto sealed = *chunk_seal(ring_, id, bytes("x"));
  auto flipped = sealed;
  // One changed bit in the last byte, with the length as it was, must be enough for a refusal.
  flipped.back() ^= 1;
  EXPECT_EQ(store_put_received_chunk(store(), ring_, id, flipped).error().text(), "no se pudo descifrar");
  // Sealing adds 48 bytes, as the totals in ListingAndTotals show, so 47 is too short even for an
  // empty chunk.
  std::vector<std::uint8_t> shortv(sealed.begin(), sealed.begin() + 47);
  EXPECT_EQ(store_put_received_chunk(store(), ring_, id, shortv).error().text(), "trozo corto");
  const std::string other_id = chunk_id(ring_, bytes("y"));
  // An intact chunk offered under another chunk's id must fail too, or a peer could fill an id
  // with the wrong content.
  EXPECT_FALSE(store_put_received_chunk(store(), ring_, other_id, sealed));
  EXPECT_TRUE(store_list_chunk_ids(store()).empty());
  // The unaltered bytes under their own id are accepted, which shows that the refusals above came
  // from the changes. They are stored exactly as received.
  ASSERT_TRUE(store_put_received_chunk(store(), ring_, id, sealed));
  EXPECT_EQ(*store_read_chunk(store(), id), sealed);
}

TEST_F(Store, BadStoredCopyIsReplacedByAGoodOne) {
  const std::string id = chunk_id(ring_, bytes("payload"));
  auto good = *chunk_seal(ring_, id, bytes("payload"));
  std::vector<std::uint8_t> garbage(60, 0x55);
  // store_write_chunk does not verify what it is given, which is how a bad copy gets into place
  // here. At 60 bytes it is longer than the 48 that sealing adds, so it is bad by content and not
  // by length.
  ASSERT_TRUE(store_write_chunk(store(), id, garbage));
  ASSERT_TRUE(store_write_chunk(store(), id, good));  // write-once: kept as it was
  EXPECT_EQ(*store_read_chunk(store(), id), garbage);
  ASSERT_TRUE(store_put_received_chunk(store(), ring_, id, good));
  EXPECT_EQ(*store_read_chunk(store(), id), good);

  const std::string id2 = chunk_id(ring_, bytes("local"));
  ASSERT_TRUE(store_write_chunk(store(), id2, garbage));
  // The same repair for a chunk cut locally. store_put_chunk does the sealing itself, so there are
  // no expected bytes to compare and the result is opened instead.
  ASSERT_TRUE(store_put_chunk(store(), ring_, id2, bytes("local")));
  EXPECT_TRUE(chunk_open(ring_, id2, *store_read_chunk(store(), id2)));
}

TEST_F(Store, FailedWriteLeavesNoChunkFile) {
  const std::string id = chunk_id(ring_, bytes("z"));
  // Without tmp the temporary file cannot be made, so the write fails at its start.
  fs::remove_all(dir_.path() / "store/tmp");
  auto st = store_put_chunk(store(), ring_, id, bytes("z"));
  ASSERT_FALSE(st);
  // The outermost context names the chunk by the first 12 characters of its id.
  EXPECT_EQ(st.error().outer(), "guardar trozo " + id.substr(0, 12));
  EXPECT_FALSE(store_has_chunk(store(), id));
}

TEST_F(Store, AFailureAtAnyStepLeavesNoChunkAndNoTemporary) {
  using file_faults::Step;
  struct Case {
    Step step;
    std::string text;  // the store's words for it, innermost
    bool in_place;     // the chunk is whole at its path all the same
  };
  const std::string io = std::strerror(EIO);
  // The rename is what puts the chunk at its path. A failure up to and including it leaves nothing
  // there, while SyncDir comes after it: the write is reported as failed although the chunk can be
  // read.
  const Case cases[] = {
      {Step::Write, "escribir: " + io, false},
      {Step::Sync, "fsync: " + io, false},
      {Step::Close, "cerrar: " + io, false},
      {Step::Rename, "renombrar: " + io, false},
      {Step::SyncDir, "fsync de la carpeta: " + io, true},
  };
  const std::vector<std::uint8_t> sealed(60, 0x5a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string id(64, 'b');
    // Every round uses the same id. A chunk left by an earlier round would make the write-once
    // store succeed without reaching the step under test, so this keeps the cases independent of
    // their order.
    store_remove_chunk(store(), id);
    {
      file_faults::Faults f;
      // Zero lets a step go ahead; any other value is the errno it fails with.
      f.fail_at = [&](file_faults::Step s) { return s == c.step ? EIO : 0; };
      file_faults::ScopedFileFaults scope(std::move(f));
      auto st = store_write_chunk(store(), id, sealed);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.text);
      EXPECT_EQ(st.error().outer(), "guardar trozo " + id.substr(0, 12));
      EXPECT_EQ(st.error().os_error(), EIO);
    }
    // Checked after the inner block, when the faults no longer apply to the store's own calls.
    EXPECT_EQ(store_has_chunk(store(), id), c.in_place);
    if (c.in_place) {
      EXPECT_EQ(*store_read_chunk(store(), id), sealed);
    }
    EXPECT_TRUE(fs::is_empty(dir_.path() / "store/tmp"));
  }
  // Opening the temporary file: its path is named.
  file_faults::Faults f;
  f.fail_at = [](file_faults::Step s) { return s == file_faults::Step::Open ? EACCES : 0; };
  file_faults::ScopedFileFaults scope(std::move(f));
  auto st = store_write_chunk(store(), std::string(64, 'c'), sealed);
  ASSERT_FALSE(st);
  // Only the two ends of the message are compared, because the temporary's name between them is
  // chosen by the store.
  EXPECT_TRUE(st.error().message().starts_with("abrir " + (dir_.path() / "store/tmp").string() + "/"));
  EXPECT_TRUE(st.error().message().ends_with(std::string(": ") + std::strerror(EACCES)));
}

TEST_F(Store, ACrashMidWriteLeavesOnlyATemporaryThatOpeningClears) {
  const std::string id(64, 'd');
  const std::vector<std::uint8_t> sealed(70, 0x11);
  {
    file_faults::Faults f;
    // Unlike fail_at, a crash also skips the cleanup, so the temporary stays in tmp until the
    // store is opened again.
    f.crash_at = [](file_faults::Step s) { return s == file_faults::Step::Sync; };
    file_faults::ScopedFileFaults scope(std::move(f));
    EXPECT_FALSE(store_write_chunk(store(), id, sealed));
  }
  EXPECT_FALSE(store_has_chunk(store(), id));
  EXPECT_FALSE(fs::is_empty(dir_.path() / "store/tmp"));
  auto again = store_open(dir_.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "store/tmp"));
  // A crash after the rename: the chunk is whole.
  {
    file_faults::Faults f;
    f.crash_at = [](file_faults::Step s) { return s == file_faults::Step::Rename; };
    file_faults::ScopedFileFaults scope(std::move(f));
    // The call reports failure, yet the rename has already happened, so the chunk read below is
    // complete.
    EXPECT_FALSE(store_write_chunk(*again, id, sealed));
  }
  EXPECT_EQ(*store_read_chunk(*again, id), sealed);
}

// Under umask 022 a file created with the usual modes would be 0644 and a folder 0755, so the 0600
// and 0700 expected here can come only from the store.
TEST(StoreModes, ChunksAndTheirFoldersArePrivate) {
  // However a chunk comes to be written, no one but the user may read it.
  testing::ScopedUmask mask(022);
  const Keyring ring = ring_with(1, 2);
  // One way for a chunk to reach the disk. write gets the plain content and does whatever sealing
  // its way needs, so the loop can treat the cases alike.
  struct Case {
    const char* how;
    std::string plain;
    std::function<Status(const ChunkStore&, const std::string& id, std::span<const std::uint8_t>)> write;
  };
  const Case cases[] = {
      {"cut here", "local",
       [&](const ChunkStore& s, const std::string& id, std::span<const std::uint8_t> plain) -> Status {
         return store_put_chunk(s, ring, id, plain);
       }},
      {"received", "from a peer",
       [&](const ChunkStore& s, const std::string& id, std::span<const std::uint8_t> plain) -> Status {
         return store_put_received_chunk(s, ring, id, *chunk_seal(ring, id, plain));
       }},
      {"received over a bad copy", "replaced",
       [&](const ChunkStore& s, const std::string& id, std::span<const std::uint8_t> plain) -> Status {
         // The bad copy goes in first, so the received chunk has to replace a file and not just
         // create one.
         ZU_TRY(store_write_chunk(s, id, std::vector<std::uint8_t>(60, 0x55)));
         return store_put_received_chunk(s, ring, id, *chunk_seal(ring, id, plain));
       }},
      {"written as sealed", "as is",
       [&](const ChunkStore& s, const std::string& id, std::span<const std::uint8_t> plain) -> Status {
         return store_write_chunk(s, id, *chunk_seal(ring, id, plain));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // A new folder for each case, so that no case finds folders an earlier one made with the right
    // mode.
    TempDir dir;
    auto store = store_open(dir.path());
    ASSERT_TRUE(store) << store.error().text();
    const std::string id = chunk_id(ring, bytes(c.plain));
    ASSERT_TRUE(c.write(*store, id, bytes(c.plain)));
    const fs::path chunk = store_chunk_path(*store, id);
    EXPECT_EQ(testing::file_mode(chunk), 0600u);
    for (const fs::path& d : {dir.path() / "store", dir.path() / "store/tmp", chunk.parent_path()})
      EXPECT_EQ(testing::file_mode(d), 0700u) << d;
  }
}

TEST_F(Store, InvalidIds) {
  const std::string upper(64, 'A');
  // In turn: upper-case digits, one character short, one too many, and a path of the right length,
  // 3 + 61 = 64, which only a check of the characters can refuse before it leads out of the store.
  for (const std::string& id : {upper, std::string(63, 'a'), std::string(65, 'a'), std::string("../") + std::string(61, 'a')}) {
    EXPECT_EQ(store_read_chunk(store(), id).error().text(), "id de trozo no válido");
    EXPECT_FALSE(store_has_chunk(store(), id));
    // 48 bytes are enough not to be refused as short, so the message shows that the id was what
    // failed.
    EXPECT_EQ(store_put_received_chunk(store(), ring_, id, std::vector<std::uint8_t>(48)).error().text(),
              "id de trozo no válido");
    store_remove_chunk(store(), id);
  }
  EXPECT_FALSE(store_read_chunk(store(), std::string(64, 'a')));  // valid but missing: the I/O error
}

TEST_F(Store, ListingAndTotals) {
  EXPECT_EQ(store_total_bytes(store()), 0u);
  // A store whose folder does not exist counts as empty.
  EXPECT_EQ(store_total_bytes(ChunkStore(dir_.path() / "missing")), 0u);
  const std::string a = chunk_id(ring_, bytes("a"));
  const std::string b = chunk_id(ring_, bytes("bb"));
  ASSERT_TRUE(store_put_chunk(store(), ring_, a, bytes("a")));
  ASSERT_TRUE(store_put_chunk(store(), ring_, b, bytes("bb")));
  const fs::path root = dir_.path() / "store";
  fs::create_directories(root / "zz");
  std::ofstream(root / "zz" / std::string(64, 'c')) << "x";  // valid name in a folder that does not match
  std::ofstream(root / "zz" / "notes.txt") << "x";
  // "abc" and "tmp" are not two-character folder names, so the files in them are not listed
  // although their names are valid ids.
  fs::create_directories(root / "abc");
  std::ofstream(root / "abc" / std::string(64, 'd')) << "x";
  std::ofstream(root / "tmp" / std::string(64, 'e')) << "x";
  auto ids = store_list_chunk_ids(store());
  std::sort(ids.begin(), ids.end());
  // The chunk in zz is expected although its id starts with "cc": the listing does not compare the
  // folder with the id. notes.txt is left out because its name is no id.
  std::vector<std::string> want{a, b, std::string(64, 'c')};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // 49 + 50 = 99 bytes, the contents "a" and "bb" with 48 bytes of sealing each. The one-byte file
  // in zz is listed above but adds nothing here.
  EXPECT_EQ(store_total_bytes(store()), (48u + 1) + (48u + 2));
  store_remove_chunk(store(), a);
  EXPECT_FALSE(store_has_chunk(store(), a));
  store_remove_chunk(store(), a);  // missing: ignored
}

}  // namespace
}  // namespace zu::sync
