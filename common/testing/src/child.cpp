/*
 * Follows a child from running to reaped. await_end repeats has_ended's peek between polls;
 * reap_ended then collects the status. That frees the pid, so it comes last, once per child.
 */
#include "child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zu::testing::detail {

bool has_ended(pid_t pid, bool block) {
  // Zeroed because waitid also returns 0 when WNOHANG finds the child still running; si_pid then
  // stays 0.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_pid != 0;
}

// The kill must precede waitpid, while the unreaped child still holds the group id.
int reap_ended(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool await_end(pid_t pid, int pidfd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (has_ended(pid, false)) return true;
    // Rounded up: 0.4 ms left polls for 1 ms, where truncating to 0 would give up early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    // Without a pidfd, poll only waits: look again after a short while.
    ::poll(&p, pidfd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left, pidfd >= 0 ? 1'000'000 : 10)));
  }
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string signal_text(int sig) {
  // Null for a signal without an abbreviation; the number then stands alone.
  const char* name = ::sigabbrev_np(sig);
  return std::to_string(sig) + (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

}  // namespace zu::testing::detail
