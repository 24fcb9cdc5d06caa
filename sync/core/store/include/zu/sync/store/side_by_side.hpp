// Flushes run side by side: a journaling file system serves many waiting
// fsync or fdatasync calls with one commit, where one after the other each
// would wait for its own. run_side_by_side spreads calls over a few threads
// of its own (the caller's among them) and waits for all; safe from any
// thread, it keeps no state.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace zu::sync {

inline constexpr std::size_t kSideBySideThreads = 64;

// f(i) for every i < n, in no particular order; gives what each call gave
// (an errno, 0 for done).
std::vector<int> run_side_by_side(std::size_t n, const std::function<int(std::size_t)>& f);

// The index of the first call that gave an errno; none when all gave 0.
std::optional<std::size_t> first_failure(const std::vector<int>& errs);

// fdatasync of an open descriptor, retried when interrupted: 0, or errno.
int fdatasync_errno(int fd);

}  // namespace zu::sync
