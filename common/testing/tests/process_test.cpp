/*
 * Runs real programs through the one-shot runners and the interactive Process object, and checks
 * exit status, signals, output, start errors and what is left running. Where cleanup matters, a
 * script reports the pid of a background sleep, and the test then waits for that pid to end.
 * Signal settings and the environment are shared by the whole test process, so tests that change
 * them put them back. One test starts this very binary again; an initializer that runs before main
 * makes that copy answer and exit.
 */
#include "zu/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zu/testing/crash.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zu::testing;
using testing::HasSubstr;
using testing::StartsWith;

// The script travels as one argument, so quoting and expansion are left to the shell. Callers may
// still change the returned options before running them.
ProcessOptions sh(const std::string& script) {
  ProcessOptions s;
  s.argv = {"/bin/sh", "-c", script};
  return s;
}

// The count includes the descriptor the directory iteration itself holds, so only the difference
// between two counts means anything.
int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whether process `pid` (not necessarily ours) ends within the deadline.
bool ends_in_time(pid_t pid) {
  // A pidfd turns readable when its process ends. That works for processes that are not our
  // children, which waitpid would refuse.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // already gone
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(zu::testing::kDeadline.count()));
  ::close(fd);
  // poll returns 0 when the time runs out, so a survivor gives false instead of hanging the test.
  return ready == 1;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so true
// means that the process was reaped as well as ended.
bool gone_now(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so every run of 256 bytes holds each byte value once (7, 138, 13 and so on). Zero
  // bytes and newlines are among them, so handling the stream as text would show.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
  return s;
}

TEST(RunProcess, ReportsTheExitStatus) {
  // 255 is the largest status a parent sees from exit, which passes on only the low eight bits.
  for (int code : {0, 1, 7, 255}) {
    SCOPED_TRACE(code);
    const auto r = run_process(sh("exit " + std::to_string(code)));
    EXPECT_EQ(r.exit_code, code);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.start_error.empty()) << r.start_error;
    EXPECT_EQ(r.ok(), code == 0);
    EXPECT_THAT(r.describe(), HasSubstr("exited with status " + std::to_string(code)));
  }
}

TEST(RunProcess, PassesArgumentsWithoutAShell) {
  // printf repeats its format for each remaining argument, so every argument comes out bracketed
  // on its own line. The empty one must appear as [], and $HOME and * must arrive unexpanded.
  const auto r = run_process({"/usr/bin/printf", "[%s]\\n", "a b", "", "'q'", "$HOME", "*", "x;y", "\xC3\xB1"});
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "[a b]\n[]\n['q']\n[$HOME]\n[*]\n[x;y]\n[\xC3\xB1]\n");
}

TEST(RunProcess, FeedsAndDrainsLargeStreamsTogether) {
  // More than any pipe holds, both ways at once: a runner that wrote all of
  // stdin before reading would block for ever.
  const std::string input = pattern(4 << 20);
  const auto r = run_process(sh("cat; cat /dev/null >&2"), input);
  ASSERT_TRUE(r.ok()) << r.describe();
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes; only the size is shown.
  EXPECT_TRUE(r.out == input) << r.out.size();
  // tee copies its input to both outputs, so three pipes are busy at once and each carries the
  // full 4 MiB.
  const auto both = run_process(sh("tee /dev/stderr"), input);
  ASSERT_TRUE(both.ok()) << both.describe();
  EXPECT_TRUE(both.out == input) << both.out.size();
  EXPECT_TRUE(both.err == input) << both.err.size();
}

TEST(RunProcess, AChildThatReadsNoInputIsNoFailure) {
  // The program exits without reading, so most of the 8 MiB meets a pipe with no reader. That must
  // neither kill the test by SIGPIPE nor count as a failed run.
  const auto r = run_process({"/bin/true"}, pattern(8 << 20));
  EXPECT_TRUE(r.ok()) << r.describe();
}

TEST(RunProcess, StandardErrorAsAsked) {
  const std::string script = "echo a; echo b >&2; echo c";
  const auto apart = run_process(sh(script));
  EXPECT_EQ(apart.out, "a\nc\n");
  EXPECT_EQ(apart.err, "b\n");

  ProcessOptions merged = sh(script);
  // With both streams in one place the order a, b, c survives; read apart, the position of b is
  // lost.
  merged.stderr_to = ChildStderr::ToStdout;
  const auto m = run_process(merged);
  EXPECT_EQ(m.out, "a\nb\nc\n");
  EXPECT_EQ(m.err, "");

  zu::testing::TempDir d;
  ProcessOptions to_file = sh(script);
  to_file.stderr_to = ChildStderr::ToFile;
  to_file.stderr_file = d / "err.log";
  // The old content is longer than "b\n", so a file that was appended to or not truncated would
  // fail the comparison below.
  d.write("err.log", "old text that is longer");
  const auto f = run_process(to_file);
  EXPECT_EQ(f.out, "a\nc\n");
  EXPECT_EQ(f.err, "");
  std::ifstream in(d / "err.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "b\n");
}

TEST(RunProcess, EnvironmentGivenOrInherited) {
  ProcessOptions given;
  given.argv = {"/usr/bin/env"};
  // A given list replaces the environment and does not add to it: the output must be these three
  // entries and nothing else.
  given.env = zu::testing::EnvList{"A=1", "B=two words", "EMPTY="};
  const auto r = run_process(given);
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "A=1\nB=two words\nEMPTY=\n");

  zu::testing::ScopedEnv env("ZU_TESTING_PROBE", "inherited");
  const auto inherited = run_process({"/usr/bin/env"});
  // The leading newline ties the match to the start of a line, and so needs at least one variable
  // printed before this one.
  EXPECT_THAT(inherited.out, HasSubstr("\nZU_TESTING_PROBE=inherited\n"));
}

TEST(RunProcess, FindsProgramsOnTheChildsPath) {
  zu::testing::TempDir empty;
  ProcessOptions s;
  s.argv = {"true"};
  // The search uses the PATH in the child's list: the first folder has no such program, so it must
  // go on to /bin.
  s.env = zu::testing::EnvList{"PATH=" + empty.path().string() + ":/bin"};
  EXPECT_TRUE(run_process(s).ok());
  // Now only the empty folder is searched. The PATH of the test itself must not help, and a
  // program that never started has exit code -1.
  s.env = zu::testing::EnvList{"PATH=" + empty.path().string()};
  const auto missing = run_process(s);
  EXPECT_EQ(missing.start_error, "true is not on PATH");
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_FALSE(missing.ok());
  EXPECT_THAT(missing.describe(), StartsWith("true could not be started: "));
}

TEST(RunProcess, SaysWhyItCouldNotStart) {
  const auto nothing = run_process({"/nonexistent/program"});
  EXPECT_EQ(nothing.start_error, "/nonexistent/program: No such file or directory");
  zu::testing::TempDir d;
  const fs::path not_executable = d.write("script", "#!/bin/sh\n", 0644);
  EXPECT_EQ(run_process({not_executable.string()}).start_error, not_executable.string() + ": Permission denied")
      << "as root, a file without x bits still may not run";
  ProcessOptions s;
  s.argv = {"/bin/pwd"};
  // The program exists, so the error must name the step that failed, entering the folder.
  s.cwd = d / "missing";
  EXPECT_EQ(run_process(s).start_error, "entering " + (d / "missing").string() + ": No such file or directory");
  EXPECT_EQ(run_process(ProcessOptions{}).start_error, "no program given");
}

TEST(RunProcess, RunsInTheGivenFolder) {
  zu::testing::TempDir d;
  ProcessOptions s;
  s.argv = {"/bin/pwd"};
  s.cwd = d.path();
  const auto r = run_process(s);
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, d.path().string() + "\n");
}

TEST(RunProcess, ReportsTheSignalThatEndedIt) {
  // $$ is the shell's own pid, so the shell ends itself. Death by signal leaves exit_code at -1,
  // and what was written before it is still quoted in the description.
  const auto r = run_process(sh("echo going >&2; kill -TERM $$"));
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.describe(), "/bin/sh was killed by signal 15 (SIGTERM); its standard error was:\ngoing\n");
}

TEST(RunProcess, KillsTheWholeGroupAtTheDeadline) {
  // The shell notes the pid of a child of its own and waits for it: both
  // must be gone when the call returns at its deadline.
  zu::testing::TempDir d;
  const auto r = run_process(sh("sleep 1000 & echo $! > '" + (d / "pid").string() + "'; wait"), {}, 2s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_THAT(r.describe(), HasSubstr("was still running at its deadline and was killed"));
  std::ifstream in(d / "pid");
  // Stays -1 if the file is missing or empty, so the check below stops the test before a
  // meaningless pid is waited for.
  pid_t pid = -1;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends_in_time(pid)) << "the grandchild outlived the deadline";
}

TEST(RunProcess, WhatTheProgramLeftRunningIsKilledWhenItEnds) {
  // The background child keeps the output pipe open: without killing the
  // group the call would wait for it to the deadline.
  const auto r = run_process(sh("sleep 1000 & echo $!"));
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_FALSE(r.timed_out);
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(ends_in_time(std::stoi(r.out)));
}

TEST(RunProcess, TheChildGetsOnlyItsThreeDescriptorsAndLeavesNoneOpen) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  const int before = open_fd_count();
  // With three rounds, a descriptor lost per run would show as a count that is three too high.
  for (int i = 0; i < 3; ++i) {
    // $$ names the shell that was started, so its descriptors are listed. The one opened above
    // would be inherited by a plain fork and exec and appear here as a fourth entry.
    const auto r = run_process(sh("ls /proc/$$/fd"));
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, "0\n1\n2\n");
  }
  EXPECT_EQ(open_fd_count(), before);
  ::close(leaked);
}

TEST(RunProcess, TheChildStartsWithDefaultSignals) {
  // What the test ignores or blocks (the desktop harness ignores SIGPIPE) is
  // not passed on to the program.
  struct sigaction ignore {}, old_pipe {}, old_usr1 {};
  // Ignored signals and the blocked mask survive both fork and exec, unlike handlers, so a child
  // starts clean only if they are reset for it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  // The result is only stored here. The old signal settings come back before the first assertion,
  // because a failing ASSERT leaves the test at once.
  const auto r = run_process({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunProcess, HandsADescriptorOverAsThree) {
  int p[2];
  // O_CLOEXEC keeps both ends from reaching the child under their own numbers; the listing may
  // show the write end only as 3.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ProcessOptions s = sh("echo through three >&3; ls /proc/$$/fd");
  s.fd3 = p[1];
  const auto r = run_process(s);
  ::close(p[1]);
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
  char buf[64] = {};
  // "through three" and its newline make 14 bytes. The test's own write end is closed by now, so
  // if the child had written nothing this would return 0 instead of blocking.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 14);
  EXPECT_STREQ(buf, "through three\n");
  ::close(p[0]);
}

TEST(RunPython, IsDebiansInterpreter) {
  // With a PATH that leads nowhere, the interpreter can start only if its location does not depend
  // on the search.
  zu::testing::ScopedEnv env("PATH", "/nonexistent");
  const auto r = zu::testing::run_python("import sys; print(sys.executable, sys.argv[1:], sys.stdin.read())", "in",
                                         {"x", "y z"});
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "/usr/bin/python3 ['x', 'y z'] in\n");
}

TEST(Process, TalksLineByLine) {
  Process cat(ProcessOptions{.argv = {"/bin/cat"}});
  ASSERT_EQ(cat.start_error(), "");
  EXPECT_TRUE(cat.write_line("one"));
  EXPECT_EQ(cat.read_line(), "one");
  EXPECT_TRUE(cat.write("two\nthree\nfour"));
  // "two" is passed over and the whole matching line returned, not just the part asked for. "four"
  // has no newline yet.
  EXPECT_EQ(cat.read_until("thr"), "three");
  // End of input makes cat finish, which ends its output. Only then can "four" be known to be
  // complete.
  cat.close_input();
  EXPECT_EQ(cat.read_line(), "four") << "an unfinished last line is still a line";
  EXPECT_EQ(cat.read_line(), std::nullopt);
  EXPECT_EQ(cat.wait_exit(), 0);
  EXPECT_EQ(cat.exit_code(), 0);
  // Writing to a child that has ended must return false, not raise SIGPIPE in the test.
  EXPECT_FALSE(cat.write_line("late"));
}

TEST(Process, WaitsGiveUpWithoutEndingIt) {
  // The shell blocks in read until it gets a line, so the three short waits below must each run
  // out. The later write then shows that none of them closed its input or killed it.
  Process quiet(sh("read line; echo got $line"));
  EXPECT_EQ(quiet.read_line(50ms), std::nullopt);
  EXPECT_EQ(quiet.read_until("x", 50ms), std::nullopt);
  EXPECT_EQ(quiet.wait_exit(50ms), std::nullopt);
  EXPECT_TRUE(quiet.write_line("it"));
  EXPECT_EQ(quiet.read_line(), "got it");
  EXPECT_EQ(quiet.wait_exit(), 0);
}

TEST(Process, DrainsStandardErrorWhileReadingOutput) {
  // A million bytes is more than a pipe holds by default. If standard error were not drained
  // during read_line, head would block and "done" would never be printed.
  Process p(sh("head -c 1000000 /dev/zero >&2; echo done"));
  EXPECT_EQ(p.read_line(), "done");
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.err().size(), 1000000u);
}

TEST(Process, EndsBySignal) {
  Process p(ProcessOptions{.argv = {"/bin/sleep", "1000"}});
  p.terminate();
  // A death by signal is folded into the exit number as shells do it: 128 + 15 gives 143 here, 128
  // + 9 gives 137 below.
  EXPECT_EQ(p.wait_exit(), 128 + SIGTERM);
  EXPECT_EQ(p.term_signal(), SIGTERM);
  Process q(sh("sleep 1000 & echo $!; wait"));
  // Reading the pid first makes sure that the background sleep exists before the group is killed.
  const auto child = q.read_line();
  ASSERT_TRUE(child);
  q.kill_group(SIGKILL);
  EXPECT_EQ(q.wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(ends_in_time(std::stoi(*child)));
}

TEST(Process, DestroyingItKillsItsGroup) {
  pid_t pid = -1;
  std::optional<std::string> child;
  {
    Process p(sh("sleep 1000 & echo $!; wait"));
    pid = p.pid();
    child = p.read_line();
  }
  EXPECT_TRUE(gone_now(pid)) << "the child is reaped when the object goes";
  ASSERT_TRUE(child);
  // The sleep is the shell's child, not ours, so somebody else reaps it. It therefore gets a
  // deadline, where the shell itself must be gone at once.
  EXPECT_TRUE(ends_in_time(std::stoi(*child)));
}

TEST(Process, MovesOwnership) {
  Process a(ProcessOptions{.argv = {"/bin/cat"}});
  const pid_t pid = a.pid();
  Process b(std::move(a));
  // The moved-from object no longer names the process, so only b answers for it.
  EXPECT_EQ(a.pid(), -1);
  EXPECT_EQ(b.pid(), pid);
  EXPECT_TRUE(b.write_line("still here"));
  EXPECT_EQ(b.read_line(), "still here");
  Process c(ProcessOptions{.argv = {"/bin/sleep", "1000"}});
  const pid_t replaced = c.pid();
  c = std::move(b);
  // Assigning over a live Process must first kill and reap the sleep it held, then take over cat.
  EXPECT_TRUE(gone_now(replaced));
  EXPECT_EQ(c.pid(), pid);
}

TEST(Process, DiesWithTheTestProcess) {
  // A crash of the test must not leave its children running: the child that
  // crashes here starts one and says its pid, then dies by SIGKILL.
  zu::testing::TempDir d;
  const auto r = zu::testing::run_until_crash(
      [&] {
        Process p(ProcessOptions{.argv = {"/bin/sleep", "1000"}});
        // The temporary stream is closed at the end of this statement, so the pid is in the file
        // before the crash. SIGKILL runs no destructors, so p cannot clean up and the sleep has to
        // end without its help.
        std::ofstream(d / "pid") << p.pid();
        zu::testing::crash_here();
      },
      zu::testing::CrashBy::Kill);
  ASSERT_TRUE(r.crashed()) << r.describe();
  std::ifstream in(d / "pid");
  pid_t pid = -1;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ends_in_time(pid));
}

// The child side of RunThisProgram: in the copy that test starts, this runs
// before main and answers with its arguments and the variable it was given.
const bool kIsTheCopy = [] {
  const char* seen = std::getenv("ZU_TESTING_SELF");
  if (seen == nullptr) return false;
  // Arguments in cmdline each end with a zero byte. Turned into spaces, they leave one space after
  // the last argument, just before "saw".
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args(std::istreambuf_iterator<char>(in), {});
  std::replace(args.begin(), args.end(), '\0', ' ');
  std::cout << args << "saw " << seen << std::flush;
  // Leaving here keeps main and the tests from running in the copy. _Exit flushes nothing, hence
  // the explicit flush above, and 42 sets this ending apart from a test run's own 0 or 1.
  std::_Exit(42);
}();

TEST(RunThisProgram, RunsAFreshCopyWithItsArgumentsAndVariables) {
  ASSERT_FALSE(kIsTheCopy);
  ASSERT_EQ(std::getenv("ZU_TESTING_SELF"), nullptr);
  const auto r = zu::testing::run_this_program({"one", "two words"}, {{"ZU_TESTING_SELF", "the value"}});
  EXPECT_EQ(r.exit_code, 42) << r.describe();
  EXPECT_EQ(r.out, "/proc/self/exe one two words saw the value");
  EXPECT_EQ(std::getenv("ZU_TESTING_SELF"), nullptr) << "set for the child only";
}

TEST(SplitLines, KeepsEmptyLinesAndAnUnfinishedLast) {
  using V = std::vector<std::string>;
  EXPECT_EQ(zu::testing::split_lines(""), V{});
  // A newline ends a line and does not separate two: "\n" is one empty line, and "a\n\nb\n" has
  // three lines, not four. A carriage return stays part of its line.
  EXPECT_EQ(zu::testing::split_lines("\n"), V{""});
  EXPECT_EQ(zu::testing::split_lines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(zu::testing::split_lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(zu::testing::split_lines("a\r\n"), V{"a\r"});
}

TEST(ProcessResult, DescribesWithTheEndOfStandardError) {
  zu::testing::ProcessResult r;
  r.program = "/bin/tool";
  r.exit_code = 3;
  // 3014 bytes of standard error against a limit of 2100 for the whole description: only the tail
  // may be quoted, and the wording changes from "was" to "ends".
  r.err = std::string(3000, 'x') + "the last words";
  const std::string d = r.describe();
  EXPECT_THAT(d, StartsWith("/bin/tool exited with status 3; its standard error ends:\n"));
  EXPECT_THAT(d, testing::EndsWith("the last words"));
  EXPECT_LT(d.size(), 2100u);
  r.err.clear();
  EXPECT_EQ(r.describe(), "/bin/tool exited with status 3");
}

}  // namespace
