// BLAKE3 against Debian's b3sum as an independent oracle, in all three modes,
// over every length from 0 to 2,049 (chunk and block boundaries included).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zu/blake3.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::crypto {
namespace {

constexpr int kMaxLen = 2049;
constexpr const char* kContext = "zu test 2026-12-15 blake3 derive";

std::string hex(const Blake3Digest& d) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out.push_back(k[b >> 4]);
    out.push_back(k[b & 15]);
  }
  return out;
}

// The byte pattern repeats every 251 bytes, which divides neither the 64-byte block nor the
// 1,024-byte chunk. Byte 1,024 is 1024 % 251 = 20 while byte 0 is 0, so neighbouring chunks differ
// and a mix-up between them shows.
std::string input(int len) {
  std::string s(static_cast<std::size_t>(len), '\0');
  for (int i = 0; i < len; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(i % 251);
  return s;
}

class Blake3Oracle : public ::testing::Test {
 protected:
  // Runs once for the suite and writes 2,050 files, which the three b3sum runs share.
  static void SetUpTestSuite() {
    dir_ = new zu::testing::TempDir("zu-blake3");
    for (int len = 0; len <= kMaxLen; ++len) dir_->write(name(len), input(len));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string name(int len) {
    char n[16];
    // Zero-padded to four digits: 7 gives "0007" and 2049 gives "2049".
    std::snprintf(n, sizeof n, "%04d", len);
    return n;
  }

  static const std::array<std::uint8_t, 32>& key() {
    static const std::array<std::uint8_t, 32> k = [] {
      std::array<std::uint8_t, 32> a{};
      // Thirty-two distinct bytes, 0xA0 to 0xBF, so a key read in the wrong order gives another
      // digest.
      for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0xA0 + i);
      return a;
    }();
    return k;
  }

  // One b3sum run over every input file; its lines in length order.
  static std::vector<std::string> oracle(std::vector<std::string> flags, std::string_view input = {}) {
    zu::testing::ProcessOptions options;
    options.argv = {"b3sum", "--no-names"};
    options.argv.insert(options.argv.end(), flags.begin(), flags.end());
    for (int len = 0; len <= kMaxLen; ++len) options.argv.push_back(name(len));
    // The arguments are bare file names, so b3sum has to run inside the folder that holds them.
    options.cwd = dir_->path();
    const auto r = zu::testing::run_process(options, input);
    EXPECT_TRUE(r.ok()) << r.describe();
    return zu::testing::split_lines(r.out);
  }

  static zu::testing::TempDir* dir_;
};

zu::testing::TempDir* Blake3Oracle::dir_ = nullptr;

TEST_F(Blake3Oracle, AllModesAgreeWithB3sum) {
  const auto plain = oracle({});
  // In keyed mode b3sum reads the raw 32 key bytes from standard input, hence the view over the
  // array.
  const auto keyed = oracle({"--keyed"}, std::string_view(reinterpret_cast<const char*>(key().data()), key().size()));
  const auto derived = oracle({"--derive-key", kContext});
  // These checks must stop the test: the loop indexes all three lists by length, and a short list
  // would be read past its end.
  ASSERT_EQ(plain.size(), static_cast<std::size_t>(kMaxLen + 1));
  ASSERT_EQ(keyed.size(), plain.size());
  ASSERT_EQ(derived.size(), plain.size());
  for (int len = 0; len <= kMaxLen; ++len) {
    const std::string in = input(len);
    const auto i = static_cast<std::size_t>(len);
    ASSERT_EQ(hex(blake3(in)), plain[i]) << "plain, length " << len;
    ASSERT_EQ(hex(blake3_keyed(key(), in)), keyed[i]) << "keyed, length " << len;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    ASSERT_EQ(hex(blake3_derive_key(kContext, bytes)), derived[i]) << "derive, length " << len;
  }
}

TEST(Blake3, StreamingEqualsOneShot) {
  // Four whole chunks of 1,024 bytes and a last one of 904.
  const std::string in = input(5000);
  for (std::size_t piece : {1u, 63u, 64u, 1024u, 1025u}) {
    Blake3 h = Blake3::keyed(std::array<std::uint8_t, 32>{});
    // substr clamps the last piece: with pieces of 1,025 the fifth starts at 4,100 and holds 900
    // bytes.
    for (std::size_t at = 0; at < in.size(); at += piece) h.update(std::string_view(in).substr(at, piece));
    EXPECT_EQ(h.finish(), blake3_keyed(std::array<std::uint8_t, 32>{}, in)) << piece;
  }
  // The published digest of the empty input.
  EXPECT_EQ(hex(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace zu::crypto
