// Ends of the children the test support starts: seeing that one has ended,
// killing what it left in its process group, and reaping it. Used by the
// process runner and the crash harness; safe from any thread for distinct pids.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace zu::testing::detail {

// Whether child `pid` has ended, without reaping it (so neither its pid nor
// its group id can be taken by another process yet). `block` waits for it.
bool has_ended(pid_t pid, bool block);

// For a child that has_ended: kills whatever is left in its group, reaps it
// and returns its wait status.
int reap_ended(pid_t pid);

// Waits until child `pid` has ended (through `pidfd` when it is one, else by
// looking now and then) or `until` passes; true when it ended.
bool await_end(pid_t pid, int pidfd, std::chrono::steady_clock::time_point until);

// A pidfd for `pid`, or -1. (Debian's <sys/pidfd.h> declares pidfd_open
// without C linkage, so C++ cannot link it; the system call is made directly.)
int open_pidfd(pid_t pid);

// "9 (SIGKILL)".
std::string signal_text(int sig);

}  // namespace zu::testing::detail
