/*
 * Saves, reads and replaces a session's vault against real files in a temporary data folder. The
 * tests compare the bytes on disk with the text that each save returns. Most of them turn on the
 * previous copy: a save moves the main file's old content there only while that content is still a
 * sound vault, and a read falls back to it unless the main file is of a newer version. The session
 * keeps its open vault in memory throughout, so a failed write does not close it.
 */
#include "zu/pass/commands/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "zu/files.hpp"
#include "zu/pass/commands/calibration.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/unlock.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;

UnlockedVault small_vault() {
  auto v = create_vault_file("pw", new_kdf_params(8192, 1, 1), std::nullopt, "dev-1", "Test", 1000);
  EXPECT_TRUE(v);
  return std::move(*v);
}

struct SessionFiles : ::testing::Test {
  zu::testing::TempDir tmp{"session"};
  Session s;
  // Built from tmp, so it must stay declared after it. The folder is not created here: the first
  // save has to make it.
  fs::path dir = tmp / "data";
  SessionFiles() { s.data_dir = dir; }
  std::string read(std::string_view name) { return read_file(dir / name, 1 << 26).value_or("<none>"); }
  bool exists(std::string_view name) { return fs::exists(dir / name); }
};

// With no vault installed the save is refused before it even creates the data folder.
TEST_F(SessionFiles, SaveWhileLockedWritesNothing) {
  auto r = save_vault_in_data_dir(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "locked");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SessionFiles, FirstSaveSecondSaveAndPrivateFolder) {
  install_vault(s, small_vault());
  auto first = save_vault_in_data_dir(s);
  ASSERT_TRUE(first) << first.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read(kVaultFileName), *first);
  // Nothing was there to back up, and the temporary file must not outlive the save.
  EXPECT_FALSE(exists(kVaultPrevName));
  EXPECT_FALSE(exists(kVaultTmpName));
  ASSERT_EQ(::stat((dir / kVaultFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(dir.c_str(), 0755);
  touch_vault_index(*s.vault, 2000);
  auto second = save_vault_in_data_dir(s);
  ASSERT_TRUE(second);
  // The backup holds the first save's exact bytes, not the vault serialized again.
  EXPECT_EQ(read(kVaultPrevName), *first);
  EXPECT_EQ(read(kVaultFileName), *second);
  // The folder was loosened to 0755 above; the save itself has to bring it back to 0700.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(vault_file_exists(s));
}

TEST_F(SessionFiles, DamagedTargetNeverReplacesTheBackup) {
  install_vault(s, small_vault());
  auto first = save_vault_in_data_dir(s);
  ASSERT_TRUE(first);
  // This second save is what puts the first text into the previous copy.
  ASSERT_TRUE(save_vault_in_data_dir(s));
  ASSERT_EQ(read(kVaultPrevName), *first);
  // Not JSON, so the next save must skip the backup, or the one good older copy would be lost.
  tmp.write("data/vault.zupass", "{not json", 0600);
  ASSERT_TRUE(save_vault_in_data_dir(s));
  EXPECT_EQ(read(kVaultPrevName), *first);
}

// The file a save put in place is known by its bytes: another vault file
// written there since is backed up, a damaged one of the same size is not.
TEST_F(SessionFiles, BackupFollowsWhatTheTargetHoldsNow) {
  install_vault(s, small_vault());
  auto first = save_vault_in_data_dir(s);
  ASSERT_TRUE(first);
  UnlockedVault other = small_vault();
  const std::string other_text = serialize_sealed_vault(other, 1500);
  tmp.write("data/vault.zupass", other_text, 0600);
  auto second = save_vault_in_data_dir(s);
  ASSERT_TRUE(second);
  EXPECT_EQ(read(kVaultPrevName), other_text);

  auto third = save_vault_in_data_dir(s);
  ASSERT_TRUE(third);
  std::string damaged = *third;
  // One byte changes and the length does not, so a check by size alone would take this for the
  // third save's file.
  damaged[damaged.size() / 2] = '\x01';
  tmp.write("data/vault.zupass", damaged, 0600);
  ASSERT_TRUE(save_vault_in_data_dir(s));
  // The third save backed up the second text. The fourth finds damage and leaves that backup in
  // place.
  EXPECT_EQ(read(kVaultPrevName), *second);
}

TEST_F(SessionFiles, ReadFallbackTable) {
  install_vault(s, small_vault());
  auto good = save_vault_in_data_dir(s);
  ASSERT_TRUE(good);
  const std::string vault_id = s.vault->vault_id;
  std::string newer = *good;
  // The replaced text, "version":2 with its quotes, is 11 characters long, so only the number
  // changes.
  newer.replace(newer.find("\"version\":2"), 11, "\"version\":3");
  struct Case {
    const char* what;
    std::optional<std::string> main, prev;
    std::string expect;  // "ok" or the start of the error text
  } cases[] = {
      {"both missing", std::nullopt, std::nullopt, "unsupported vault: missing"},
      {"main only", *good, std::nullopt, "ok"},
      {"prev only", std::nullopt, *good, "ok"},
      {"main damaged, prev good", std::string("{"), *good, "ok"},
      {"main damaged, no prev", std::string("{"), std::nullopt, "unsupported vault: not a Zu Pass vault"},
      {"main newer, prev good", newer, *good, "unsupported vault: newer version 3"},
      {"both damaged: the previous copy's error", std::string("{"), std::string("[]"), "unsupported vault"},
  };
  for (const auto& c : cases) {
    // Both files go first, so no case reads what the one before it left.
    fs::remove(dir / kVaultFileName);
    fs::remove(dir / kVaultPrevName);
    if (c.main) tmp.write("data/vault.zupass", *c.main, 0600);
    if (c.prev) tmp.write("data/vault.zupass.prev", *c.prev, 0600);
    auto before = c.main ? read(kVaultFileName) : "";
    auto r = read_data_vault_file(s);
    if (c.expect == "ok") {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(r->vault_id, vault_id) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().text().starts_with(c.expect)) << c.what << ": " << r.error().text();
    }
    // Presence is all that counts here: a damaged file, or a previous copy alone, still means
    // there is a vault.
    EXPECT_EQ(vault_file_exists(s), c.main || c.prev) << c.what;
    if (c.main) {
      EXPECT_EQ(read(kVaultFileName), before) << c.what << ": the read never writes";
    }
  }
}

TEST_F(SessionFiles, ReplaceOpenVaultClearsFlagAndKeepsVaultOnFailedSave) {
  install_vault(s, small_vault());
  s.must_change_password = true;
  const auto gen = s.open_generation;
  // No save has run yet, so the path is free for a plain file, which makes the save inside the
  // replacement fail.
  tmp.write("data", "a file where the folder should be", 0600);
  auto r = replace_open_vault(s, small_vault());
  EXPECT_FALSE(r);
  EXPECT_FALSE(s.must_change_password);
  EXPECT_TRUE(s.unlocked());
  // The generation moves on although the save failed, because the vault in memory was already
  // replaced.
  EXPECT_GT(s.open_generation, gen);
}

}  // namespace
}  // namespace zu::pass
