// The restart after an installation: the program path reaches the shell as
// an argument only, so no character in it can change what the shell runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "zu/pass/update/install.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;

TEST(RestartShell, TheProgramPathIsNeverPartOfTheScript) {
  zu::testing::TempDir dir;
  const fs::path marker = dir.path() / "ran";
  // The shell starts in this folder: a spliced name would create the trap here.
  const fs::path trap = fs::current_path() / "zu-restart-pwned";
  fs::remove(trap);
  // A program whose name a spliced script would run as commands.
  const fs::path program = dir.path() / "it's \"odd\" $(touch zu-restart-pwned); ;.sh";
  dir.write(program.filename(), "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker.string() + "'\n", 0755);
  start_restart_shell(program);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  for (int i = 0; i < 6000 && !fs::exists(marker); ++i) cv.wait_for(lock, std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(trap));
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
}

}  // namespace
}  // namespace zu::pass
