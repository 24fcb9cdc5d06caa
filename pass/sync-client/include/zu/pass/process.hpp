// Child processes of the client: started from an argument vector (never a
// shell), with an empty signal mask, default signal actions and no inherited
// descriptor beyond the three standard ones. Safe from any thread.
#pragma once

#include <sys/types.h>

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
};

// The child's pid, or the system's reason it could not be started.
Result<pid_t> spawn(const SpawnSpec& spec);

// Waits for the child: its exit status, or nothing when it died by a signal.
std::optional<int> wait_child(pid_t pid);

// Runs to its end with every stream on /dev/null: the exit status, or nothing
// when it could not run or died by a signal.
std::optional<int> run_quiet(const std::vector<std::string>& argv);

// Runs to its end and returns what it wrote on standard output; nothing when
// it could not be started.
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

}  // namespace zu::pass::detail
