// The restart after an installation: the program path reaches the shell as
// an argument only, so no character in it can change what the shell runs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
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

// The restarted program gets the standard streams and nothing else this
// process held (the browser channel's socket, a library's leftovers).
TEST(RestartShell, TheRestartedProgramInheritsNoDescriptor) {
  zu::testing::TempDir dir;
  const fs::path listing = dir.path() / "fds";
  const fs::path program = dir.path() / "program.sh";
  // `ls` looks at the shell's descriptors from outside; the list is renamed into place whole.
  dir.write(program.filename(), "#!/bin/sh\nls -l /proc/$$/fd > '" + listing.string() + ".tmp'\nmv '" +
                                    listing.string() + ".tmp' '" + listing.string() + "'\n", 0755);
  dir.write("stray", "");
  const int stray = ::open((dir.path() / "stray").c_str(), O_RDONLY);  // inheritable, as a library might leave one
  ASSERT_GE(stray, 0);
  ASSERT_GE(::dup2(stray, 57), 0);
  start_restart_shell(program);
  ::close(57);
  ::close(stray);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  for (int i = 0; i < 6000 && !fs::exists(listing); ++i) cv.wait_for(lock, std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(listing));
  // "<fd> -> <what>" for each descriptor above 2 but the shell's own: the
  // script it reads and its /dev/null (dash opens one for itself).
  std::ifstream in(listing);
  std::vector<std::string> fds;
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto start = line.rfind(' ', arrow - 1) + 1;
    const std::string fd = line.substr(start, arrow - start);
    const std::string what = line.substr(arrow + 4);
    if (fd == "0" || fd == "1" || fd == "2" || what == "/dev/null" || what == program.string()) continue;
    fds.push_back(line.substr(start));
  }
  EXPECT_EQ(fds, std::vector<std::string>{});
}

}  // namespace
}  // namespace zu::pass
