// Test support: a crash at a chosen step. The body runs in a forked child; a
// step hook in it calls crash_here() at the step the test picked, and the child
// dies there without unwinding, flushing or closing anything, as a power cut or
// a kill would leave it. The test then looks at what is on disk. Run one at a
// time, from the test's own thread (the child holds only the forking thread).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "zu/testing/process.hpp"

namespace zu::testing {

// How crash_here() ends the child.
enum class CrashBy {
  Exit,  // _exit: no destructors, no atexit handlers, no stdio flush
  Kill,  // SIGKILL to itself
};

// How the child ended.
struct CrashResult {
  enum class End {
    Crashed,     // it reached crash_here() and died as asked
    Returned,    // the body came back without reaching crash_here()
    Threw,       // the body let an exception out
    Exited,      // it exited by itself (exit_code)
    Signalled,   // a signal other than the asked one ended it (signal)
    TimedOut,    // still running at the deadline; killed
    NotStarted,  // fork failed (error)
  };
  End end = End::NotStarted;
  int exit_code = -1;
  int signal = 0;
  std::string error;

  bool crashed() const { return end == End::Crashed; }
  // What happened, for a failure message: ASSERT_TRUE(r.crashed()) << r.describe().
  std::string describe() const;
};

// Runs `body` in a child process and waits for it to end (killing it, group
// and all, at `deadline`).
CrashResult run_until_crash(const std::function<void()>& body, CrashBy how = CrashBy::Exit,
                            std::chrono::milliseconds deadline = kDeadline);

// Ends the child of run_until_crash at once, the way it was asked to. Called
// anywhere else it stops the program with a message.
[[noreturn]] void crash_here();

}  // namespace zu::testing
