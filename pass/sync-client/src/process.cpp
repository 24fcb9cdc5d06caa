#include "zu/pass/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "zu/fd.hpp"
#include "zu/os_error.hpp"

extern char** environ;

namespace zu::pass::detail {
namespace {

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
  for (int target = 0; target < 3; ++target)
    ::posix_spawn_file_actions_adddup2(&s.actions_, fds[target] >= 0 ? fds[target] : null.get(), target);
  // Descriptors the caller's process left inheritable must not leak into the child.
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions_, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_group) {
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
  const int rc = ::posix_spawnp(&pid, argv[0], &s.actions_, &s.attr_, argv.data(), environ);
  if (rc != 0) return fail(Error(os_error_text(rc)).set_os_error(rc));
  return pid;
}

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

std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(p[0]);
  UniqueFd write_end(p[1]);
  SpawnSpec spec{argv};
  spec.stdout_fd = write_end.get();
  auto pid = spawn(spec);
  write_end.reset();
  if (!pid) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  wait_child(*pid);
  return out;
}

}  // namespace zu::pass::detail
