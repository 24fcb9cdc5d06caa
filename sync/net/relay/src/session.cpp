/*
 * Runs one relay connection: WebSocket, then TLS with a pinned relay key, then framed messages and
 * datagrams. Once the handshake is done, a writer task drains the outbound queue into TLS, and a
 * reader task decodes frames, queues messages as inbound and hands datagrams to the port. Each
 * datagram queue that is added gets a forwarder that feeds outbound. All these tasks run on one
 * strand and share a state object, which the RelaySession handle also holds; dropping the handle
 * closes the queues and the socket, and that ends them.
 */
#include "zu/net/relay/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <mutex>
#include <string_view>

#include "zu/net/peer_verify.hpp"

namespace zu::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Held by the handle and by every task through a shared_ptr, so it outlives the handle until the
// last task ends. The strand keeps all use of `tls` on one executor, as TlsOverWs requires.
struct RelaySessionState {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<TlsOverWs> tls;
  std::shared_ptr<RelayDatagramPort> port;
  LogSink log;
  RelayQueue<RelayFrame> outbound{kRelayOutboundRoom};
  RelayQueue<sync::FromRelay> inbound{kRelayInboundRoom};
  // Set before the queues close, so the tasks can tell a local drop from a failure: the writer
  // then skips the TLS goodbye and the reader does not log its read error.
  std::atomic<bool> dropped{false};
  std::atomic<bool> discarding{false};
  std::mutex mu;
  std::vector<std::shared_ptr<RelayDatagramSource>> sources;  // under mu
  // The link() of each entry in `sources`, in the same order, so the reader can copy plain
  // numbers.
  std::vector<std::uint64_t> links;                           // under mu
  // Tasks started so far, not tasks still running.
  std::size_t tasks = 0;                                      // under mu

  explicit RelaySessionState(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  void debug(std::string_view text) const {
    if (log) log(LogLevel::Debug, text);
  }
};

namespace {

// A threshold, not a ceiling: with 200 KiB gathered, a 100 KiB frame is still added and 300 KiB go
// to TLS in one write.
constexpr std::size_t kBatchBytes = 256 * 1024;

// The writer: frames from `outbound`, each batch followed by one flush; a
// keep-alive every 20 s whatever else was written.
Awaitable<void> relay_writer_loop(std::shared_ptr<RelaySessionState> s) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next_tick = std::chrono::steady_clock::now() + kRelayKeepAlive;
  std::vector<std::uint8_t> buf;
  for (;;) {
    timer.expires_at(next_tick);
    auto got = co_await (s->outbound.pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::optional<RelayFrame> frame;
    if (got.index() == 0) {
      frame = std::move(std::get<0>(got));
      if (!frame) break;  // closed
    } else {
      // Counted from the previous tick, not from now, so traffic does not push keep-alives back:
      // they fall due 20, 40 and 60 s after the start. A tick missed during a long flush fires as
      // soon as the loop waits again.
      next_tick += kRelayKeepAlive;
      frame = RelayFrame{RelayKeepAliveFrame{}};
    }
    // The batch: every frame already waiting, whole frames back to back in
    // one buffer (fewer, fuller TLS records), then one flush. An oversized
    // frame is refused and nothing of it written; the others go on.
    bool ok = true;
    buf.clear();
    for (;;) {
      (void)encode_mux_frame(*frame, buf);
      if (buf.size() >= kBatchBytes) {
        ok = static_cast<bool>(s->tls->write(buf));
        buf.clear();
        if (!ok) break;
      }
      frame = s->outbound.try_pop();
      if (!frame) break;
    }
    // The buffer is empty here when the last frame crossed the threshold or the only frame was
    // refused.
    if (ok && !buf.empty()) ok = static_cast<bool>(s->tls->write(buf));
    if (ok) ok = static_cast<bool>(co_await s->tls->flush());
    if (!ok) break;
  }
  // Closing the queue makes later pushes fail, so rendezvous_send and the forwarders learn that
  // nothing will be sent any more.
  s->outbound.close();
  if (!s->dropped.load()) co_await s->tls->shutdown();
}

// The decoder is asked before the socket, so every frame that came in one read is handled before
// the next read. A framing error ends the loop, because the start of the next frame can no longer
// be found.
Awaitable<void> read_relay_frames(std::shared_ptr<RelaySessionState> s) {
  RelayFrameDecoder decoder;
  std::vector<std::uint8_t> buf;
  for (;;) {
    auto frame = decoder.next();
    if (!frame) {
      s->debug("cita: " + frame.error().text());
      break;
    }
    if (!*frame) {
      buf.clear();
      auto more = co_await s->tls->read_some(buf);
      if (!more) {
        if (!s->dropped.load()) s->debug("cita: " + more.error().text());
        break;
      }
      if (!*more) {
        if (auto end = decoder.finish(); !end) s->debug("cita: " + end.error().text());
        break;
      }
      decoder.feed(buf);
      continue;
    }
    if (auto* m = std::get_if<RelayMessageFrame>(&(*frame)->v)) {
      const std::string_view body(reinterpret_cast<const char*>(m->body.data()), m->body.size());
      auto message = sync::from_relay_deserialize(body);
      if (!message) {
        s->debug("cita: mensaje desconocido (" + message.error().text() + ")");
        // Only the content was unreadable; the frame's length still tells where the next one
        // begins, so the connection goes on.
        continue;
      }
      // Tested before the push: with nobody taking messages, a full queue would hold the reader
      // here and the datagrams behind it too.
      if (s->discarding.load()) continue;
      if (!co_await s->inbound.push(std::move(*message))) break;
    } else if (auto* d = std::get_if<RelayDatagramFrame>(&(*frame)->v)) {
      std::vector<std::uint64_t> links;
      {
        // Copied so that deliver() is called without the lock held.
        std::lock_guard lock(s->mu);
        links = s->links;
      }
      // Channel ids belong to one relay connection; the multiplexer keys its
      // routes by (queue, channel), so each queue of this session is asked.
      for (std::size_t i = 0; i < links.size(); ++i) {
        // The last queue gets the body itself and the others get copies: three queues cost two
        // copies. With no queue the datagram is dropped.
        if (i + 1 == links.size()) {
          s->port->deliver(links[i], d->channel, std::move(d->body));
        } else {
          s->port->deliver(links[i], d->channel, d->body);
        }
      }
    }
  }
  // Wakes a rendezvous_request that is waiting, which then reports the closed connection instead
  // of running into its timeout.
  s->inbound.close();
}

// Awaiting the push paces this queue to the writer. It ends when either side closes, and closes
// the source so that its other users see the end too.
Awaitable<void> relay_datagram_forwarder(std::shared_ptr<RelaySessionState> s,
                                         std::shared_ptr<RelayDatagramSource> source) {
  for (;;) {
    auto item = co_await source->next();
    if (!item) break;
    // A named frame: g++ 12 mishandles temporaries inside a co_await expression.
    RelayFrame frame{RelayDatagramFrame{item->first, std::move(item->second)}};
    if (!co_await s->outbound.push(std::move(frame))) break;
  }
  source->close();
}

void spawn_on(RelaySessionState& s, Awaitable<void> task) {
  {
    std::lock_guard lock(s.mu);
    ++s.tasks;
  }
  asio::co_spawn(s.strand, std::move(task), asio::detached);
}

// What the verify callback finds through the session pointer. The pointer to `tls` does not own
// it: TlsOverWs owns this record through `keep`, and an owning pointer back would form a cycle.
struct PinCheck {
  TlsOverWs* tls = nullptr;
  std::array<std::uint8_t, 32> pin{};
};

// GnuTLS calls this during the handshake, and any result but 0 aborts it. The reason is stored
// first, so that handshake() can report it instead of a general TLS error.
int verify_relay_pin(gnutls_session_t session) {
  auto* check = static_cast<PinCheck*>(gnutls_session_get_ptr(session));
  auto key = PinnedRelay(KeyHolder{}, check->pin).check_certificate(tls_peer_certificate(session));
  if (key) return 0;
  check->tls->set_check_error(std::move(key).error());
  return -1;
}

}  // namespace

RelaySession::RelaySession(std::shared_ptr<RelaySessionState> state) : state_(std::move(state)) {}
RelaySession::RelaySession(RelaySession&&) noexcept = default;
// The session being replaced is dropped first; otherwise its tasks and socket would live on with
// no handle to end them.
RelaySession& RelaySession::operator=(RelaySession&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}
RelaySession::~RelaySession() { drop(); }

// Moving state_ out makes a second call, or one on a moved-from session, do nothing. The flag must
// be set before the queues close, because the writer reads it as soon as its pop ends.
void RelaySession::drop() {
  if (!state_) return;
  auto s = std::move(state_);
  s->dropped.store(true);
  s->outbound.close();
  s->inbound.close();
  std::vector<std::shared_ptr<RelayDatagramSource>> sources;
  {
    std::lock_guard lock(s->mu);
    sources = s->sources;
  }
  for (auto& src : sources) src->close();
  // The socket closes on the strand, so it never races a step of the reader or writer.
  asio::post(s->strand, [s] { s->tls->cancel(); });
}

// Like the other accessors below, this needs a live session: state_ is null once it was moved from
// or dropped.
std::size_t RelaySession::task_count() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks;
}
RelayQueue<RelayFrame>& RelaySession::outbound() { return state_->outbound; }
RelayQueue<sync::FromRelay>& RelaySession::inbound() { return state_->inbound; }

// The source is recorded before its forwarder starts, so drop() can close it, and from then on the
// reader offers it every incoming datagram.
void RelaySession::add_datagram_queue(std::shared_ptr<RelayDatagramSource> source) {
  {
    std::lock_guard lock(state_->mu);
    state_->sources.push_back(source);
    state_->links.push_back(source->link());
  }
  spawn_on(*state_, relay_datagram_forwarder(state_, std::move(source)));
}

void RelaySession::discard_inbound() {
  // The flag goes up before the drain; the other way round, messages arriving in between would
  // stay queued.
  state_->discarding.store(true);
  while (state_->inbound.try_pop()) {
  }
}

RelaySession start_relay_session(asio::any_io_executor ex, std::shared_ptr<TlsOverWs> tls,
                                 std::shared_ptr<RelayDatagramPort> port, LogSink log) {
  auto state = std::make_shared<RelaySessionState>(std::move(ex));
  state->tls = std::move(tls);
  state->port = std::move(port);
  state->log = std::move(log);
  // Both tasks use tls, port and log, so these are set before either is spawned.
  spawn_on(*state, relay_writer_loop(state));
  spawn_on(*state, read_relay_frames(state));
  return RelaySession(std::move(state));
}

// `identity` is a reference read after the first wait, so the caller must keep it alive until this
// completes.
Awaitable<Result<RelaySession>> connect_relay_path(RelayPathTarget target, const DeviceIdentity& identity,
                                                   std::shared_ptr<RelayDatagramPort> port, LogSink log,
                                                   RelayConnectLimits limits) {
  if (!target.ws) co_return fail("dirección de cita mala: " + target.url);
  auto link = co_await ws_connect(*target.ws, limits.ws);
  if (!link) co_return fail(std::move(link).error());

  auto cred = tls_credentials(identity, kRelayTlsPriority);
  if (!cred) co_return fail(std::move(cred).error());
  gnutls_session_t session = nullptr;
  // Non-blocking, because GnuTLS works on memory buffers here and has to return when they run dry,
  // so that the coroutine can await the link.
  if (int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK); rv < 0) co_return fail(gnutls_strerror(rv));
  // From here TlsOverWs owns the raw session, so the returns below need not free it.
  auto tls = std::make_shared<TlsOverWs>(session, std::move(*link));
  auto check = std::make_shared<PinCheck>(PinCheck{tls.get(), target.pin});
  // GnuTLS keeps pointers to the credentials and to the check record, not copies, so both must
  // live as long as the session.
  tls->keep = std::make_shared<std::pair<std::shared_ptr<TlsCredentials>, std::shared_ptr<PinCheck>>>(*cred, check);
  gnutls_priority_set(session, (*cred)->priority);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, (*cred)->cred);
  gnutls_server_name_set(session, GNUTLS_NAME_DNS, kRelayServerName.data(), kRelayServerName.size());
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kRelayAlpn.data())),
                      static_cast<unsigned>(kRelayAlpn.size())};
  // Mandatory: without agreement on this protocol the handshake fails.
  gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_session_set_ptr(session, check.get());
  gnutls_session_set_verify_function(session, &verify_relay_pin);

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limits.inner_tls);
  auto outcome = co_await (tls->handshake() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    // Closes the socket at once instead of leaving a half-done handshake open.
    tls->cancel();
    co_return fail("conectar: el relevo no termina el saludo");
  }
  if (auto done = std::get<0>(std::move(outcome)); !done) {
    tls->cancel();
    co_return fail(std::move(done).error().context("el relevo no tiene la llave esperada (o no es Zu Desk)"));
  }
  co_return start_relay_session(ex, std::move(tls), std::move(port), std::move(log));
}

// Success means the message was queued, not that it was sent. It fails once the outbound queue is
// closed.
Awaitable<Status> rendezvous_send(RelaySession& session, const sync::ToRelay& message) {
  const std::string json = sync::to_relay_to_json_bytes(message);
  RelayFrame frame{RelayMessageFrame{std::vector<std::uint8_t>(json.begin(), json.end())}};
  if (!co_await session.outbound().push(std::move(frame))) co_return fail("cita cerrada");
  co_return Status{};
}

// Returns the next inbound message whatever its type; nothing ties it to an earlier request, so
// the caller must check what it got.
Awaitable<Result<sync::FromRelay>> rendezvous_request(RelaySession& session, std::chrono::milliseconds timeout,
                                                      AsyncClock& clock) {
  // The queue first: a message already there is the answer, late or not.
  if (auto m = session.inbound().try_pop()) co_return std::move(*m);
  // Asked only after try_pop, so messages that came before the close are still handed out.
  if (session.inbound().finished()) co_return fail("conectar: la cita se cerró");
  const std::int64_t deadline = clock.now_ms() + timeout.count();
  auto got = co_await (session.inbound().pop() || clock.sleep_until(deadline));
  if (got.index() == 1) {
    // A message may have arrived just as the deadline passed, so the queue gets one last look
    // before the timeout is reported.
    if (auto m = session.inbound().try_pop()) co_return std::move(*m);
    co_return fail("conectar: la cita no contesta");
  }
  auto m = std::get<0>(std::move(got));
  if (!m) co_return fail("conectar: la cita se cerró");
  co_return std::move(*m);
}

}  // namespace zu::net
