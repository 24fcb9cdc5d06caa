/*
 * Tests run_until_crash by running bodies in a child that crash, return, throw, exit, die by a
 * signal or hang, and by looking at the reported end and at the files left behind. The files are
 * the evidence, since the child's memory is lost with it. A fresh TempDir per run keeps the runs
 * from seeing each other's files.
 */
#include "zu/testing/crash.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zu::testing::crash_here;
using zu::testing::CrashBy;
using zu::testing::CrashResult;
using zu::testing::run_until_crash;
using End = CrashResult::End;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A body of four steps, each leaving a file; the hook before each step may
// crash it, as a step hook of the code under test would.
void four_steps(const fs::path& dir, int crash_at) {
  for (int step = 0; step < 4; ++step) {
    // The crash comes before the step's own file, so crashing at 2 leaves step0 and step1 and not
    // step2 or step3.
    if (step == crash_at) crash_here();
    std::ofstream(dir / ("step" + std::to_string(step))) << step;
  }
}

TEST(RunUntilCrash, StopsAtTheChosenStepEitherWay) {
  for (CrashBy how : {CrashBy::Exit, CrashBy::Kill})
    for (int at = 0; at < 4; ++at) {
      SCOPED_TRACE(std::string(how == CrashBy::Exit ? "exit" : "kill") + " at " + std::to_string(at));
      zu::testing::TempDir d;
      const CrashResult r = run_until_crash([&] { four_steps(d.path(), at); }, how);
      ASSERT_TRUE(r.crashed()) << r.describe();
      EXPECT_EQ(r.describe(), "it crashed at the chosen step");
      if (how == CrashBy::Kill) {
        EXPECT_EQ(r.signal, SIGKILL);
      } else {
        EXPECT_EQ(r.exit_code, 0);
      }
      for (int step = 0; step < 4; ++step)
        EXPECT_EQ(fs::exists(d / ("step" + std::to_string(step))), step < at) << step;
    }
}

TEST(RunUntilCrash, TellsEveryOtherEndApart) {
  struct Case {
    const char* name;
    std::function<void()> body;
    End end;
    const char* said;
  } cases[] = {
      {"returned", [] {}, End::Returned, "the body returned without reaching the step"},
      {"threw", [] { throw std::runtime_error("no"); }, End::Threw, "the body threw before reaching the step"},
      // Its own exit, even with the status a crash would have, is no crash.
      {"exited 0", [] { ::_exit(0); }, End::Exited, "the child exited by itself with status 0"},
      {"exited 3", [] { std::exit(3); }, End::Exited, "the child exited by itself with status 3"},
      {"aborted", [] { ::kill(::getpid(), SIGABRT); }, End::Signalled,
       "the child was killed by signal 6 (SIGABRT)"},
      {"killed", [] { ::kill(::getpid(), SIGKILL); }, End::Signalled, "the child was killed by signal 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Under CrashBy::Kill the last case dies by the very signal a crash would use; what sets it
    // apart is that no byte was reported.
    const CrashResult r = run_until_crash(c.body, CrashBy::Kill);
    EXPECT_FALSE(r.crashed());
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.describe(), c.said);
  }
}

TEST(RunUntilCrash, KillsABodyThatHangsAtTheDeadline) {
  zu::testing::TempDir d;
  const CrashResult r = run_until_crash(
      [&] {
        std::ofstream(d / "started") << "yes";
        // pause returns after a handled signal, so the loop is what makes the body hang for good.
        for (;;) ::pause();
      },
      CrashBy::Exit, 200ms);
  EXPECT_EQ(r.end, End::TimedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.describe(), "the child was still running at its deadline and was killed");
}

TEST(RunUntilCrash, TheCrashUnwindsAndFlushesNothing) {
  for (CrashBy how : {CrashBy::Exit, CrashBy::Kill}) {
    zu::testing::TempDir d;
    // Leaves a file if the stack is unwound, which _exit and SIGKILL both prevent.
    struct OnUnwind {
      fs::path file;
      ~OnUnwind() { std::ofstream(file) << "unwound"; }
    };
    const CrashResult r = run_until_crash(
        [&] {
          OnUnwind guard{d / "unwound"};
          std::FILE* f = std::fopen((d / "buffered").c_str(), "w");
          // Short enough to stay in stdio's buffer; a normal exit would flush it into the file.
          std::fputs("only in the buffer", f);
          crash_here();
        },
        how);
    ASSERT_TRUE(r.crashed()) << r.describe();
    EXPECT_FALSE(fs::exists(d / "unwound"));
    EXPECT_EQ(slurp(d / "buffered"), "");
  }
}

TEST(RunUntilCrash, TheTestsOwnBufferedOutputIsNotWrittenTwice) {
  zu::testing::TempDir d;
  std::FILE* f = std::fopen((d / "log").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Still in the buffer when run_until_crash is called: unless it is flushed before the fork, the
  // child's fflush and the parent's fclose would each write it.
  std::fputs("before the fork\n", f);
  const CrashResult r = run_until_crash([&] {
    std::fputs("in the child\n", f);
    std::fflush(f);
    crash_here();
  });
  // Both processes share one file offset after the fork, so this lands behind the child's line.
  std::fputs("after\n", f);
  std::fclose(f);
  ASSERT_TRUE(r.crashed()) << r.describe();
  EXPECT_EQ(slurp(d / "log"), "before the fork\nin the child\nafter\n");
}

TEST(CrashHere, OutsideAChildStopsTheProgram) {
  // EXPECT_DEATH runs the call in a process of its own, which the abort may end. run_until_crash
  // sets the report descriptor in its children alone, so it is still unset here.
  EXPECT_DEATH(crash_here(), "called outside run_until_crash");
}

}  // namespace
