// Numbers for temporary names that no other name of this process has used:
// a random start drawn once per process, counted up by one per number, so a
// name costs no system call while two processes' numbers still do not meet.
// A forked child draws a start of its own. Safe from any thread.
#pragma once

#include <cstdint>

namespace zu::sync {

// The next number; the first call of a process (and of a forked child) draws
// its random start.
std::uint64_t fresh_number();

}  // namespace zu::sync
