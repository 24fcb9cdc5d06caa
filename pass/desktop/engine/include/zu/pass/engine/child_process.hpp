// Starting a program that the desktop program does not wait for (the
// restart after an update): an argument vector, never a shell line, standard
// streams on /dev/null and no other descriptor, an empty signal mask. Safe
// from any thread.
#pragma once

#include <string>
#include <vector>

#include "zu/error.hpp"

namespace zu::pass {

// Starts argv[0] (a path) with the given arguments and returns at once.
Status start_detached_child(const std::vector<std::string>& argv);

}  // namespace zu::pass
