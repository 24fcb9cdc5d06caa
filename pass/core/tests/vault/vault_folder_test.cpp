// The vault folder: names, the errno texts, the JSON forms, the probe, the
// atomic write (through the file fault seam) and full folder loads with real
// vaults of two devices in temporary folders.
#include "zu/pass/vault/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "vault/vault_fixture.hpp"
#include "zu/files.hpp"
#include "zu/pass/vault/edit.hpp"
#include "zu/pass/vault/secrets.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using testing_vault::fast_kdf;
using testing_vault::sample_item;

constexpr std::int64_t kNow = 1765800000000;  // 2025-12-15
// Names of the kind a sync engine gives to a conflict copy: the stem and ending of the main name
// with a note in brackets, which makes them siblings.
constexpr std::string_view kSyncCopyB = "zupass-vault (Zu Sync B 2026-12-15 101500).zupass";
constexpr std::string_view kSyncCopyA = "zupass-vault (Zu Sync A 2026-12-15 101500).zupass";

using zu::testing::TempDir;

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. It writes through a plain stream and not through the fault seam, so
// it also works while faults are set, and even from inside a fault hook.
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorted, because a directory iterator gives its entries in no fixed order. Tests compare the
// whole list, so a leftover temporary file would show.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each call makes a vault of its own with the password "pw". Two calls give two different vaults,
// which the tests with foreign files depend on; a second device of the same vault comes from
// open_copy.
UnlockedVault new_vault(std::string device) {
  auto v = create_vault_file("pw", fast_kdf(), std::nullopt, device, device + " machine", kNow);
  EXPECT_TRUE(v);
  return std::move(*v);
}

// Opens a file's text under another device id, which is how the tests make a second device of one
// vault. It knows only the password "pw", so a file whose password was changed does not open here.
UnlockedVault open_copy(std::string_view bytes, std::string device) {
  auto file = parse_vault_file(bytes);
  EXPECT_TRUE(file);
  auto v = unlock_with_password(*file, "pw", device, device + " machine");
  EXPECT_TRUE(v) << (v ? "" : v.error().text());
  return std::move(*v);
}

// Seals the index first, so the text includes the edits made since the last save. The vault is not
// const for that reason.
std::string file_bytes(UnlockedVault& v, std::int64_t now) { return serialize_vault_file(seal_vault_index(v, now)); }

// For loads that must succeed. A failure is recorded with the problem's JSON and an empty result
// is returned, so the caller's checks go on without reading a missing value.
VaultLoadResult load_ok(UnlockedVault& v, const fs::path& dir, std::int64_t now) {
  auto r = load_vault_dir(v, dir, now);
  EXPECT_TRUE(r) << (r ? "" : json::write(vault_file_problem_to_json(r.error())));
  return r ? std::move(*r) : VaultLoadResult{};
}

// Gives "ok" for a load that succeeded, so a test that expects a problem fails with a readable
// difference.
std::string problem_json(const std::expected<VaultLoadResult, VaultFileProblem>& r) {
  return r ? std::string("ok") : json::write(vault_file_problem_to_json(r.error()));
}

// Sets the access time and the modification time to the same whole second, so that tests can
// decide which of two files is the newer one.
void set_mtime(const fs::path& p, std::int64_t sec) {
  const struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// --- Names, texts, JSON

TEST(VaultFileNames, Classification) {
  struct Case {
    std::string name;
    VaultFileKind want;
  };
  const Case cases[] = {
      {"zupass-vault.zupass", VaultFileKind::Main},
      {"ZUPASS-VAULT.ZUPASS", VaultFileKind::Main},
      {"Zupass-Vault.Zupass", VaultFileKind::Main},
      {"zupass-vault.zupass.tmp", VaultFileKind::Ignored},
      {"zupass-vault.zupass.part", VaultFileKind::Ignored},
      {"zupass-vault.zupass.partial", VaultFileKind::Ignored},
      {".zupass-vault.zupass.tmp", VaultFileKind::Ignored},
      {".zupass-vault.zupass", VaultFileKind::Ignored},
      {"~zupass-vault.zupass", VaultFileKind::Ignored},
      {"zupass-vaultx.zupass", VaultFileKind::Sibling},
      {std::string(kSyncCopyB), VaultFileKind::Sibling},
      {"ZUPASS-VAULT (copy).ZUPASS", VaultFileKind::Sibling},
      {"zupass-vault-2.zupass", VaultFileKind::Sibling},
      {"zupass-vault.zupasx", VaultFileKind::Ignored},  // 19 bytes, not the main name
      {"damaged-1765800000000.zupass", VaultFileKind::Ignored},
      {".zusync-tmp-zupass-vault.zupass", VaultFileKind::Ignored},
      {"", VaultFileKind::Ignored},
      {"a", VaultFileKind::Ignored},
      {".tmp", VaultFileKind::Ignored},
      {"zupass-vault", VaultFileKind::Ignored},
      {"ZUPASS-VAULT\xC3\x89.ZUPASS", VaultFileKind::Sibling},  // É lower-cases to é
  };
  // The table fixes these rules: case does not matter, a main name with something after its ending
  // is ignored, so is a name with a leading dot or tilde, and a sibling needs both the stem and
  // the ending. For example, "zupass-vault-2.zupass" is a sibling, but "zupass-vault" alone is
  // not.
  for (const Case& c : cases) {
    EXPECT_EQ(classify_vault_file_name(c.name), c.want) << c.name;
  }
}

TEST(VaultIoErrors, CategoriesAndTexts) {
  EXPECT_EQ(io_error_category(ENOENT), "entity not found");
  // Two errno values share one category here, so the category alone does not tell them apart; the
  // text with its number does.
  EXPECT_EQ(io_error_category(EPERM), "permission denied");
  EXPECT_EQ(io_error_category(EACCES), "permission denied");
  EXPECT_EQ(io_error_category(ENOTDIR), "not a directory");
  EXPECT_EQ(io_error_category(ELOOP), "filesystem loop or indirection limit (e.g. symlink loop)");
  EXPECT_EQ(io_error_category(ENOTSUP), "unsupported");
  EXPECT_EQ(io_error_category(ENOSYS), "unsupported");
  EXPECT_EQ(io_error_category(EHOSTUNREACH), "host unreachable");
  // An errno that has no category of its own falls back to this text.
  EXPECT_EQ(io_error_category(EDOM), "uncategorized error");
  EXPECT_EQ(VaultIoError::os(ENOENT).text(), "No such file or directory (os error 2)");
  // These two kinds do not come from the system, so they carry the number 0 and their text has no
  // "(os error N)" part.
  EXPECT_EQ((VaultIoError{VaultIoError::Kind::WriteZero, 0, {}}).text(), "failed to write whole buffer");
  EXPECT_EQ((VaultIoError{VaultIoError::Kind::WriteZero, 0, {}}).category(), "write zero");
  EXPECT_EQ((VaultIoError{VaultIoError::Kind::ReadBackMismatch, 0, {}}).text(), "read-back mismatch");
  EXPECT_EQ((VaultIoError{VaultIoError::Kind::ReadBackMismatch, 0, {}}).category(), "other error");
  EXPECT_EQ(VaultIoError::too_large().category(), "other error");
  EXPECT_EQ(VaultIoError::too_large().text(), "vault file too large (over 64 MiB)");
}

TEST(VaultFolderJson, ProblemAndResultForms) {
  // Only a kind that has something to tell adds a second member: `detail` for unreachable,
  // `vault_id` for a different vault.
  EXPECT_EQ(json::write(vault_file_problem_to_json(VaultFileProblem::unreachable("entity not found"))),
            R"({"kind":"unreachable","detail":"entity not found"})");
  EXPECT_EQ(json::write(vault_file_problem_to_json(VaultFileProblem::newer_version())), R"({"kind":"newerVersion"})");
  EXPECT_EQ(json::write(vault_file_problem_to_json(VaultFileProblem::different_vault("v-1"))),
            R"({"kind":"differentVault","vault_id":"v-1"})");
  EXPECT_EQ(json::write(vault_file_problem_to_json(VaultFileProblem::damaged())), R"({"kind":"damaged"})");

  VaultLoadResult r;
  r.changed_local = true;
  r.rollback = true;
  r.rollback_devices = {"b"};
  r.conflict_copies = {"c1", "c2"};
  r.deleted_files = {fs::path("/f/zupass-vault-x.zupass")};
  r.ignored_files = {"zupass-vault-y.zupass"};
  // Set on purpose although the expected text has no member for it: the damaged content stays out
  // of the JSON form.
  r.damaged_main = "not json";
  EXPECT_EQ(json::write(vault_load_result_to_json(r)),
            R"({"changedLocal":true,"wroteMain":false,"rollback":true,"rollbackDevices":["b"],)"
            R"("conflictCopies":["c1","c2"],"deletedFiles":["/f/zupass-vault-x.zupass"],)"
            R"("ignoredFiles":["zupass-vault-y.zupass"],"headerChanged":false})");
}

TEST(IndexEqual, IgnoresCountersTimesSchemaAndOwnExtra) {
  IndexV2 a;
  // The base for all comparisons below has one item and one device, so that a change inside an
  // existing entry can be tried as well as an added entry.
  a.items["x"] = ItemEntry{1, "h", 2, "d", {{"d", 1}}, {}};
  a.devices["d"] = Device{1, "n", 2, {}};
  IndexV2 b = a;
  b.counter = 9;
  b.created = 8;
  b.modified = 7;
  b.schema = 3;
  // An unknown member of the index itself does not count, while the same kind of member inside an
  // item entry does, as the first check with `differs` shows.
  b.extra["x"] = 1;
  EXPECT_TRUE(index_equal(a, b));
  // Starts from a fresh copy of `a` each time, so every change is tested alone and none can hide
  // behind an earlier one.
  const auto differs = [&](auto change) {
    IndexV2 c = a;
    change(c);
    return !index_equal(a, c);
  };
  EXPECT_TRUE(differs([](IndexV2& c) { c.items["x"].extra["k"] = 1; }));
  // A default entry is enough here: the presence of the key alone must make the indexes differ.
  EXPECT_TRUE(differs([](IndexV2& c) { c.tombstones["t"] = Tombstone{}; }));
  EXPECT_TRUE(differs([](IndexV2& c) { c.folders["f"] = FolderEntry{}; }));
  EXPECT_TRUE(differs([](IndexV2& c) { c.folder_tombstones["f"] = Tombstone{}; }));
  EXPECT_TRUE(differs([](IndexV2& c) { c.keys.d = "z"; }));
  EXPECT_TRUE(differs([](IndexV2& c) { c.devices["d"].at = 3; }));
}

// --- write_vault_file_atomic

class AtomicWrite : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(AtomicWrite, WritesPrivateFileAndLeavesNoTemporary) {
  ASSERT_TRUE(write_vault_file_atomic(dir_.path(), kMainVaultName, "first"));
  // The second write replaces an existing file, the first one creates it, so both ways are
  // covered.
  ASSERT_TRUE(write_vault_file_atomic(dir_.path(), kMainVaultName, "second"));
  EXPECT_EQ(slurp(dir_ / kMainVaultName), "second");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / kMainVaultName).c_str(), &st), 0);
  // Read and write for the owner and nothing for others. The mask drops the file type bits that
  // st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{std::string(kMainVaultName)});
}

TEST_F(AtomicWrite, FolderProblems) {
  // The folder must already exist; the write does not create it.
  auto missing = write_vault_file_atomic(dir_ / "nope", kMainVaultName, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().category(), "entity not found");

  put(dir_ / "plain", "a file");
  auto not_dir = write_vault_file_atomic(dir_ / "plain", kMainVaultName, "x");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().text(), "Not a directory (os error 20)");
  EXPECT_EQ(not_dir.error().category(), "not a directory");
}

TEST_F(AtomicWrite, InjectedFailures) {
  put(dir_ / kMainVaultName, "old");
  struct Case {
    const char* name;
    file_faults::Faults faults;
    std::string text;
  };
  file_faults::Faults zero;
  // Takes the place of the write call and reports no progress. The writer has to give up with its
  // own error, since no errno belongs to this and trying again would never end.
  zero.write = [](int, const void*, std::size_t) -> ssize_t { return 0; };
  file_faults::Faults denied;
  // A fail_at hook is asked at each step: an errno makes that step fail, 0 lets it go on.
  denied.fail_at = [](file_faults::Step s) { return s == file_faults::Step::Open ? EACCES : 0; };
  file_faults::Faults full;
  full.fail_at = [](file_faults::Step s) { return s == file_faults::Step::Write ? ENOSPC : 0; };
  file_faults::Faults mismatch;
  // Flips the lowest bit of the first byte read back, so "new bytes" comes back as "oew bytes" and
  // no longer matches what was written.
  mismatch.corrupt_read_back = [](std::string& s) { s[0] ^= 1; };
  const Case cases[] = {
      {"zero-byte write", zero, "failed to write whole buffer"},
      {"read-only folder", denied, "Permission denied (os error 13)"},
      {"disk full", full, "No space left on device (os error 28)"},
      {"read-back mismatch", mismatch, "read-back mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound to one round of the loop, so the faults of one case are gone before the next case sets
    // its own.
    file_faults::ScopedFileFaults scope(c.faults);
    auto r = write_vault_file_atomic(dir_.path(), kMainVaultName, "new bytes");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    // The old main file is still there, whatever failed.
    EXPECT_EQ(slurp(dir_ / kMainVaultName), "old");
  }
}

// The digest of a file read in pieces is the digest of its bytes, at sizes
// around a piece; a missing file, a folder and a file over the limit have none.
TEST(DigestVaultFile, SameAsTheBytesAndNoneWhenUnreadable) {
  TempDir dir;
  const fs::path file = dir / "f";
  // With 1 << 18 = 262144 bytes, the sizes are 0, 1, 262144, 262145 and 786443: nothing, a single
  // byte, an exact piece, one byte more, and three pieces with a short rest.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 18, (std::size_t{1} << 18) + 1,
                           (std::size_t{3} << 18) + 11}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The content depends on the position and on the size, so the file is not uniform: the file of
    // size 1 holds the byte 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
    put(file, bytes);
    EXPECT_EQ(digest_vault_file(file), crypto::blake3(bytes));
  }
  EXPECT_EQ(digest_vault_file(dir / "missing"), std::nullopt);
  // A path that exists but is a folder gives no digest, just like a missing one.
  EXPECT_EQ(digest_vault_file(dir.path()), std::nullopt);
  // A sparse file of zeros one byte over the limit, then at it.
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);
  // The file was cut to nothing first, so growing it leaves only a hole, which reads as zeros and
  // takes hardly any disk space.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kMaxVaultFileBytes + 1)), 0);
  EXPECT_EQ(digest_vault_file(file), std::nullopt);
  // One byte less puts the same file exactly at the limit, which still counts as allowed.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kMaxVaultFileBytes)), 0);
  EXPECT_EQ(digest_vault_file(file), crypto::blake3(std::string(kMaxVaultFileBytes, '\0')));
}

// What the reader would refuse is never written: the old file stays, and no
// temporary file is made. At the limit the write goes through.
TEST_F(AtomicWrite, SizeLimit) {
  put(dir_ / kMainVaultName, "old");
  std::string bytes(kMaxVaultFileBytes + 1, 'v');
  auto over = write_vault_file_atomic(dir_.path(), kMainVaultName, bytes);
  ASSERT_FALSE(over);
  // The whole error is compared as well as its text, so the refusal is known to come from the size
  // check and not from a failed system call.
  EXPECT_EQ(over.error(), VaultIoError::too_large());
  EXPECT_EQ(over.error().text(), "vault file too large (over 64 MiB)");
  // Compared inside EXPECT_TRUE, so a failure prints the short message and not a file of 64 MiB.
  EXPECT_TRUE(slurp(dir_ / kMainVaultName) == "old") << "the main file was replaced";
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{std::string(kMainVaultName)});
  EXPECT_FALSE(check_vault_file_size(bytes));

  // Now exactly kMaxVaultFileBytes long. The check and the write must agree on this edge, or a
  // file could be written that the reader refuses.
  bytes.pop_back();
  EXPECT_TRUE(check_vault_file_size(bytes));
  ASSERT_TRUE(write_vault_file_atomic(dir_.path(), kMainVaultName, bytes));
  EXPECT_EQ(fs::file_size(dir_ / kMainVaultName), kMaxVaultFileBytes);
}

TEST_F(AtomicWrite, FolderFlushFailureIsNotAWriteFailure) {
  file_faults::Faults f;
  // The folder is flushed once the new file has its final name, as the content check below shows.
  // Reporting a failure at that point would tell the caller that the old file is still in place.
  f.fail_at = [](file_faults::Step s) { return s == file_faults::Step::SyncDir ? EIO : 0; };
  file_faults::ScopedFileFaults scope(f);
  ASSERT_TRUE(write_vault_file_atomic(dir_.path(), kMainVaultName, "new"));
  EXPECT_EQ(slurp(dir_ / kMainVaultName), "new");
}

TEST_F(AtomicWrite, SymlinkAtTemporaryPathIsNotFollowed) {
  put(dir_ / "victim", "precious");
  // The link sits at the path of the writer's temporary file. A writer that opened it and followed
  // the link would overwrite "victim".
  fs::create_symlink(dir_ / "victim", dir_ / ".zupass-vault.zupass.tmp");
  ASSERT_TRUE(write_vault_file_atomic(dir_.path(), kMainVaultName, "vault"));
  EXPECT_EQ(slurp(dir_ / "victim"), "precious");
  EXPECT_EQ(slurp(dir_ / kMainVaultName), "vault");
  // The main name must be a regular file of its own. Had the link itself been renamed into place,
  // later writes would land in its target.
  EXPECT_FALSE(fs::is_symlink(dir_ / kMainVaultName));
}

// --- probe_vault_file

TEST(Probe, Outcomes) {
  TempDir dir;
  // A missing folder and an existing folder without a main file give the same outcome.
  EXPECT_TRUE(std::holds_alternative<VaultFileMissing>(probe_vault_file(dir / "nope")));
  EXPECT_TRUE(std::holds_alternative<VaultFileMissing>(probe_vault_file(dir.path())));

  put(dir / kMainVaultName, "not json");
  auto damaged = probe_vault_file(dir.path());
  ASSERT_TRUE(std::holds_alternative<VaultFileProblem>(damaged));
  EXPECT_EQ(std::get<VaultFileProblem>(damaged), VaultFileProblem::damaged());

  UnlockedVault v = new_vault("dev-a");
  std::string bytes = file_bytes(v, kNow);
  put(dir / kMainVaultName, bytes);
  auto found = probe_vault_file(dir.path());
  ASSERT_TRUE(std::holds_alternative<VaultFile>(found));
  // The probe needs no password: the vault id can be read from the parsed file alone.
  EXPECT_EQ(std::get<VaultFile>(found).vault_id, v.vault_id);

  // The 11 characters of "version":2 are replaced by as many, so nothing else in the text moves
  // and only the version is new.
  bytes.replace(bytes.find("\"version\":2"), 11, "\"version\":3");
  put(dir / kMainVaultName, bytes);
  EXPECT_EQ(std::get<VaultFileProblem>(probe_vault_file(dir.path())), VaultFileProblem::newer_version());
}

// --- load_vault_dir

class Load : public ::testing::Test {
 protected:
  // Each test starts with an open vault of one item that has never been saved, and an empty
  // folder. Tests that need a main file therefore run a first load to write it.
  void SetUp() override {
    a_ = new_vault("dev-a");
    put_vault_item(a_, sample_item("item-x", ItemType::Login, "Shared"), kNow + 1);
  }
  UnlockedVault a_;
  TempDir dir_;
};

TEST_F(Load, EmptyFolderGetsTheMainFile) {
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 10);
  EXPECT_TRUE(r.wrote_main);
  // The folder had nothing to give, so the load wrote the vault out without changing it.
  EXPECT_FALSE(r.changed_local);
  UnlockedVault again = open_copy(slurp(dir_ / kMainVaultName), "dev-a");
  EXPECT_EQ(again.items.size(), 1u);

  // The main file now holds the open vault: nothing is written a second time.
  const std::string before = slurp(dir_ / kMainVaultName);
  VaultLoadResult second = load_ok(a_, dir_.path(), kNow + 20);
  EXPECT_FALSE(second.wrote_main);
  EXPECT_FALSE(second.changed_local);
  EXPECT_EQ(slurp(dir_ / kMainVaultName), before);
  // The text is handed back only by a load that wrote it.
  EXPECT_FALSE(second.written_main);
}

// The text handed back is exactly what was put in place, and it is the open
// vault: sealing the vault again gives those bytes.
TEST_F(Load, WrittenTextIsTheMainFile) {
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 10);
  ASSERT_TRUE(r.wrote_main);
  ASSERT_TRUE(r.written_main);
  EXPECT_EQ(*r.written_main, slurp(dir_ / kMainVaultName));
  // The later time makes no difference: the vault has not changed since the load, so its sealed
  // index is used again.
  EXPECT_EQ(*r.written_main, serialize_sealed_vault(a_, kNow + 20));
  VaultLoadResult without = r;
  without.written_main.reset();
  // The JSON form leaves the written text out, so a result with it and one without it look the
  // same there.
  EXPECT_EQ(vault_load_result_to_json(r), vault_load_result_to_json(without));
}

TEST_F(Load, TwoDevicesEditTheSameItem) {
  TempDir dir_b;
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  // Each device gets a folder of its own, and files are copied between the two by hand in place of
  // a sync engine.
  fs::copy_file(dir_ / kMainVaultName, dir_b / kMainVaultName);
  UnlockedVault b = open_copy(slurp(dir_b / kMainVaultName), "dev-b");
  // B's vault is what the folder holds: nothing to write yet.
  EXPECT_FALSE(load_ok(b, dir_b.path(), kNow + 11).wrote_main);

  VaultItem ea = *find_vault_item(a_, "item-x");
  ea.name = SecretString("edited on A");
  // Both edits start from the same saved version, so they are concurrent. A's is made at +100 and
  // B's at +200, so B's wins and A's has to live on as a conflict copy.
  put_vault_item(a_, ea, kNow + 100);
  VaultItem eb = *find_vault_item(b, "item-x");
  eb.name = SecretString("edited on B");
  put_vault_item(b, eb, kNow + 200);
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 300).wrote_main);
  ASSERT_TRUE(load_ok(b, dir_b.path(), kNow + 300).wrote_main);
  // Kept now, because the merge puts B's entry in place of this one, and the id of the conflict
  // copy is derived from the loser's hash.
  const std::string loser_hash = a_.index.items.at("item-x").h;  // A's edit is older

  // The sync engine delivers each device's file as a conflict copy.
  fs::copy_file(dir_b / kMainVaultName, dir_ / kSyncCopyB);
  // Both files are delivered before either device loads, so each side merges the other's state
  // from before the merge.
  fs::copy_file(dir_ / kMainVaultName, dir_b / kSyncCopyA);

  VaultLoadResult ra = load_ok(a_, dir_.path(), kNow + 400);
  // The id follows from the item's id and the loser's hash, with nothing taken from the device.
  // That is why B, merging on its own below, must arrive at the same id.
  const std::string cid = conflict_item_id("item-x", loser_hash);
  EXPECT_EQ(ra.conflict_copies, std::vector<std::string>{cid});
  EXPECT_TRUE(ra.wrote_main);
  EXPECT_TRUE(ra.changed_local);
  EXPECT_FALSE(ra.rollback);
  // The sibling may go because its content is now in the main file.
  EXPECT_EQ(ra.deleted_files, std::vector<fs::path>{dir_ / kSyncCopyB});
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{std::string(kMainVaultName)});
  EXPECT_EQ(find_vault_item(a_, "item-x")->name.view(), "edited on B");
  ASSERT_NE(find_vault_item(a_, cid), nullptr);
  EXPECT_EQ(find_vault_item(a_, cid)->name.view(), "edited on A");
  EXPECT_EQ(find_vault_item(a_, cid)->extra.at("conflictOf"), "item-x");

  VaultLoadResult rb = load_ok(b, dir_b.path(), kNow + 400);
  EXPECT_EQ(rb.conflict_copies, std::vector<std::string>{cid});
  EXPECT_EQ(rb.deleted_files, std::vector<fs::path>{dir_b / kSyncCopyA});

  // One more exchange and both devices hold the same index.
  fs::copy_file(dir_b / kMainVaultName, dir_ / kSyncCopyB);
  fs::copy_file(dir_ / kMainVaultName, dir_b / kSyncCopyA);
  VaultLoadResult ra2 = load_ok(a_, dir_.path(), kNow + 500);
  VaultLoadResult rb2 = load_ok(b, dir_b.path(), kNow + 500);
  EXPECT_TRUE(ra2.conflict_copies.empty());
  EXPECT_TRUE(rb2.conflict_copies.empty());
  // Counters and times may still differ between the devices; index_equal leaves them out.
  EXPECT_TRUE(index_equal(a_.index, b.index));
  EXPECT_EQ(a_.items.size(), 2u);
  // And each main file opens to that index.
  UnlockedVault check = open_copy(slurp(dir_ / kMainVaultName), "dev-a");
  EXPECT_TRUE(index_equal(check.index, b.index));
}

TEST_F(Load, RollbackKeepsSiblings) {
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  // Saved before B's change exists, so it can later play the part of an old state coming back.
  const std::string old_main = slurp(dir_ / kMainVaultName);
  UnlockedVault b = open_copy(old_main, "dev-b");
  put_vault_item(b, sample_item("item-b", ItemType::Note, "B's"), kNow + 20);
  // A learns B's change through a sibling.
  put(dir_ / kSyncCopyB, file_bytes(b, kNow + 21));
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 30).changed_local);
  // The rollback check needs this: A has to know of B's change before it can notice that the
  // folder no longer shows it.
  ASSERT_TRUE(a_.index.devices.contains("dev-b"));

  // The folder is rolled back: an old main file and an old copy, neither
  // showing B's change.
  fs::remove(dir_ / kMainVaultName);
  put(dir_ / kMainVaultName, old_main);
  put(dir_ / kSyncCopyA, old_main);
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 40);
  EXPECT_TRUE(r.rollback);
  // The device whose known change is missing from every file in the folder. A's own id is not
  // listed.
  EXPECT_EQ(r.rollback_devices, std::vector<std::string>{"dev-b"});
  EXPECT_TRUE(r.wrote_main);
  // On a rollback the main file is written again from the open vault, but no sibling is deleted,
  // even one that was read without trouble.
  EXPECT_TRUE(r.deleted_files.empty());
  EXPECT_TRUE(fs::exists(dir_ / kSyncCopyA));
  EXPECT_NE(find_vault_item(a_, "item-b"), nullptr);
}

TEST_F(Load, PasswordChangedOnAnotherDevice) {
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  UnlockedVault b = open_copy(slurp(dir_ / kMainVaultName), "dev-b");
  // Changes how the vault key is locked up, not the key itself, so A's open vault can still read
  // B's file without the new password.
  ASSERT_TRUE(set_master_password(b, "new pw", fast_kdf(), kNow + 20));
  put(dir_ / kSyncCopyB, file_bytes(b, kNow + 21));
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 30);
  EXPECT_TRUE(r.header_changed);
  // No item changed; taking over the header alone counts as a local change and leads to a write.
  EXPECT_TRUE(r.changed_local);
  EXPECT_TRUE(r.wrote_main);
  // A takes over B's slots whole, so from here on the old password no longer opens the main file
  // that A wrote.
  EXPECT_EQ(a_.slots, b.slots);
  auto file = parse_vault_file(slurp(dir_ / kMainVaultName));
  ASSERT_TRUE(file);
  EXPECT_FALSE(unlock_with_password(*file, "pw", "dev-a", "A"));
  auto reopened = unlock_with_password(*file, "new pw", "dev-a", "A");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->items.size(), 1u);
}

TEST_F(Load, NewerVersionSiblingStopsTheLoad) {
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  std::string bytes = slurp(dir_ / kMainVaultName);
  bytes.replace(bytes.find("\"version\":2"), 11, "\"version\":3");
  put(dir_ / kSyncCopyB, bytes);
  // A full copy, compared with == and not with index_equal, so even a changed counter or time
  // would show.
  const IndexV2 before = a_.index;
  auto r = load_vault_dir(a_, dir_.path(), kNow + 20);
  // A newer version ends the load as a whole, unlike a sibling that cannot be read, which is only
  // passed over.
  EXPECT_EQ(problem_json(r), R"({"kind":"newerVersion"})");
  EXPECT_EQ(a_.index, before);
  EXPECT_TRUE(fs::exists(dir_ / kSyncCopyB));
}

TEST_F(Load, UnusableSiblingsAreIgnoredAndKept) {
  // A sound file of another vault: it parses, but it must not be merged into this one.
  UnlockedVault other = new_vault("dev-c");
  put(dir_ / "zupass-vault (foreign).zupass", file_bytes(other, kNow));
  put(dir_ / "zupass-vault (garbage).zupass", "{not json");
  put(dir_ / "zupass-vault (empty).zupass", "");
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 10);
  // Ignored files are reported in name order, not in the order they were put there.
  EXPECT_EQ(r.ignored_files, (std::vector<std::string>{"zupass-vault (empty).zupass", "zupass-vault (foreign).zupass",
                                                       "zupass-vault (garbage).zupass"}));
  EXPECT_TRUE(r.wrote_main);
  EXPECT_TRUE(r.deleted_files.empty());
  // The three ignored files and the new main file.
  EXPECT_EQ(names_in(dir_.path()).size(), 4u);
}

// A sibling that holds the open vault's own sealed record but indexes it
// under another hash fails the hash check like any other copy: holding the
// same record does not vouch for an index entry that disagrees with it.
TEST_F(Load, SameRecordUnderAnotherHashIsNotTrusted) {
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  UnlockedVault b = open_copy(slurp(dir_ / kMainVaultName), "dev-b");
  put_vault_item(b, sample_item("item-y", ItemType::Note, "Only on B"), kNow + 20);
  // The hash of a real record, only the wrong one, so the entry looks well formed and nothing but
  // the comparison with the record can refuse it.
  b.index.items.at("item-x").h = b.index.items.at("item-y").h;
  // The index was changed directly, not through put_vault_item, so the kept sealed form is dropped
  // to make file_bytes seal the index as it is now.
  b.sealed_index.reset();
  put(dir_ / "zupass-vault (b).zupass", file_bytes(b, kNow + 21));
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 30);
  EXPECT_EQ(r.ignored_files, (std::vector<std::string>{"zupass-vault (b).zupass"}));
  EXPECT_FALSE(r.changed_local);
  // The file is refused as a whole: item-y is not taken, although its own record and entry agree.
  EXPECT_FALSE(a_.items.contains("item-y"));
  EXPECT_TRUE(r.deleted_files.empty());
}

// The span of the record of `id` in a file's text.
std::pair<std::size_t, std::size_t> record_span(const std::string& bytes, std::string_view id) {
  // Relies on the id being the first member of a record, written without spaces.
  const std::size_t at = bytes.find("{\"id\":\"" + std::string(id) + "\"");
  EXPECT_NE(at, std::string::npos) << id;
  // Gives the start and the length, closing brace included: a record {"id":"a"} found at 5 has its
  // brace at 14 and the length 14 + 1 - 5 = 10. This works because a record holds no nested object
  // before its end.
  return {at, bytes.find('}', at) + 1 - at};
}

// A sibling's records that the open vault holds are read without their texts;
// the duplicate check must not lean on them: the vault's own record listed
// twice, in place of another that the index lists, is refused.
TEST_F(Load, SiblingListingAnOwnRecordTwiceIsRefused) {
  put_vault_item(a_, sample_item("item-y", ItemType::Note, "Second"), kNow + 2);
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  std::string bytes = slurp(dir_ / kMainVaultName);
  const auto [x, x_size] = record_span(bytes, "item-x");
  const auto [y, y_size] = record_span(bytes, "item-y");
  // The file now has item-x twice and no item-y, while its index lists both. The number of records
  // is still right, so a count alone would not notice.
  bytes.replace(y, y_size, bytes.substr(x, x_size));
  put(dir_ / kSyncCopyB, bytes);
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 20);
  EXPECT_EQ(r.ignored_files, std::vector<std::string>{std::string(kSyncCopyB)});
  EXPECT_TRUE(r.deleted_files.empty());
}

// A sibling made by another device, its records rewritten: the open vault's
// own records out of id order, and with their texts' first bytes escaped.
class LoadRewrittenSibling : public Load {
 protected:
  void SetUp() override {
    Load::SetUp();
    put_vault_item(a_, sample_item("item-y", ItemType::Note, "Second"), kNow + 2);
    ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
    UnlockedVault b = open_copy(slurp(dir_ / kMainVaultName), "dev-b");
    // An item that only the sibling has, so finding it in the open vault later proves that the
    // file was merged and not just deleted.
    put_vault_item(b, sample_item("item-z", ItemType::Note, "Only on B"), kNow + 20);
    bytes_ = file_bytes(b, kNow + 21);
  }
  // Called after the test has edited bytes_; until then the sibling is not in the folder.
  VaultLoadResult load_it() {
    put(dir_ / kSyncCopyB, bytes_);
    return load_ok(a_, dir_.path(), kNow + 30);
  }
  std::string bytes_;
};

TEST_F(LoadRewrittenSibling, RecordsOutOfOrder) {
  const auto [x, x_size] = record_span(bytes_, "item-x");
  const auto [y, y_size] = record_span(bytes_, "item-y");
  // The splice below cuts the text at both spans and needs x to end before y begins.
  ASSERT_LT(x + x_size, y);
  // Swaps two records and keeps the text around them: head, x, middle, y, tail becomes head, y,
  // middle, x, tail. The index is untouched, so only the order of the records is new.
  bytes_ = bytes_.substr(0, x) + bytes_.substr(y, y_size) + bytes_.substr(x + x_size, y - x - x_size) +
           bytes_.substr(x, x_size) + bytes_.substr(y + y_size);
  VaultLoadResult r = load_it();
  EXPECT_TRUE(r.ignored_files.empty());
  EXPECT_EQ(r.deleted_files, std::vector<fs::path>{dir_ / kSyncCopyB});
  EXPECT_NE(find_vault_item(a_, "item-z"), nullptr);
}

TEST_F(LoadRewrittenSibling, EscapedTexts) {
  // Only the start is needed. The replacements lie behind it, so it stays right while the text
  // grows.
  const std::size_t x = record_span(bytes_, "item-x").first;
  for (std::string_view member : {"\"nonce\":\"", "\"ct\":\""}) {
    const std::size_t at = bytes_.find(member, x) + member.size();
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(bytes_[at]));
    // One character becomes six, but the parsed value is the same, so the record must still count
    // as unchanged.
    bytes_.replace(at, 1, hex);
  }
  VaultLoadResult r = load_it();
  EXPECT_TRUE(r.ignored_files.empty());
  EXPECT_EQ(r.deleted_files, std::vector<fs::path>{dir_ / kSyncCopyB});
  EXPECT_NE(find_vault_item(a_, "item-z"), nullptr);
}

// A version-1 copy is opened whole, also where it holds the open vault's own
// records.
TEST_F(Load, VersionOneCopyOfTheOpenVaultIsMerged) {
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  put(dir_ / kSyncCopyB, serialize_vault_file(build_backup_vault(a_, kNow + 20)));
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 30);
  EXPECT_TRUE(r.ignored_files.empty());
  // Deleting the copy shows that it was read and merged, not just passed over.
  EXPECT_EQ(r.deleted_files, std::vector<fs::path>{dir_ / kSyncCopyB});
}

TEST_F(Load, MainFileOfAnotherVault) {
  UnlockedVault other = new_vault("dev-c");
  put(dir_ / kMainVaultName, file_bytes(other, kNow));
  auto r = load_vault_dir(a_, dir_.path(), kNow + 10);
  // A foreign sibling is ignored, but a foreign main file stops the load, and the problem names
  // the vault id found there.
  EXPECT_EQ(problem_json(r), R"({"kind":"differentVault","vault_id":")" + other.vault_id + R"("})");
}

TEST_F(Load, MainFileThatDoesNotOpenIsDamaged) {
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  std::string bytes = slurp(dir_ / kMainVaultName);
  // Another item record with a changed revision: parses, but fails the checks.
  const auto rev = bytes.find("\"rev\":1");
  ASSERT_NE(rev, std::string::npos);
  // Seven characters are replaced by seven, so the file still parses, but the record and the index
  // no longer agree.
  bytes.replace(rev, 7, "\"rev\":2");
  put(dir_ / kMainVaultName, bytes);
  auto r = load_vault_dir(a_, dir_.path(), kNow + 20);
  EXPECT_EQ(problem_json(r), R"({"kind":"damaged"})");
  // A main file that parses but does not open is left as it is. This differs from one that is not
  // JSON, which the load replaces.
  EXPECT_EQ(slurp(dir_ / kMainVaultName), bytes);
}

TEST_F(Load, MainFileThatIsNotJsonIsRewritten) {
  // The hex escape ends at the "g", which is no hex digit, so the text starts with the single byte
  // 1.
  put(dir_ / kMainVaultName, "\x01garbage");
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 10);
  ASSERT_TRUE(r.damaged_main);
  // The old content is handed back, since the write has replaced it on disk and the caller has no
  // other way to get it.
  EXPECT_EQ(*r.damaged_main, "\x01garbage");
  EXPECT_TRUE(r.wrote_main);
  EXPECT_TRUE(std::holds_alternative<VaultFile>(probe_vault_file(dir_.path())));
}

TEST_F(Load, CaseVariantsOfTheMainName) {
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  UnlockedVault b = open_copy(slurp(dir_ / kMainVaultName), "dev-b");
  put_vault_item(b, sample_item("item-b", ItemType::Note, "B's"), kNow + 20);
  // The older candidate in capitals holds B's change; the newer one is the main file.
  put(dir_ / "ZUPASS-VAULT.ZUPASS", file_bytes(b, kNow + 21));
  // Fixed times make the choice certain: of two names that both count as the main file, the newer
  // one is taken and the other is merged like a sibling. The two names are separate files only on
  // a case-sensitive file system.
  set_mtime(dir_ / "ZUPASS-VAULT.ZUPASS", 1000);
  set_mtime(dir_ / kMainVaultName, 2000);
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 30);
  EXPECT_EQ(r.deleted_files, std::vector<fs::path>{dir_ / "ZUPASS-VAULT.ZUPASS"});
  EXPECT_TRUE(r.wrote_main);
  EXPECT_NE(find_vault_item(a_, "item-b"), nullptr);
  // The vault ends up under the exact lower-case name only.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{std::string(kMainVaultName)});
}

TEST_F(Load, SiblingChangedDuringTheLoadStays) {
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  UnlockedVault b = open_copy(slurp(dir_ / kMainVaultName), "dev-b");
  put_vault_item(b, sample_item("item-b", ItemType::Note, "first"), kNow + 20);
  put(dir_ / kSyncCopyB, file_bytes(b, kNow + 21));
  put_vault_item(b, sample_item("item-b2", ItemType::Note, "second"), kNow + 22);
  // Sealed ahead of time, so the hook below has only to put finished bytes in place.
  const std::string newer = file_bytes(b, kNow + 23);

  // The engine rewrites the copy while this load writes the main file.
  file_faults::Faults f;
  const fs::path sibling = dir_ / kSyncCopyB;
  f.fail_at = [&](file_faults::Step s) {
    // The Open step belongs to the write of the main file, which comes after the siblings were
    // read. The load has thus merged the first version when the second one appears.
    if (s == file_faults::Step::Open) put(sibling, newer);
    return 0;
  };
  {
    file_faults::ScopedFileFaults scope(f);
    VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 30);
    EXPECT_TRUE(r.wrote_main);
    // What is on disk is no longer what was merged, so deleting the file would lose item-b2.
    EXPECT_TRUE(r.deleted_files.empty());
  }
  EXPECT_EQ(find_vault_item(a_, "item-b2"), nullptr);
  // The hook is gone by now, so the copy stays still during this load and can be merged and then
  // deleted.
  VaultLoadResult next = load_ok(a_, dir_.path(), kNow + 40);
  EXPECT_EQ(next.deleted_files, std::vector<fs::path>{sibling});
  EXPECT_NE(find_vault_item(a_, "item-b2"), nullptr);
}

TEST_F(Load, FolderProblems) {
  UnlockedVault v = new_vault("dev-a");
  // A missing folder is a problem for the caller to show; the load does not create it.
  EXPECT_EQ(problem_json(load_vault_dir(v, dir_ / "nope", kNow)), R"({"kind":"unreachable","detail":"entity not found"})");
  put(dir_ / "plain", "x");
  EXPECT_EQ(problem_json(load_vault_dir(v, dir_ / "plain", kNow)), R"({"kind":"unreachable","detail":"not a directory"})");
  // A folder under the main name is no candidate, and it cannot be replaced.
  fs::create_directory(dir_ / "sub");
  fs::create_directory(dir_ / "sub" / kMainVaultName);
  EXPECT_EQ(problem_json(load_vault_dir(v, dir_ / "sub", kNow)), R"({"kind":"unreachable","detail":"is a directory"})");
}

TEST_F(Load, WriteFailures) {
  file_faults::Faults denied;
  // Only opening the file for the write fails; reading the folder still works, so the merge can
  // take place.
  denied.fail_at = [](file_faults::Step s) { return s == file_faults::Step::Open ? EACCES : 0; };

  // Nothing merged into the vault: the failure is the load's outcome.
  {
    file_faults::ScopedFileFaults scope(denied);
    auto r = load_vault_dir(a_, dir_.path(), kNow + 10);
    EXPECT_EQ(problem_json(r), R"({"kind":"unreachable","detail":"permission denied"})");
  }
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 20).wrote_main);

  // The merge changed the vault: a result without wroteMain and without deletions.
  UnlockedVault b = open_copy(slurp(dir_ / kMainVaultName), "dev-b");
  put_vault_item(b, sample_item("item-b", ItemType::Note, "B's"), kNow + 30);
  put(dir_ / kSyncCopyB, file_bytes(b, kNow + 31));
  {
    file_faults::ScopedFileFaults scope(denied);
    VaultLoadResult r = load_ok(a_, dir_.path(), kNow + 40);
    EXPECT_TRUE(r.changed_local);
    EXPECT_FALSE(r.wrote_main);
    EXPECT_TRUE(r.deleted_files.empty());
  }
  // The failed write does not undo the merge: the item is in the open vault, and the sibling stays
  // as its only copy on disk.
  EXPECT_NE(find_vault_item(a_, "item-b"), nullptr);
  EXPECT_TRUE(fs::exists(dir_ / kSyncCopyB));
  // The vault still differs from the main file, so the next load writes it, and only then is the
  // sibling deleted.
  VaultLoadResult later = load_ok(a_, dir_.path(), kNow + 50);
  EXPECT_TRUE(later.wrote_main);
  EXPECT_EQ(later.deleted_files.size(), 1u);
}

TEST_F(Load, SizeLimit) {
  put(dir_ / kMainVaultName, "");
  // Filled up with zeros, which the system can store as a hole.
  fs::resize_file(dir_ / kMainVaultName, kMaxVaultFileBytes + 1);
  // Too large is reported as unreachable and not as damaged, so the file is not replaced by the
  // open vault.
  EXPECT_EQ(problem_json(load_vault_dir(a_, dir_.path(), kNow)), R"({"kind":"unreachable","detail":"other error"})");
  auto probed = probe_vault_file(dir_.path());
  ASSERT_TRUE(std::holds_alternative<VaultFileProblem>(probed));
  EXPECT_EQ(std::get<VaultFileProblem>(probed), VaultFileProblem::unreachable("other error"));

  // Exactly at the limit the file is read (and, not being JSON, replaced).
  fs::resize_file(dir_ / kMainVaultName, kMaxVaultFileBytes);
  VaultLoadResult r = load_ok(a_, dir_.path(), kNow);
  ASSERT_TRUE(r.damaged_main);
  EXPECT_EQ(r.damaged_main->size(), kMaxVaultFileBytes);
  EXPECT_TRUE(r.wrote_main);
}

// A note of 48 MiB makes a file over the limit (base64 grows it by a third).
// The folder keeps its good main file, and the vault keeps the note.
TEST_F(Load, VaultOverTheLimitIsNotWritten) {
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  const std::string good = slurp(dir_ / kMainVaultName);
  VaultItem big = sample_item("item-big", ItemType::Note, "Big");
  // 48 MiB in base64 is 48 * 4 / 3 = 64 MiB, which already reaches the limit, and the rest of the
  // file takes it over.
  big.notes = SecretString(std::string(48 << 20, 'n'));
  put_vault_item(a_, std::move(big), kNow + 20);
  const std::string too_big = file_bytes(a_, kNow + 30);
  ASSERT_GT(too_big.size(), kMaxVaultFileBytes);

  EXPECT_EQ(problem_json(load_vault_dir(a_, dir_.path(), kNow + 30)),
            R"({"kind":"unreachable","detail":"other error"})");
  EXPECT_TRUE(slurp(dir_ / kMainVaultName) == good) << "the main file was replaced";
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{std::string(kMainVaultName)});
  // Refusing to write does not touch the open vault, so the note is still there to be shortened or
  // removed.
  EXPECT_NE(find_vault_item(a_, "item-big"), nullptr);
  // The writer refuses the same text when called directly, so the limit does not rest on the load
  // alone.
  auto direct = write_vault_file_atomic(dir_.path(), kMainVaultName, too_big);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "vault file too large (over 64 MiB)");
  EXPECT_TRUE(slurp(dir_ / kMainVaultName) == good) << "the main file was replaced";
}

TEST_F(Load, OldTombstonesArePurgedAndSaved) {
  ASSERT_TRUE(delete_vault_item(a_, "item-x", kNow + 5));
  ASSERT_TRUE(load_ok(a_, dir_.path(), kNow + 10).wrote_main);
  // The deletion was at kNow + 5, so at this moment the tombstone is exactly the greatest age old
  // and is still kept. One millisecond later it is over the limit and goes.
  const std::int64_t later = kNow + 5 + kTombstoneMaxAgeMs;
  VaultLoadResult kept = load_ok(a_, dir_.path(), later);
  EXPECT_FALSE(kept.changed_local);
  EXPECT_TRUE(a_.index.tombstones.contains("item-x"));
  VaultLoadResult purged = load_ok(a_, dir_.path(), later + 1);
  // The purge alone counts as a local change, which is what gets the shorter index saved.
  EXPECT_TRUE(purged.changed_local);
  EXPECT_TRUE(purged.wrote_main);
  EXPECT_FALSE(a_.index.tombstones.contains("item-x"));
}

// --- apply_merged_vault

TEST(ApplyMerged, FailuresLeaveTheVaultAlone) {
  UnlockedVault v = new_vault("dev-a");
  put_vault_item(v, sample_item("x", ItemType::Note, "X"), kNow);
  const IndexV2 before = v.index;

  VaultContents bad_value = vault_contents_of(v);
  bad_value.index.keys.m += 1;  // a change, so the call does not stop early
  // An array where an item's object is expected, so the value cannot be turned into an item.
  bad_value.item_values["x"] = json::SecretValue::array();
  EXPECT_FALSE(apply_merged_vault(v, std::move(bad_value)));

  VaultContents missing = vault_contents_of(v);
  missing.index.keys.m += 1;
  // The index still lists x, but no sealed record belongs to it any more.
  missing.sealed_items.clear();
  EXPECT_FALSE(apply_merged_vault(v, std::move(missing)));
  EXPECT_EQ(v.index, before);
  EXPECT_EQ(find_vault_item(v, "x")->name.view(), "X");

  auto same = apply_merged_vault(v, vault_contents_of(v));
  ASSERT_TRUE(same);
  // Success with the value false: there was nothing to install. A failure would be an error and
  // not a value.
  EXPECT_FALSE(*same);

  VaultContents changed = vault_contents_of(v);
  changed.index.keys.m += 1;
  // A value that must not get through: the counter belongs to the open vault, which keeps its own
  // 40.
  changed.index.counter = -5;
  v.index.counter = 40;
  // Set so that the last check means something: once the index has changed, the old sealed form no
  // longer fits it and has to be dropped.
  v.sealed_index = Sealed{"n", "c"};
  auto applied = apply_merged_vault(v, std::move(changed));
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  EXPECT_EQ(v.index.counter, 40);
  EXPECT_FALSE(v.sealed_index);
}

}  // namespace
}  // namespace zu::pass
