/*
 * Checks how temporary folders are made, filled, moved and removed, and that removal copes with
 * awkward content without touching anything outside. The largest test goes through a table of
 * cases: for each, a child process gives up root's bypass of permissions, fills a folder, lets its
 * destructor run and writes a verdict to a file. The parent reads that file and then checks the
 * neighbouring files the case might have harmed. Paths are inspected without following links, so a
 * leftover dangling link still counts as present.
 */
#include "zu/testing/temp_dir.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "zu/testing/crash.hpp"
#include "zu/testing/env.hpp"

namespace {

namespace fs = std::filesystem;
using zu::testing::remove_tree;
using zu::testing::ScopedEnv;
using zu::testing::ScopedUmask;
using zu::testing::TempDir;

// Of the path itself, never of what a link names.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }
// permissions() uses the usual octal values, so the result compares directly with numbers such as
// 0700.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions()); }

// A file that cannot be opened reads as empty, so a missing verdict fails its comparison instead
// of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Root passes every permission check, so folders made unreadable would prove
// nothing: the removal runs in a child that gave up the capabilities that
// bypass them (it still owns the files, as a test's user does).
void give_up_permission_bypass() {
  if (::geteuid() != 0) return;
  // Pid 0 means the calling thread. Version 3 of this interface spreads the capabilities over two
  // 32-bit words, hence the array of two below.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // Ending the child here means the test body never returns and no verdict is written, so a run
  // that kept root's powers cannot pass.
  if (::syscall(SYS_capget, &header, data) != 0) ::_exit(90);
  // cap / 32 picks the word and cap % 32 the bit: CAP_DAC_OVERRIDE is 1, so bit 1 of word 0 is
  // cleared. Permission checks look at the effective set, so clearing that one is enough.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(91);
}

TEST(TempDir, IsAPrivateNewFolderUnderTmpdir) {
  // Declared first, so it is destroyed last, after the two folders inside it are gone and TMPDIR
  // is back.
  TempDir outer("zu-outer");
  ScopedEnv env("TMPDIR", outer.path().string());
  // With nothing masked, a folder made with default permissions would be open to all. The 0700
  // checked below must therefore come from the code that makes it.
  ScopedUmask open_mask(0);
  TempDir a("zu-probe");
  TempDir b("zu-probe");
  EXPECT_EQ(a.path().parent_path(), outer.path());
  EXPECT_TRUE(a.path().filename().string().starts_with("zu-probe-")) << a.path();
  EXPECT_NE(a.path(), b.path());
  EXPECT_TRUE(fs::is_directory(a.path()));
  EXPECT_EQ(mode_of(a.path()), 0700u);
  EXPECT_TRUE(fs::is_empty(a.path()));
}

TEST(TempDir, WithoutTmpdirGoesToTmp) {
  // An empty TMPDIR has to count as unset; used as it stands, it would name no folder. The cast
  // gives both list elements the same type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env;
    if (value != nullptr)
      env.set("TMPDIR", value);
    else
      env.unset("TMPDIR");
    TempDir d;
    EXPECT_EQ(d.path().parent_path(), fs::path("/tmp"));
  }
}

TEST(TempDir, RefusesWhenTheFolderCannotBeMade) {
  TempDir outer;
  ScopedEnv env("TMPDIR", (outer / "missing").string());
  // The parent folder does not exist. It must be reported, not created on the way.
  EXPECT_THROW(TempDir("zu-x"), std::system_error);
}

TEST(TempDir, IsRemovedWithWhatTestsLeaveInIt) {
  // Each case leaves something awkward below the folder; the folder must be
  // gone afterwards, and nothing outside it touched.
  using Leave = std::function<void(const fs::path& dir, const fs::path& outside)>;
  // A folder x holding x/inner/f, the two folders then given these modes.
  const auto locked = [](mode_t outer, mode_t inner) -> Leave {
    // Captures by copy, because the returned function runs after the call to locked has ended and
    // its parameters are gone.
    return [=](const fs::path& d, const fs::path&) {
      // Everything is created first, then x/inner gets its mode, then x. The other way round, a
      // closed x would block the way to x/inner.
      fs::create_directories(d / "x/inner");
      std::ofstream(d / "x/inner/f") << "x";
      ::chmod((d / "x/inner").c_str(), inner);
      ::chmod((d / "x").c_str(), outer);
    };
  };
  // Emptying a folder takes read permission to list it and write plus execute to unlink in it. The
  // modes below each take away some of that: 0500 forbids changes, 0300 forbids listing, 0600
  // forbids entering. The owner can win them back with chmod, which is what removal has to do.
  struct Case {
    const char* name;
    Leave leave;
  } cases[] = {
      {"files and folders",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "a/b/c");
         std::ofstream(d / "a/b/c/f") << "x";
         std::ofstream(d / "top") << "y";
       }},
      {"read-only folders", locked(0500, 0500)},
      {"folders without any permission", locked(0, 0)},
      {"a folder that cannot be listed", locked(0300, 0700)},
      {"a folder that cannot be entered", locked(0600, 0700)},
      {"a read-only folder inside a usable one", locked(0700, 0500)},
      {"the folder itself read-only",
       [](const fs::path& d, const fs::path&) {
         std::ofstream(d / "f") << "x";
         ::chmod(d.c_str(), 0500);
       }},
      {"the folder itself without permissions",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "sub");
         ::chmod(d.c_str(), 0);
       }},
      {"read-only file", [](const fs::path& d, const fs::path&) {
         // Unlinking asks for permission on the folder, not on the file, so mode 0 on the file
         // must not matter.
         std::ofstream(d / "f") << "x";
         ::chmod((d / "f").c_str(), 0);
       }},
      {"dangling links",
       [](const fs::path& d, const fs::path&) {
         // A link to nothing, a relative one that leads nowhere and one that names itself.
         // Following any of them fails, so each must be removed as a link.
         fs::create_symlink(d / "nowhere", d / "dangling");
         fs::create_directories(d / "sub");
         fs::create_symlink("../gone/too", d / "sub/relative");
         fs::create_symlink("loop", d / "loop");
       }},
      {"links to what is outside",
       [](const fs::path& d, const fs::path& out) {
         // Removal that followed one of these links would delete keep or locked/inside, which the
         // parent reads afterwards.
         fs::create_directory_symlink(out, d / "to-folder");
         fs::create_symlink(out / "keep", d / "to-file");
         fs::create_directories(d / "sub");
         fs::create_directory_symlink(out, d / "sub/again");
       }},
      {"link to an outside folder that is read-only",
       [](const fs::path& d, const fs::path& out) {
         // A chmod through this link would open up the outside folder, so the parent also checks
         // that its mode is still 0500.
         fs::create_directory_symlink(out / "locked", d / "locked");
       }},
      {"fifo and socket",
       [](const fs::path& d, const fs::path&) {
         ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string p = (d / "sock").string();
         // Strictly less leaves room for the terminating zero, which the zeroed address already
         // holds.
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         p.copy(addr.sun_path, p.size());
         // bind creates the file. Closing the socket does not remove it, so the name is left for
         // the destructor.
         ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       }},
      {"deep nesting",
       [](const fs::path& d, const fs::path&) {
         fs::path p = d;
         // A hundred times "/level" adds 600 characters to the path, and the deepest folder is
         // read-only as well.
         for (int i = 0; i < 100; ++i) p /= "level";
         fs::create_directories(p);
         std::ofstream(p / "f") << "x";
         ::chmod(p.c_str(), 0500);
       }},
      {"already removed by the test", [](const fs::path& d, const fs::path&) { fs::remove_all(d); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base("zu-remove");
    const fs::path outside = base / "outside";
    // Built afresh for each case, so damage done by one cannot hide in the next.
    fs::create_directories(outside / "locked");
    std::ofstream(outside / "keep") << "kept";
    std::ofstream(outside / "locked/inside") << "kept too";
    ::chmod((outside / "locked").c_str(), 0500);
    const auto r = zu::testing::run_until_crash([&] {
      // Has to come before the folder is made and removed, or root would get past every mode set
      // by the case.
      give_up_permission_bypass();
      fs::path made;
      {
        // The inner block makes the destructor run before the verdict is taken, and made keeps the
        // path beyond it.
        TempDir d("zu-case");
        made = d.path();
        c.leave(d.path(), outside);
      }
      // The verdict goes where the parent can read it: the child's exit tells
      // only whether the body came back.
      std::ofstream(base / "verdict") << (present(made) ? "left behind" : "gone");
    });
    ASSERT_EQ(r.end, zu::testing::CrashResult::End::Returned) << r.describe();
    EXPECT_EQ(slurp(base / "verdict"), "gone");
    EXPECT_EQ(slurp(outside / "keep"), "kept");
    EXPECT_EQ(slurp(outside / "locked/inside"), "kept too");
    EXPECT_EQ(mode_of(outside / "locked"), 0500u);
  }
}

TEST(RemoveTree, RemovesALinkNotWhatItNames) {
  TempDir base;
  fs::create_directories(base / "target/sub");
  std::ofstream(base / "target/sub/f") << "x";
  fs::create_directory_symlink(base / "target", base / "link");
  EXPECT_TRUE(remove_tree(base / "link"));
  EXPECT_FALSE(present(base / "link"));
  EXPECT_TRUE(present(base / "target/sub/f"));
  // Nothing there counts as success, since what matters is that the path is gone afterwards.
  EXPECT_TRUE(remove_tree(base / "missing"));
  EXPECT_TRUE(remove_tree(base / "target/sub/f"));
  EXPECT_FALSE(present(base / "target/sub/f"));
  EXPECT_TRUE(present(base / "target/sub"));
}

TEST(RemoveTree, SaysWhenSomethingStays) {
  TempDir base;
  // Removing child means changing parent, which 0500 forbids. The child process is given only the
  // path of child, so it has to report false, not loosen the folder above.
  fs::create_directories(base / "parent/child");
  ::chmod((base / "parent").c_str(), 0500);
  const auto r = zu::testing::run_until_crash([&] {
    give_up_permission_bypass();
    // A folder it may not change: what is inside cannot go, and it says so.
    const bool removed = remove_tree(base / "parent" / "child");
    std::ofstream(base / "verdict") << (removed ? "true" : "false");
  });
  ::chmod((base / "parent").c_str(), 0700);
  ASSERT_EQ(r.end, zu::testing::CrashResult::End::Returned) << r.describe();
  EXPECT_EQ(slurp(base / "verdict"), "false");
  EXPECT_TRUE(present(base / "parent/child"));
}

TEST(TempDir, WritesFilesWithExactBytesAndMode) {
  TempDir d;
  // The length is given because the text contains a zero byte, where the plain constructor would
  // stop.
  const std::string bytes("a\0b\xff\n", 5);
  // Creating a file with 0644 under umask 077 would give 0600, so the exact mode must be set apart
  // from creation. With 0400 the bytes must still get in although the file ends up read-only.
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0644}, {0, 0600}, {077, 0755}, {0, 0400}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    ScopedUmask mask(c.umask);
    // A new folder name each round, so write has to create both missing levels every time.
    const fs::path rel = "sub" + std::to_string(i) + "/deeper/file";
    const fs::path p = d.write(rel, bytes, c.mode);
    EXPECT_EQ(p, d.path() / rel);
    EXPECT_EQ(slurp(p), bytes);
    EXPECT_EQ(mode_of(p), c.mode);
    ++i;
  }
  // Replacing a longer file leaves none of the old bytes.
  d.write("f", std::string(100, 'x'));
  const std::vector<std::uint8_t> shorter{1, 2, 3};
  EXPECT_EQ(slurp(d.write("f", shorter)), std::string("\x01\x02\x03"));
  EXPECT_EQ(mode_of(d / "f"), 0644u);
}

TEST(TempDir, WriteFailsLoudly) {
  TempDir d;
  d.write("file", "x");
  // "file" is a regular file and cannot serve as a folder; further down, a folder cannot be
  // replaced by a file.
  EXPECT_THROW(d.write("file/inside", "y"), std::system_error);
  fs::create_directories(d / "folder");
  EXPECT_THROW(d.write("folder", "y"), std::system_error);
}

TEST(TempDir, MovesOwnership) {
  fs::path where;
  {
    TempDir a;
    where = a.path();
    TempDir b(std::move(a));
    // The empty path marks an object that owns nothing, so the folder is not removed when a goes.
    EXPECT_TRUE(a.path().empty());
    EXPECT_EQ(b.path(), where);
    TempDir c;
    const fs::path c_was = c.path();
    c = std::move(b);
    EXPECT_FALSE(present(c_was)) << "the folder it held is removed when it takes another";
    EXPECT_EQ(c.path(), where);
    EXPECT_TRUE(present(where));
  }
  EXPECT_FALSE(present(where));
}

}  // namespace
