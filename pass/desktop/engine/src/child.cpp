#include "child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "zu/fd.hpp"
#include "zu/pass/engine/child_process.hpp"
#include "zu/os_error.hpp"

extern char** environ;

namespace zu::pass::detail {

namespace {

// argv[0] started with standard input and output on /dev/null, standard
// error on err_fd (or /dev/null when negative) and every signal reset.
Result<pid_t> spawn(const std::vector<std::string>& argv, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &fa, &attr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errno_error(args[0], rc));
  return pid;
}

}  // namespace

Result<ChildEnd> run_child(const std::vector<std::string>& argv, bool capture_stderr) {
  int pipe_fds[2] = {-1, -1};
  if (capture_stderr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_error("pipe", errno));
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const pid_t pid = ZU_TRY(spawn(argv, capture_stderr ? write_end.get() : -1));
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
  ZU_TRY(detail::spawn(argv, -1));
  return {};
}

}  // namespace zu::pass
