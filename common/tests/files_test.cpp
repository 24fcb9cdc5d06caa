/*
 * Exercises atomic file replacement, size-limited reading and private folders on a real file
 * system. The tests share a fixture that gives each one its own temporary folder; they prepare it
 * with plain system calls, run the zu functions and inspect the result with helpers that bypass
 * the code under test. Faults come from hooks placed in a Faults object, which is moved into a
 * ScopedFileFaults and stays in force until that scope ends. The hooks capture test locals by
 * reference, so those locals have to be declared before the scope. Most write tests then compare
 * the target's bytes, look for a leftover temporary file and, where descriptors could leak, count
 * them before and after.
 */
#include "zu/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using zu::file_faults::Faults;
using zu::file_faults::ScopedFileFaults;
using zu::file_faults::Step;
using zu::testing::ScopedUmask;

// Helpers that go straight to the system, so the code under test never checks itself.
std::string slurp(const fs::path& p) {
  // A file that cannot be opened comes back as an empty string, the same as an empty file. Where
  // that difference matters, a test needs a type or mode check beside the byte comparison.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ASSERT macros return from the function they stand in, so this has to return void, and a failure
// here ends the helper but not the calling test.
void put(const fs::path& p, std::string_view bytes, mode_t mode = 0644) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the stream's buffer. The state is checked after it because a write error may
  // show up only then.
  out.close();
  ASSERT_TRUE(out) << p;
  // The stream creates files under the current umask and keeps the mode of a file that was already
  // there, so the wanted mode is set explicitly. Doing it last also allows modes such as 0000.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// Uses lstat, so a symlink counts as present even when it points nowhere.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so the result
  // compares directly with values such as 0600.
  return st.st_mode & 07777;
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The count includes the descriptor the directory iterator itself holds open. It is therefore
// useful only when compared with another count taken the same way.
int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

fs::path tmp_of(const fs::path& target) {
  fs::path t = target;
  // Appends to the text of the path with no separator: "dir/file" becomes "dir/file.tmp", a
  // sibling in the same folder. Using / here would name a child of the target instead.
  t += ".tmp";
  return t;
}

std::string err_text(int e) { return std::strerror(e); }

// Bytes that catch truncation at a NUL and off-by-one copies.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Because 131 is odd, any 256 bytes in a row hold every byte value once, NUL included; the
  // sequence begins 7, 138, 13. It repeats after 256 bytes, so the string's length matters in
  // comparisons too.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
  return s;
}

class FilesTest : public testing::Test {
 protected:
  // Must stay above dir_: members are initialised in declaration order, and dir_ takes its path
  // from this one.
  zu::testing::TempDir tmp_{"zu-files"};
  fs::path dir_ = tmp_.path();
};

// ---- write_file_atomic -----------------------------------------------------

TEST_F(FilesTest, NewFileGetsContentAndExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // A mode passed at creation is cut by the umask: 0644 under 077 would give 0600, and 0600 under
  // 0777 would give 0. Those rows pass only if the mode is also set by a call the umask does not
  // affect.
  const Case cases[] = {
      {022, 0600}, {077, 0600}, {022, 0644}, {077, 0644}, {0777, 0600}, {0, 0640},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " mode " << c.mode);
    const fs::path target = dir_ / ("file" + std::to_string(i++));
    const std::string bytes = pattern(777);
    zu::AtomicWriteOptions opts;
    if (c.mode != 0600) opts.mode = c.mode;  // 0600 rows use the default
    {
      // The umask belongs to the whole process, so this scope covers just the call under test.
      ScopedUmask um(c.umask);
      auto r = zu::write_file_atomic(target, bytes, opts);
      ASSERT_TRUE(r) << r.error().text();
    }
    EXPECT_TRUE(is_regular(target));
    EXPECT_EQ(slurp(target), bytes);
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_FALSE(present(tmp_of(target)));
  }
}

TEST_F(FilesTest, ReplacesExistingFileWithoutTouchingTheOldInode) {
  struct Case {
    const char* name;
    std::string old_bytes;
    std::string new_bytes;
  };
  const Case cases[] = {
      {"shorter", "old contents, rather longer than the new", "new"},
      {"from empty", "", "something"},
      {"to empty", "something", ""},
      {"large binary", pattern(1 << 20), pattern((1 << 20) + 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "replace";
    put(target, c.old_bytes, 0644);
    // A reader holding the old file must keep seeing the old bytes.
    const int old_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(old_fd, &before), 0);

    auto r = zu::write_file_atomic(target, c.new_bytes);
    ASSERT_TRUE(r) << r.error().text();

    EXPECT_EQ(slurp(target), c.new_bytes);
    // The old file had 0644; a replacement takes the mode from the options, here the default, and
    // does not inherit the old one.
    EXPECT_EQ(mode_of(target), 0600u);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // The descriptor still open on the old file keeps its inode allocated, so the number cannot be
    // reused for the new file. Closing old_fd before this point would make the comparison
    // unreliable.
    EXPECT_NE(after.st_ino, before.st_ino);
    // One byte more than the old text, so a file that had grown would show. With empty old
    // contents the buffer is one byte, pread returns 0 and the string shrinks to empty.
    std::string seen(c.old_bytes.size() + 1, '\0');
    const ssize_t n = ::pread(old_fd, seen.data(), seen.size(), 0);
    ASSERT_GE(n, 0);
    seen.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(seen, c.old_bytes);
    ::close(old_fd);
    EXPECT_FALSE(present(tmp_of(target)));
  }
}

TEST_F(FilesTest, ShortAndInterruptedWritesStillWriteEverything) {
  struct Case {
    const char* name;
    // Given the call number, the real write to perform or a fault.
    std::function<ssize_t(int call, int fd, const void* p, std::size_t n)> write;
  };
  const Case cases[] = {
      {"one byte per call", [](int, int fd, const void* p, std::size_t) { return ::write(fd, p, 1); }},
      {"EINTR before every write",
       [](int call, int fd, const void* p, std::size_t n) -> ssize_t {
         // Calls 0, 2, 4 and so on fail before writing anything, and the odd ones write at most
         // 100 bytes. The writer has to retry from the same position after an interruption and
         // move on only by the count returned.
         if (call % 2 == 0) {
           errno = EINTR;
           return -1;
         }
         return ::write(fd, p, std::min<std::size_t>(n, 100));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "short";
    put(target, "old");
    const std::string bytes = pattern(3000);
    int calls = 0;
    bool all_cloexec = true;
    Faults f;
    f.write = [&](int fd, const void* p, std::size_t n) {
      // Looked at inside the hook because the descriptor is open only while the write is under
      // way. The flag keeps the file from leaking into a program started by another thread.
      all_cloexec = all_cloexec && (::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      return c.write(calls++, fd, p, n);
    };
    ScopedFileFaults faults(std::move(f));
    auto r = zu::write_file_atomic(target, bytes);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(slurp(target), bytes);
    // With 3000 bytes, the first case needs 3000 calls and the second 30 writes plus 30
    // interruptions, 60 in all. The bound of 30 proves that the hook was used and the work really
    // was split.
    EXPECT_GE(calls, 30);
    EXPECT_TRUE(all_cloexec);
  }
}

TEST_F(FilesTest, NoSpaceWhileWritingKeepsTheTargetAndRemovesTheTemp) {
  const fs::path target = dir_ / "full";
  put(target, "old bytes");
  const int fds = open_fd_count();
  int calls = 0;
  Faults f;
  f.write = [&](int fd, const void* p, std::size_t) -> ssize_t {
    // Three bytes reach the disk before the failure, so there is a partly written temporary file
    // to clean up, not merely an empty one.
    if (calls++ == 0) return ::write(fd, p, 3);
    errno = ENOSPC;
    return -1;
  };
  {
    ScopedFileFaults faults(std::move(f));
    auto r = zu::write_file_atomic(target, "new bytes that do not fit");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "writing " + tmp_of(target).string() + ": " + err_text(ENOSPC));
  }
  EXPECT_EQ(slurp(target), "old bytes");
  EXPECT_FALSE(present(tmp_of(target)));
  // The error path has to close the temporary file's descriptor as well as remove its name; the
  // count taken before the fault shows that it did.
  EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(FilesTest, FailureAtEachStepIsReportedAndCleanedUp) {
  struct Case {
    Step step;
    const char* prefix;  // how the error starts
    // True just for the folder sync, which comes after the rename: the call reports an error
    // although the target already holds the new bytes. A caller must not take a failure to mean
    // that the old file is still in place.
    bool new_bytes_in_place;
  };
  const Case cases[] = {
      {Step::Open, "creating ", false},   {Step::Write, "writing ", false},
      {Step::Sync, "syncing ", false},    {Step::Close, "closing ", false},
      {Step::ReadBack, "reading back ", false}, {Step::Rename, "renaming ", false},
      {Step::SyncDir, "syncing folder ", true},
  };
  const fs::path target = dir_ / "target";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(zu::file_faults::step_name(c.step)));
    put(target, "old");
    const int fds = open_fd_count();
    Faults f;
    // The hook is asked at each step and answers with the errno to fail with, or 0 to let the step
    // go ahead.
    f.fail_at = [&](Step s) { return s == c.step ? EIO : 0; };
    {
      ScopedFileFaults faults(std::move(f));
      zu::AtomicWriteOptions opts;
      // Without this the read-back step would be skipped, and its row in the table would have no
      // failure to report.
      opts.verify = true;
      auto r = zu::write_file_atomic(target, "new", opts);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith(c.prefix));
      EXPECT_THAT(r.error().message(), EndsWith(": " + err_text(EIO)));
      // The steps up to the rename name the temporary file; the folder sync names the folder,
      // since the temporary name is gone by then.
      EXPECT_THAT(r.error().message(),
                  HasSubstr(c.step == Step::SyncDir ? dir_.string() : tmp_of(target).string()));
    }
    EXPECT_EQ(slurp(target), c.new_bytes_in_place ? "new" : "old");
    EXPECT_FALSE(present(tmp_of(target)));
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST_F(FilesTest, NestedFaultScopesRestoreTheOuterOne) {
  const fs::path target = dir_ / "nested";
  Faults outer;
  outer.fail_at = [](Step s) { return s == Step::Write ? ENOSPC : 0; };
  {
    ScopedFileFaults a(std::move(outer));
    EXPECT_FALSE(zu::write_file_atomic(target, "x"));
    {
      // An empty set of faults hides the outer one instead of adding to it, so the write succeeds
      // although the outer scope still asks for ENOSPC. The write after this block fails again,
      // which shows that the outer hooks came back.
      ScopedFileFaults b(Faults{});
      EXPECT_TRUE(zu::write_file_atomic(target, "inner"));
    }
    EXPECT_FALSE(zu::write_file_atomic(target, "y"));
  }
  EXPECT_TRUE(zu::write_file_atomic(target, "after"));
  EXPECT_EQ(slurp(target), "after");
}

TEST_F(FilesTest, VerifyCatchesWhatWasNotWritten) {
  const fs::path target = dir_ / "verified";
  struct Case {
    const char* name;
    // Alters in place the text that was read back, while the file on disk stays right. A changed
    // byte, a shorter text and a longer text each have to count as a difference.
    std::function<void(std::string&)> corrupt;
  };
  const Case cases[] = {
      {"flipped byte", [](std::string& s) { s[s.size() / 2] ^= 0x01; }},
      {"lost last byte", [](std::string& s) { s.pop_back(); }},
      {"extra byte", [](std::string& s) { s.push_back('\0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(target, "old");
    Faults f;
    f.corrupt_read_back = c.corrupt;
    ScopedFileFaults faults(std::move(f));
    zu::AtomicWriteOptions opts;
    opts.verify = true;
    auto r = zu::write_file_atomic(target, "the new bytes", opts);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("reading back " + tmp_of(target).string()));
    EXPECT_THAT(r.error().message(), HasSubstr("differ"));
    EXPECT_EQ(slurp(target), "old");
    EXPECT_FALSE(present(tmp_of(target)));
  }

  // The check runs only when asked for, and passes on an honest write.
  int read_backs = 0;
  Faults counting;
  // Leaves the text alone and counts the calls, so an honest write still passes the check.
  counting.corrupt_read_back = [&](std::string&) { ++read_backs; };
  ScopedFileFaults faults(std::move(counting));
  ASSERT_TRUE(zu::write_file_atomic(target, "unverified"));
  EXPECT_EQ(read_backs, 0);
  zu::AtomicWriteOptions opts;
  opts.verify = true;
  auto r = zu::write_file_atomic(target, pattern(70000), opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_backs, 1);
  EXPECT_EQ(slurp(target), pattern(70000));
}

// The read-back compares in pieces: files around and past a piece's size pass,
// and a file that differs anywhere, or is longer or shorter, fails, with the
// write layer altering what reaches the file (the read-back itself untouched).
TEST_F(FilesTest, VerifyComparesLargeFilesPieceByPiece) {
  const fs::path target = dir_ / "large";
  // 262144 bytes. The sizes below test the boundaries only as long as this equals the piece size
  // the read-back uses.
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  zu::AtomicWriteOptions opts;
  opts.verify = true;
  // Covers an empty file, one byte, one below, at and above a piece, and 786439 bytes, which is
  // three whole pieces and a last one of 7 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 7}) {
    SCOPED_TRACE(size);
    auto r = zu::write_file_atomic(target, pattern(size), opts);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(slurp(target), pattern(size));
  }
  struct Case {
    const char* name;
    std::function<std::string(std::string)> alter;  // what reaches the file instead
  };
  const Case cases[] = {
      {"byte changed in the second piece",
       [](std::string s) { return s.replace(kPiece + 5, 1, 1, static_cast<char>(s[kPiece + 5] ^ 0x01)); }},
      {"last byte changed", [](std::string s) { s.back() ^= 0x01; return s; }},
      {"one byte more", [](std::string s) { return s + "x"; }},
      {"a piece more", [](std::string s) { return s + std::string(kPiece, 'y'); }},
      {"last byte missing", [](std::string s) { s.pop_back(); return s; }},
  };
  // 524388 bytes: two whole pieces and 100 bytes of a third. Offset kPiece + 5 then falls in the
  // second piece, and the last byte in a short final one.
  const std::string bytes = pattern(2 * kPiece + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(target, "old");
    const std::string on_disk = c.alter(bytes);
    Faults f;
    // The whole text arrives in one call; the file gets the altered text.
    f.write = [&](int fd, const void*, std::size_t n) -> ssize_t {
      // Writes the altered text but reports the length it was handed, so the writer believes the
      // write succeeded and only the comparison can notice. This depends on a single call: a
      // second one would append the altered text again.
      if (::write(fd, on_disk.data(), on_disk.size()) != static_cast<ssize_t>(on_disk.size())) return -1;
      return static_cast<ssize_t>(n);
    };
    ScopedFileFaults faults(std::move(f));
    auto r = zu::write_file_atomic(target, bytes, opts);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("differ"));
    EXPECT_EQ(slurp(target), "old");
    EXPECT_FALSE(present(tmp_of(target)));
  }
}

// Another writer swapping the temporary file between our steps (writes to one
// target should be serialized, but a mistake must not install foreign bytes).
TEST_F(FilesTest, SwappedTempFileIsNeverInstalled) {
  struct Case {
    Step swap_before;
    bool verify;
    const char* prefix;
  };
  // The rename is tried with and without verify, because refusing a swapped file must not depend
  // on the optional read-back.
  const Case cases[] = {
      {Step::ReadBack, true, "reading back "},
      {Step::Rename, false, "renaming "},
      {Step::Rename, true, "renaming "},
  };
  const fs::path target = dir_ / "swapped";
  const fs::path other = dir_ / "other";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(zu::file_faults::step_name(c.swap_before)));
    put(target, "old");
    Faults f;
    // Used here as a callback that runs just before a step. It returns 0, so the step itself goes
    // ahead and meets the swapped file.
    f.fail_at = [&](Step s) {
      if (s == c.swap_before) {
        // Even the very bytes we wrote, in another file, are not what was synced.
        put(other, "the new bytes", 0600);
        // The temporary name now leads to a different inode with identical bytes. Comparing
        // contents would find nothing wrong, so the refusal has to rest on the identity of the
        // file.
        fs::rename(other, tmp_of(target));
      }
      return 0;
    };
    ScopedFileFaults faults(std::move(f));
    zu::AtomicWriteOptions opts;
    opts.verify = c.verify;
    auto r = zu::write_file_atomic(target, "the new bytes", opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.prefix + tmp_of(target).string() + ": the file was replaced");
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(slurp(tmp_of(target)), "the new bytes") << "the other writer's file was removed";
    // The write left this file alone because it belongs to someone else, so the test removes it
    // before the next case.
    fs::remove(tmp_of(target));
  }
}

TEST_F(FilesTest, CrashAtAnyStepLeavesOldOrNewBytesAndTheNextWriteSucceeds) {
  struct Case {
    const char* name;
    Step step;
    bool byte_at_a_time;  // crash after the first of many writes
    // The crash takes effect once the step has been carried out: after "rename" the new bytes are
    // in place, and after "open" the temporary file exists.
    bool renamed;         // the crash came after the rename
  };
  const Case cases[] = {
      {"open", Step::Open, false, false},          {"first write", Step::Write, true, false},
      {"write", Step::Write, false, false},        {"sync", Step::Sync, false, false},
      {"close", Step::Close, false, false},        {"read-back", Step::ReadBack, false, false},
      {"rename", Step::Rename, false, true},       {"sync-dir", Step::SyncDir, false, true},
  };
  // The texts differ in their first byte and in length, 104 against 204 bytes, so neither a
  // mixture nor a cut-off copy could pass for one of them.
  const std::string old_bytes = "old " + pattern(100);
  const std::string new_bytes = "new " + pattern(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "crash";
    const fs::path temp = tmp_of(target);
    put(target, old_bytes, 0600);
    const int fds = open_fd_count();
    {
      Faults f;
      f.crash_at = [&](Step s) { return s == c.step; };
      // One byte per call makes the crash hit after the first of 204 writes, leaving a temporary
      // file that holds just "n".
      if (c.byte_at_a_time)
        f.write = [](int fd, const void* p, std::size_t) { return ::write(fd, p, 1); };
      ScopedFileFaults faults(std::move(f));
      zu::AtomicWriteOptions opts;
      opts.verify = true;
      auto r = zu::write_file_atomic(target, new_bytes, opts);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("injected crash"));
    }
    // The simulated crash leaves files as they are, but the process lives on, so descriptors still
    // have to be closed.
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(slurp(target), c.renamed ? new_bytes : old_bytes);
    // Nothing was cleaned up: the temporary file is still there for the next writer.
    EXPECT_EQ(present(temp), !c.renamed);
    if (c.byte_at_a_time) {
      EXPECT_EQ(slurp(temp), new_bytes.substr(0, 1));
    }

    // The faults are gone by now. In the cases that crashed before the rename, this write finds a
    // stale temporary file at its path and has to get past it.
    auto r = zu::write_file_atomic(target, "third");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(slurp(target), "third");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(present(temp));
  }
}

TEST_F(FilesTest, SymlinkPlantedAtTheTempPathIsNeverFollowed) {
  struct Case {
    const char* name;
    bool victim_exists;
  };
  // Opening the temporary path through the link would overwrite the victim in the first case and
  // create it in the second.
  for (const Case& c : {Case{"victim exists", true}, Case{"dangling", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "target";
    const fs::path victim = dir_ / "victim";
    fs::remove(victim);
    if (c.victim_exists) put(victim, "precious", 0644);
    // Removing a path that does not exist is not an error for fs::remove, so this also works when
    // there is nothing to clear.
    fs::remove(tmp_of(target));
    fs::create_symlink(victim, tmp_of(target));

    auto r = zu::write_file_atomic(target, "new");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(is_regular(target));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_FALSE(present(tmp_of(target)));
    EXPECT_EQ(present(victim), c.victim_exists);
    if (c.victim_exists) {
      EXPECT_EQ(slurp(victim), "precious");
      // Catches a mode change made through the link: setting 0600 by path would have reached the
      // victim.
      EXPECT_EQ(mode_of(victim), 0644u);
    }
  }
}

TEST_F(FilesTest, SymlinkTargetIsReplacedNotWrittenThrough) {
  const fs::path target = dir_ / "link";
  const fs::path victim = dir_ / "victim";
  put(victim, "precious");
  fs::create_symlink(victim, target);
  ASSERT_TRUE(zu::write_file_atomic(target, "new"));
  // The check does not follow links, so it fails if the link is still there. The rename replaces
  // the link's own name, and the file it pointed to is not involved.
  EXPECT_TRUE(is_regular(target));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(victim), "precious");
}

TEST_F(FilesTest, CustomTempPathIsUsedInsteadOfTheDefault) {
  const fs::path target = dir_ / "target";
  const fs::path custom = dir_ / "target.partial";
  put(tmp_of(target), "sentinel");  // the default temp must stay untouched
  // Longer than the new text and with a looser mode, so reusing this file without truncating it or
  // resetting its mode would show in the checks below.
  put(custom, "stale leftover", 0666);
  int writes = 0;
  fs::path written_to;
  Faults f;
  f.write = [&](int fd, const void* p, std::size_t n) {
    ++writes;
    // The proc link gives the path the descriptor has at this moment. It must be read during the
    // write, since after the rename the same file goes by the target's name.
    written_to = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    return ::write(fd, p, n);
  };
  ScopedFileFaults faults(std::move(f));
  zu::AtomicWriteOptions opts;
  opts.temp = custom;
  auto r = zu::write_file_atomic(target, "new", opts);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(written_to, custom);
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(present(custom));
  EXPECT_EQ(slurp(tmp_of(target)), "sentinel");
}

TEST_F(FilesTest, SystemFailuresNameTheStepAndKeepTheFolderAsItWas) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> setup;  // returns the target
    const char* prefix;
    int err;  // 0: no errno text expected
  };
  const Case cases[] = {
      {"missing folder", [](const fs::path& d) { return d / "missing" / "t"; }, "creating ", ENOENT},
      {"target is a folder",
       [](const fs::path& d) {
         // The inner folder keeps the target from being empty, and finding it afterwards shows
         // that the failed rename removed nothing.
         fs::create_directories(d / "t" / "inside");
         return d / "t";
       },
       "renaming ", EISDIR},
      {"temp path is a folder",
       [](const fs::path& d) {
         // Here the obstacle sits at the temporary path. Unlinking a folder gives EISDIR on Linux,
         // so the write stops before it creates anything.
         fs::create_directories(d / "t.tmp" / "inside");
         return d / "t";
       },
       "removing stale ", EISDIR},
      {"no file name", [](const fs::path& d) { return d / "t" / ""; }, "writing ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sub = dir_ / c.name;
    fs::create_directory(sub);
    const fs::path target = c.setup(sub);
    // Both are noted before the call, because the checks after it depend on what was there at the
    // start: a folder must survive, and otherwise no temporary file may remain.
    const bool target_was_dir = is_real_dir(target);
    const bool temp_was_dir = is_real_dir(tmp_of(target));
    auto r = zu::write_file_atomic(target, "new");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.prefix));
    if (c.err) {
      EXPECT_THAT(r.error().message(), EndsWith(": " + err_text(c.err)));
    }
    if (target_was_dir) {
      EXPECT_TRUE(is_real_dir(target / "inside"));
    }
    if (temp_was_dir) {
      EXPECT_TRUE(is_real_dir(tmp_of(target) / "inside"));
    } else {
      EXPECT_FALSE(present(tmp_of(target)));
    }
  }
}

// ---- read_file ---------------------------------------------------------------

TEST_F(FilesTest, ReadFileHonoursTheSizeLimitExactly) {
  struct Case {
    std::size_t size;
    std::size_t max;
    bool fits;
  };
  // The limit is inclusive: 10 bytes fit a limit of 10 and 11 do not, and a limit of 0 still
  // accepts an empty file.
  const Case cases[] = {
      {0, 0, true},       {0, 10, true},     {1, 0, false},      {10, 10, true},
      {11, 10, false}, {4096, 4096, true}, {4097, 4096, false}, {5000, 100000, true},
      {1 << 20, 1 << 20, true}, {(1 << 20) + 1, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " max " << c.max);
    const fs::path p = dir_ / "data";
    const std::string bytes = pattern(c.size);
    put(p, bytes);
    auto r = zu::read_file(p, c.max);
    auto maybe = zu::read_file_if_exists(p, c.max);
    if (c.fits) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, bytes);
      ASSERT_TRUE(maybe) << maybe.error().text();
      // Two layers: the outer result tells success from failure, the inner optional tells present
      // from absent. Hence the double dereference on the next check.
      ASSERT_TRUE(maybe->has_value());
      EXPECT_EQ(**maybe, bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("too large"));
      EXPECT_THAT(r.error().message(), HasSubstr(p.string()));
      ASSERT_FALSE(maybe);
      EXPECT_THAT(maybe.error().message(), HasSubstr("too large"));
    }
  }
}

TEST_F(FilesTest, ReadFileDoesNotTrustTheReportedSize) {
  // /proc files report size 0 and still have content.
  auto r = zu::read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(*r, HasSubstr("Name:"));
  // A reported size of 0 would pass any limit, so the refusal has to come from counting the bytes
  // actually read.
  auto small = zu::read_file("/proc/self/status", 8);
  ASSERT_FALSE(small);
  EXPECT_THAT(small.error().message(), HasSubstr("too large"));
}

TEST_F(FilesTest, ReadFileFollowsSymlinks) {
  put(dir_ / "real", "contents");
  // Reading goes through a link to its file, whereas an atomic write replaces the link itself.
  fs::create_symlink(dir_ / "real", dir_ / "link");
  auto r = zu::read_file(dir_ / "link", 100);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "contents");
}

TEST_F(FilesTest, OnlyAMissingFileCountsAsAbsent) {
  const fs::path missing = dir_ / "missing";
  auto r = zu::read_file(missing, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opening " + missing.string() + ": " + err_text(ENOENT));
  auto maybe = zu::read_file_if_exists(missing, 100);
  ASSERT_TRUE(maybe) << maybe.error().text();
  // A missing file is a success that holds no value, so callers have to test the optional before
  // using it.
  EXPECT_FALSE(maybe->has_value());

  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> setup;
    int err;
  };
  // None of these is ENOENT, so both functions have to report an error. Taking one for absence
  // could make a caller start afresh over something that is there but unusable.
  const Case cases[] = {
      {"a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "folder");
         return d / "folder";
       },
       EISDIR},
      {"a path through a file",
       [](const fs::path& d) {
         put(d / "file", "x");
         return d / "file" / "child";
       },
       ENOTDIR},
      {"a symlink loop",
       [](const fs::path& d) {
         fs::create_symlink(d / "loop", d / "loop");
         return d / "loop";
       },
       ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = c.setup(dir_);
    auto plain = zu::read_file(p, 100);
    ASSERT_FALSE(plain);
    // Only the end of the message is compared, because the failing step can differ: Linux lets a
    // folder be opened for reading and gives EISDIR at the read.
    EXPECT_THAT(plain.error().message(), EndsWith(": " + err_text(c.err)));
    auto m = zu::read_file_if_exists(p, 100);
    ASSERT_FALSE(m) << "treated as missing";
    EXPECT_THAT(m.error().message(), EndsWith(": " + err_text(c.err)));
  }
}

TEST_F(FilesTest, UnreadableFileIsAnErrorNotAbsent) {
  // Root is not held back by permission bits, so the read would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads through permissions";
  const fs::path p = dir_ / "locked";
  put(p, "secret", 0000);
  auto m = zu::read_file_if_exists(p, 100);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), EndsWith(": " + err_text(EACCES)));
}

// ---- private folders ---------------------------------------------------------

TEST_F(FilesTest, CreatePrivateDirMakesEveryMissingLevel0700) {
  // Umask 0277 takes away the owner's write bit: 0700 becomes 0500, and an ordinary user could not
  // create the next level inside. Each level therefore needs its mode corrected before the one
  // below it is made.
  for (mode_t um : {mode_t{022}, mode_t{077}, mode_t{0277}, mode_t{0}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << um);
    const fs::path top = dir_ / ("u" + std::to_string(um));
    const fs::path leaf = top / "b" / "c";
    {
      ScopedUmask guard(um);
      auto r = zu::create_private_dir(leaf);
      ASSERT_TRUE(r) << r.error().text();
    }
    for (const fs::path& p : {top, top / "b", leaf}) {
      EXPECT_TRUE(is_real_dir(p)) << p;
      EXPECT_EQ(mode_of(p), 0700u) << p;
    }
    EXPECT_TRUE(zu::check_private_dir(leaf));
    // Again, now that it all exists.
    EXPECT_TRUE(zu::create_private_dir(leaf));
  }
}

TEST_F(FilesTest, CreatePrivateDirAcceptsExistingFoldersAsTheyAre) {
  const fs::path open_dir = dir_ / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  // The mode given to mkdir is cut by the umask, so it is set again to make the starting point
  // certain.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  ASSERT_TRUE(zu::create_private_dir(open_dir));
  // An existing folder is accepted without being tightened. Success here does not mean the folder
  // is private; check_private_dir would refuse this one.
  EXPECT_EQ(mode_of(open_dir), 0755u);

  // Only the levels it makes get 0700; a trailing slash is fine.
  auto r = zu::create_private_dir(open_dir / "new" / "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(mode_of(open_dir), 0755u);
  EXPECT_EQ(mode_of(open_dir / "new"), 0700u);

  // A symlinked parent is followed.
  fs::create_symlink(open_dir, dir_ / "via-link");
  // Links are followed among the parents only; the next test shows that one at the last level is
  // refused.
  r = zu::create_private_dir(dir_ / "via-link" / "deeper");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(is_real_dir(open_dir / "deeper"));
  EXPECT_EQ(mode_of(open_dir / "deeper"), 0700u);
}

TEST_F(FilesTest, CreatePrivateDirRefusesNonFoldersAndLeafSymlinks) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> setup;
    const char* says;
  };
  const Case cases[] = {
      {"file at the leaf",
       [](const fs::path& d) {
         put(d / "f", "x");
         return d / "f";
       },
       "not a folder"},
      {"file among the parents",
       [](const fs::path& d) {
         put(d / "f", "x");
         return d / "f" / "sub";
       },
       "not a folder"},
      {"symlink to a folder at the leaf",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         fs::create_symlink(d / "real", d / "link");
         return d / "link";
       },
       "symlink"},
      {"dangling symlink at the leaf",
       [](const fs::path& d) {
         fs::create_symlink(d / "nowhere", d / "link");
         return d / "link";
       },
       "symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, since several of them create the same names, "f" and "link".
    const fs::path sub = dir_ / c.name;
    fs::create_directory(sub);
    const fs::path p = c.setup(sub);
    auto r = zu::create_private_dir(p);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.says));
    EXPECT_THAT(r.error().message(), HasSubstr(sub.string()));
    // Matters for the dangling link: creating the folder through it would have made "nowhere". In
    // the other cases that name is simply unused.
    EXPECT_FALSE(present(sub / "nowhere"));
  }
  EXPECT_FALSE(zu::create_private_dir(""));
}

TEST_F(FilesTest, CheckPrivateDirLooksAtModeTypeAndOwner) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  // Any bit for group or others is enough to refuse, even a lone execute bit as in 0701. The
  // owner's own bits are not held to 0700, so 0500 passes.
  const Case cases[] = {
      {0700, true},  {0500, true},  {0755, false}, {0750, false},
      {0701, false}, {0710, false}, {0707, false}, {0702, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    const fs::path p = dir_ / "m";
    // Does nothing when the folder is left from the previous case; the chmod after it gives the
    // folder this case's mode.
    fs::create_directory(p);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    auto r = zu::check_private_dir(p);
    EXPECT_EQ(bool(r), c.ok);
    if (!c.ok) {
      char mode[8];
      // Four octal digits with a leading zero, so 0755 is looked for as "mode 0755".
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_THAT(r.error().message(), HasSubstr(std::string("mode ") + mode));
    }
  }

  const fs::path good = dir_ / "good";
  ASSERT_TRUE(zu::create_private_dir(good));
  // The folder behind the link would pass by itself, so the link is the one reason for the
  // refusal.
  fs::create_symlink(good, dir_ / "link");
  auto r = zu::check_private_dir(dir_ / "link");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("symlink"));

  // Mode 0600 gives nothing to group or others, so the file is refused for its type and not for
  // its permissions.
  put(dir_ / "file", "x", 0600);
  r = zu::check_private_dir(dir_ / "file");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not a folder"));

  r = zu::check_private_dir(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), EndsWith(": " + err_text(ENOENT)));
}

TEST_F(FilesTest, CheckPrivateDirRefusesAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const fs::path p = dir_ / "theirs";
  ASSERT_TRUE(zu::create_private_dir(p));
  // The folder keeps mode 0700, which leaves the owner as the only thing wrong with it. The number
  // need not belong to an existing account.
  ASSERT_EQ(::chown(p.c_str(), 12345, 12345), 0) << std::strerror(errno);
  auto r = zu::check_private_dir(p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("owned by uid 12345"));
}

TEST_F(FilesTest, FsyncDirNeedsAFolder) {
  EXPECT_TRUE(zu::fsync_dir(dir_));
  put(dir_ / "file", "x");
  struct Case {
    fs::path path;
    int err;
  };
  // A plain file has to be refused even though it could itself be synced, and the two errno values
  // keep a wrong type apart from a missing path.
  for (const Case& c : {Case{dir_ / "file", ENOTDIR}, Case{dir_ / "missing", ENOENT}}) {
    auto r = zu::fsync_dir(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_THAT(r.error().message(), HasSubstr(c.path.string()));
    EXPECT_THAT(r.error().message(), EndsWith(": " + err_text(c.err)));
  }
}

}  // namespace
