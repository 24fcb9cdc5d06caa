/*
 * Checks how a conflict copy gets its name and how that name is later traced back to its file. The
 * first three tests take the parts on their own: the UTC timestamp, the device label and the split
 * of a path into folder, stem and extension. The next two check the names conflict_copy_name
 * builds from such parts, first at ordinary lengths and then against the 255-byte limit. The last
 * two feed built and handwritten names to is_conflict_copy_of, so builder and recogniser must
 * change together. The tests share no state beyond one fixed time.
 */
#include "zu/sync/engine/conflict_names.hpp"

#include <gtest/gtest.h>

#include "zu/sync/engine/apps.hpp"

namespace zu::sync {
namespace {

// 2026-03-02 09:05:07 UTC
constexpr std::int64_t kMarch2 = 1772442307000;

// Milliseconds round down to the second, also before 1970: -1001 ms falls in second -2 and gives
// 23:59:58, where rounding toward zero would give 23:59:59. The year is padded to four digits.
TEST(FormatUtcTimestamp, Dates) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 000000"},
      {999, "1970-01-01 000000"},
      {-1, "1969-12-31 235959"},
      {-1000, "1969-12-31 235959"},
      {-1001, "1969-12-31 235958"},
      {-86'400'000, "1969-12-31 000000"},
      {951'782'400'000, "2000-02-29 000000"},
      {kMarch2, "2026-03-02 090507"},
      {kMarch2 + 999, "2026-03-02 090507"},
      {4'102'444'799'000, "2099-12-31 235959"},
      {-62'135'596'800'000, "0001-01-01 000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp_ms(c.ms), c.text) << c.ms;
}

TEST(SlugifyNameChars, Labels) {
  struct Case {
    const char* name;
    const char* label;
    // The expected return value: false when the limit cut the name, as with 40 digits reduced to
    // 32. An empty name counts as whole.
    bool whole;
  } cases[] = {
      {"Office PC", "Office-PC", true},
      {"Ana's laptop/2", "Ana-s-laptop-2", true},
      {"my_box", "my_box", true},
      {"Jos\u00e9 \u00c5ngstr\u00f6m", "Jos\u00e9-\u00c5ngstr\u00f6m", true},
      {"\u65e5\u672c", "\u65e5\u672c", true},
      {"x\u00b2", "x\u00b2", true},  // other numbers stay
      {"", "", true},
      {"0123456789012345678901234567890123456789", "01234567890123456789012345678901", false},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(slugify_name_chars(c.name, 32, out), c.whole) << c.name;
    EXPECT_EQ(out, c.label) << c.name;
  }
  // 32 characters, not bytes.
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "\u00e9";
  std::string out;
  slugify_name_chars(accented, 32, out);
  // Each é takes two bytes in UTF-8, so 32 of them fill 64 bytes; a limit counted in bytes would
  // have kept only 16.
  EXPECT_EQ(out.size(), 64u);
}

// Only the last dot of the last component starts an extension, and not when it is the leading one,
// as in .profile. The folder keeps its slash and the extension its dot, so joining the three parts
// gives the path back.
TEST(SplitConflictPath, StemAndExtension) {
  struct Case {
    const char* path;
    const char* dir;
    const char* stem;
    const char* ext;
  } cases[] = {
      {"notes/plan.txt", "notes/", "plan", ".txt"},
      {".profile", "", ".profile", ""},
      {"archive.tar.gz", "", "archive.tar", ".gz"},
      {"a/b/README", "a/b/", "README", ""},
      {"a.b/c", "a.b/", "c", ""},
      {"x.", "", "x", "."},
  };
  for (const auto& c : cases) {
    auto p = split_conflict_path(c.path);
    EXPECT_EQ(p.dir, c.dir) << c.path;
    EXPECT_EQ(p.stem, c.stem) << c.path;
    EXPECT_EQ(p.ext, c.ext) << c.path;
  }
}

TEST(ConflictCopyName, Forms) {
  const std::string sha = "3fa9c1d0e0ffffffffffffffffffffffffffffffffffffffffffffffffffffff";
  struct Case {
    const char* path;
    const char* device;
    std::string sha;
    // Number 1 is left out of the name; 2 and 12 are written last, after the hash if there is one.
    unsigned n;
    const char* name;
  } cases[] = {
      {"notes/plan.txt", "Office PC", sha, 1, "notes/plan (Zu Sync Office-PC 2026-03-02 090507 3fa9c1).txt"},
      {"notes/plan.txt", "Office PC", sha, 2, "notes/plan (Zu Sync Office-PC 2026-03-02 090507 3fa9c1 2).txt"},
      {"notes/plan.txt", "Office PC", "", 1, "notes/plan (Zu Sync Office-PC 2026-03-02 090507).txt"},
      {"notes/plan.txt", "Office PC", "", 12, "notes/plan (Zu Sync Office-PC 2026-03-02 090507 12).txt"},
      {".profile", "pc", "", 1, ".profile (Zu Sync pc 2026-03-02 090507)"},
      {"archive.tar.gz", "pc", "", 1, "archive.tar (Zu Sync pc 2026-03-02 090507).gz"},
      {"v.zupass", "a restored", "", 1, "v (Zu Sync a-restored 2026-03-02 090507).zupass"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_copy_name(c.path, c.device, kMarch2, c.sha, c.n), c.name);
  // 40-character device names keep their first 32 characters.
  EXPECT_EQ(conflict_copy_name("f", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn", 0, "", 1),
            "f (Zu Sync ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef 1970-01-01 000000)");
}

TEST(ConflictCopyName, LongNamesShortenTheStem) {
  const std::string stem(250, 's');
  const std::string path = "dir/" + stem + ".txt";
  ASSERT_TRUE(is_valid_rel_path(path));
  for (unsigned n : {1u, 2u, 999u}) {
    // The marker takes 45 bytes for n = 1 and the extension 4, which leaves 206 of the 250 stem
    // bytes. " 2" costs two more and " 999" four more, so the stem shrinks again while the total
    // stays at 255.
    const std::string name = conflict_copy_name(path, "Office PC", kMarch2, "abcdef0123", n);
    EXPECT_TRUE(is_valid_rel_path(name)) << name;
    // Drops "dir/", since the 255 bytes are counted on the last component alone.
    const std::string last = name.substr(4);
    EXPECT_EQ(last.size(), 255u);
    EXPECT_TRUE(last.ends_with(n >= 2 ? " " + std::to_string(n) + ").txt" : "abcdef).txt")) << last;
    EXPECT_TRUE(last.starts_with("sss"));
  }
  // Multi-byte stems are cut between characters.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\u00e9";
  const std::string name = conflict_copy_name(wide + ".md", "pc", 0, "", 1);
  // The marker's 31 bytes and ".md" leave 221 for the stem, an odd number, while each é needs two.
  // The stem can fill only 220, hence an upper bound here and not an exact size.
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(is_valid_rel_path(name));
  // A byte of the form 10xxxxxx continues a UTF-8 character, so a name must not begin with one.
  EXPECT_NE(static_cast<unsigned char>(name[0]) & 0xC0, 0x80);
  // A huge extension gives up its own bytes once the stem is gone.
  const std::string ext_path = "a." + std::string(250, 'e');
  const std::string e = conflict_copy_name(ext_path, "pc", 0, "", 1);
  // Without its stem the name would still need 31 + 251 = 282 bytes, so the extension has to lose
  // at least 27.
  EXPECT_LE(e.size(), 255u);
  EXPECT_TRUE(e.starts_with(" (Zu Sync pc"));
}

// The rejected names have another extension, a slash inside the parentheses or another folder, and
// a file is not a copy of itself.
TEST(IsConflictCopyOf, ByName) {
  EXPECT_TRUE(is_conflict_copy_of("notes/plan.txt", "notes/plan (Zu Sync PC 2026-03-02 090507 3fa9c1).txt"));
  EXPECT_TRUE(is_conflict_copy_of("notes/plan.txt", conflict_copy_name("notes/plan.txt", "x", 5, "", 3)));
  EXPECT_FALSE(is_conflict_copy_of("notes/plan.txt", "notes/plan (Zu Sync PC 2026).md"));
  EXPECT_FALSE(is_conflict_copy_of("notes/plan.txt", "notes/plan (Zu Sync a/b).txt"));
  EXPECT_FALSE(is_conflict_copy_of("notes/plan.txt", "other/plan (Zu Sync PC).txt"));
  EXPECT_FALSE(is_conflict_copy_of("notes/plan.txt", "notes/plan.txt"));
}

// Names cut to 255 bytes are still copies of their file, and every copy name
// starts with the prefix the clean-up searches by.
TEST(IsConflictCopyOf, ShortenedNames) {
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\u00e9";
  const std::string long_stem = "dir/" + std::string(250, 's') + ".txt";
  const std::string long_ext = "a." + std::string(250, 'e');
  // With "pc" and a hash the name takes 203 + 38 = 241 bytes and stays whole; with 32 W's, a hash
  // and number 3 it would take 273, so the stem loses 18.
  const std::string near_limit = std::string(200, 'n') + ".md";  // cut only by long labels
  const std::string sha = "abcdef0123";
  struct Case {
    std::string path, device;
    std::string sha;
    unsigned n;
  } cases[] = {
      {long_stem, "Office PC", sha, 1},
      {long_stem, "Office PC", sha, 2},
      {long_stem, "Office PC", "", 999},
      {long_stem, std::string(40, 'L'), sha, 17},
      {long_stem, "\u00e9\u00e9\u00e9 d\u00e9vice", sha, 1},
      {wide + ".md", "pc", "", 1},
      {long_ext, "pc", "", 1},
      {long_ext, "pc", sha, 5},
      {near_limit, "pc", sha, 1},
      {near_limit, std::string(32, 'W'), sha, 3},
      {"notes/plan.txt", "Office PC", sha, 1},
  };
  for (const auto& c : cases) {
    const std::string name = conflict_copy_name(c.path, c.device, kMarch2, c.sha, c.n);
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_conflict_copy_of(c.path, name));
    EXPECT_TRUE(name.starts_with(conflict_copy_prefix(c.path)));
    // Another file of the same folder does not claim it.
    EXPECT_FALSE(is_conflict_copy_of(std::string(split_conflict_path(c.path).dir) + "other.txt", name));
  }
  // A short name that only shares a cut stem is no copy.
  EXPECT_FALSE(is_conflict_copy_of(long_stem, "dir/sss (Zu Sync pc 2026-03-02 090507).txt"));
  // At 200 + 13 + 4 = 217 bytes this name had room for more of the stem, so the limit cannot
  // explain its short stem.
  EXPECT_FALSE(is_conflict_copy_of(long_stem, "dir/" + std::string(200, 's') + " (Zu Sync pc).txt"));
  // Uncut names keep the marker in the prefix, so the range stays narrow.
  EXPECT_EQ(conflict_copy_prefix("notes/plan.txt"), "notes/plan (Zu Sync ");
  EXPECT_TRUE(conflict_copy_prefix(long_stem).starts_with("dir/sss"));
  // The stem "a" is given up in these copies and the path has no folder, so the expected prefix is
  // empty. It still matches their names, but a search by it narrows nothing.
  EXPECT_EQ(conflict_copy_prefix(long_ext), "");
}

}  // namespace
}  // namespace zu::sync
