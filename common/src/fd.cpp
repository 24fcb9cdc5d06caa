/*
 * Wraps descriptor calls so that interrupted and partial ones are carried on. The open functions
 * return an owning UniqueFd and set O_CLOEXEC, while read_full and write_all loop over short
 * transfers. write_all can wait for room through wait_fd, up to an absolute deadline.
 */
#include "zu/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace zu {

void UniqueFd::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return ::close(release());
}

UniqueFd open_fd(const char* path, int flags, mode_t mode) noexcept {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd open_fd_at(int dir, const char* name, int flags, mode_t mode) noexcept {
  int fd;
  do fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// A count below size means the end of the file: asked for 10 bytes of a 6-byte file, it reads 6,
// then 0, and returns 6. An error returns -1 even after some bytes were read.
ssize_t read_full(int fd, void* buf, std::size_t size) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(buf) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int fsync_fd(int fd) noexcept {
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

namespace {

// Milliseconds for poll: -1 without a deadline, 0 once it passed.
int poll_ms(const Deadline& deadline) {
  if (!deadline) return -1;
  // Rounded up, so 0.3 ms left waits 1 ms; rounding down would give 0 and report a timeout too
  // early.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

int wait_fd(int fd, short events, const Deadline& deadline) noexcept {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, poll_ms(deadline));
    if (r > 0) return 1;
    if (r == 0) return 0;
    // After a signal the time left is worked out again from the deadline, so interruptions don't
    // lengthen the wait.
    if (errno != EINTR) return -1;
  }
}

WriteAllResult write_all(int fd, std::span<const std::uint8_t> bytes, const WriteAllOptions& opts) {
  WriteAllResult out;
  while (out.written < bytes.size()) {
    if (opts.wait) {
      const int ready = wait_fd(fd, POLLOUT, opts.deadline);
      if (ready == 0) {
        out.timed_out = true;
        return out;
      }
      if (ready < 0) {
        out.error = errno;
        return out;
      }
    }
    const std::uint8_t* p = bytes.data() + out.written;
    const std::size_t left = bytes.size() - out.written;
    ssize_t n;
    if (opts.call)
      n = opts.call(fd, p, left);
    else if (opts.socket)
      n = ::send(fd, p, left, MSG_NOSIGNAL);
    else
      n = ::write(fd, p, left);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // Another writer may have taken the room since poll; going round again waits in poll instead
      // of failing.
      if (opts.wait && (err == EAGAIN || err == EWOULDBLOCK)) continue;
      out.error = err;
      return out;
    }
    // Bytes were still left to write, so repeating a call that takes none could loop forever.
    if (n == 0) {
      out.no_progress = true;
      return out;
    }
    // A stand-in call may claim more than it was given.
    out.written += std::min(static_cast<std::size_t>(n), left);
  }
  return out;
}

WriteAllResult write_all(int fd, std::string_view bytes, const WriteAllOptions& opts) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), opts);
}

}  // namespace zu
