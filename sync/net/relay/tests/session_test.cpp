#include "zu/net/relay/session.hpp"

#include <gtest/gtest.h>


#include "relay_fixture.hpp"
#include "zu/net/relay/standin.hpp"

namespace zu::net {
namespace {

namespace asio = boost::asio;

// Drops incoming datagrams, since these tests look only at service messages.
struct NullPort : RelayDatagramPort {
  void deliver(std::uint64_t, std::uint64_t, std::vector<std::uint8_t>) override {}
};

using relay_test::Runner;
using relay_test::target_of;

sync::ToRelay viewer_hello() {
  sync::ToRelay::Hello h;
  h.role = sync::RelayRole::Viewer;
  h.app = "zusync/0.2.0";
  return sync::ToRelay{h};
}

// Connects, says hello and returns the first answer. The target and identity are taken by value so
// that they live in the coroutine's frame; tasks must stay valid until it ends, and is written
// only after a successful connection.
Awaitable<Result<sync::FromRelay>> hello_exchange(RelayPathTarget target, DeviceIdentity id, std::size_t* tasks) {
  std::shared_ptr<RelayDatagramPort> port = std::make_shared<NullPort>();
  const LogSink quiet;
  auto s = co_await connect_relay_path(target, id, port, quiet);
  if (!s) co_return fail(std::move(s).error());
  *tasks = s->task_count();
  const auto hello = viewer_hello();
  if (auto sent = co_await rendezvous_send(*s, hello); !sent) co_return fail(sent.error());
  co_return co_await rendezvous_request(*s, std::chrono::seconds(60));
}

TEST(RelaySession, ConnectsThroughWsAndWssWithThePin) {
  Runner r;
  auto id = generate_device_identity().value();
  // The same exchange must work with and without the outer TLS; target_of picks the mode from the
  // URL's scheme.
  for (bool wss : {false, true}) {
    testing::StandinOptions options;
    options.wss = wss;
    auto relay = testing::StandinRelay::start(options).value();
    std::size_t tasks = 0;
    auto answer = r.run(hello_exchange(target_of(relay->url(), relay->pin_hex()), id, &tasks));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(std::holds_alternative<sync::FromRelay::Welcome>(answer->v));
    // The count before any datagram queue is added; each added queue brings one more, as the
    // channel test in task_test.cpp shows.
    EXPECT_EQ(tasks, 2u);
  }
}

TEST(RelaySession, AWrongPinIsThePinError) {
  Runner r;
  auto id = generate_device_identity().value();
  auto relay = testing::StandinRelay::start().value();
  std::size_t tasks = 0;
  auto answer = r.run(hello_exchange(target_of(relay->url(), std::string(64, '0')), id, &tasks));
  ASSERT_FALSE(answer);
  // Two parts joined by a colon: the explanation for the user, then the underlying cause.
  EXPECT_EQ(answer.error().text(),
            "el relevo no tiene la llave esperada (o no es Zu Desk): el relevo no tiene la llave esperada");
}

TEST(RelaySession, ConnectErrorsNameTheLayer) {
  Runner r;
  auto id = generate_device_identity().value();
  // Only the URL is set, as the scheme alone must be enough to refuse the target, and the error
  // repeats it.
  RelayPathTarget bad;
  bad.url = "tcp://x";
  std::size_t tasks = 0;
  auto a = r.run(hello_exchange(bad, id, &tasks));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "dirección de cita mala: tcp://x");

  // A listener that never answers the WebSocket request.
  asio::io_context quiet;
  // Nothing calls accept, but the system completes TCP connections to a listening socket by
  // itself. The attempt therefore gets past TCP and stalls at the WebSocket step.
  asio::ip::tcp::acceptor acc(quiet, {asio::ip::make_address("127.0.0.1"), 0});
  auto t = target_of("ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/", std::string(64, '0'));
  RelayConnectLimits limits;
  // Shortens only the WebSocket step, so the test ends in a fraction of a second.
  limits.ws.websocket = std::chrono::milliseconds(200);
  // The lambda captures by reference and is itself a temporary. That works because run() blocks
  // until the coroutine is done, within the same full expression.
  auto b = r.run([&]() -> Awaitable<Result<RelaySession>> {
    co_return co_await connect_relay_path(t, id, std::make_shared<NullPort>(), {}, limits);
  }());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "conectar: la cita no contesta");
}

// Frames the reader skips, then one that ends it: queued messages are still
// taken, then the stream reports closed; the writer goes on meanwhile.
TEST(RelaySession, TheReaderSkipsBadMessagesAndEndsOnAnUnknownFrame) {
  Runner r;
  auto id = generate_device_identity().value();
  auto relay = testing::StandinRelay::start().value();
  std::mutex mu;
  std::vector<std::string> lines;
  const LogSink log = [&](LogLevel level, std::string_view text) {
    // The sink is called from the Runner's threads while the test thread reads the lines.
    std::lock_guard lock(mu);
    if (level == LogLevel::Debug) lines.emplace_back(text);
  };
  auto target = target_of(relay->url(), relay->pin_hex());
  std::shared_ptr<RelayDatagramPort> port = std::make_shared<NullPort>();
  auto session = r.run([&]() -> Awaitable<Result<RelaySession>> {
    co_return co_await connect_relay_path(target, id, port, log);
  }());
  ASSERT_TRUE(session) << session.error().text();
  // inject() writes only to connections the relay already has, so wait until it counts this one.
  ASSERT_TRUE(relay_test::eventually([&] { return relay->connections() == 1; }));
  std::vector<std::uint8_t> bytes;
  const std::string bad = R"({"t":"nope"})", good = R"({"t":"welcome","ip":"1.2.3.4","max_kbps":5})";
  ASSERT_TRUE(encode_mux_frame(RelayFrame{RelayMessageFrame{{bad.begin(), bad.end()}}}, bytes));
  ASSERT_TRUE(encode_mux_frame(RelayFrame{RelayMessageFrame{{good.begin(), good.end()}}}, bytes));
  ASSERT_TRUE(encode_mux_frame(RelayFrame{RelayKeepAliveFrame{}}, bytes));
  // Written by hand as type 4 with no content, which the decoder reports as unknown. It must come
  // last because the reader stops there.
  bytes.insert(bytes.end(), {4, 0, 0, 0, 0});
  // Trying again is harmless: a result of 0 means no connection got the bytes, so they are not
  // sent twice.
  ASSERT_TRUE(relay_test::eventually([&] { return relay->inject(bytes) == 1; }));
  auto first = r.run(rendezvous_request(*session, std::chrono::seconds(60)));
  ASSERT_TRUE(first) << first.error().text();
  // The welcome followed a message that could not be parsed, so getting it proves that a bad
  // message is skipped and does not end the stream.
  EXPECT_EQ(std::get<sync::FromRelay::Welcome>(first->v).ip, "1.2.3.4");
  auto second = r.run(rendezvous_request(*session, std::chrono::seconds(60)));
  ASSERT_FALSE(second);
  // The text for a closed stream, not the "no contesta" of a time limit: the request ends because
  // no message can come any more.
  EXPECT_EQ(second.error().text(), "conectar: la cita se cerró");
  {
    std::lock_guard lock(mu);
    // One line for the bad message and one for the unknown frame; the welcome and the keep-alive
    // leave none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("cita: mensaje desconocido (")) << lines[0];
    EXPECT_EQ(lines[1], "cita: trama desconocida 4");
  }
  const auto hello = viewer_hello();
  // The reader has ended by now, yet a send still has to succeed because the writer does not
  // depend on it.
  EXPECT_TRUE(r.run(rendezvous_send(*session, hello)));
}

TEST(RelaySession, AQueuedAnswerComesFirstAndATimeOutTakesNothing) {
  Runner r;
  auto id = generate_device_identity().value();
  auto relay = testing::StandinRelay::start().value();
  auto target = target_of(relay->url(), relay->pin_hex());
  std::shared_ptr<RelayDatagramPort> port = std::make_shared<NullPort>();
  const LogSink quiet;
  auto session = r.run([&]() -> Awaitable<Result<RelaySession>> {
    co_return co_await connect_relay_path(target, id, port, quiet);
  }());
  ASSERT_TRUE(session);
  // No hello has been sent, so the relay has nothing to answer and the limit of 50 ms runs out.
  auto nothing = r.run(rendezvous_request(*session, std::chrono::milliseconds(50)));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "conectar: la cita no contesta");
  const auto hello = viewer_hello();
  ASSERT_TRUE(r.run(rendezvous_send(*session, hello)));
  // If the timed-out request were still waiting on the queue, it would take the welcome and the
  // size would not stay at 1.
  ASSERT_TRUE(relay_test::eventually([&] { return session->inbound().size() == 1; }));
  // With a limit of zero the request succeeds only if it looks at the queue before the clock.
  auto answer = r.run(rendezvous_request(*session, std::chrono::milliseconds(0)));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<sync::FromRelay::Welcome>(answer->v));
}

}  // namespace
}  // namespace zu::net
