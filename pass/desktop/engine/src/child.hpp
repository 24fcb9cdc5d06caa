// Child processes of the desktop services: started from an argument vector
// (never a shell), with an empty signal mask and default signal actions,
// standard output on /dev/null and no descriptor but the three standard
// ones. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zu/error.hpp"

namespace zu::pass::detail {

struct ChildEnd {
  std::optional<int> exit_code;  // none: ended by a signal
  std::string err;               // standard error, when captured
};

// Runs argv[0] (a path) to its end; standard error captured or on /dev/null,
// standard input from stdin_fd or /dev/null.
Result<ChildEnd> run_child(const std::vector<std::string>& argv, bool capture_stderr, int stdin_fd = -1);

}  // namespace zu::pass::detail
