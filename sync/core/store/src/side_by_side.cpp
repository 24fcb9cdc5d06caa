#include "zu/sync/store/side_by_side.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "zu/blocking_pool.hpp"

namespace zu::sync {

namespace {

// Threads made once: a batch's flush would otherwise spend more on making
// threads than a fast disk spends on the flushes. None in a forked child,
// which has not the parent's threads (nor may it touch their lock): there the
// caller does every call itself.
BlockingPool* flush_pool() {
  static const pid_t owner = ::getpid();
  static BlockingPool pool(static_cast<unsigned>(kSideBySideThreads - 1));
  return ::getpid() == owner ? &pool : nullptr;
}

}  // namespace

std::vector<int> run_side_by_side(std::size_t n, const std::function<int(std::size_t)>& f) {
  std::vector<int> errs(n, 0);
  std::atomic<std::size_t> next = 0;
  auto work = [&]() -> Status {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) errs[i] = f(i);
    return {};
  };
  const std::size_t helpers = std::min(n, kSideBySideThreads) > 1 ? std::min(n, kSideBySideThreads) - 1 : 0;
  TaskGroup group(helpers > 0 ? flush_pool() : nullptr);
  for (std::size_t t = 0; t < helpers; ++t) group.post(work);
  (void)work();
  (void)group.wait();  // the helpers find nothing left, or finish their call
  return errs;
}

std::optional<std::size_t> first_failure(const std::vector<int>& errs) {
  for (std::size_t i = 0; i < errs.size(); ++i)
    if (errs[i] != 0) return i;
  return std::nullopt;
}

int fdatasync_errno(int fd) {
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace zu::sync
