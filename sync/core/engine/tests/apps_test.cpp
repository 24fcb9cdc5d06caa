/*
 * Checks the engine's table of apps, its rules for names, paths and chunk ids, the mapping of
 * system errors to short words, and the rename helpers. The name rules are plain string checks
 * driven by case tables, while the chunk store and rename tests work on real files in temporary
 * folders. Failures a disk seldom gives on demand come from scoped hooks, ScopedFileFaults and
 * ScopedRenameSeam, which hold until their scope ends. The error tests follow an errno from the
 * failing call, through added context, to the word classify_io_error returns.
 */
#include "zu/sync/engine/apps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "zu/files.hpp"
#include "zu/os_error.hpp"
#include "zu/sync/engine/fsops.hpp"
#include "zu/sync/store/chunk_store.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

namespace fs = std::filesystem;

TEST(KnownApps, TableInItsOrder) {
  auto apps = known_apps();
  // Stops the test here on a wrong size, since the checks below index both entries. Position
  // counts too: swapping the two entries fails.
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].id, "pass");
  EXPECT_EQ(apps[0].dir, "Zu Pass");
  EXPECT_EQ(apps[0].merge, MergeMode::App);
  EXPECT_FALSE(apps[0].hidden);
  EXPECT_EQ(apps[1].id, "test");
  EXPECT_EQ(apps[1].dir, "Zu Sync Test");
  EXPECT_EQ(apps[1].merge, MergeMode::Copies);
  EXPECT_TRUE(apps[1].hidden);
}

// The lookup ignores case and white space at the ends, then wants a whole id, display name or
// alias. So "  ZU PASS \t" finds "pass", while "passes" and "vault", which only share a part with
// known names, find nothing.
TEST(FindAppManifest, NamesAndAliases) {
  struct Case {
    const char* name;
    const char* id;  // nullptr: none
  } cases[] = {
      {"pass", "pass"},
      {"  ZU PASS \t", "pass"},
      {"Zu Pass", "pass"},
      {"zupass-vault", "pass"},
      {"COM.VELTRANO.APP.PASS", "pass"},
      {"com.veltrano.pass", "pass"},
      {"zupass", "pass"},
      {"\u00a0pass\u2003", "pass"},  // Unicode white space
      {"Zu Sync Test", "test"},
      {"sync test", "test"},
      {"zusync-test", "test"},
      {"test", "test"},
      {"TEST", "test"},
      {"zu zu pass", nullptr},  // the brand word is stripped from the display name, not the input
      {"", nullptr},
      {"zu", nullptr},
      {"passes", nullptr},
      {"vault", nullptr},
  };
  for (const auto& c : cases) {
    auto m = find_app_manifest(c.name);
    if (c.id == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.name;
    } else {
      // Must stop on an empty result, because the next line reads through the optional.
      ASSERT_TRUE(m.has_value()) << c.name;
      EXPECT_EQ(m->id, c.id) << c.name;
    }
  }
}

// A star takes any run of characters, also an empty one and one with slashes, and the pattern must
// cover the whole name. "a*b*c" fits "axxbyyc" with "xx" and "yy" for the stars, but not "acb",
// where no c follows the b. "dir/zupass-vault.zupass" fails because the pattern starts with fixed
// text, not because of the slash.
TEST(GlobMatchCi, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"zupass-vault*.zupass", "zupass-vault.zupass", true},
      {"zupass-vault*.zupass", "ZUPASS-VAULT (Zu Sync PC 2026-01-01 101010).ZUPASS", true},
      {"zupass-vault*.zupass", "zupass-vault-2.zupass", true},
      {"zupass-vault*.zupass", "zupass-vault.zupass.tmp", false},
      {"zupass-vault*.zupass", "x-zupass-vault.zupass", false},
      {"zupass-vault*.zupass", "dir/zupass-vault.zupass", false},
      {"zupass-vault.zupass", "ZuPass-Vault.ZUPASS", true},
      {"zupass-vault.zupass", "zupass-vault.zupass2", false},
      {"*", "", true},
      {"*", "a/b", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"a**c", "ac", true},
      {"ab*ba", "aba", false},  // the ends may not overlap
      {"*.txt", "dir/notes.TXT", true},
      {"\u00c9T\u00c9*", "\u00e9t\u00e9 2", true},  // full Unicode lower case
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match_ci(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(ManifestCountsFile, PassApp) {
  const auto pass = *find_app_manifest("pass");
  EXPECT_TRUE(manifest_counts_file(pass, "zupass-vault.zupass"));
  // Names that vary the vault's, here by a bracketed suffix and below by "-old" in other case, do
  // not count for this app, while the exact vault name and unrelated files do. The last check
  // shows that the exclusion belongs to the manifest: the "test" app counts such a name.
  EXPECT_FALSE(manifest_counts_file(pass, "zupass-vault (Zu Sync PC 2026-01-01 101010).zupass"));
  EXPECT_FALSE(manifest_counts_file(pass, "ZUPASS-VAULT-old.zupass"));
  EXPECT_TRUE(manifest_counts_file(pass, "notes.txt"));
  const auto test = *find_app_manifest("test");
  EXPECT_TRUE(manifest_counts_file(test, "zupass-vault-old.zupass"));
}

// A leading dot, a tilde at either end, or one of the listed extensions in any case marks a name
// as transient. The extension needs its dot and must come last, so "tmp" and "a.tmp.txt" are
// ordinary names.
TEST(IsTransientFileName, Names) {
  struct Case {
    const char* name;
    bool transient;
  } cases[] = {
      {"", false},          {".profile", true},        {"~lock", true},
      {"notes~", true},     {"a.tmp", true},           {"A.TMP", true},
      {"a.swp", true},      {"movie.PART", true},      {"x.partial", true},
      {"x.CRDOWNLOAD", true}, {"tmp", false},          {"part", false},
      {"notes.txt", false}, {".zusync-tmp-0123456789abcdef", true},
      {"a.tmp.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_file_name(c.name), c.transient) << c.name;
}

// Pins both sides of three limits: 32 components, 255 bytes in a component and 4096 bytes in the
// whole path. Each over-long case breaks just one limit, so a failure points to the rule
// concerned.
TEST(IsValidRelPath, Rules) {
  std::string deep;
  // Gives "d/d/.../d" with 32 components in 63 bytes, far from the length limits.
  for (int i = 0; i < 32; ++i) deep += (i ? "/d" : "d");
  std::string too_deep = deep + "/d";
  std::string long_comp(255, 'a');
  std::string too_long_comp(256, 'a');
  std::string long_path;
  while (long_path.size() < 4096) long_path += std::string(200, 'b') + "/";
  std::string path_4096 = long_path.substr(0, 4096);
  // A slash at the end would make the path invalid for a reason other than length. With pieces of
  // 201 bytes the cut falls 76 bytes into the 21st piece, on a 'b', so nothing is replaced with
  // the present numbers.
  if (path_4096.back() == '/') path_4096.back() = 'c';
  std::string path_4097 = path_4096 + "c";
  struct Case {
    // A std::string rather than a C string, so the case with an embedded NUL keeps all three of
    // its bytes.
    std::string path;
    bool valid;
  } cases[] = {
      {"a/b/c.txt", true},
      {"notes.txt", true},
      {"caf\u00e9/r\u00e9sum\u00e9.txt", true},
      {deep, true},
      {long_comp, true},
      {path_4096, true},
      {"", false},
      {"/etc/passwd", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/../b", false},
      {"a/./b", false},
      {"a/.hidden", false},
      {"a/b~", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85z", false},  // U+0085
      {"a\xc2\xa0z", true},   // U+00A0 is allowed
      {too_deep, false},
      {too_long_comp, false},
      {path_4097, false},
      {"dir/file.part", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_rel_path(c.path), c.valid) << c.path.substr(0, 60);
}

TEST(IsValidChunkId, OnlyLowerHex64) {
  const std::string ok(64, 'a');
  EXPECT_TRUE(is_valid_chunk_id(ok));
  EXPECT_TRUE(is_valid_chunk_id("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_valid_chunk_id(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_chunk_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_chunk_id(std::string(64, 'A')));
  // Three characters plus 61 make 64, so the length is right and only the characters can get it
  // refused. The same holds for the upper-case and the "g" case.
  EXPECT_FALSE(is_valid_chunk_id("../" + std::string(61, 'a')));
  EXPECT_FALSE(is_valid_chunk_id(std::string(63, 'a') + "g"));
}

// ENOSPC and EDQUOT give "disk_full", EACCES and EPERM give "permission", and other numbers, or
// none, give "error". Added context must not lose the number.
TEST(ClassifyIoError, Words) {
  EXPECT_EQ(classify_io_error(os_error(ENOSPC, "escribir x").context("aplicar")), "disk_full");
  EXPECT_EQ(classify_io_error(os_error(EDQUOT)), "disk_full");
  EXPECT_EQ(classify_io_error(os_error(EACCES, "abrir y")), "permission");
  EXPECT_EQ(classify_io_error(os_error(EPERM)), "permission");
  EXPECT_EQ(classify_io_error(os_error(ENOENT, "abrir z")), "error");
  EXPECT_EQ(classify_io_error(Error("el contenido montado no casa con su SHA-256")), "error");
  // The error's number decides; a context that reads like another system
  // error is only text.
  Error both = os_error(EACCES);
  both.context(os_error(ENOSPC).message());
  EXPECT_EQ(classify_io_error(both), "permission");
  // The number rides along, and the text still shows it.
  EXPECT_EQ(os_error(ENOSPC).os_error(), ENOSPC);
  EXPECT_EQ(os_error(ENOSPC, "escribir x").context("aplicar").os_error(), ENOSPC);
  // The literal 28 is ENOSPC on Linux; it pins the exact form of the message.
  EXPECT_EQ(os_error(ENOSPC).message(), std::string(std::strerror(ENOSPC)) + " (os error 28)");
  // Errors of other modules carry the number as well.
  EXPECT_EQ(classify_io_error(errno_error("escribir", ENOSPC).context("guardar trozo")), "disk_full");
  EXPECT_EQ(classify_io_error(errno_error("abrir x", EACCES)), "permission");
  // A text alone carries none, whatever it says.
  EXPECT_EQ(classify_io_error(Error(std::string("escribir: ") + std::strerror(ENOSPC))), "error");
  // Even the complete text of a system error, with its number in brackets, is not parsed back into
  // a number.
  EXPECT_EQ(classify_io_error(Error(os_error(EACCES).message())), "error");
  // Zero stands for an error that carries no system number.
  EXPECT_EQ(Error("not one").os_error(), 0);
}

TEST(ClassifyIoError, ChunkStoreFailuresKeepTheirNumber) {
  // A chunk that cannot be stored is classified from the store's own error.
  struct Case {
    file_faults::Step step;
    int err;
    const char* word;
    std::string text;  // what the store says, innermost
  };
  const Case cases[] = {
      {file_faults::Step::Write, ENOSPC, "disk_full", std::string("escribir: ") + std::strerror(ENOSPC)},
      {file_faults::Step::Write, EDQUOT, "disk_full", std::string("escribir: ") + std::strerror(EDQUOT)},
      {file_faults::Step::Sync, EIO, "error", std::string("fsync: ") + std::strerror(EIO)},
      {file_faults::Step::Rename, EACCES, "permission", std::string("renombrar: ") + std::strerror(EACCES)},
  };
  // The process id keeps test runs at the same time apart; the removal below clears what an
  // earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("zu-classify-store-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Opened before any fault is installed, so only the chunk write meets the failures.
  auto store = store_open(dir);
  ASSERT_TRUE(store) << store.error().text();
  const std::string id(64, 'a');
  const std::vector<std::uint8_t> sealed(60, 0x55);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    file_faults::Faults faults;
    // The hook returns the errno to fail with, or 0 to let a step proceed, so the steps before the
    // chosen one really run.
    faults.fail_at = [&](file_faults::Step s) { return s == c.step ? c.err : 0; };
    // Ends with each iteration, so one case's fault does not reach the next, nor the read after
    // the loop.
    file_faults::ScopedFileFaults scope(std::move(faults));
    auto st = store_write_chunk(*store, id, sealed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.text);
    // message() gives the innermost text and outer() the context added last, which names the chunk
    // by the first 12 characters of its id.
    EXPECT_EQ(st.error().outer(), "guardar trozo " + id.substr(0, 12));
    EXPECT_EQ(st.error().os_error(), c.err);
    EXPECT_EQ(classify_io_error(st.error()), c.word);
    // Also holds for the Sync and Rename cases: a chunk whose write did not finish must not be
    // visible under its id.
    EXPECT_FALSE(store_has_chunk(*store, id));
  }
  // A read of a missing chunk: the number of that failure.
  auto missing = store_read_chunk(*store, id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  fs::remove_all(dir);
}

class RenameTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& content) { return tmp_.write(name, content).string(); }
  // A file that cannot be opened reads as an empty string, so the tests give their files non-empty
  // content.
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  zu::testing::TempDir tmp_{"zu-engine-rename"};
  // Must stay below tmp_: members are initialised in the order of declaration, and this one reads
  // tmp_.
  fs::path dir_ = tmp_.path();
};

// The result has two layers: the outer one tells whether the call failed, the inner bool whether
// the file moved. A taken target is thus a success holding false, with both files left as they
// were.
TEST_F(RenameTest, NoReplaceMovesOrReportsTaken) {
  auto a = put("a", "A");
  auto b = put("b", "B");
  auto r = rename_if_absent(a, b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(read(a), "A");
  EXPECT_EQ(read(b), "B");
  auto c = (dir_ / "c").string();
  r = rename_if_absent(a, c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read(c), "A");
}

TEST_F(RenameTest, ExchangeSwaps) {
  auto a = put("a", "A");
  auto b = put("b", "B");
  auto r = rename_noreplace(a, b, kRenameExchange);
  ASSERT_TRUE(r);
  // The exchange depends on kernel and file system; where it is missing, there is nothing to
  // check.
  if (*r == RenameResult::Unsupported) GTEST_SKIP() << "no RENAME_EXCHANGE here";
  EXPECT_EQ(*r, RenameResult::Done);
  EXPECT_EQ(read(a), "B");
  EXPECT_EQ(read(b), "A");
}

TEST_F(RenameTest, FallbackWithoutRenameat2) {
  int calls = 0;
  // Stands in for the system call and answers EINVAL, as renameat2 does where a flag is not
  // supported, which sends rename_if_absent down its fallback.
  ScopedRenameSeam seam([&](int, const char*, int, const char*, unsigned) {
    ++calls;
    errno = EINVAL;
    return -1;
  });
  auto a = put("a", "A");
  auto b = put("b", "B");
  auto r = rename_if_absent(a, b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // taken, both untouched
  EXPECT_EQ(read(a), "A");
  EXPECT_EQ(read(b), "B");
  auto c = (dir_ / "c").string();
  r = rename_if_absent(a, c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(c), "A");
  // One attempt per rename: the first EINVAL is not remembered, and the fallback does not come
  // back through the seam.
  EXPECT_EQ(calls, 2);
}

TEST_F(RenameTest, ErrorsKeepTheirErrno) {
  auto missing = (dir_ / "missing").string();
  auto r = rename_if_absent(missing, (dir_ / "x").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), ENOENT);
  EXPECT_EQ(classify_io_error(r.error()), "error");
  // Passed on as a C string, this path would end at the NUL and name "a" instead, so it has to be
  // refused.
  auto nul = rename_noreplace(std::string("a\0b", 3), "c", kRenameNoReplace);
  EXPECT_FALSE(nul);
  // Unlike EINVAL above, ENOSPC is a real failure: it must come back to the caller with its number
  // rather than start the fallback.
  ScopedRenameSeam seam([](int, const char*, int, const char*, unsigned) {
    errno = ENOSPC;
    return -1;
  });
  r = rename_if_absent(put("a", "A"), (dir_ / "y").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_io_error(r.error()), "disk_full");
}

}  // namespace
}  // namespace zu::sync
