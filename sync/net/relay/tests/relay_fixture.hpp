// Test support for the relay: a two-thread context to run coroutines on, the
// target of a stand-in relay, and a RelayNetwork that records what the relay
// code asks of the multiplexer. The fake network is safe from any thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "zu/encoding.hpp"
#include "zu/net/relay/task.hpp"
#include "zu/testing/executor.hpp"
#include "zu/testing/process.hpp"

namespace zu::net::relay_test {

namespace asio = boost::asio;
using zu::testing::eventually;

// Runs coroutines on two threads for the length of a test. The members' order matters: the threads
// start as soon as they are built, so the context and its work guard must already exist.
struct Runner {
  asio::io_context io{2};
  // Keeps io.run() from returning while a test has nothing queued.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread a{[this] { io.run(); }}, b{[this] { io.run(); }};
  ~Runner() {
    work.reset();
    // Makes run() return even if coroutines are still waiting on timers or sockets; without it the
    // joins could hang.
    io.stop();
    a.join();
    b.join();
  }
  // Blocks the calling thread until the coroutine ends, and get() rethrows what it threw. Because
  // the caller waits, a coroutine may refer to the test's locals.
  template <class T>
  T run(Awaitable<T> task) {
    // When a coroutine throws, co_spawn still hands over a default-built result next to the
    // exception, so its type must be default-constructible. The optional provides that for a T
    // that is not.
    auto wrapped = [](Awaitable<T> t) -> Awaitable<std::optional<T>> { co_return co_await std::move(t); };
    // On a strand, as the relay's queues require.
    return *asio::co_spawn(asio::make_strand(io), wrapped(std::move(task)), asio::use_future).get();
  }
};

// Gives nullopt for a wrong length or bad digits, so callers can pass any text, as the allow-list
// test does with "not a key".
inline std::optional<std::array<std::uint8_t, 32>> read_key(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (text.size() != 64) return std::nullopt;
  auto decoded = hex_decode(text);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

inline RelayPathTarget target_of(const std::string& url, const std::string& pin_hex) {
  RelayPathTarget t;
  t.url = url;
  t.region = "custom";
  if (auto pin = read_key(pin_hex)) t.pin = *pin;
  const bool tls = url.starts_with("wss");
  const auto rest = url.substr(url.find("://") + 3);
  const auto colon = rest.find(':');
  const auto slash = rest.find('/');
  WsTarget ws;
  ws.host = rest.substr(0, colon);
  ws.port = static_cast<std::uint16_t>(std::stoi(rest.substr(colon + 1, slash - colon - 1)));
  ws.tls = tls;
  ws.path = rest.substr(slash);
  ws.host_header = rest.substr(0, slash);
  t.ws = ws;
  return t;
}

// A datagram queue whose sending end is held by the test: push() puts in what the multiplexer
// would send, and the relay code takes it out through next().
class FakeSource final : public RelayDatagramSource {
 public:
  explicit FakeSource(std::uint64_t link) : link_(link) {}
  std::uint64_t link() const override { return link_; }
  Awaitable<std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>>> next() override {
    co_return co_await queue_.pop();
  }
  void close() override { queue_.close(); }
  // Returns whether the queue took the datagram; it does not wait for room.
  bool push(std::uint64_t channel, std::string_view bytes) {
    return queue_.try_push({channel, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }

 private:
  std::uint64_t link_;
  RelayQueue<std::pair<std::uint64_t, std::vector<std::uint8_t>>> queue_{512};
};

struct Delivered {
  std::uint64_t link = 0;
  std::uint64_t channel = 0;
  std::string bytes;
};

// Opens no sockets: it records calls and gives fixed answers. One mutex guards the containers, and
// the two counters are atomic because they are changed outside it.
class FakeNetwork final : public RelayNetwork {
 public:
  void deliver(std::uint64_t link, std::uint64_t channel, std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    delivered.push_back({link, channel, std::string(bytes.begin(), bytes.end())});
  }
  std::shared_ptr<RelayDatagramSource> open_datagram_queue() override {
    // Links are numbered from 1, so a link of 0 in a record was not given out here.
    auto s = std::make_shared<FakeSource>(next_link.fetch_add(1));
    std::lock_guard lock(mu);
    sources.push_back(s);
    return s;
  }
  Awaitable<sync::Cands> gather_candidates(std::vector<std::string>) override {
    ++gathers;
    co_return sync::Cands{{}, {"203.0.113.5:4000"}, "unknown"};
  }
  // Records which queue's link serves the channel; a second registration of the same channel
  // replaces the first. The address is the same for every channel.
  std::string register_channel(RelayDatagramSource& queue, std::uint64_t channel) override {
    std::lock_guard lock(mu);
    channels[channel] = queue.link();
    return "240.0.0.1:443";
  }
  // Sends nothing. The nonce is kept so that a test can compare it with the one the viewer
  // received.
  std::size_t start_punching(const sync::Cands& cands, std::chrono::milliseconds, std::chrono::milliseconds,
                             std::uint64_t nonce) override {
    std::lock_guard lock(mu);
    nonces.push_back(nonce);
    return cands.srflx.size();
  }
  void prune_idle_channels(std::chrono::milliseconds) override {}

  std::vector<Delivered> delivered_copy() {
    std::lock_guard lock(mu);
    return delivered;
  }
  // Null while that queue has not been opened yet; the index follows the order in which queues
  // were stored.
  std::shared_ptr<FakeSource> source(std::size_t i) {
    std::lock_guard lock(mu);
    return i < sources.size() ? sources[i] : nullptr;
  }

  // Public, as tests hold it themselves when they read the channels and nonces directly.
  std::mutex mu;
  std::vector<Delivered> delivered;
  std::vector<std::shared_ptr<FakeSource>> sources;
  std::map<std::uint64_t, std::uint64_t> channels;  // channel -> link
  std::vector<std::uint64_t> nonces;
  std::atomic<std::uint64_t> next_link{1};
  std::atomic<int> gathers{0};
};

}  // namespace zu::net::relay_test
