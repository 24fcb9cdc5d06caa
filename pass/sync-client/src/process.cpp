/*
 * Runs child programs with a controlled set of descriptors and signals, and collects how they end.
 * spawn is the base: run_quiet adds a plain wait, and run_capture_bounded adds a pipe for standard
 * output and a deadline. The caller of spawn owns the pid and has to reap it through wait_child.
 */
#include "zu/pass/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "zu/fd.hpp"
#include "zu/os_error.hpp"

extern char** environ;

namespace zu::pass::detail {
namespace {

// Ties the two spawn objects to a scope so that each early return in spawn releases them. Copies
// are ruled out because both would destroy the same objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<pid_t> spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) return fail("no program");
  UniqueFd null = open_fd("/dev/null", O_RDWR);
  if (!null) return fail(errno_error("/dev/null", errno));
  SpawnSetup s;
  const int fds[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  // A stream the caller left negative goes to /dev/null, so the child has all three standard
  // descriptors open.
  for (int target = 0; target < 3; ++target)
    ::posix_spawn_file_actions_adddup2(&s.actions_, fds[target] >= 0 ? fds[target] : null.get(), target);
  // The file to run moves to 3; a source already there is first moved away,
  // since a dup2 onto itself would keep it close-on-exec.
  UniqueFd exec_copy;
  if (spec.exec_fd >= 0) {
    // Asking for 4 or higher keeps the copy off 3. In the child, the dup2 onto 3 clears
    // close-on-exec, and the close below starts at 4 so that 3 survives for /proc/self/fd/3.
    exec_copy = UniqueFd(::fcntl(spec.exec_fd, F_DUPFD_CLOEXEC, 4));
    if (!exec_copy) return fail(errno_error("fcntl", errno));
    ::posix_spawn_file_actions_adddup2(&s.actions_, exec_copy.get(), 3);
  }
  // Descriptors the caller's process left inheritable must not leak into the child.
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions_, spec.exec_fd >= 0 ? 4 : 3);
  // Blocked and ignored signals are otherwise inherited across exec. KILL and STOP are left out of
  // the default set because their handling cannot be changed.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_group) {
    // Group 0 means a new group numbered like the child's pid, which run_capture_bounded relies on
    // to kill the whole group.
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&s.attr_, 0);
  }
  ::posix_spawnattr_setflags(&s.attr_, flags);
  ::posix_spawnattr_setsigmask(&s.attr_, &none);
  ::posix_spawnattr_setsigdefault(&s.attr_, &defaults);
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = spec.exec_fd >= 0
                     ? ::posix_spawn(&pid, "/proc/self/fd/3", &s.actions_, &s.attr_, argv.data(), environ)
                     : ::posix_spawnp(&pid, argv[0], &s.actions_, &s.attr_, argv.data(), environ);
  // The spawn calls return the error number instead of setting errno.
  if (rc != 0) return fail(Error(os_error_text(rc)).set_os_error(rc));
  return pid;
}

// Gives the exit code only for a normal exit; death by a signal or a failed wait gives nothing.
std::optional<int> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::optional<int> run_quiet(const std::vector<std::string>& argv) {
  auto pid = spawn(SpawnSpec{argv});
  if (!pid) return std::nullopt;
  return wait_child(*pid);
}

Result<BoundedRun> run_capture_bounded(SpawnSpec spec, std::chrono::milliseconds timeout) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_error("pipe", errno));
  UniqueFd read_end(p[0]);
  UniqueFd write_end(p[1]);
  spec.stdout_fd = write_end.get();
  spec.new_group = true;  // a time-out kills whatever it started too
  auto pid = spawn(spec);
  // The parent's write end has to close, or the read loop would never see the end of the output.
  write_end.reset();
  if (!pid) return std::unexpected(std::move(pid).error());
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  BoundedRun run;
  char buf[4096];
  for (;;) {
    const int ready = wait_fd(read_end.get(), POLLIN, deadline);
    if (ready == 0) {
      run.timed_out = true;
      break;
    }
    if (ready < 0) break;
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Enough for any version line; the rest is read and dropped.
    if (run.out.size() < 64 * 1024) run.out.append(buf, static_cast<std::size_t>(n));
  }
  // Its output may end before it does: the wait keeps the same deadline.
  if (!run.timed_out) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (pidfd && wait_fd(pidfd.get(), POLLIN, deadline) == 0) run.timed_out = true;
  }
  // Done before the child is reaped, while its pid, and so the group number, cannot have been
  // reused.
  if (run.timed_out) ::kill(-*pid, SIGKILL);
  const auto status = wait_child(*pid);
  if (!run.timed_out) run.exit_code = status;
  return run;
}

}  // namespace zu::pass::detail
