#include "zu/sync/store/side_by_side.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// A call that took longer than this waited for the device.
constexpr auto kWaitedForDevice = std::chrono::microseconds(100);

}  // namespace

std::vector<int> run_side_by_side(std::size_t n, const std::function<int(std::size_t)>& f) {
  std::vector<int> errs(n, 0);
  std::atomic<std::size_t> next = 0;
  auto work = [&]() -> Status {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) errs[i] = f(i);
    return {};
  };
  BlockingPool* const pool = n > 1 ? flush_pool() : nullptr;
  TaskGroup group(pool);
  // The calls start on this thread alone: where they do not wait for a
  // device (a file system in memory, files already clean) waking helpers
  // costs more than the calls. The first call that waits spreads the rest.
  for (std::size_t i; (i = next.fetch_add(1)) < n;) {
    const auto started = std::chrono::steady_clock::now();
    errs[i] = f(i);
    if (pool && std::chrono::steady_clock::now() - started > kWaitedForDevice) {
      const std::size_t left = n - std::min(n, next.load());
      for (std::size_t t = 0; t < std::min(left, kSideBySideThreads - 1); ++t) group.post(work);
      (void)work();
      break;
    }
  }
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
