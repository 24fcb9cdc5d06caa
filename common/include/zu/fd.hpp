// File descriptors: one move-only owner that closes what it holds, opens that
// are always close-on-exec and retried on EINTR, and the loops every
// descriptor user needs (read or write everything, fsync, wait for readiness).
//
// Thread safety: a UniqueFd belongs to one owner at a time, like any value;
// the functions keep no state and are safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace zu {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership; the caller closes it (or hands it on).
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held (its result ignored) and takes fd.
  void reset(int fd = -1) noexcept;
  // Closes now and says how: 0, or -1 with errno set. On Linux the descriptor
  // is gone even when close reports an error (EINTR included).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) and openat(2) with O_CLOEXEC added and EINTR retried. On failure
// the result is empty and errno says why.
UniqueFd open_fd(const char* path, int flags, mode_t mode = 0) noexcept;
UniqueFd open_fd_at(int dir, const char* name, int flags, mode_t mode = 0) noexcept;

// Reads until size bytes came or the input ended, retrying EINTR: the count
// (short of size only at the end of the input), or -1 with errno set.
ssize_t read_full(int fd, void* buf, std::size_t size) noexcept;

// fsync(2), retried on EINTR: 0, or -1 with errno set.
int fsync_fd(int fd) noexcept;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until fd is ready for events (poll(2) flags), retrying EINTR: 1 once
// ready (an error or hang-up counts, the next call reports it), 0 when the
// deadline passed first, -1 with errno set. No deadline: waits as long as it
// takes. Past the deadline it still looks once, without waiting.
int wait_fd(int fd, short events, const Deadline& deadline) noexcept;

// One write call: the count written, or -1 with errno set.
using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

struct WriteAllOptions {
  // send(2) with MSG_NOSIGNAL instead of write(2): a peer that went away is
  // EPIPE, never a SIGPIPE that ends the process.
  bool socket = false;
  // Waits for POLLOUT before each call (wait_fd), so a non-blocking
  // descriptor works and the deadline holds. Without it EAGAIN is an error.
  bool wait = false;
  Deadline deadline;
  // Replaces the system call (test seams); empty: write(2) or send(2).
  WriteCall call;
};

// How write_all ended.
struct WriteAllResult {
  std::size_t written = 0;  // bytes handed over, also when it failed
  int error = 0;            // errno of the call that failed, else 0
  bool no_progress = false;  // a call wrote nothing: it would never end
  bool timed_out = false;    // the deadline passed first (only with wait)
  bool ok() const noexcept { return error == 0 && !no_progress && !timed_out; }
};

// Hands every byte to fd: short writes are continued, EINTR retried. Callers
// turn a failure into an error text of their own.
WriteAllResult write_all(int fd, std::span<const std::uint8_t> bytes, const WriteAllOptions& opts = {});
WriteAllResult write_all(int fd, std::string_view bytes, const WriteAllOptions& opts = {});

}  // namespace zu
