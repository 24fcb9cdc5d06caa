#include "zu/net/relay/standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "zu/encoding.hpp"
#include "zu/net/peer_verify.hpp"
#include "zu/net/relay/frame.hpp"
#include "zu/net/relay/queue.hpp"
#include "zu/net/relay/tls_stream.hpp"
#include "zu/net/relay/websocket.hpp"

namespace zu::net::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t d[32];
  SHA256(bytes.data(), bytes.size(), d);
  return hex_encode(std::span<const std::uint8_t>(d, 32));
}

// A throw-away P-256 certificate for the outer WSS layer, which nobody checks.
std::shared_ptr<asio::ssl::context> outer_tls_server() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  // Valid from one hour before its creation to one hour after. Subject and issuer are the same
  // name and its own key signs it, so it is self-signed.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("standin"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx->native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
  // The SSL context holds its own references, so these calls release only the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

struct Conn {
  // Stays 0 until the TLS handshake is done; the numbers given out start at 1.
  std::uint64_t id = 0;
  std::shared_ptr<TlsOverWs> tls;
  // Frames wait here for the writer, so the code that holds the mutex can send without waiting for
  // the network.
  std::shared_ptr<RelayQueue<std::vector<std::uint8_t>>> out =
      std::make_shared<RelayQueue<std::vector<std::uint8_t>>>(4096);
  std::string key_hex;
  std::string fingerprint;
  bool host = false;
  std::vector<std::string> allow;
  // The form sent to a viewer when the host's hello carried no candidates.
  json cands = json{{"local", json::array()}, {"srflx", json::array()}, {"nat", ""}};
};

}  // namespace

struct StandinRelay::Impl {
  StandinOptions options;
  DeviceIdentity identity;
  std::shared_ptr<TlsCredentials> cred;
  // Null when the options ask for plain ws; ws_accept then leaves out the outer TLS.
  std::shared_ptr<asio::ssl::context> outer;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  // Guards the two maps, the two next_ counters and the Conn fields that handle changes. The
  // atomic counters below are read without it.
  mutable std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  // (connection, channel) -> (other connection, its channel)
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::uint64_t next_conn = 1;
  std::uint64_t next_chan = 100;
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<std::uint64_t> accepted{0};

  // A frame that cannot be encoded, or that the queue does not take, is dropped without telling
  // the caller.
  void send_frame(Conn& c, const RelayFrame& f) {
    std::vector<std::uint8_t> bytes;
    if (encode_mux_frame(f, bytes)) c.out->try_push(std::move(bytes));
  }
  void send_json(Conn& c, const json& j) {
    const std::string s = j.dump();
    send_frame(c, RelayFrame{RelayMessageFrame{std::vector<std::uint8_t>(s.begin(), s.end())}});
  }

  // Once the handshake is over this is the one place that writes to the connection, so two link
  // writes do not overlap. It ends when the queue closes or a write fails.
  Awaitable<void> writer(std::shared_ptr<Conn> c) {
    for (;;) {
      auto bytes = co_await c->out->pop();
      if (!bytes) break;
      // Everything waiting in one write, as the engine's writer does.
      while (bytes->size() < 256 * 1024) {
        auto more = c->out->try_pop();
        if (!more) break;
        bytes->insert(bytes->end(), more->begin(), more->end());
      }
      const bool ok = static_cast<bool>(c->tls->write(*bytes));
      if (!ok || !co_await c->tls->flush()) break;
    }
    // Closing the link also makes a pending read in serve fail, so a broken writer leads to the
    // cleanup there.
    c->tls->cancel();
  }

  void handle(const std::shared_ptr<Conn>& c, const json& m) {
    const std::string t = m.value("t", "");
    // Held for the whole message. That blocks nobody for long, because the sends only put bytes in
    // queues.
    std::lock_guard lock(mu);
    if (t == "hello") {
      c->host = m.value("role", "") == "host";
      c->cands = m.value("cands", c->cands);
      // A hello without a list leaves it empty, so no viewer is let in; missing candidates, by
      // contrast, keep their former value.
      c->allow = m.value("allow", std::vector<std::string>{});
      // Tests use this to have a host refused. The error replaces the welcome, and the connection
      // stays open.
      if (c->host && !options.host_hello_error.empty()) {
        send_json(*c, {{"t", "error"}, {"req", 0}, {"code", options.host_hello_error}});
        return;
      }
      send_json(*c, {{"t", "welcome"}, {"ip", "127.0.0.1"}, {"max_kbps", 0}});
    } else if (t == "allow") {
      c->allow = m.value("allow", std::vector<std::string>{});
    } else if (t == "update") {
      c->cands = m.value("cands", c->cands);
    } else if (t == "connect") {
      const std::uint32_t req = m.value("req", 0u);
      const std::string host = m.value("host", "");
      std::shared_ptr<Conn> h;
      // The map is ordered by id and the loop goes on after a match, so when one key is connected
      // twice the newest connection wins.
      for (auto& [id, other] : conns)
        if (other->host && other->key_hex == host) h = other;
      if (!h) {
        send_json(*c, {{"t", "error"}, {"req", req}, {"code", "offline"}});
        return;
      }
      // The list holds fingerprints, so the viewer is looked up by the hash of its key, not by the
      // key itself.
      if (std::find(h->allow.begin(), h->allow.end(), c->fingerprint) == h->allow.end()) {
        send_json(*c, {{"t", "error"}, {"req", req}, {"code", "not_allowed"}});
        return;
      }
      // Both ends draw from one counter, so their numbers differ: the first pair gets 100 for the
      // viewer and 101 for the host.
      const std::uint64_t chan_v = next_chan++;
      const std::uint64_t chan_h = next_chan++;
      // Large values check that nobody carries the nonce through a double.
      const std::uint64_t nonce = 0xF00DF00DF00DF00Dull + chan_v;
      // Stored in both directions, so forward needs a single lookup whichever side sends.
      pairs[{c->id, chan_v}] = {h->id, chan_h};
      pairs[{h->id, chan_h}] = {c->id, chan_v};
      // The host gets the candidates from the connect request, not those of the viewer's hello.
      // Both sides get the same nonce.
      send_json(*h, {{"t", "incoming"}, {"chan", chan_h}, {"ip", "127.0.0.1"}, {"viewer", c->key_hex},
                     {"cands", m.value("cands", json::object())}, {"nonce", nonce}});
      send_json(*c, {{"t", "peer"}, {"chan", chan_v}, {"ip", "127.0.0.1"}, {"cands", h->cands}, {"nonce", nonce},
                     {"req", req}});
      // Sends welcomes that nobody asked for, to see how a client copes with them after the peer
      // answer.
      for (int i = 0; i < options.welcomes_after_peer; ++i)
        send_json(*c, {{"t", "welcome"}, {"ip", "127.0.0.1"}, {"max_kbps", 0}});
    }
  }

  // Passes a datagram to the paired connection, or drops it when the channel is unknown or the
  // peer has gone. The sender's id is part of the key, so a connection can use only its own
  // channels. With the first pair, channel 100 from the viewer reaches the host as 101.
  void forward(const Conn& from, RelayDatagramFrame d) {
    std::lock_guard lock(mu);
    auto p = pairs.find({from.id, d.channel});
    if (p == pairs.end()) return;
    auto to = conns.find(p->second.first);
    if (to == conns.end()) return;
    d.channel = p->second.second;
    // Counted before queueing, so a frame the queue turns away is included.
    ++forwarded;
    send_frame(*to->second, RelayFrame{std::move(d)});
  }

  Awaitable<void> serve(tcp::socket socket) {
    auto link = co_await ws_accept(std::move(socket), outer);
    if (!link) co_return;
    gnutls_session_t session = nullptr;
    // The nonblocking flag matches the pull callback, which reports EAGAIN instead of waiting.
    gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NONBLOCK);
    auto c = std::make_shared<Conn>();
    // The session belongs to this object from here on, so the early returns below free it as well.
    c->tls = std::make_shared<TlsOverWs>(session, std::move(*link));
    gnutls_priority_set(session, cred->priority);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred->cred);
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kRelayAlpn.data())),
                        static_cast<unsigned>(kRelayAlpn.size())};
    gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // Runs inside the handshake, where any value but 0 ends it. The same check is repeated
    // afterwards because the callback has no way to hand back the key.
    gnutls_session_set_verify_function(session, [](gnutls_session_t s) {
      return KeyHolder{}.check_certificate(tls_peer_certificate(s)) ? 0 : -1;
    });
    if (!co_await c->tls->handshake()) co_return;
    auto key = KeyHolder{}.check_certificate(tls_peer_certificate(session));
    if (!key) co_return;
    c->key_hex = hex_encode(*key);
    c->fingerprint = sha256_hex(*key);
    {
      std::lock_guard lock(mu);
      // Entered only after the handshake, so the accessors and handle never meet a connection
      // without a key.
      c->id = next_conn++;
      conns[c->id] = c;
    }
    ++accepted;
    asio::co_spawn(io, writer(c), asio::detached);
    RelayFrameDecoder decoder;
    std::vector<std::uint8_t> buf;
    for (;;) {
      // The decoder gives an error, which ends the connection, nothing, which means it needs more
      // bytes, or one whole frame.
      auto f = decoder.next();
      if (!f) break;
      if (!*f) {
        buf.clear();
        auto more = co_await c->tls->read_some(buf);
        if (!more || !*more) break;
        decoder.feed(buf);
        continue;
      }
      if (auto* m = std::get_if<RelayMessageFrame>(&(*f)->v)) {
        // With exceptions turned off, broken JSON gives a discarded value; that and anything but
        // an object are ignored.
        auto j = json::parse(m->body.begin(), m->body.end(), nullptr, false);
        if (!j.is_discarded() && j.is_object()) handle(c, j);
      } else if (auto* d = std::get_if<RelayDatagramFrame>(&(*f)->v)) {
        forward(*c, std::move(*d));
      }
    }
    {
      std::lock_guard lock(mu);
      conns.erase(c->id);
      // Pairs are removed from both sides, so the peer's later datagrams find no entry and are
      // dropped.
      std::erase_if(pairs, [&](const auto& p) { return p.first.first == c->id || p.second.first == c->id; });
    }
    // Ends the writer, which then closes the link. It holds its own reference to the connection,
    // so leaving this coroutine does not free it too early.
    c->out->close();
  }

  Awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

StandinRelay::StandinRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StandinRelay>> StandinRelay::start(StandinOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->identity = ZU_TRY(generate_device_identity());
  impl->cred = ZU_TRY(tls_credentials(impl->identity, kRelayTlsPriority));
  if (options.wss) impl->outer = outer_tls_server();
  boost::system::error_code ec;
  // Port 0 lets the system choose a free one, which is read back after listening starts.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(64, ec);
  if (ec) return fail("stand-in relay: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  // The coroutine and the thread keep this plain pointer. Moving the unique_ptr into the
  // StandinRelay does not change the address.
  Impl* raw = impl.get();
  asio::co_spawn(impl->io, raw->accept_loop(), asio::detached);
  // The accept loop is queued first; with no work waiting, run would return at once and the thread
  // would end.
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<StandinRelay>(new StandinRelay(std::move(impl)));
}

StandinRelay::~StandinRelay() {
  // The thread uses the Impl through a plain pointer, so it must be stopped and joined before the
  // members are destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t StandinRelay::port() const { return impl_->port; }
std::string StandinRelay::url() const {
  return std::string(impl_->options.wss ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/desk/v1";
}
std::string StandinRelay::pin_hex() const { return sha256_hex(impl_->identity.public_key); }
std::string StandinRelay::setting() const { return url() + "@" + pin_hex(); }

std::vector<std::string> StandinRelay::hosts() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [id, c] : impl_->conns)
    if (c->host) out.push_back(c->key_hex);
  return out;
}
// An empty result can mean an empty list or that no such host is connected.
std::vector<std::string> StandinRelay::allow_of(const std::string& host_key_hex) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, c] : impl_->conns)
    if (c->host && c->key_hex == host_key_hex) return c->allow;
  return {};
}
// Queues the bytes as they are on all connections, with no frame around them, so a test can send
// what encode_mux_frame would not produce. They still pass through TLS. Returns how many queues
// took them.
std::size_t StandinRelay::inject(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [id, c] : impl_->conns) n += c->out->try_push(bytes) ? 1 : 0;
  return n;
}

std::uint64_t StandinRelay::datagrams_forwarded() const { return impl_->forwarded.load(); }
std::uint64_t StandinRelay::connections() const { return impl_->accepted.load(); }

}  // namespace zu::net::testing
