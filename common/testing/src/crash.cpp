#include "zu/testing/crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child.hpp"

namespace zu::testing {

namespace {

// In the child: where it says how the body ended, one byte, before it dies.
// The byte and not the exit status tells the parent, so a body that exits by
// itself with any code is never taken for one that crashed.
int g_report_fd = -1;
CrashBy g_how = CrashBy::Exit;

constexpr char kCrashed = 'C', kReturned = 'R', kThrew = 'T';

[[noreturn]] void end_child(char how) {
  [[maybe_unused]] const ssize_t n = ::write(g_report_fd, &how, 1);
  ::_exit(0);
}

}  // namespace

std::string CrashResult::describe() const {
  switch (end) {
    case End::Crashed: return "it crashed at the chosen step";
    case End::Returned: return "the body returned without reaching the step";
    case End::Threw: return "the body threw before reaching the step";
    case End::Exited: return "the child exited by itself with status " + std::to_string(exit_code);
    case End::Signalled: return "the child was killed by signal " + detail::signal_text(signal);
    case End::TimedOut: return "the child was still running at its deadline and was killed";
    case End::NotStarted: return "the child could not be started: " + error;
  }
  return "?";
}

CrashResult run_until_crash(const std::function<void()>& body, CrashBy how, std::chrono::milliseconds deadline) {
  CrashResult r;
  int report[2];
  if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  // What stdio holds now would otherwise be written twice, once by each side.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.error = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return r;
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    g_report_fd = report[1];
    g_how = how;
    try {
      body();
    } catch (...) {
      end_child(kThrew);
    }
    end_child(kReturned);
  }
  ::close(report[1]);
  ::setpgid(pid, pid);
  const int pidfd = detail::open_pidfd(pid);
  const bool ended = detail::await_end(pid, pidfd, std::chrono::steady_clock::now() + deadline);
  if (pidfd >= 0) ::close(pidfd);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    detail::has_ended(pid, true);
  }
  const int status = detail::reap_ended(pid);
  char said = 0;
  // The child is gone, so the byte, when it wrote one, is there to read.
  const bool has_byte = ::read(report[0], &said, 1) == 1;
  ::close(report[0]);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (!ended)
    r.end = CrashResult::End::TimedOut;
  else if (has_byte && said == kCrashed &&
           (how == CrashBy::Exit ? r.exit_code == 0 : r.signal == SIGKILL))
    r.end = CrashResult::End::Crashed;
  else if (has_byte && said == kReturned && r.exit_code == 0)
    r.end = CrashResult::End::Returned;
  else if (has_byte && said == kThrew && r.exit_code == 0)
    r.end = CrashResult::End::Threw;
  else if (r.signal != 0)
    r.end = CrashResult::End::Signalled;
  else
    r.end = CrashResult::End::Exited;
  return r;
}

void crash_here() {
  if (g_report_fd < 0) {
    std::fputs("zu::testing::crash_here() called outside run_until_crash\n", stderr);
    std::abort();
  }
  const char c = kCrashed;
  [[maybe_unused]] const ssize_t n = ::write(g_report_fd, &c, 1);
  if (g_how == CrashBy::Kill) ::kill(::getpid(), SIGKILL);
  ::_exit(0);
}

}  // namespace zu::testing
