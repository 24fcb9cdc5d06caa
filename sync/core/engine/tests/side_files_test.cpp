/*
 * Checks how side files are named and how a record's chunks are assembled into a verified
 * temporary file. The naming tests make names with new_side_file_name and read their kind back
 * with side_file_kind. The assembly tests register chunks in an in-memory MapSource, build a
 * FileRec from references to them and pass both to write_verified_temp. Success is judged by the
 * bytes on disk, failure by the error and by what remains in the test's temporary folder.
 */
#include "zu/sync/engine/side_files.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

namespace fs = std::filesystem;

struct MapSource : ChunkSource {
  std::map<std::string, std::vector<std::uint8_t>> chunks;
  std::vector<std::string> asked;
  // The id is noted before the lookup, so asked also counts requests that end in the missing-chunk
  // error.
  Result<SecretBuffer> open_chunk(std::string_view id) override {
    asked.emplace_back(id);
    auto it = chunks.find(std::string(id));
    if (it == chunks.end()) return fail("no se encontró el trozo");
    return SecretBytes(it->second.begin(), it->second.end());
  }
  // Ids derive from the text, so adding the same text twice leaves one map entry and returns two
  // equal references.
  ChunkRef add(const std::string& text) {
    std::string id = hex_encode(crypto::sha256(text));  // any 64-hex name will do here
    chunks[id] = std::vector<std::uint8_t>(text.begin(), text.end());
    return {id, static_cast<std::uint32_t>(text.size())};
  }
};

class SideFileTest : public ::testing::Test {
 protected:
  std::size_t entries(const fs::path& d) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) ++n;
    return n;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  zu::testing::TempDir tmp_{"zu-engine-side"};
  fs::path dir_ = tmp_.path();
};

TEST(SideFileNames, PrefixesAndKinds) {
  struct Case {
    SideKind kind;
    const char* prefix;
  } cases[] = {{SideKind::Tmp, ".zusync-tmp-"}, {SideKind::Del, ".zusync-del-"}, {SideKind::Old, ".zusync-old-"}};
  for (const auto& c : cases) {
    const std::string name = new_side_file_name(c.kind);
    // The prefixes have 12 characters and 16 hex digits follow, which makes 28.
    EXPECT_EQ(name.size(), std::string_view(c.prefix).size() + 16);
    EXPECT_TRUE(name.starts_with(c.prefix));
    EXPECT_EQ(side_file_kind(name), c.kind);
  }
  EXPECT_EQ(side_file_kind(".zusync-tmp-00000000000000ff"), SideKind::Tmp);
  // Near misses of the accepted name above: upper-case digits, 15 digits, 17 digits, an unknown
  // kind word and a plain file name.
  EXPECT_FALSE(side_file_kind(".zusync-tmp-00000000000000FF"));
  EXPECT_FALSE(side_file_kind(".zusync-tmp-00000000000000f"));
  EXPECT_FALSE(side_file_kind(".zusync-tmp-00000000000000fff"));
  EXPECT_FALSE(side_file_kind(".zusync-new-00000000000000ff"));
  EXPECT_FALSE(side_file_kind("notes.txt"));
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(new_side_file_name(SideKind::Tmp));
  EXPECT_EQ(seen.size(), 200u);
}

// A forked child (a crash test's, or a helper's) must not hand out the names
// its parent is about to use: a rename onto a taken Old or Del name would
// replace that file.
TEST(SideFileNames, AForkedChildDoesNotRepeatItsParentsNames) {
  (void)new_side_file_name(SideKind::Old);  // the parent has its start
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string names;
    // Four names of 28 characters plus a newline make 116 bytes, little enough for the pipe to
    // take before the parent reads.
    for (int i = 0; i < 4; ++i) names += new_side_file_name(SideKind::Old) + "\n";
    const bool ok = ::write(fds[1], names.data(), names.size()) == static_cast<ssize_t>(names.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent's own write end is closed by now; if it stayed open, read would block instead of
  // returning 0 once the child has exited.
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<std::string> child;
  for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    child.insert(got.substr(at, nl - at));
  ASSERT_EQ(child.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const std::string mine = new_side_file_name(SideKind::Old);
    EXPECT_FALSE(child.contains(mine)) << mine;
  }
}

TEST_F(SideFileTest, AssemblesAndVerifies) {
  MapSource src;
  FileRec rec;
  // The first and third references share an id. Lengths 7 + 5 + 7 give the size of 19, and the
  // source is asked three times though it holds two chunks.
  rec.chunks = {src.add("hello, "), src.add("world"), src.add("hello, ")};
  rec.sha = hex_encode(crypto::sha256(std::string("hello, worldhello, ")));
  rec.size = 19;
  const auto folder = (dir_ / "a" / "b").string();  // created on the way
  auto r = write_verified_temp(folder, rec, src);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fs::path(*r).parent_path(), fs::path(folder));
  EXPECT_EQ(side_file_kind(fs::path(*r).filename().string()), SideKind::Tmp);
  EXPECT_EQ(read(*r), "hello, worldhello, ");
  EXPECT_EQ(src.asked.size(), 3u);
}

TEST_F(SideFileTest, EmptyRecordGivesEmptyFile) {
  MapSource src;
  FileRec rec;
  rec.sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  auto r = write_verified_temp(dir_.string(), rec, src);
  ASSERT_TRUE(r);
  EXPECT_EQ(fs::file_size(*r), 0u);
}

TEST_F(SideFileTest, FailuresLeaveNothingBehind) {
  MapSource src;
  const ChunkRef good = src.add("content");
  // The id with a path in it has 10 + 54 = 64 characters, so its length alone would not give it
  // away. The missing chunk comes second, after content has already been fetched. Where sha is
  // "x", the expected error shows that the chunk problem is reported ahead of a hash mismatch.
  struct Case {
    const char* what;
    std::vector<ChunkRef> chunks;
    std::string sha;
    const char* error;
  } cases[] = {
      {"other content", {good}, hex_encode(crypto::sha256(std::string("other"))),
       "el contenido montado no casa con su SHA-256"},
      {"missing chunk", {good, {std::string(64, 'e'), 3}}, "x", "no se encontró el trozo"},
      {"id with a path in it", {{"../../etc/" + std::string(54, 'a'), 3}}, "x", "id de trozo no válido"},
      {"upper-case id", {{std::string(64, 'A'), 3}}, "x", "id de trozo no válido"},
      {"empty sha", {good}, "", "el contenido montado no casa con su SHA-256"},
  };
  for (const auto& c : cases) {
    FileRec rec;
    rec.chunks = c.chunks;
    rec.sha = c.sha;
    // The cases share src, so asked keeps growing; an unchanged count shows that a malformed id
    // was refused before the source saw it.
    const std::size_t asked_before = src.asked.size();
    auto r = write_verified_temp(dir_.string(), rec, src);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_EQ(entries(dir_), 0u) << c.what;
    if (std::string_view(c.error) == "id de trozo no válido") {
      EXPECT_EQ(src.asked.size(), asked_before);
    }
  }
}

TEST_F(SideFileTest, FolderThatCannotBeCreated) {
  // An ordinary file stands where a parent folder is needed; afterwards it must still be the sole
  // entry.
  std::ofstream(dir_ / "file") << "x";
  MapSource src;
  FileRec rec;
  rec.sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  auto r = write_verified_temp((dir_ / "file" / "sub").string(), rec, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(entries(dir_), 1u);
}

}  // namespace
}  // namespace zu::sync
