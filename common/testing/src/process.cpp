/*
 * Starts programs for tests and exchanges data with them through pipes up to a deadline. The
 * constructor forks, sets up the child's descriptors, group and signals, and learns over a status
 * pipe whether exec worked; pump then carries data both ways and notices the end for write,
 * read_line, wait_exit and run_process. ended_ guards the process id: once reap has collected the
 * child, no signal is sent to that number again. A descriptor of -1 counts as closed throughout.
 */
#include "zu/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "child.hpp"

extern char** environ;

namespace zu::testing {

namespace {

using Clock = std::chrono::steady_clock;

// What the child reports through its exec-status pipe when it fails before
// the program runs.
enum class Stage : int { Chdir = 1, Exec = 2, Parent = 3 };
// Travels as raw bytes between two copies of the same program, so layout is no concern; it is far
// below PIPE_BUF, so the write arrives whole or not at all.
struct StartFailure {
  Stage stage;
  int err;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The program execve is given: argv[0] itself when it holds a slash, else the
// first executable file of that name on PATH; empty when there is none.
std::string resolve(const std::string& name, const std::optional<EnvList>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  if (env) {
    // The child's own list decides, and one without PATH falls back to the default above rather
    // than to the test's PATH.
    if (auto v = get_var(*env, "PATH")) path_var = *v;
  } else if (const char* v = std::getenv("PATH")) {
    path_var = v;
  }
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = path_var.find(':', at);
    // An empty element stands for the current folder: a::b is tried as a, then ., then b.
    std::string dir = path_var.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (dir.empty()) dir.push_back('.');  // not `= "."`: g++ 12 -O3 warns falsely (-Wrestrict)
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return {};
    at = colon + 1;
  }
}

// write(2) that turns a closed reader into EPIPE without a SIGPIPE for the
// test process: the signal is blocked on this thread and, if the write raised
// it, taken off again.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigpending(&pending);
  // A SIGPIPE already waiting was not caused by this write and has to stay pending.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec now{};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // pump decides by errno whether to retry or to drop the input, so the calls made after the write
  // must not disturb it.
  errno = err;
  return n;
}

[[noreturn]] void child_fails(int status_fd, Stage stage) {
  // errno is taken before another call can change it; _exit then skips the exit handlers and stdio
  // buffers copied from the test.
  const StartFailure f{stage, errno};
  [[maybe_unused]] const ssize_t n = ::write(status_fd, &f, sizeof f);
  ::_exit(127);
}

// A descriptor of the parent's, moved above the ones the child is given.
int lift(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

}  // namespace

std::string ProcessResult::describe() const {
  std::string s = program.empty() ? std::string("the program") : program;
  if (!start_error.empty()) return s + " could not be started: " + start_error;
  if (timed_out)
    s += " was still running at its deadline and was killed";
  else if (signal != 0)
    s += " was killed by signal " + detail::signal_text(signal);
  else
    s += " exited with status " + std::to_string(exit_code);
  if (!err.empty()) {
    constexpr std::size_t kTail = 2000;
    s += "; its standard error ";
    s += err.size() > kTail ? "ends:\n" + err.substr(err.size() - kTail) : "was:\n" + err;
  }
  return s;
}

Process::Process(const ProcessOptions& options) {
  if (options.argv.empty()) {
    start_error_ = "no program given";
    return;
  }
  const std::string program = resolve(options.argv[0], options.env);
  if (program.empty()) {
    start_error_ = options.argv[0] + " is not on PATH";
    return;
  }
  // Everything the child needs is made before the fork: between fork and exec
  // it may only make async-signal-safe calls.
  std::vector<char*> argv, envp;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const EnvList env = options.env ? *options.env : current_environment();
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  // The -1 marks let the failure path close whatever was made. O_CLOEXEC keeps a child started
  // meanwhile by another thread from holding these ends open past its exec, which would delay
  // end-of-file here.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  int err_file = -1;
  bool ok = ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(status, O_CLOEXEC) == 0;
  if (ok && options.stderr_to == ChildStderr::Capture) ok = ::pipe2(err, O_CLOEXEC) == 0;
  if (ok && options.stderr_to == ChildStderr::ToFile) {
    err_file = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = err_file >= 0;
  }
  if (!ok) {
    start_error_ = std::string("setting up its descriptors: ") + std::strerror(errno);
    for (int* p : {in, out, err, status}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    close_fd(err_file);
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test with closed standard streams may get pipes numbered 0 to 3; without the move, one
    // dup2 could overwrite an end still needed, or copy a descriptor onto itself and leave it
    // close-on-exec.
    const int child_in = lift(in[0]), child_out = lift(out[1]), status_w = lift(status[1]);
    const int child_err = options.stderr_to == ChildStderr::Capture  ? lift(err[1])
                          : options.stderr_to == ChildStderr::ToFile ? lift(err_file)
                                                                  : -1;
    const int child_fd3 = lift(options.fd3);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers just a parent that dies after prctl; a changed parent id reveals one
    // that died earlier.
    if (::getppid() != parent) child_fails(status_w, Stage::Parent);
    ::dup2(child_in, 0);
    ::dup2(child_out, 1);
    if (options.stderr_to == ChildStderr::ToStdout)
      ::dup2(child_out, 2);
    else if (child_err >= 0)
      ::dup2(child_err, 2);
    if (child_fd3 >= 0) ::dup2(child_fd3, 3);
    // Nothing else of the test's reaches the program.
    ::close_range(child_fd3 >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fails(status_w, Stage::Chdir);
    // Ignored signals stay ignored across exec: the program gets the defaults.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    child_fails(status_w, Stage::Exec);
  }
  const int fork_errno = errno;
  // The parent must drop its copies of the child's ends: while it held status[1] the read below
  // could not see end-of-file, and out_ and err_fd_ would never report one.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(err_file);
  close_fd(status[1]);
  if (pid < 0) {
    start_error_ = std::string("fork: ") + std::strerror(fork_errno);
    close_fd(in[1]);
    close_fd(out[0]);
    close_fd(err[0]);
    close_fd(status[0]);
    return;
  }
  pid_ = pid;
  ::setpgid(pid, pid);  // also here, so the group exists whichever side runs first
  in_ = in[1];
  out_ = out[0];
  err_fd_ = err[0];
  for (int fd : {in_, out_, err_fd_})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The status pipe closes on a successful exec; before that, a failure comes through it.
  StartFailure failure{};
  ssize_t n;
  // Blocks until exec or failure: 0 bytes mean the program is running, a whole StartFailure means
  // it is not.
  while ((n = ::read(status[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  close_fd(status[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    switch (failure.stage) {
      case Stage::Chdir: start_error_ = "entering " + cwd + ": "; break;
      case Stage::Exec: start_error_ = program + ": "; break;
      case Stage::Parent: start_error_ = "the test process went away: "; break;
    }
    start_error_ += std::strerror(failure.err);
    reap(true);
    close_all();
    return;
  }
  pidfd_ = detail::open_pidfd(pid);
}

Process::~Process() {
  // The group goes first to take the program's descendants along, then the process itself in case
  // the group was not there. Until it is reaped its number cannot be reused.
  if (pid_ > 0 && !ended_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  close_all();
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this == &other) return *this;
  if (pid_ > 0 && !ended_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  close_all();
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::exchange(other.pidfd_, -1);
  in_ = std::exchange(other.in_, -1);
  out_ = std::exchange(other.out_, -1);
  err_fd_ = std::exchange(other.err_fd_, -1);
  pending_in_ = std::exchange(other.pending_in_, {});
  close_in_when_sent_ = std::exchange(other.close_in_when_sent_, false);
  out_buf_ = std::exchange(other.out_buf_, {});
  err_ = std::exchange(other.err_, {});
  ended_ = std::exchange(other.ended_, false);
  exit_code_ = std::exchange(other.exit_code_, -1);
  signal_ = std::exchange(other.signal_, 0);
  start_error_ = std::exchange(other.start_error_, {});
  return *this;
}

void Process::close_all() {
  close_fd(pidfd_);
  close_fd(in_);
  close_fd(out_);
  close_fd(err_fd_);
}

void Process::reap(bool block) {
  if (pid_ <= 0 || ended_ || !detail::has_ended(pid_, block)) return;
  const int status = detail::reap_ended(pid_);
  // From here pid_ may be given to an unrelated process, so the methods that send signals test
  // ended_ first.
  ended_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
  close_fd(pidfd_);
}

// Feeds input and collects output in one loop, because a program blocked on a full output pipe
// stops reading its input, and sending everything first could leave both sides stuck. On giving up
// it returns done() once more, so a condition met in the last round still counts.
template <class Done>
bool Process::pump(Clock::time_point until, Done done) {
  char buf[65536];
  for (;;) {
    // Comes before done() and poll so that even an empty input gives the program its end-of-file
    // in the first round.
    if (in_ >= 0 && pending_in_.empty() && close_in_when_sent_) close_fd(in_);
    if (done()) return true;
    pollfd fds[4];
    nfds_t count = 0;
    const auto add = [&](int fd, short events) {
      fds[count] = pollfd{fd, events, 0};
      return static_cast<int>(count++);
    };
    // A pipe with room is always writable, so POLLOUT without pending bytes would make poll return
    // at once, over and over.
    const int in_at = in_ >= 0 && !pending_in_.empty() ? add(in_, POLLOUT) : -1;
    const int out_at = out_ >= 0 ? add(out_, POLLIN) : -1;
    const int err_at = err_fd_ >= 0 ? add(err_fd_, POLLIN) : -1;
    const int pid_at = pidfd_ >= 0 && !ended_ ? add(pidfd_, POLLIN) : -1;
    const bool watch_by_polling = pidfd_ < 0 && !ended_ && pid_ > 0;
    if (count == 0 && !watch_by_polling) return done();
    // Rounding up turns 0.4 ms into 1, so the last fraction is still waited for; the cap below
    // keeps the value within int, and the loop simply polls again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return done();
    int wait_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
    if (watch_by_polling) wait_ms = std::min(wait_ms, 10);  // no pidfd: look for its end now and then
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR) return done();
    if (watch_by_polling) reap(false);
    if (ready <= 0) continue;
    // Tests for any event, since a closed reader is reported as POLLERR, and the write then fails
    // with EPIPE.
    if (in_at >= 0 && fds[in_at].revents != 0) {
      const ssize_t n = write_quietly(in_, pending_in_.data(), pending_in_.size());
      if (n > 0) {
        pending_in_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        pending_in_.clear();  // it closed its end: what it did not take is dropped
        close_fd(in_);
      }
    }
    for (auto [at, fd, sink] : {std::tuple{out_at, &out_, &out_buf_}, std::tuple{err_at, &err_fd_, &err_}}) {
      if (at < 0 || fds[at].revents == 0) continue;
      // A hang-up can come with data still in the pipe, so the descriptor is closed on a read of 0
      // and not on POLLHUP.
      const ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n > 0)
        sink->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        close_fd(*fd);
    }
    if (pid_at >= 0 && fds[pid_at].revents != 0) reap(false);
  }
}

// True means the pipe took it all, not that the program read it. After a timeout the rest stays
// queued and goes out in later calls that pump.
bool Process::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (in_ < 0) return false;
  pending_in_.append(bytes);
  pump(Clock::now() + timeout, [&] { return pending_in_.empty() || in_ < 0; });
  return pending_in_.empty() && in_ >= 0;
}

bool Process::write_line(std::string_view line, std::chrono::milliseconds timeout) {
  std::string l(line);
  l += '\n';
  return write(l, timeout);
}

void Process::close_input() {
  pending_in_.clear();
  close_fd(in_);
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  // With a timeout of 0 nothing is read and just a line already buffered is returned. After a
  // timeout a partial line stays in out_buf_ for the next call.
  pump(Clock::now() + timeout, [&] { return out_buf_.find('\n') != std::string::npos || out_ < 0; });
  const std::size_t nl = out_buf_.find('\n');
  if (nl == std::string::npos) {
    // At the end of the output an unfinished last line is a line too.
    if (out_ >= 0 || out_buf_.empty()) return std::nullopt;
    return std::exchange(out_buf_, {});
  }
  std::string line = out_buf_.substr(0, nl);
  out_buf_.erase(0, nl + 1);
  return line;
}

std::optional<std::string> Process::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // One deadline covers all the lines, and the lines passed over are lost to later reads.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // Output goes on being collected meanwhile, so a talkative program does not block on a full pipe
  // and read_line can still deliver it afterwards.
  pump(Clock::now() + timeout, [&] { return ended_; });
  if (!ended_) return std::nullopt;
  // The shell's convention: a program killed by signal 9 gives 137.
  return signal_ != 0 ? 128 + signal_ : exit_code_;
}

void Process::terminate() {
  if (pid_ > 0 && !ended_) ::kill(pid_, SIGTERM);
}

void Process::kill_group(int sig) {
  // A negative id addresses the whole group, unlike terminate, which signals the program alone.
  if (pid_ > 0 && !ended_) ::kill(-pid_, sig);
}

ProcessResult run_process(const ProcessOptions& options, std::string_view input, std::chrono::milliseconds deadline) {
  ProcessResult r;
  r.program = options.argv.empty() ? std::string() : options.argv[0];
  Process p(options);
  if (!p.start_error_.empty()) {
    r.start_error = p.start_error_;
    return r;
  }
  p.pending_in_.assign(input);
  p.close_in_when_sent_ = true;
  // The end alone is not enough, as output may still sit in the pipes; closed ends alone are not
  // either, as a program can close them and run on.
  const auto all_done = [&] { return p.ended_ && p.out_ < 0 && p.err_fd_ < 0; };
  if (!p.pump(Clock::now() + deadline, all_done)) {
    // A program that ended while a descendant holds its pipes open has not timed out.
    if (!p.ended_) {
      r.timed_out = true;
      ::kill(p.pid_, SIGKILL);
      p.reap(true);  // and the rest of its group
    }
    // What is still in the pipes; a process outside the group may hold them
    // open, so this waits only briefly.
    p.pump(Clock::now() + std::chrono::seconds(1), all_done);
  }
  r.exit_code = p.exit_code_;
  r.signal = p.signal_;
  r.out = std::move(p.out_buf_);
  r.err = std::move(p.err_);
  return r;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds deadline) {
  ProcessOptions options;
  options.argv = argv;
  return run_process(options, input, deadline);
}

ProcessResult run_this_program(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& vars,
                               std::chrono::milliseconds deadline) {
  ProcessOptions options;
  // The link holds a slash, so resolve passes it on, and the forked child still runs the test's
  // image when execve follows it.
  options.argv = {"/proc/self/exe"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = current_environment();
  for (const auto& [name, value] : vars) set_var(*options.env, name, value);
  options.stderr_to = ChildStderr::Inherit;
  return run_process(options, {}, deadline);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  // Text of a, newline, newline, b, newline gives a, an empty line and b: the last newline adds no
  // line of its own.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

ProcessResult run_python(const std::string& script, std::string_view input, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input);
}

}  // namespace zu::testing
