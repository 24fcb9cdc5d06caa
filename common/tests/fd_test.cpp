// The descriptor owner and the descriptor loops, on real pipes, socket pairs
// and files: what is closed when, close-on-exec, short and interrupted writes,
// a peer that went away, and deadlines that have already passed (so nothing
// here depends on how fast the machine is).
#include "zu/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

struct Pipe {
  zu::UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

struct SocketPair {
  zu::UniqueFd a, b;
  explicit SocketPair(int extra = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// Everything the other end sends until it closes.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      zu::wait_fd(fd, POLLIN, std::nullopt);
      continue;
    }
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  Pipe p;
  const int r = p.read.get();
  const int w = p.write.release();
  EXPECT_FALSE(p.write);
  EXPECT_TRUE(is_open(w));  // released: not closed
  {
    zu::UniqueFd owner(w);
    zu::UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), w);
    zu::UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), w);
    EXPECT_TRUE(is_open(w));
    auto& self = assigned;
    assigned = std::move(self);  // a self-move keeps it
    EXPECT_EQ(assigned.get(), w);
  }
  EXPECT_FALSE(is_open(w));  // the last owner closed it
  EXPECT_TRUE(is_open(r));

  // Assigning over an owner closes what it held.
  Pipe q;
  const int old_read = q.read.get();
  q.read = std::move(p.read);
  EXPECT_FALSE(is_open(old_read));
  EXPECT_EQ(q.read.get(), r);
  // reset to the same number keeps it open.
  q.read.reset(r);
  EXPECT_TRUE(is_open(r));
  q.read.reset();
  EXPECT_FALSE(is_open(r));
}

TEST(UniqueFd, CloseReportsAndEmpties) {
  Pipe p;
  const int w = p.write.get();
  EXPECT_EQ(p.write.close(), 0);
  EXPECT_FALSE(p.write);
  EXPECT_FALSE(is_open(w));
  errno = 0;
  EXPECT_EQ(p.write.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(OpenFd, AlwaysCloseOnExecAndSaysWhyItFailed) {
  const fs::path dir = fs::temp_directory_path() / ("zu-fd-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "f";
  zu::UniqueFd f = zu::open_fd(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f) << std::strerror(errno);
  EXPECT_TRUE(::fcntl(f.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(zu::fsync_fd(f.get()), 0);

  zu::UniqueFd d = zu::open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(d);
  EXPECT_TRUE(::fcntl(d.get(), F_GETFD) & FD_CLOEXEC);
  zu::UniqueFd at = zu::open_fd_at(d.get(), "f", O_RDONLY);
  ASSERT_TRUE(at);
  EXPECT_TRUE(::fcntl(at.get(), F_GETFD) & FD_CLOEXEC);

  errno = 0;
  EXPECT_FALSE(zu::open_fd_at(d.get(), "f", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_FALSE(zu::open_fd((dir / "missing").c_str(), O_RDONLY));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(zu::fsync_fd(-1), -1);
  EXPECT_EQ(errno, EBADF);
  fs::remove_all(dir);
}

TEST(WriteAll, EveryByteArrivesWhateverTheCallsDo) {
  // Each case is a script the stand-in call follows round and round: a
  // positive entry is the most that call writes, -1 an EINTR before writing.
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"one byte a call", {1}},
      {"EINTR between writes", {-1, 97}},
      {"ragged", {3, -1, -1, 1, 250, 7}},
  };
  const std::string bytes = pattern(5000);
  for (const auto& [label, script] : cases) {
    SCOPED_TRACE(label);
    Pipe p;
    std::string got;
    std::thread reader([&] { got = drain(p.read.get()); });
    std::size_t calls = 0;
    zu::WriteAllOptions opts;
    opts.call = [&](int fd, const void* data, std::size_t n) -> ssize_t {
      const int step = script[calls++ % script.size()];
      if (step < 0) {
        errno = EINTR;
        return -1;
      }
      return ::write(fd, data, std::min<std::size_t>(n, static_cast<std::size_t>(step)));
    };
    const zu::WriteAllResult r = zu::write_all(p.write.get(), bytes, opts);
    p.write.reset();
    reader.join();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.written, bytes.size());
    EXPECT_EQ(got, bytes);
    EXPECT_GE(calls, 10u);
  }
}

TEST(WriteAll, ACallClaimingMoreThanItWasGivenDoesNotRunPastTheEnd) {
  Pipe p;
  int calls = 0;
  zu::WriteAllOptions opts;
  opts.call = [&](int fd, const void* data, std::size_t n) -> ssize_t {
    ++calls;
    const ssize_t done = ::write(fd, data, n);
    return done < 0 ? done : done + 1000;
  };
  const zu::WriteAllResult r = zu::write_all(p.write.get(), "twelve bytes", opts);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.written, 12u);
  EXPECT_EQ(calls, 1);
}

TEST(WriteAll, StopsAtAFailureOrACallThatWritesNothing) {
  struct Case {
    const char* name;
    ssize_t second_call;  // what the second call returns (errno ENOSPC for -1)
    int error;
    bool no_progress;
  };
  const Case cases[] = {
      {"no space", -1, ENOSPC, false},
      {"no progress", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    int calls = 0;
    zu::WriteAllOptions opts;
    opts.call = [&](int fd, const void* data, std::size_t) -> ssize_t {
      if (calls++ == 0) return ::write(fd, data, 3);
      if (calls > 2) ADD_FAILURE() << "called again after it stopped";
      errno = ENOSPC;
      return c.second_call;
    };
    const zu::WriteAllResult r = zu::write_all(p.write.get(), "0123456789", opts);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.written, 3u);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.no_progress, c.no_progress);
    EXPECT_FALSE(r.timed_out);
  }
  // Nothing to write is no call at all.
  int calls = 0;
  zu::WriteAllOptions opts;
  opts.call = [&](int, const void*, std::size_t) -> ssize_t { return ++calls, 0; };
  EXPECT_TRUE(zu::write_all(-1, std::string_view(), opts).ok());
  EXPECT_EQ(calls, 0);
  // A real failure of the system call.
  const zu::WriteAllResult bad = zu::write_all(-1, "x");
  EXPECT_EQ(bad.error, EBADF);
}

TEST(WriteAll, ASocketWhosePeerLeftIsAnErrorNotASignal) {
  SocketPair s;
  s.b.reset();
  // Without MSG_NOSIGNAL the default SIGPIPE would end this test binary.
  zu::WriteAllOptions opts;
  opts.socket = true;
  const zu::WriteAllResult r = zu::write_all(s.a.get(), pattern(100), opts);
  EXPECT_EQ(r.error, EPIPE);
  EXPECT_EQ(r.written, 0u);
}

TEST(WriteAll, WaitsOnANonBlockingSocketUntilEverythingIsSent) {
  SocketPair s(SOCK_NONBLOCK);
  const std::string bytes = pattern(8 << 20);  // far more than a socket buffer
  std::string got;
  std::thread reader([&] { got = drain(s.b.get()); });
  zu::WriteAllOptions opts;
  opts.socket = true;
  opts.wait = true;
  const zu::WriteAllResult r = zu::write_all(s.a.get(), bytes, opts);
  ::shutdown(s.a.get(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.written, bytes.size());
  EXPECT_EQ(got, bytes);
}

TEST(WriteAll, APassedDeadlineSendsWhatFitsThenTimesOut) {
  SocketPair s(SOCK_NONBLOCK);
  const std::string bytes = pattern(8 << 20);
  zu::WriteAllOptions opts;
  opts.socket = true;
  opts.wait = true;
  opts.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const zu::WriteAllResult r = zu::write_all(s.a.get(), bytes, opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.error, 0);
  EXPECT_GT(r.written, 0u);  // the buffer had room, so a passed deadline still sends
  EXPECT_LT(r.written, bytes.size());
  s.a.reset();
  EXPECT_EQ(drain(s.b.get()), bytes.substr(0, r.written));

  // Without wait, a full non-blocking socket is an error, with the count so far.
  SocketPair t(SOCK_NONBLOCK);
  zu::WriteAllOptions plain;
  plain.socket = true;
  const zu::WriteAllResult full = zu::write_all(t.a.get(), bytes, plain);
  EXPECT_TRUE(full.error == EAGAIN || full.error == EWOULDBLOCK) << full.error;
  EXPECT_GT(full.written, 0u);
}

TEST(ReadFull, GathersPiecesAndStopsShortOnlyAtTheEnd) {
  Pipe p;
  const std::string bytes = pattern(10'000);
  std::thread writer([&] {
    // Pieces of odd sizes, so reads come back short before the end.
    for (std::size_t at = 0; at < bytes.size(); at += 333)
      ASSERT_TRUE(zu::write_all(p.write.get(), std::string_view(bytes).substr(at, 333)).ok());
    p.write.reset();
  });
  std::string first(4'000, '\0');
  EXPECT_EQ(zu::read_full(p.read.get(), first.data(), first.size()), 4'000);
  std::string rest(8'000, '\0');
  EXPECT_EQ(zu::read_full(p.read.get(), rest.data(), rest.size()), 6'000);  // the end came first
  writer.join();
  EXPECT_EQ(first + rest.substr(0, 6'000), bytes);
  char more;
  EXPECT_EQ(zu::read_full(p.read.get(), &more, 1), 0);
  errno = 0;
  EXPECT_EQ(zu::read_full(-1, &more, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(WaitFd, ReadyOrTimedOut) {
  Pipe p;
  const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(zu::wait_fd(p.read.get(), POLLIN, passed), 0);
  EXPECT_EQ(zu::wait_fd(p.write.get(), POLLOUT, passed), 1);
  ASSERT_EQ(::write(p.write.get(), "x", 1), 1);
  EXPECT_EQ(zu::wait_fd(p.read.get(), POLLIN, passed), 1);
  EXPECT_EQ(zu::wait_fd(p.read.get(), POLLIN, std::nullopt), 1);
  // A hang-up counts as ready: the next read tells.
  Pipe q;
  q.write.reset();
  EXPECT_EQ(zu::wait_fd(q.read.get(), POLLIN, std::nullopt), 1);
}

}  // namespace
