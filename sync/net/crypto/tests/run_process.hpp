// Runs a real program for the tests: arguments as a vector (no shell), bytes on
// standard input, standard output collected, the exit status returned.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace zu::net::testing {

// An exit_code of -1 means that the program did not start or did not exit normally, for example
// because a signal ended it.
struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// argv must hold at least the program's path: posix_spawn does no PATH search and args[0] is used
// as the file to run.
inline ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {}) {
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the raw pipe ends out of the child. If it inherited the write end of its
  // own stdin, it would never see end of input. The dup2 copies made below do not carry the flag,
  // so 0, 1 and 2 stay open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends before reading: while it holds a write end itself, the
  // output pipes never report end of file and the loop below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // Feed stdin and drain both outputs together so no pipe fills up.
  std::size_t sent = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open || in_fd >= 0) {
    // poll skips entries with a negative descriptor and leaves their revents at 0, so finished
    // streams stay in the array harmlessly.
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in_fd, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // Closing after the last byte is what tells the child that its input has ended.
      if (n < 0 || sent == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    char buf[4096];
    // POLLHUP can arrive with data still buffered, so a hang-up leads to another read; the stream
    // counts as finished when read returns 0 or fails.
    if (out_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
      else out_open = false;
    }
    if (err_open && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(err_pipe[0], buf, sizeof buf);
      if (n > 0) result.err.append(buf, static_cast<std::size_t>(n));
      else err_open = false;
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // Reaps the child so that no zombie stays behind; a signal that interrupts the wait only causes
  // a retry.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Debian's interpreter, whatever comes first on PATH: the oracles are Debian's modules.
inline ProcessResult run_python(const std::string& script, const std::string& input = {}) {
  return run_process({"/usr/bin/python3", "-c", script}, input);
}

}  // namespace zu::net::testing
