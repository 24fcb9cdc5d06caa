// The real `zu-sync serve` under hostile local clients: many idle or
// abandoned connections, unfinished lines, and long waits that must not keep
// the service from answering everyone else.
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "zu/fd.hpp"
#include "zu/json.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/wait.hpp"

#include "peer_homes.hpp"
#include "serve_home.hpp"
#include "zu/executor.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/quic/endpoint.hpp"
#include "zu/sync/node/peers.hpp"
#include "zu/testing/built_path.hpp"

namespace zu::sync {
namespace {

using namespace std::chrono_literals;
using zu::testing::kDeadline;
using serve_home::connect_to;
using serve_home::open_fd_count;
using serve_home::proc_status_value;
using serve_home::read_lines;

// This process needs a descriptor per connection it holds open.
bool raise_own_descriptors(rlim_t need) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= need) return true;
  if (lim.rlim_max < need) return false;
  lim.rlim_cur = need;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Whether anything (a reply, or the end) is readable on fd now.
bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits until the peer has read every byte written on a Unix stream socket.
bool wait_read_by_peer(int fd) {
  bool failed = false;
  const bool read = zu::testing::eventually([&] {
    int queued = 0;
    failed = ::ioctl(fd, SIOCOUTQ, &queued) != 0;
    return failed || queued == 0;
  });
  return read && !failed;
}

bool wait_fds_at_most(pid_t pid, int most) {
  return zu::testing::eventually([&] { return open_fd_count(pid) <= most; }, kDeadline, 20ms);
}

bool still_running(zu::testing::Process& p) { return !p.wait_exit(0ms).has_value(); }

void print_figures(const char* what, pid_t pid) {
  std::printf("%s: VmRSS %ld kB, VmHWM %ld kB, threads %ld, descriptors %d\n", what, proc_status_value(pid, "VmRSS"),
              proc_status_value(pid, "VmHWM"), proc_status_value(pid, "Threads"), open_fd_count(pid));
}

// A feed that takes connections and never answers them.
class StalledFeed {
 public:
  StalledFeed() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.json"; }
  // Waits for the next client and keeps it.
  bool take_client() {
    if (wait_fd(fd_.get(), POLLIN, std::chrono::steady_clock::now() + kDeadline) <= 0) return false;
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return false;
    held_.push_back(std::move(c));
    return true;
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::vector<UniqueFd> held_;
};

class ServeLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!raise_own_descriptors(8192)) GTEST_SKIP() << "this test needs 8,192 descriptors";
  }
  // The service under `prlimit`, which sets its descriptor limit and execs it.
  zu::testing::Process start_limited(const std::string& nofile) {
    auto o = home_.options();
    o.argv.insert(o.argv.begin(), {"prlimit", "--nofile=" + nofile, "--"});
    o.stderr_to = zu::testing::ChildStderr::ToFile;
    o.stderr_file = home_.path() / "serve0.log";
    return zu::testing::Process(o);
  }
  // The service under `nofile`, answering, with `count` idle connections.
  zu::testing::Process start_with_idle(const std::string& nofile, int count, std::vector<UniqueFd>& idle) {
    auto p = start_limited(nofile);
    EXPECT_TRUE(home_.wait_listening()) << home_.log();
    EXPECT_TRUE(answers_hello());
    print_figures(("serve under " + nofile + " descriptors, idle").c_str(), p.pid());
    for (int i = 0; i < count; ++i) {
      idle.push_back(connect_to(home_.sock()));
      EXPECT_TRUE(idle.back().valid()) << i;
    }
    return p;
  }
  bool answers_hello() {
    const auto v = home_.ask_one(R"({"action":"hello"})");
    return v && (*v)["ok"] == true;
  }

  serve_home::ServeHome home_{zu::testing::built_path(ZU_SYNC_PROGRAM)};
};

TEST_F(ServeLimits, HelloAndStatusAnswerWhileUpdateChecksWaitOnAStalledFeed) {
  StalledFeed feed;
  zu::testing::set_var(home_.env(), "ZUSYNC_UPDATE_FEED", feed.url());
  auto p = home_.start();
  ASSERT_TRUE(home_.wait_listening()) << home_.log();
  for (const int waiting : {4, 100}) {
    SCOPED_TRACE(waiting);
    std::vector<UniqueFd> checks;
    for (int i = 0; i < waiting; ++i) {
      checks.push_back(connect_to(home_.sock()));
      ASSERT_TRUE(checks.back().valid());
      ASSERT_TRUE(serve_home::send_all(checks.back().get(), "{\"action\":\"update.check\"}\n"));
    }
    // The check reached the feed, and the service has read every request.
    ASSERT_TRUE(feed.take_client());
    for (const auto& c : checks) ASSERT_TRUE(wait_read_by_peer(c.get()));
    print_figures(("serve with " + std::to_string(waiting) + " update.check waiting").c_str(), p.pid());

    const auto asked = std::chrono::steady_clock::now();
    const auto hello = home_.ask_one(R"({"action":"hello"})");
    std::printf("hello answered in %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - asked)
                                                   .count()));
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["ok"], true);
    const auto status = home_.ask_one(R"({"action":"status"})");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["ok"], true);
    int answered = 0;
    for (const auto& c : checks) answered += readable_now(c.get()) ? 1 : 0;
    EXPECT_EQ(answered, 0) << "the checks ended before hello and status were answered";
    // All of them end with the one check once the feed gives up.
    for (const auto& c : checks) {
      const auto line = read_lines(c.get(), 1);
      EXPECT_NE(line.find("\"ok\":true"), std::string::npos) << line;
    }
  }
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(ServeLimits, TwoThousandIdleConnectionsUnderTheUsualSoftLimit) {
  // The soft limit most sessions start with, and room above it.
  std::vector<UniqueFd> idle;
  auto p = start_with_idle("1024:8192", 2000, idle);
  ASSERT_TRUE(answers_hello()) << home_.log();
  print_figures("serve with 2,000 idle connections", p.pid());
  EXPECT_TRUE(still_running(p));
  idle.clear();
  EXPECT_TRUE(answers_hello());
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(ServeLimits, PastTheConnectionBoundNewClientsWaitAndTheServiceStaysUp) {
  // 512 descriptors in all: the bound is 256 connections.
  std::vector<UniqueFd> idle;
  auto p = start_with_idle("512:512", 700, idle);
  // One past the bound waits for its turn; its request is answered once
  // the idle ones go.
  UniqueFd late = connect_to(home_.sock());
  ASSERT_TRUE(late.valid());
  ASSERT_TRUE(serve_home::send_all(late.get(), "{\"action\":\"ping\",\"id\":7}\n"));
  EXPECT_EQ(wait_fd(late.get(), POLLIN, std::chrono::steady_clock::now() + 300ms), 0);
  EXPECT_TRUE(still_running(p)) << home_.log();
  idle.clear();
  const auto reply = read_lines(late.get(), 1);
  EXPECT_NE(reply.find("\"id\":7"), std::string::npos) << reply << home_.log();
  EXPECT_TRUE(answers_hello());
  EXPECT_NE(home_.log().find("conexiones abiertas; las nuevas esperan"), std::string::npos);
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(ServeLimits, DepartedSubscribersAreNoticedWithoutAnEvent) {
  auto p = home_.start();
  ASSERT_TRUE(home_.wait_listening()) << home_.log();
  ASSERT_TRUE(answers_hello());
  const int baseline = open_fd_count(p.pid());
  // One that only ends its sending half, as a client piping its request in
  // does, stays subscribed.
  UniqueFd piped = connect_to(home_.sock());
  ASSERT_TRUE(serve_home::send_all(piped.get(), "{\"action\":\"subscribe\"}\n"));
  ASSERT_EQ(::shutdown(piped.get(), SHUT_WR), 0);
  ASSERT_EQ(read_lines(piped.get(), 1), "{\"id\":null,\"ok\":true}\n");
  {
    std::vector<UniqueFd> subscribers;
    for (int i = 0; i < 300; ++i) {
      subscribers.push_back(connect_to(home_.sock()));
      ASSERT_TRUE(serve_home::send_all(subscribers.back().get(), "{\"action\":\"subscribe\"}\n"));
      ASSERT_EQ(read_lines(subscribers.back().get(), 1), "{\"id\":null,\"ok\":true}\n");
    }
    print_figures("serve with 300 subscribers", p.pid());
  }
  // Nothing happens in the engine: only the hang-up tells the service.
  EXPECT_TRUE(wait_fds_at_most(p.pid(), baseline + 1)) << open_fd_count(p.pid()) << " open, " << baseline << " before";
  EXPECT_FALSE(readable_now(piped.get()));
  EXPECT_TRUE(answers_hello());
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(ServeLimits, UnfinishedLinesAreBoundedAcrossConnections) {
  auto p = home_.start();
  ASSERT_TRUE(home_.wait_listening()) << home_.log();
  ASSERT_TRUE(answers_hello());
  print_figures("serve before the unfinished lines", p.pid());
  // 96 connections each hold 1,000 KiB of a line that never ends: 94 MiB
  // in all, three times the shared bound.
  const std::string part = "{\"x\":\"" + std::string(1000 * 1024, 'a');
  std::vector<UniqueFd> conns;
  int ended = 0;  // by the service: the write found the connection closed
  for (int i = 0; i < 96; ++i) {
    UniqueFd c = connect_to(home_.sock());
    ASSERT_TRUE(c.valid());
    if (!serve_home::send_all(c.get(), part)) {
      ++ended;
      continue;
    }
    conns.push_back(std::move(c));
  }
  for (const auto& c : conns) {
    // Either the service read it all and holds it, or it ended the connection.
    ASSERT_TRUE(wait_read_by_peer(c.get()) || readable_now(c.get()));
    char byte;
    if (readable_now(c.get()) && ::recv(c.get(), &byte, 1, MSG_DONTWAIT) <= 0) ++ended;
  }
  print_figures("serve with 96 unfinished 1,000 KiB lines", p.pid());
  std::printf("connections ended by the service: %d of 96\n", ended);
  EXPECT_GE(ended, 96 - 33);
  EXPECT_TRUE(answers_hello());
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

// The highest thread count of a process while it runs, sampled every 5 ms.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid) : pid_(pid), thread_([this] {
    while (!done_.load()) {
      peak_ = std::max(peak_.load(), proc_status_value(pid_, "Threads"));
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  ~ThreadPeak() { stop(); }
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

TEST_F(ServeLimits, AThousandConnectionsWhilePairingIsOpen) {
  const auto port = peer_homes::free_udp_port();
  zu::testing::set_var(home_.env(), "ZUSYNC_PORT", std::to_string(port));
  auto p = home_.start();
  ASSERT_TRUE(home_.wait_listening()) << home_.log();
  const auto opened = home_.ask_one(R"({"action":"pair.start"})");
  ASSERT_TRUE(opened && (*opened)["ok"] == true) << (opened ? json::write(*opened) : "no reply");
  const long before = proc_status_value(p.pid(), "Threads");
  print_figures("serve with a pairing open", p.pid());

  IoContext io(2);
  io.start();
  const auto identity = net::generate_device_identity().value();
  auto mux = net::bind_udp_socket(io.executor(), net::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0)).value();
  auto ep = net::start_quic_endpoint(io.executor(), mux,
                                     net::quic_server_config(identity, net::kPeerAlpn, 2s, 10s, {}).value())
                .value();
  ep->set_default_client_config(net::quic_client_config(identity, net::kPeerAlpn, 2s, 10s).value());
  const net::UdpEndpoint serve_at(boost::asio::ip::make_address("127.0.0.1"), port);

  ThreadPeak peak(p.pid());
  // Every connection is kept open from this side: a stranger that says
  // nothing, as a host waiting for a joiner's first message sees it.
  std::vector<std::shared_ptr<net::QuicConnection>> held;
  int handshakes = 0;
  for (int i = 0; i < 1000; ++i) {
    auto conn = ep->connect(serve_at, net::kPeerServerName);
    ASSERT_TRUE(conn) << conn.error().text();
    if (ep->wait_handshake(*conn, Clock::now() + kDeadline)) ++handshakes;
    held.push_back(std::move(*conn));
  }
  const long most = peak.stop();
  print_figures("serve after 1,000 connections", p.pid());
  std::printf("threads: %ld before, at most %ld during 1,000 connections (%d handshakes)\n", before, most, handshakes);
  EXPECT_GT(handshakes, 0);
  EXPECT_LE(most, before + static_cast<long>(kIncomingPerStranger) + 2);
  EXPECT_TRUE(still_running(p)) << home_.log();
  const auto status = home_.ask_one(R"({"action":"pair.status"})");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["open"], true) << json::write(*status);
  EXPECT_TRUE(answers_hello());
  for (auto& c : held) c->close(0, "bye");
  held.clear();
  ep->close();
  p.terminate();
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace zu::sync
