#include "child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "zu/fd.hpp"
#include "zu/os_error.hpp"
#include "zu/pass/engine/child_process.hpp"
#include "zu/pass/process.hpp"

namespace zu::pass::detail {

namespace {

// argv[0] started through the client's spawn: standard input from in_fd (or
// /dev/null), standard output on /dev/null, standard error on err_fd (or /dev/null when negative), every
// signal reset and no descriptor beyond the three standard ones, so neither
// the browser channel's socket nor anything a library left open reaches a
// program that may run as root.
Result<pid_t> spawn_child(const std::vector<std::string>& argv, int err_fd, int in_fd = -1) {
  SpawnSpec spec{argv};
  spec.stdin_fd = in_fd;
  spec.stderr_fd = err_fd;
  auto pid = spawn(spec);
  if (!pid) {
    const int err = pid.error().os_error();
    return fail(errno_error(argv.empty() ? std::string() : argv[0], err != 0 ? err : EIO));
  }
  return pid;
}

}  // namespace

Result<ChildEnd> run_child(const std::vector<std::string>& argv, bool capture_stderr, int stdin_fd) {
  int pipe_fds[2] = {-1, -1};
  if (capture_stderr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_error("pipe", errno));
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const pid_t pid = ZU_TRY(spawn_child(argv, capture_stderr ? write_end.get() : -1, stdin_fd));
  write_end.reset();
  ChildEnd end;
  if (capture_stderr) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      end.err.append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail(errno_error("waitpid", errno));
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  return end;
}

}  // namespace zu::pass::detail

namespace zu::pass {

Status start_detached_child(const std::vector<std::string>& argv) {
  ZU_TRY(detail::spawn_child(argv, -1));
  return {};
}

}  // namespace zu::pass
