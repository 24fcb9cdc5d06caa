#include "zu/net/relay/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "relay_fixture.hpp"
#include "zu/crypto.hpp"
#include "zu/net/relay/standin.hpp"

namespace zu::net {
namespace {

using namespace relay_test;

// The form in which the relay holds permitted devices: the SHA-256 of the public key in hex, not
// the key.
std::string fingerprint(const DeviceIdentity& id) { return hex_encode(crypto::sha256(std::span<const std::uint8_t>(id.public_key))); }

TEST(RelayAllowList, SortedDistinctAndCutAt256) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    // The counter is spread over two bytes so that all 300 keys differ: 255 gives ff 00 and 256
    // gives 00 01. With the first byte alone, 256 would repeat 0.
    std::array<std::uint8_t, 32> k{};
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    keys.push_back(hex_encode(k));
  }
  // A repeated key and an unreadable one, neither of which may become an entry of its own.
  keys.push_back(keys[0]);
  keys.push_back("not a key");
  auto list = build_relay_allow_list(keys, relay_test::read_key);
  EXPECT_TRUE(list.cut);
  // 300 distinct keys are more than the list may hold, so it stops at 256 and says that it was
  // cut.
  ASSERT_EQ(list.fingerprints.size(), 256u);
  EXPECT_TRUE(std::is_sorted(list.fingerprints.begin(), list.fingerprints.end()));
  // Three keys with one repeated make two entries, and dropping a repeat does not count as
  // cutting.
  auto few = build_relay_allow_list({keys[1], keys[0], keys[1]}, relay_test::read_key);
  EXPECT_FALSE(few.cut);
  EXPECT_EQ(few.fingerprints.size(), 2u);
}

TEST(RelayStatusJson, KeysInDeclaredOrder) {
  RelayStatus s{"ws://h:1/x", "custom", "online", "cone", 3, true};
  EXPECT_EQ(serialize_relay_status(s),
            R"({"url":"ws://h:1/x","region":"custom","state":"online","nat":"cone","allowed":3,"cut":true})");
  EXPECT_EQ(relay_statuses_to_json({}), "[]");
}

// A refused connection every time: the waits are 2, 4, 8, 16 s on the task's clock.
TEST(RelayTask, BacksOffTwoFourEightUnderAnInjectedClock) {
  Runner r;
  asio::io_context probe;
  asio::ip::tcp::acceptor closed(probe, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  // The system chose a free port and it is given up again here, so connections to it are refused
  // at once.
  closed.close();
  // Time stands still until the test advances it, so the waits are exact and take no real time.
  ManualAsyncClock clock(1'000'000);
  RelayTaskInputs in;
  in.identity = generate_device_identity().value();
  in.network = std::make_shared<FakeNetwork>();
  in.target = target_of("ws://127.0.0.1:" + std::to_string(port) + "/desk/v1", std::string(64, '0'));
  in.force_relay = true;
  in.member_keys = [] { return std::vector<std::string>{}; };
  in.read_key = relay_test::read_key;
  // The task is run without spawn_relay_tasks, so its status entry has to be provided. It starts
  // as "connecting", which means a later "error" was written by the task.
  in.statuses = std::make_shared<RelayStatusList>(std::vector<RelayStatus>{RelayStatus{in.target.url, "custom", "connecting", "", 0, false}});
  in.group_changed = std::make_shared<RelayWake>();
  // A plain pointer: the clock must outlive the task, which is why the test waits for the end
  // before it returns.
  in.clock = &clock;
  // Taken before the inputs are moved into the task, so the test can still read the list.
  auto statuses = in.statuses;
  auto strand = asio::make_strand(r.io);
  asio::cancellation_signal stop;
  auto done = asio::co_spawn(strand, run_relay_task(std::move(in)), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  std::vector<std::int64_t> waits;
  std::int64_t passed = 0;
  for (int i = 0; i < 4; ++i) {
    // The next back-off wait: a sleeper beyond the instant already passed.
    ASSERT_TRUE(eventually([&] {
      auto w = clock.next_wake();
      // A wake equal to passed was already handled; only a later one belongs to the next attempt.
      return w && *w > passed;
    }));
    EXPECT_EQ(statuses->snapshot()[0].state, "error");
    passed = *clock.next_wake();
    // Must be worked out before the clock moves, or the difference would be 0. The first wake is
    // 1,002,000 - 1,000,000 = 2,000 and the second 1,006,000 - 1,002,000 = 4,000.
    waits.push_back(passed - clock.now_ms());
    clock.advance_to(passed);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2'000, 4'000, 8'000, 16'000}));
  // A cancellation signal is not thread-safe, so it is emitted on the strand where the task runs.
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::all); });
  // Uses wait() and not get(), as get() would rethrow if the cancelled task ended with an
  // exception.
  done.wait();
}

sync::ToRelay hello_as(sync::RelayRole role) {
  sync::ToRelay::Hello h;
  h.role = role;
  h.app = "zusync/0.2.0";
  return sync::ToRelay{h};
}

// The registered host together with the one viewer it permits. The test keeps host_net so that it
// can see what the relay task asked of the network.
struct Anchor {
  DeviceIdentity host = generate_device_identity().value();
  DeviceIdentity viewer = generate_device_identity().value();
  std::shared_ptr<FakeNetwork> host_net = std::make_shared<FakeNetwork>();
  std::unique_ptr<RelayHandle> handle;

  void start(Runner& r, const testing::StandinRelay& relay, bool force_relay) {
    RelaySetInputs in;
    in.identity = host;
    in.network = host_net;
    in.relays = {target_of(relay.url(), relay.pin_hex())};
    in.force_relay = force_relay;
    const std::string viewer_key = hex_encode(viewer.public_key);
    // Holds its own copy of the key, since the relay tasks call it after start() has returned.
    in.member_keys = [viewer_key] { return std::vector<std::string>{viewer_key}; };
    in.read_key = relay_test::read_key;
    handle = spawn_relay_tasks(r.io.get_executor(), std::move(in));
  }
};

// A viewer's side of an introduction: hello, connect, then the `peer` answer.
Awaitable<Result<std::pair<RelaySession, sync::FromRelay::Peer>>> introduce(RelayPathTarget target, DeviceIdentity id,
                                                                           std::string host_hex,
                                                                           std::shared_ptr<FakeNetwork> net) {
  const LogSink quiet;
  auto s = co_await connect_relay_path(target, id, net, quiet);
  if (!s) co_return fail(std::move(s).error());
  const auto hello = hello_as(sync::RelayRole::Viewer);
  if (auto sent = co_await rendezvous_send(*s, hello); !sent) co_return fail(sent.error());
  // The answer to the hello is taken first, so that the loop below sees only what follows the
  // connect.
  auto welcome = co_await rendezvous_request(*s, std::chrono::seconds(60));
  if (!welcome) co_return fail(welcome.error());
  sync::ToRelay::Connect c;
  c.req = 1;
  c.host = host_hex;
  const sync::ToRelay connect{c};
  if (auto sent = co_await rendezvous_send(*s, connect); !sent) co_return fail(sent.error());
  // Messages other than a peer or an error are passed over. Each wait has its own limit of 60
  // seconds, so there is no limit for the whole loop.
  for (;;) {
    auto m = co_await rendezvous_request(*s, std::chrono::seconds(60));
    if (!m) co_return fail(m.error());
    // The session is moved out with the answer because the introduced channel lives on that
    // connection.
    if (auto* p = std::get_if<sync::FromRelay::Peer>(&m->v)) co_return std::pair{std::move(*s), *p};
    if (auto* e = std::get_if<sync::FromRelay::Error>(&m->v)) co_return fail(e->code);
  }
}

TEST(RelayTask, RegistersAsHostAndOpensAChannelForAPermittedDevice) {
  Runner r;
  auto relay = testing::StandinRelay::start().value();
  Anchor a;
  a.start(r, *relay, true);
  ASSERT_TRUE(eventually([&] {
    auto s = a.handle->snapshot();
    return s.size() == 1 && s[0].state == "online";
  }));
  auto s = a.handle->snapshot()[0];
  EXPECT_EQ(s.allowed, 1u);
  EXPECT_FALSE(s.cut);
  EXPECT_EQ(s.nat, "");
  // member_keys supplies the public key itself, but what reaches the relay is its fingerprint.
  EXPECT_EQ(relay->allow_of(hex_encode(a.host.public_key)), std::vector<std::string>{fingerprint(a.viewer)});

  auto viewer_net = std::make_shared<FakeNetwork>();
  auto got = r.run(introduce(target_of(relay->url(), relay->pin_hex()), a.viewer, hex_encode(a.host.public_key), viewer_net));
  ASSERT_TRUE(got) << got.error().text();
  auto& [session, peer] = *got;
  // Above 2^63, so the nonce must have its top bit set and at least one other.
  EXPECT_GT(peer.nonce, 1ull << 63);
  // The anchor registered the host side of the channel and punched with the same nonce.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a.host_net->mu);
    return a.host_net->channels.size() == 1 && a.host_net->nonces.size() == 1;
  }));
  EXPECT_EQ(a.host_net->nonces[0], peer.nonce);

  // Datagrams cross the relay both ways.
  auto queue = viewer_net->open_datagram_queue();
  session.add_datagram_queue(queue);
  // The session's two tasks plus one that serves the new queue.
  EXPECT_EQ(session.task_count(), 3u);
  // Valid because FakeNetwork creates no other kind of source.
  auto* viewer_src = static_cast<relay_test::FakeSource*>(queue.get());
  // The queue must already be added to the session, as that is what carries its datagrams to the
  // relay.
  ASSERT_TRUE(viewer_src->push(peer.chan, "ping"));
  ASSERT_TRUE(eventually([&] { return a.host_net->delivered_copy().size() == 1; }));
  const auto at_host = a.host_net->delivered_copy()[0];
  EXPECT_EQ(at_host.bytes, "ping");
  // A datagram reaches the host under the host's own channel number, and its link must be the one
  // that channel was registered with. The reply below has to use that number and not peer.chan.
  EXPECT_EQ(a.host_net->channels.at(at_host.channel), at_host.link);
  ASSERT_TRUE(a.host_net->source(0)->push(at_host.channel, "pong"));
  ASSERT_TRUE(eventually([&] { return viewer_net->delivered_copy().size() == 1; }));
  EXPECT_EQ(viewer_net->delivered_copy()[0].bytes, "pong");
  // On the way back the relay turns the host's number into the viewer's.
  EXPECT_EQ(viewer_net->delivered_copy()[0].channel, peer.chan);
}

TEST(RelayTask, AHelloRefusedIsTheRegistrationError) {
  Runner r;
  testing::StandinOptions o;
  o.host_hello_error = "bad_ver";
  auto relay = testing::StandinRelay::start(o).value();
  RelayTaskInputs in;
  in.identity = generate_device_identity().value();
  in.network = std::make_shared<FakeNetwork>();
  in.target = target_of(relay->url(), relay->pin_hex());
  in.force_relay = true;
  in.member_keys = [] { return std::vector<std::string>{}; };
  in.read_key = relay_test::read_key;
  // One blank entry, as the session is run without the code that normally sets up the list.
  in.statuses = std::make_shared<RelayStatusList>(std::vector<RelayStatus>{RelayStatus{}});
  in.group_changed = std::make_shared<RelayWake>();
  // Runs a single session and not the retrying task, so the refusal comes back as a result instead
  // of leading to another wait.
  auto end = r.run(run_relay_session(in));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "el relevo no nos deja registrarnos: bad_ver");
}

// Service messages nobody reads after the introduction must not hold up the
// channel's datagrams behind a full inbound queue.
TEST(RelayTask, UnsolicitedMessagesAfterPeerDoNotStopTheChannel) {
  Runner r;
  testing::StandinOptions o;
  // Sent straight after the peer answer, at which point introduce() has stopped reading.
  o.welcomes_after_peer = 100;
  auto relay = testing::StandinRelay::start(o).value();
  Anchor a;
  a.start(r, *relay, true);
  ASSERT_TRUE(eventually([&] { return a.handle->snapshot()[0].state == "online"; }));
  auto viewer_net = std::make_shared<FakeNetwork>();
  auto got = r.run(introduce(target_of(relay->url(), relay->pin_hex()), a.viewer, hex_encode(a.host.public_key), viewer_net));
  ASSERT_TRUE(got) << got.error().text();
  auto& [session, peer] = *got;
  session.add_datagram_queue(viewer_net->open_datagram_queue());
  // Called only after the peer answer has been taken, since from here on inbound messages are
  // thrown away. It keeps the reader moving, so the datagrams behind the 100 welcomes get through.
  session.discard_inbound();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a.host_net->mu);
    return a.host_net->channels.size() == 1;
  }));
  // The host has a single channel, so the first key of the map is its number.
  const std::uint64_t host_chan = a.host_net->channels.begin()->first;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.host_net->source(0)->push(host_chan, "d" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return viewer_net->delivered_copy().size() == 10; }));
  // The tenth datagram being "d9" shows that the order was kept and none was lost.
  EXPECT_EQ(viewer_net->delivered_copy()[9].bytes, "d9");
}

TEST(RelayTask, AnUnknownViewerIsRefusedAndTheHostStaysOnline) {
  Runner r;
  auto relay = testing::StandinRelay::start().value();
  Anchor a;
  a.start(r, *relay, true);
  ASSERT_TRUE(eventually([&] { return a.handle->snapshot()[0].state == "online"; }));
  auto stranger = generate_device_identity().value();
  auto got = r.run(introduce(target_of(relay->url(), relay->pin_hex()), stranger, hex_encode(a.host.public_key),
                             std::make_shared<FakeNetwork>()));
  ASSERT_FALSE(got);
  // The host is registered but does not list this viewer. Below, nobody is registered under the
  // key asked for, which gives "offline" instead.
  EXPECT_EQ(got.error().text(), "not_allowed");
  auto offline = r.run(introduce(target_of(relay->url(), relay->pin_hex()), stranger, std::string(64, 'a'),
                                 std::make_shared<FakeNetwork>()));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text(), "offline");
  // Refusing a viewer must not disturb the host's own registration.
  EXPECT_EQ(a.handle->snapshot()[0].state, "online");
}

}  // namespace
}  // namespace zu::net
