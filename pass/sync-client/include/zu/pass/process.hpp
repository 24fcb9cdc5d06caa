// Child processes of the client: started from an argument vector (never a
// shell), with an empty signal mask, default signal actions and no inherited
// descriptor beyond the three standard ones. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zu/error.hpp"

namespace zu::pass::detail {

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  int stdin_fd = -1;              // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_group = false;  // a process group of its own
  // When set: the file open at this descriptor is run (argv[0] only names
  // it), through the child's descriptor 3, the one it keeps beyond the three
  // standard ones.
  int exec_fd = -1;
};

// The child's pid, or the system's reason it could not be started.
Result<pid_t> spawn(const SpawnSpec& spec);

// Waits for the child: its exit status, or nothing when it died by a signal.
std::optional<int> wait_child(pid_t pid);

// Runs to its end with every stream on /dev/null: the exit status, or nothing
// when it could not run or died by a signal.
std::optional<int> run_quiet(const std::vector<std::string>& argv);

struct BoundedRun {
  std::optional<int> exit_code;  // none: ended by a signal, or killed at the deadline
  std::string out;               // its first 64 KiB of standard output
  bool timed_out = false;
};
// Runs in a process group of its own, reading its standard output, until it
// has ended; when the time-out passes first the whole group is killed.
Result<BoundedRun> run_capture_bounded(SpawnSpec spec, std::chrono::milliseconds timeout);

}  // namespace zu::pass::detail
