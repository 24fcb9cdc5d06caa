// Test support: real child processes, started from an argument vector (never a
// shell line) in a process group of their own, that die with the test and are
// killed, group and all, at a deadline. A Process object is used by one thread
// at a time; run_process may be called from several threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/testing/env.hpp"

namespace zu::testing {

// How long a test waits for anything a child does, unless it says otherwise:
// generous, since the sanitizer builds on a loaded machine are slow.
inline constexpr std::chrono::milliseconds kDeadline{60'000};

// Where a child's standard error goes.
enum class ChildStderr {
  Capture,   // a pipe the parent reads (ProcessResult::err, Process::err())
  Inherit,   // the test's own standard error
  ToStdout,  // the same pipe as standard output, interleaved as written
  ToFile,    // ProcessOptions::stderr_file, created 0600 or truncated
};

struct ProcessOptions {
  // argv[0] is a path, or a name looked up on PATH (the child's PATH when
  // `env` gives one) as execvp would.
  std::vector<std::string> argv{};
  std::optional<EnvList> env{};  // none: this process's environment
  std::filesystem::path cwd{};   // empty: this process's folder
  ChildStderr stderr_to = ChildStderr::Capture;
  std::filesystem::path stderr_file{};
  int fd3 = -1;  // when set, the child gets this descriptor as its descriptor 3
};

// How a process that ran to its end (or to its deadline) ended, and what it said.
struct ProcessResult {
  std::string program;      // argv[0], for messages
  int exit_code = -1;       // the status it exited with; -1 when it did not exit
  int signal = 0;           // the signal that ended it; 0 when it exited
  bool timed_out = false;   // it was still running at the deadline and was killed
  std::string start_error;  // why it could not be started; empty when it ran
  std::string out;
  std::string err;

  bool ok() const { return exit_code == 0; }
  // One line on how it ended, then the end of its standard error, for a
  // failure message: ASSERT_TRUE(r.ok()) << r.describe().
  std::string describe() const;
};

// Runs the program to its end with `input` on its standard input (then
// closed), collecting its output; at `deadline` the whole group is killed with
// SIGKILL and the result says timed_out. Whatever the program left running in
// its group is killed when it ends, so nothing outlives the call.
ProcessResult run_process(const ProcessOptions& options, std::string_view input = {},
                          std::chrono::milliseconds deadline = kDeadline);
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input = {},
                          std::chrono::milliseconds deadline = kDeadline);

// Runs this same program again, in a fresh process (whose peak memory starts
// from nothing), with `args` and with `vars` added to this process's
// environment; its standard error is the test's. For a benchmark or a test
// whose main() answers for the child when it sees one of the variables.
ProcessResult run_this_program(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& vars,
                               std::chrono::milliseconds deadline = kDeadline);

// The lines of a program's output, without their newlines; an unfinished
// last line is a line too.
std::vector<std::string> split_lines(std::string_view text);

// Debian's interpreter (/usr/bin/python3), whatever comes first on PATH: the
// independent oracles of the tests are Debian's Python modules.
inline constexpr const char* kPython = "/usr/bin/python3";
ProcessResult run_python(const std::string& script, std::string_view input = {},
                         const std::vector<std::string>& args = {});

// A child the test talks to while it runs: lines to its standard input, lines
// from its standard output. Destroying it kills its group with SIGKILL and
// reaps it unless it has already been waited for.
class Process {
 public:
  Process() = default;
  // Starts the child; start_error() says why when it could not.
  explicit Process(const ProcessOptions& options);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& start_error() const { return start_error_; }

  // Writes all of `bytes` to its standard input, reading its output meanwhile
  // so neither side blocks; false when it closed its end or the time ran out.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = kDeadline);
  bool write_line(std::string_view line, std::chrono::milliseconds timeout = kDeadline);
  void close_input();

  // The next line of standard output (without its newline); none at the end of
  // the output or when no line came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kDeadline);
  // The first line holding `needle`, skipping the lines before it.
  std::optional<std::string> read_until(std::string_view needle, std::chrono::milliseconds timeout = kDeadline);
  // Standard error read so far (ChildStderr::Capture).
  const std::string& err() const { return err_; }

  // Its exit status, or 128 + the signal that ended it; none when it is still
  // running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kDeadline);
  // How it ended, once wait_exit returned a value.
  int exit_code() const { return exit_code_; }
  int term_signal() const { return signal_; }

  void terminate();                    // SIGTERM to the child itself
  void kill_group(int sig = SIGKILL);  // `sig` to its whole group

 private:
  friend ProcessResult run_process(const ProcessOptions&, std::string_view, std::chrono::milliseconds);
  using Clock = std::chrono::steady_clock;

  // Moves bytes between the pipes and the buffers until `done()` holds, the
  // pipes have nothing more to give, or `until` passes; reaps the child when it
  // ends. Returns done().
  template <class Done>
  bool pump(Clock::time_point until, Done done);
  void reap(bool block);
  void close_all();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_fd_ = -1;
  std::string pending_in_;
  bool close_in_when_sent_ = false;
  std::string out_buf_, err_;
  bool ended_ = false;
  int exit_code_ = -1;
  int signal_ = 0;
  std::string start_error_;
};

}  // namespace zu::testing
