// QUIC on loopback between two endpoints: the handshake, one stream
// carrying 1 GiB (1 MiB with ZU_BENCH_TINY), and 1 GiB asked for as 1 MiB
// replies with eight requests in flight, the way chunks are fetched.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <future>

#include "zu/executor.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/quic/endpoint.hpp"
#include "zu/testing/bench.hpp"

namespace zu::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two endpoints in one process: a dials, b accepts. io is declared first so that it is destroyed
// last, after the endpoints and Muxes that were built on its executor.
struct Pair {
  IoContext io{2};
  DeviceIdentity ida = generate_device_identity().value(), idb = generate_device_identity().value();
  std::shared_ptr<Mux> ma, mb;
  std::shared_ptr<QuicEndpoint> a, b;
  Pair() {
    io.start();
    // Port 0 lets the system pick a free port for each Mux, so connect() has to ask mb for the
    // address it really got.
    const UdpEndpoint any(asio::ip::make_address("127.0.0.1"), 0);
    ma = Mux::bind(io.executor(), any).value();
    mb = Mux::bind(io.executor(), any).value();
    a = QuicEndpoint::start(io.executor(), ma, quic_server_config(ida, kPeerAlpn, 2s, 10s, {}).value()).value();
    b = QuicEndpoint::start(io.executor(), mb, quic_server_config(idb, kPeerAlpn, 2s, 10s, {}).value()).value();
    // Only a needs a client config, because connect() always dials from a to b.
    a->set_default_client_config(quic_client_config(ida, kPeerAlpn, 2s, 10s).value());
  }
  // Both endpoints are closed while io is still running, and io is joined before any member is
  // destroyed.
  ~Pair() {
    a->close();
    b->close();
    io.join();
  }
  // Blocks the calling thread while the dial runs as a coroutine on io. The accept comes after the
  // dial has completed, and with one dial at a time the accepted connection is the other end of
  // the dialled one. The dialling side is returned first.
  std::pair<std::shared_ptr<QuicConnection>, std::shared_ptr<QuicConnection>> connect() {
    auto f = asio::co_spawn(io.executor(), transport_connect_peer(a, mb->local_endpoint()), asio::use_future);
    auto dialled = f.get().value();
    auto accepted = b->accept(sync::Clock::now() + 60s).value();
    return {dialled.first, accepted};
  }
};

void BM_Handshake(benchmark::State& state) {
  Pair p;
  // Key generation, binding and configs stay outside the timed loop; an iteration covers the dial,
  // the accept and the release of both handles.
  for (auto _ : state) {
    auto [c, s] = p.connect();
    benchmark::DoNotOptimize(c.get());
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneStream(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(bench::size(1L << 30, 1L << 20));
  Pair p;
  std::vector<std::uint8_t> block(1 << 20, 0x5a);
  for (auto _ : state) {
    auto [c, s] = p.connect();
    tune_peer_connection(*s);
    // The reader needs its own thread: with nobody draining the stream, flow control would
    // eventually stall the writer below. Copying s into the lambda gives the reader its own
    // reference to the connection.
    auto reader = std::async(std::launch::async, [&, s = s] {
      auto in = s->accept_stream(sync::Clock::now() + 60s).value();
      std::vector<std::uint8_t> buf(1 << 20);
      std::size_t got = 0;
      for (;;) {
        auto io = in->read_some(buf, sync::Clock::now() + 60s);
        // Counted before the status is checked, so bytes arriving together with the end of the
        // stream are not lost. Any status that is not ok ends the loop; the total compared later
        // tells a full transfer from a broken one.
        got += io.count;
        if (!io.ok()) break;
      }
      return got;
    });
    auto out = c->open_stream(sync::Clock::now() + 60s).value();
    for (std::size_t sent = 0; sent < total; sent += block.size()) {
      if (!out->write_all(std::span(block).first(std::min(block.size(), total - sent)), sync::Clock::now() + 60s).ok())
        state.SkipWithError("write failed");
    }
    // Ending the stream is what lets the reader leave its loop, so this must come before
    // reader.get().
    out->finish(std::nullopt);
    if (reader.get() != total) state.SkipWithError("short read");
    const auto cs = c->counters();
    state.counters["packets"] = static_cast<double>(cs.packets_sent);
    state.counters["sends"] = static_cast<double>(cs.send_calls);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Each request a stream of its own: 65 bytes asked, a 5-byte header and the
// reply answered by a task of the holder, read oldest first by the asker.
void BM_EightInFlight(benchmark::State& state) {
  const std::size_t reply = 1 << 20;
  // 1024 replies for 1 GiB, or 8 in the tiny run.
  const std::size_t count = static_cast<std::size_t>(bench::size(1L << 30, 8L << 20)) / reply;
  Pair p;
  for (auto _ : state) {
    auto [c, s] = p.connect();
    tune_peer_connection(*c);
    tune_peer_connection(*s);
    auto holder = std::async(std::launch::async, [s = s, count, reply] {
      // One buffer serves every reply. The tasks hold it by reference and only read it, so all of
      // them must be waited for before this lambda returns.
      std::vector<std::uint8_t> answer(5 + reply, 0x5a);
      std::deque<std::future<void>> tasks;
      for (std::size_t i = 0; i < count; ++i) {
        auto in = s->accept_stream(sync::Clock::now() + 60s);
        if (!in) break;
        tasks.push_back(std::async(std::launch::async, [&answer, st = std::move(*in)] {
          std::uint8_t request[65];
          if (!st->read_exact(request, sync::Clock::now() + 60s).ok()) return;
          if (st->write_all(answer, sync::Clock::now() + 60s).ok()) (void)st->finish(sync::Clock::now() + 60s);
        }));
        // Bounds the list of futures, finished ones included: the 65th entry makes the holder wait
        // for the oldest task.
        if (tasks.size() > 64) {
          tasks.front().get();
          tasks.pop_front();
        }
      }
      for (auto& t : tasks) t.get();
    });
    std::deque<std::unique_ptr<QuicStream>> flight;
    std::vector<std::uint8_t> request(65, 'C'), buf(5 + reply);
    std::size_t asked = 0, got = 0;
    while (got < count) {
      // Tops the window up to eight. The first pass opens eight streams; after that each reply
      // read makes room for one more, until count requests have been sent.
      while (flight.size() < 8 && asked < count) {
        auto out = c->open_stream(sync::Clock::now() + 60s).value();
        (void)out->write_all(request, sync::Clock::now() + 60s);
        (void)out->finish(sync::Clock::now() + 60s);
        flight.push_back(std::move(out));
        ++asked;
      }
      // Only the oldest stream is read, so a later reply that is ready sooner waits its turn. buf
      // must be exactly header plus reply, 1,048,581 bytes, for read_exact to match what the
      // holder writes.
      if (!flight.front()->read_exact(buf, sync::Clock::now() + 60s).ok()) {
        state.SkipWithError("read failed");
        break;
      }
      flight.pop_front();
      ++got;
    }
    // Empty after a full run; after a failed read it drops the streams still open before waiting
    // for the holder.
    flight.clear();
    holder.get();
    // Taken from s, the side that sends the replies, once the holder's tasks are done.
    const auto cs = s->counters();
    state.counters["packets"] = static_cast<double>(cs.packets_sent);
    state.counters["sends"] = static_cast<double>(cs.send_calls);
  }
  // Counts reply payload only, without the 5-byte headers and the 65-byte requests.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * reply));
}
BENCHMARK(BM_EightInFlight)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The machine's own loopback TCP, measured in the same run for comparison.
void BM_TcpReference(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(bench::size(1L << 30, 1L << 20));
  for (auto _ : state) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket client(ctx), server(ctx);
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // into the listen backlog. ctx is never run, as every call here is synchronous.
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    auto reader = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> buf(1 << 20);
      std::size_t got = 0;
      boost::system::error_code ec;
      while (!ec) got += server.read_some(asio::buffer(buf), ec);
      return got;
    });
    std::vector<std::uint8_t> block(1 << 20, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += block.size())
      asio::write(client, asio::buffer(block.data(), std::min(block.size(), total - sent)));
    // Gives the reader its end of file, which sets ec and ends its loop; without it reader.get()
    // would never return.
    client.shutdown(asio::ip::tcp::socket::shutdown_send);
    if (reader.get() != total) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_TcpReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace zu::net

BENCHMARK_MAIN();
