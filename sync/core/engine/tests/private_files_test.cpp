// What the engine puts into an app folder is the user's alone: files it writes
// are 0600, folders it makes 0700, and the scan keeps the app folder itself
// 0700 (the pass app's vault lives there). Every test runs under the usual
// umask 022, which left such files 0644 in a 0755 folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "device_fixture.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/sync/engine/scan.hpp"
#include "zu/sync/engine/side_files.hpp"

namespace zu::sync {
namespace {

using testing::Device;
using testing::Link;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PrivateFilesTest : public ::testing::Test {
 protected:
  static void scan(Device& d) {
    auto s = engine_scan_folder(*d.engine, d.app);
    ASSERT_TRUE(s) << s.error().text();
  }

  zu::testing::ScopedUmask umask_{022};
  zu::testing::TempDir tmp_{"zu-private"};
  fs::path base_ = tmp_.path();
};

TEST_F(PrivateFilesTest, AReceivedVaultLandsPrivate) {
  const GroupKeys keys = keyring_to_group_keys(new_group_keys());
  Device a(base_ / "a", "devaaaa", "Alpha", keys, "pass");
  Device b(base_ / "b", "devbbbb", "Beta", keys, "pass");
  Link ab{a, b};
  ASSERT_EQ(mode_of(b.dir()), 0755u);
  a.put("zupass-vault.zupass", "a sealed vault");
  a.put("backups/zupass-vault-old.zupass", "an older one");
  scan(a);
  ASSERT_EQ(ab.send().size(), 2u);

  ASSERT_EQ(b.read("zupass-vault.zupass"), "a sealed vault");
  EXPECT_EQ(mode_of(b.at("zupass-vault.zupass")), 0600u);
  EXPECT_EQ(mode_of(b.at("backups/zupass-vault-old.zupass")), 0600u);
  EXPECT_EQ(mode_of(b.at("backups")), 0700u);
  // The app folder was there before; the next scan closes it.
  scan(b);
  EXPECT_EQ(mode_of(b.dir()), 0700u);
  EXPECT_EQ(mode_of(a.dir()), 0700u);
}

TEST_F(PrivateFilesTest, TheScanKeepsTheAppFolderPrivate) {
  const GroupKeys keys = keyring_to_group_keys(new_group_keys());
  Device d(base_ / "d", "devaaaa", "Alpha", keys, "pass");
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void()> before;
    mode_t folder;  // the app folder's mode after the scan (lstat)
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove_all(d.dir()); }, 0700},
      {"open to others", [&] { ASSERT_EQ(::chmod(d.dir().c_str(), 0755), 0); }, 0700},
      {"open to the group", [&] { ASSERT_EQ(::chmod(d.dir().c_str(), 0770), 0); }, 0700},
      {"private already", [&] { ASSERT_EQ(::chmod(d.dir().c_str(), 0700), 0); }, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    scan(d);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(d.dir())));
    EXPECT_EQ(mode_of(d.dir()), c.folder);
  }
  // A link its user put in the app folder's place is followed, never changed.
  fs::remove_all(d.dir());
  fs::create_directory_symlink(elsewhere, d.dir());
  scan(d);
  EXPECT_TRUE(fs::is_symlink(d.dir()));
  EXPECT_EQ(mode_of(elsewhere), 0755u);
}

struct OneChunk : ChunkSource {
  std::string text;
  Result<SecretBuffer> open_chunk(std::string_view) override {
    return SecretBytes(text.begin(), text.end());
  }
};

TEST_F(PrivateFilesTest, AssembledFilesAndTheFoldersMadeForThemArePrivate) {
  OneChunk src;
  src.text = "content";
  FileRec rec;
  rec.sha = hex_encode(crypto::sha256(src.text));
  rec.size = src.text.size();
  rec.chunks = {{std::string(64, 'a'), static_cast<std::uint32_t>(src.text.size())}};
  fs::create_directories(base_ / "app");
  ASSERT_EQ(mode_of(base_ / "app"), 0755u);

  auto side = write_verified_temp((base_ / "app" / "new" / "deeper").string(), rec, src);
  ASSERT_TRUE(side) << side.error().text();
  EXPECT_EQ(mode_of(*side), 0600u);
  EXPECT_EQ(mode_of(base_ / "app" / "new"), 0700u);
  EXPECT_EQ(mode_of(base_ / "app" / "new" / "deeper"), 0700u);
  // Folders that were there are left as they are.
  EXPECT_EQ(mode_of(base_ / "app"), 0755u);

  // A file where a folder should be is an error naming the folder.
  std::ofstream(base_ / "app" / "file") << "x";
  auto bad = write_verified_temp((base_ / "app" / "file" / "sub").string(), rec, src);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outer().rfind("crear " + (base_ / "app" / "file").string(), 0), 0u) << bad.error().text();
}

}  // namespace
}  // namespace zu::sync
