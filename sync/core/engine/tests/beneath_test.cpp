/*
 * Checks that open_dir_beneath opens or creates folders only below a base folder and refuses paths
 * that pass through a link. SetUp lays out an app folder beside an outside one, with links that
 * lead out, stay inside or point nowhere. Each test runs once per parameter value, which decides
 * whether ScopedNoOpenat2 is held, and both runs must give the same answers.
 */
#include "zu/sync/engine/beneath.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "device_fixture.hpp"

namespace zu::sync {
namespace {

namespace fs = std::filesystem;

// The count includes the descriptor the iteration itself holds, so only the difference between two
// calls means something.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Both ways of resolving: openat2 where the kernel has it, and the walk.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Stays in force for the whole test, as the optional lives as long as the fixture.
    if (GetParam()) walk_.emplace();
    fs::create_directories(base_ / "app/a/b");
    fs::create_directories(base_ / "outside/deep");
    std::ofstream(base_ / "outside/secret.txt") << "secret";
    std::ofstream(base_ / "app/a/file.txt") << "x";
    fs::create_directory_symlink(base_ / "outside", base_ / "app/a/link");
    fs::create_directory_symlink("b", base_ / "app/a/relative");
    fs::create_symlink(base_ / "nowhere", base_ / "app/a/dangling");
  }
  std::string app() const { return (base_ / "app").string(); }

  zu::testing::TempDir tmp_{"zu-beneath"};
  fs::path base_ = tmp_.path();
  std::optional<ScopedNoOpenat2> walk_;
};

TEST_P(BeneathTest, FoldersOpenOnlyBelowTheBaseAndNeverThroughALink) {
  // None is a success with an empty optional, for a folder that is not there. Link is an error
  // is_link_in_path recognises, which ".." gives too; Error is a failure it does not, such as a
  // file in a folder's place or an empty or "." component.
  enum class Want { Open, None, Link, Error };
  struct Case {
    const char* rel;
    bool create;
    Want want;
  } cases[] = {
      {"", false, Want::Open},
      {"a", false, Want::Open},
      {"a/b", false, Want::Open},
      {"a/missing", false, Want::None},
      {"a/missing/deeper", false, Want::None},
      {"a/link", false, Want::Link},
      {"a/link/deep", false, Want::Link},
      {"a/link/deep", true, Want::Link},
      {"a/relative", false, Want::Link},  // even one that stays inside
      {"a/dangling", true, Want::Link},
      {"a/file.txt", false, Want::Error},
      {"a/file.txt/x", true, Want::Error},
      {"..", false, Want::Link},
      {"a/../../outside", false, Want::Link},
      {"a//b", false, Want::Error},
      {"a/./b", false, Want::Error},
  };
  const std::size_t before = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = open_dir_beneath(app(), c.rel, c.create);
    switch (c.want) {
      case Want::Open:
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(r->has_value());
        EXPECT_GE((*r)->get(), 0);
        break;
      case Want::None:
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_FALSE(r->has_value());
        break;
      case Want::Link:
        ASSERT_FALSE(r);
        EXPECT_TRUE(is_link_in_path(r.error())) << r.error().text();
        break;
      case Want::Error:
        ASSERT_FALSE(r);
        EXPECT_FALSE(is_link_in_path(r.error())) << r.error().text();
        break;
    }
  }
  // Each result closes its descriptor at the end of its iteration, so a higher count means that
  // some path, often a failing one, left one open.
  EXPECT_EQ(open_descriptors(), before);
  // Nothing was made outside, nor where a link stood.
  EXPECT_FALSE(fs::exists(base_ / "outside/deep/deep"));
  EXPECT_TRUE(fs::is_empty(base_ / "outside/deep"));
  // symlink_status looks at the link itself; creating must neither replace it nor make its target.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(base_ / "app/a/dangling")));
  EXPECT_FALSE(fs::exists(base_ / "nowhere"));
}

TEST_P(BeneathTest, CreatingMakesTheMissingFoldersAndTheBase) {
  // With the base gone as well, the call has to make four folders: app, x, y and z.
  fs::remove_all(base_ / "app");
  auto r = open_dir_beneath(app(), "x/y/z", true);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(fs::is_directory(base_ / "app/x/y/z"));
  // The descriptor is that folder: a name made through it appears there.
  std::ofstream(base_ / "app/x/y/z/probe") << "p";
  struct stat st{};
  EXPECT_EQ(::fstatat((*r)->get(), "probe", &st, 0), 0);
  // Without create, a missing base is none, not an error.
  fs::remove_all(base_ / "app");
  auto none = open_dir_beneath(app(), "a", false);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
}

INSTANTIATE_TEST_SUITE_P(Ways, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("walk") : std::string("openat2"); });

}  // namespace
}  // namespace zu::sync
