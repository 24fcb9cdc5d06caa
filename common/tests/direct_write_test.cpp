// Files written past the page cache come out byte for byte as appended, at
// their exact length, whatever the pieces' sizes against the block and the
// staging buffer; on the test folder's file system and on a memory one, which
// may take direct writes or not. A write the system refuses is reported.
#include "zu/direct_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zu/fd.hpp"
#include "zu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::vector<std::uint8_t> read_back(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  std::size_t total;
  std::size_t staging;
  std::size_t piece;  // the appends' size; the last may be shorter
};

// Writes `c` into a new file below `dir` and checks what is there.
void write_and_check(const fs::path& dir, const Case& c, unsigned seed) {
  const fs::path p = dir / ("f" + std::to_string(seed));
  zu::UniqueFd fd = zu::open_fd(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << p << ": " << std::strerror(errno);
  const auto bytes = pattern(c.total, seed);
  zu::AlignedBuffer staging(c.staging);
  zu::DirectAppender out(fd.get(), staging);
  for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
    const std::size_t n = std::min(c.piece, bytes.size() - at);
    ASSERT_EQ(out.append(std::span(bytes).subspan(at, n)), 0);
  }
  EXPECT_EQ(out.size(), c.total);
  ASSERT_EQ(out.finish(), 0);
  ASSERT_EQ(::fdatasync(fd.get()), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.total);
  fd.reset();
  EXPECT_EQ(read_back(p), bytes) << "total " << c.total << ", staging " << c.staging << ", pieces of " << c.piece;
  fs::remove(p);
}

constexpr std::size_t B = zu::kDirectAlign;

const Case kCases[] = {
    {0, B, 1},                          // nothing: an empty file
    {1, B, 1},                          // one byte, padded and cut back
    {B - 1, B, 7},                      // just short of a block
    {B, B, B},                          // one whole block: nothing to cut
    {B + 1, B, 3},                      // a byte past the staging buffer
    {4 * B, 4 * B, 4 * B},              // exactly the staging buffer, in one append
    {4 * B + 17, 4 * B, 1000},          // pieces across staging boundaries
    {3 * 4 * B + 5, 4 * B, 4 * B + 1},  // appends larger than the staging buffer
    {(1u << 20) + 12345, 256 * 1024, 65537},
};

void check_all(const fs::path& dir) {
  unsigned seed = 1;
  for (const Case& c : kCases) write_and_check(dir, c, seed++);
}

TEST(DirectAppender, WritesExactlyWhatWasAppendedOnTheTestFolder) {
  zu::testing::TempDir dir("zu-direct");
  check_all(dir.path());
}

TEST(DirectAppender, WritesExactlyWhatWasAppendedInMemoryFolders) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  const fs::path dir = fs::path("/dev/shm") / ("zu-direct-" + std::to_string(::getpid()));
  fs::create_directory(dir);
  check_all(dir);
  fs::remove_all(dir);
}

TEST(DirectAppender, AStagingBufferSmallerThanABlockStillWorks) {
  zu::testing::TempDir dir("zu-direct");
  zu::AlignedBuffer none;  // grown to one block by the appender
  const fs::path p = dir / "f";
  zu::UniqueFd fd = zu::open_fd(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd);
  zu::DirectAppender out(fd.get(), none);
  EXPECT_GE(none.capacity(), B);
  const auto bytes = pattern(3 * B + 3, 9);
  ASSERT_EQ(out.append(bytes), 0);
  ASSERT_EQ(out.finish(), 0);
  fd.reset();
  EXPECT_EQ(read_back(p), bytes);
}

// A descriptor not open for writing: the refusal comes back, never success.
TEST(DirectAppender, AWriteTheSystemRefusesIsReported) {
  zu::testing::TempDir dir("zu-direct");
  const fs::path p = dir.write("ro", "");
  zu::UniqueFd fd = zu::open_fd(p.c_str(), O_RDONLY);
  ASSERT_TRUE(fd);
  zu::AlignedBuffer staging(B);
  zu::DirectAppender out(fd.get(), staging);
  const auto bytes = pattern(2 * B + 1, 3);
  EXPECT_EQ(out.append(bytes), EBADF);  // the first whole block fails
  zu::UniqueFd fd2 = zu::open_fd(p.c_str(), O_RDONLY);
  zu::AlignedBuffer staging2(4 * B);
  zu::DirectAppender tail(fd2.get(), staging2);
  if (tail.direct()) {
    ASSERT_EQ(tail.append(std::span(bytes).first(5)), 0);  // a part block waits
    EXPECT_EQ(tail.finish(), EBADF);
  } else {
    EXPECT_EQ(tail.append(std::span(bytes).first(5)), EBADF);
  }
}

TEST(AlignedBuffer, IsAlignedForDirectWritesAndGrowsInBlocks) {
  zu::AlignedBuffer b(1);
  EXPECT_EQ(b.capacity(), B);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % B, 0u);
  b.reserve(B + 1);
  EXPECT_EQ(b.capacity(), 2 * B);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % B, 0u);
  std::uint8_t* before = b.data();
  b.reserve(B);  // fits: the same memory
  EXPECT_EQ(b.data(), before);
}

}  // namespace
