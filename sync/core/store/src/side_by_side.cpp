#include "zu/sync/store/side_by_side.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace zu::sync {

std::vector<int> run_side_by_side(std::size_t n, const std::function<int(std::size_t)>& f) {
  std::vector<int> errs(n, 0);
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) errs[i] = f(i);
  };
  const std::size_t threads = std::min(n, kSideBySideThreads);
  std::vector<std::thread> extra;
  if (threads > 1) extra.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) extra.emplace_back(work);
  work();
  for (std::thread& t : extra) t.join();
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
