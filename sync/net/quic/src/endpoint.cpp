// The one adapter around ngtcp2's pre-1.0 API: every ngtcp2 call of the
// engine is in this file. One lock (Driver::mu_) guards the library's
// connections; the driver's handlers and the callers' threads take it in turn.
#include "zu/net/quic/endpoint.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include "tls.hpp"
#include "zu/crypto.hpp"
#include "zu/net/peer_verify.hpp"
#include "zu/random.hpp"

namespace zu::net {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {
constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxGsoSegments = 64;
// One send of segments is one UDP datagram to the kernel: its payload may not
// pass 65,507 bytes (IPv4's length field less the headers), or the whole
// batch is refused.
constexpr std::size_t kMaxGsoBytes = 65'507;
constexpr std::size_t kMaxBurstQuanta = 8;
// The library's own path MTU search stops at a 1,500-byte link's payload.
// Per-packet work is most of what a bulk transfer costs QUIC, so where the
// route's link takes larger packets (loopback, a jumbo-frame LAN) the
// connection probes for them itself, largest first, and falls back to the
// usual sizes when a probe is lost; packets grow only once one is acknowledged.
constexpr std::size_t kSmallestPayload = 1200;
constexpr std::size_t kUsualLinkPayload = 1452;
constexpr std::array<std::size_t, 4> kUsualProbes = {1452, 1444, 1406, 1342};
// Room a probe leaves for its packet's header, other frames and tag.
constexpr std::size_t kProbeSlack = 96;
// Tries at one size before it is given up, when other frames leave the
// probe no room: in a short packet, and in one they fill.
constexpr int kCrowdedTries = 3;
constexpr int kBusyTries = 16;
// What the endpoint lets a peer send as one DATAGRAM frame: probes only.
constexpr std::uint64_t kMaxDatagramFrame = 65'535;
constexpr std::size_t kRecvBatch = 64;
constexpr std::size_t kRecvBufSize = 65'536;
constexpr std::uint64_t kCreditBatch = 256 * 1024;
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kSpareBlocks = 128;
// An attempt from an address that has not shown it receives our packets
// costs the server nothing: it gets a Retry carrying a token bound to its
// address, and only an Initial that brings that token back makes a
// connection. The token is good this long.
constexpr auto kRetryTokenLife = std::chrono::seconds(10);
// A validated attempt that has not finished its handshake by then is dropped.
constexpr auto kServerHandshakeLimit = std::chrono::milliseconds(5'000);
// Application close code of an attempt that buffered past its limits.
constexpr std::uint64_t kOverLimitCode = 0x100;
// A stateless reset is shorter than the packet that caused it (two endpoints
// that both lost their state cannot answer each other for ever) and at most
// this long; one too short to pass for a packet with our connection ids and
// a header-protection sample is not sent.
constexpr std::size_t kResetMaxLen = 64;
constexpr std::size_t kResetMinLen = 1 + kCidLen + 4 + 16;
constexpr std::string_view kResetKeyLabel = "zusync quic stateless reset";

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

// ngtcp2 counts in nanoseconds: a long idle time-out in milliseconds is cut
// to what that count can hold.
ngtcp2_duration ns_of(std::chrono::milliseconds d) {
  constexpr auto kMax = std::numeric_limits<ngtcp2_duration>::max() / NGTCP2_MILLISECONDS;
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  return std::min<std::uint64_t>(ms, kMax) * NGTCP2_MILLISECONDS;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::chrono::steady_clock::time_point deadline_of(const sync::Deadline& d) {
  return d ? *d : SteadyClock::time_point::max();
}
}  // namespace

TransportSettings quic_transport_config(std::chrono::milliseconds keep_alive, std::chrono::milliseconds idle_timeout) {
  TransportSettings t;
  t.keep_alive = keep_alive;
  constexpr std::int64_t kMaxIdle = (std::int64_t{1} << 62) - 1;
  t.idle_timeout = std::chrono::milliseconds(std::clamp<std::int64_t>(idle_timeout.count(), 0, kMaxIdle));
  return t;
}

Result<QuicClientConfig> quic_client_config(const DeviceIdentity& identity, std::string_view alpn,
                                            std::chrono::milliseconds keep_alive, std::chrono::milliseconds idle) {
  QuicClientConfig c;
  c.tls = ZU_TRY(make_tls_setup(identity, alpn));
  c.transport = quic_transport_config(keep_alive, idle);
  return c;
}

Result<QuicServerConfig> quic_server_config(const DeviceIdentity& identity, std::string_view alpn,
                                            std::chrono::milliseconds keep_alive, std::chrono::milliseconds idle,
                                            IncomingLimits limits) {
  QuicServerConfig c;
  c.tls = ZU_TRY(make_tls_setup(identity, alpn));
  c.transport = quic_transport_config(keep_alive, idle);
  c.transport.max_streams_bidi = 1;
  c.transport.max_streams_uni = 0;
  c.transport.connection_window = limits.initial_window;
  c.limits = limits;
  c.incoming_total_buffer = limits.max_incoming * limits.incoming_buffer / 4;
  c.reset_key = crypto::hkdf_sha256(identity.pkcs8, {},
                                    std::span(reinterpret_cast<const std::uint8_t*>(kResetKeyLabel.data()),
                                              kResetKeyLabel.size()),
                                    32);
  return c;
}

namespace quic_detail {

// Bytes queued on a stream: a block the stream copied them into, or bytes
// handed over whole with what keeps them alive.
struct TxChunk {
  std::vector<std::uint8_t> block;
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
  const std::uint8_t* data() const { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }
};

struct Stream {
  std::int64_t id = -1;
  // Sending: chunks stay until acknowledged (ngtcp2 keeps pointers into them).
  std::deque<TxChunk> chunks;
  std::uint64_t base = 0;   // stream offset of chunks.front()[0]
  std::uint64_t total = 0;  // bytes queued
  std::uint64_t sent = 0;   // bytes handed to ngtcp2
  std::uint64_t acked = 0;
  bool fin_wanted = false, fin_sent = false;
  // Receiving.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_pos = 0;  // consumed of rx.front()
  bool rx_fin = false;
  std::uint64_t credit = 0;  // consumed, not yet handed back
  // A waiting reader's buffer: arriving bytes land there directly, without a
  // block in between, and it is woken once the buffer is full (or the stream
  // ends), not for every packet. Set only while rx is empty.
  std::span<std::uint8_t> posted;
  std::size_t posted_filled = 0;
  bool reset = false;    // the peer reset its side: nothing more comes in
  bool stopped = false;  // the peer stopped reading: nothing more goes out, but its reply still comes in
  bool closed = false;
};

struct Conn : std::enable_shared_from_this<Conn> {
  ~Conn() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }
  Driver* driver = nullptr;
  std::shared_ptr<Driver> keep;  // a handle outliving the endpoint still finds the lock
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  ngtcp2_path_storage ps{};
  UdpEndpoint remote, local;
  std::set<std::string> cids;
  std::map<std::int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> incoming;
  bool handshake_done = false, counted_incoming = false;
  std::uint64_t incoming_bytes = 0;  // stream bytes received while counted_incoming
  bool over_limit = false;
  bool closed = false;
  bool peer_restarted = false;  // ended by the peer's stateless reset
  CloseInfo info;
  std::string verify_error;
  std::shared_ptr<const TlsSetup> tls;
  std::vector<std::vector<std::uint8_t>> peer_certs;
  std::optional<asio::steady_timer> timer;
  bool timer_pending = false;
  ngtcp2_tstamp armed_at = 0;
  std::uint64_t unacked = 0, send_window = 0;
  int window_waiters = 0;  // writers waiting for acknowledgements to open the window
  bool landed = false;     // bytes landed in a waiting reader's buffer in this drain
  std::uint64_t window_total = 0, streams_total = 0;
  // Batches the socket had no room for, oldest first: sent before anything
  // new is written for this connection.
  struct Held {
    std::vector<std::uint8_t> bytes;
    std::size_t seg = 0;
  };
  std::deque<Held> held;
  // Packets past the usual path search, on a route that takes them: `route`
  // is the route's largest payload (0: the library's search applies),
  // `payload` the size proven so far, `rungs` the sizes still to try.
  struct LargePackets {
    std::size_t route = 0;
    std::size_t payload = kSmallestPayload;
    std::vector<std::size_t> rungs;
    bool confirmed = false;  // the handshake's packets, which the library pads, are over
    bool probing = false;
    int crowded = 0;  // probes of this size that other frames left no room for
    int busy = 0;     // of those, the ones whose packet other frames filled
    std::uint64_t probe_id = 0;
    std::size_t probe_len = 0;
  } large;
  // The UDP payload this connection's packets fill now.
  std::size_t packet_payload() const {
    if (large.route != 0) return large.payload;
    return std::max(kSmallestPayload, conn ? ngtcp2_conn_get_path_max_tx_udp_payload_size(conn) : 0);
  }
  std::vector<std::shared_ptr<OneShot<bool>>> handshake_waiters;
  QuicConnection::Counters counters;
  std::weak_ptr<QuicConnection> handle;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(asio::any_io_executor ex, std::shared_ptr<Mux> mux, QuicServerConfig server)
      : strand_(asio::make_strand(ex)), mux_(std::move(mux)), server_(std::move(server)) {
    recv_bufs_.resize(kRecvBatch * kRecvBufSize);
    random_fill(std::span(token_secret_));
    // A configuration made without an identity still gets tokens; they only
    // stop working across a restart.
    if (server_.reset_key.empty()) {
      server_.reset_key.resize(32);
      random_fill(std::span(server_.reset_key));
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Mux> mux_;
  QuicServerConfig server_;
  std::optional<QuicClientConfig> client_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Conn>> by_cid_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::deque<std::shared_ptr<Conn>> accept_queue_;
  std::vector<std::shared_ptr<OneShot<std::shared_ptr<QuicConnection>>>> accept_waiters_;
  std::size_t incoming_ = 0;
  std::uint64_t incoming_bytes_ = 0;  // buffered by all attempts not yet accepted
  std::array<std::uint8_t, 32> token_secret_{};
  bool read_armed_ = false, write_armed_ = false, closed_ = false;
  std::set<std::shared_ptr<Conn>> blocked_;  // connections with held batches
  bool callers_news_ = false;  // stream data or acknowledged bytes arrived in this drain
  std::vector<std::uint8_t> recv_bufs_;
  std::vector<std::uint8_t> tx_buf_;
  std::vector<std::vector<std::uint8_t>> spare_;  // emptied blocks, kept for reuse

  std::vector<std::uint8_t> take_block(std::size_t capacity) {
    std::vector<std::uint8_t> b;
    if (!spare_.empty() && capacity <= kBlock) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    b.clear();
    b.reserve(capacity);
    return b;
  }
  void give_block(std::vector<std::uint8_t>&& b) {
    if (spare_.size() < kSpareBlocks && b.capacity() == kBlock) spare_.push_back(std::move(b));
  }

  // --- driver side, on the strand ---
  void arm_read() {
    if (read_armed_ || closed_) return;
    read_armed_ = true;
    mux_->inner().async_wait(asio::socket_base::wait_read,
                             asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
                               std::lock_guard lock(self->mu_);
                               self->read_armed_ = false;
                               if (!ec) self->drain_locked();
                             }));
  }
  // The socket had no room: the connections it held back go on once it has.
  void arm_write() {
    if (write_armed_ || closed_) return;
    write_armed_ = true;
    mux_->inner().async_wait(asio::socket_base::wait_write,
                             asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
                               std::lock_guard lock(self->mu_);
                               self->write_armed_ = false;
                               if (ec || self->closed_) return;
                               auto waiting = std::move(self->blocked_);
                               self->blocked_.clear();
                               for (const auto& c : waiting) self->flush_locked(*c);
                             }));
  }
  void wake() {
    asio::post(strand_, [self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->drain_locked();
    });
  }
  void drain_locked() {
    if (closed_) return;
    std::set<std::shared_ptr<Conn>> touched;
    std::array<std::span<std::uint8_t>, kRecvBatch> bufs;
    std::array<RecvMeta, kRecvBatch> metas;
    for (std::size_t i = 0; i < kRecvBatch; ++i) bufs[i] = std::span(recv_bufs_.data() + i * kRecvBufSize, kRecvBufSize);
    bool emptied = false;
    for (int rounds = 0; rounds < 16; ++rounds) {
      std::weak_ptr<Driver> weak = shared_from_this();
      auto got = mux_->receive(bufs, metas, [weak] {
        if (auto d = weak.lock()) d->wake();
      });
      emptied = !got;
      if (!got) break;
      for (std::size_t i = 0; i < *got; ++i) {
        const std::size_t stride = metas[i].stride ? metas[i].stride : metas[i].len;
        for (std::size_t at = 0; at < metas[i].len; at += stride) {
          auto c = on_packet(metas[i].source, bufs[i].subspan(at, std::min(stride, metas[i].len - at)));
          if (c) touched.insert(c);
        }
      }
    }
    for (const auto& c : touched) {
      give_landed_credit_locked(*c);
      flush_locked(*c);
    }
    // Only news a caller waits for wakes the callers: a keep-alive or an
    // acknowledgement of nothing they queued would wake every blocked reader
    // of every connection for nothing.
    if (callers_news_) {
      callers_news_ = false;
      cv_.notify_all();
    }
    arm_read();
    // More may be waiting after 16 batches: come back after other handlers.
    // Only a receive that found nothing leaves the Mux a waker, so without
    // one the next relay datagram would wake no one, even if the last batch
    // happened to empty the queue.
    if (!emptied) wake();
  }

  std::shared_ptr<Conn> on_packet(const UdpEndpoint& from, std::span<std::uint8_t> data) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return nullptr;
    std::shared_ptr<Conn> c;
    if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) c = it->second;
    if (!c && (data[0] & 0x80) == 0) {
      // A short-header packet for no connection of ours. Either the peer lost
      // its state and resets one of our connections to it (its connection
      // ids are random, so only the connections' own check of the token can
      // tell), or it is the peer's connection to our previous run: our reset
      // ends that at once instead of after its idle time-out.
      if (auto reset = reset_from(from, data)) return reset;
      // While a connection to that address lives, the packet is a late one
      // of it (for a connection id since retired, or reordered past the
      // switch), not a peer talking to our previous run: a reset there could
      // end the live connection.
      if (!connected_to(from)) send_stateless_reset(from, vc, data.size());
      return nullptr;
    }
    if (!c) {
      c = accept_new(from, data);
      if (!c) return nullptr;
    }
    if (c->closed || !c->conn) return nullptr;
    ngtcp2_path path{};
    path.local = c->ps.path.local;
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
    ngtcp2_pkt_info pi{};
    ++c->counters.packets_received;
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data.data(), data.size(), now_ns());
    if (rv != 0) {
      on_read_error(*c, rv);
    } else if (c->over_limit) {
      close_locked(*c, kOverLimitCode, "demasiados datos antes de aceptar");
    }
    return c;
  }

  static const ngtcp2_sockaddr* sockaddr_of(const UdpEndpoint& e) {
    return reinterpret_cast<const ngtcp2_sockaddr*>(e.data());
  }

  // The connection to `from` that the packet resets, ended; none when no
  // connection to that address knows the packet's token.
  std::shared_ptr<Conn> reset_from(const UdpEndpoint& from, std::span<std::uint8_t> data) {
    if (data.size() < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) return nullptr;
    std::vector<std::shared_ptr<Conn>> to_peer;
    for (const auto& c : conns_)
      if (c->remote == from && c->conn && !c->closed && c->handshake_done) to_peer.push_back(c);
    for (const auto& c : to_peer) {
      ngtcp2_path path{};
      path.local = c->ps.path.local;
      path.remote = c->ps.path.remote;
      ngtcp2_pkt_info pi{};
      // Anything else it makes of the packet (it does not decrypt) changes nothing.
      if (ngtcp2_conn_read_pkt(c->conn, &path, &pi, data.data(), data.size(), now_ns()) == NGTCP2_ERR_DRAINING) {
        on_read_error(*c, NGTCP2_ERR_DRAINING);
        return c;
      }
    }
    return nullptr;
  }

  bool connected_to(const UdpEndpoint& from) const {
    for (const auto& c : conns_)
      if (c->remote == from && !c->closed) return true;
    return false;
  }

  void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
    (void)ngtcp2_crypto_generate_stateless_reset_token(token, server_.reset_key.data(), server_.reset_key.size(), &cid);
  }

  void send_stateless_reset(const UdpEndpoint& to, const ngtcp2_version_cid& vc, std::size_t trigger) {
    const std::size_t len = std::min(trigger - 1, kResetMaxLen);
    if (trigger <= kResetMinLen || vc.dcidlen != kCidLen) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
    reset_token(token.data(), cid);
    std::array<std::uint8_t, kResetMaxLen> rand;
    const std::size_t randlen = len - 1 - token.size();
    random_fill(std::span(rand.data(), randlen));
    std::array<std::uint8_t, kResetMaxLen> buf;
    const auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), len, token.data(), rand.data(), randlen);
    if (n <= 0) return;
    Transmit t{to, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), 0, 0};
    (void)mux_->send(t);
  }

  // A Retry with a token for this address; nothing is kept.
  void send_retry(const UdpEndpoint& to, const ngtcp2_pkt_hd& hd) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_fill(std::span(scid.data, kCidLen));
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    const auto tokenlen = ngtcp2_crypto_generate_retry_token(
        token.data(), token_secret_.data(), token_secret_.size(), hd.version, sockaddr_of(to),
        static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now_ns());
    if (tokenlen < 0) return;
    std::array<std::uint8_t, 512> buf;
    const auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                             token.data(), static_cast<std::size_t>(tokenlen));
    if (n <= 0) return;
    Transmit t{to, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), 0, 0};
    (void)mux_->send(t);
  }

  std::shared_ptr<Conn> accept_new(const UdpEndpoint& from, std::span<std::uint8_t> data) {
    ngtcp2_pkt_hd hd{};
    if (closed_ || ngtcp2_accept(&hd, data.data(), data.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return nullptr;
    // Attempts beyond the limits are dropped before anything is kept for them.
    if (incoming_ >= server_.limits.max_incoming || incoming_bytes_ >= server_.incoming_total_buffer) return nullptr;
    if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      send_retry(from, hd);
      return nullptr;
    }
    ngtcp2_cid odcid;
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_.data(),
                                         token_secret_.size(), hd.version, sockaddr_of(from),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                         ns_of(kRetryTokenLife),
                                         now_ns()) != 0)
      return nullptr;
    auto c = std::make_shared<Conn>();
    c->server = true;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_fill(std::span(scid.data, kCidLen));
    ngtcp2_transport_params params;
    fill_params(params, server_.transport);
    params.original_dcid = odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    params.stateless_reset_token_present = 1;
    reset_token(params.stateless_reset_token, scid);
    ngtcp2_settings settings;
    fill_settings(settings, server_.transport, server_.limits.initial_window);
    settings.token = hd.token;  // the address is validated
    settings.handshake_timeout = std::min(settings.handshake_timeout, ns_of(kServerHandshakeLimit));
    plan_packets(*c, settings, from);
    set_path(*c, from);
    ngtcp2_callbacks cb = callbacks(true);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &cb, &settings, &params, nullptr,
                               c.get()) != 0)
      return nullptr;
    if (!start_tls(*c, server_.tls, true)) {
      ngtcp2_conn_del(c->conn);
      c->conn = nullptr;
      return nullptr;
    }
    finish_new(*c, server_.transport);
    c->window_total = server_.transport.connection_window;
    c->streams_total = server_.transport.max_streams_bidi;
    register_cid(c, cid_key(scid.data, scid.datalen));
    register_cid(c, cid_key(hd.dcid.data, hd.dcid.datalen));
    c->counted_incoming = true;
    ++incoming_;
    conns_.insert(c);
    return c;
  }

  void on_read_error(Conn& c, int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
      end_locked(c, c.peer_restarted ? local_error(c, "el otro lado se reinició") : received_close(c), true);
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      end_locked(c, local_error(c, "descartada"), true);
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    CloseInfo info = local_error(c, c.verify_error.empty() ? std::string("QUIC: ") + ngtcp2_strerror(rv) : c.verify_error);
    write_close(c, ccerr);
    end_locked(c, std::move(info), true);
  }

  CloseInfo received_close(Conn& c) {
    CloseInfo info;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = ccerr.error_code;
    if (ccerr.reason) info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    info.error = info.application ? "cerrada por el otro lado" : "cerrada por el otro lado (transporte)";
    if (!c.verify_error.empty()) info.error = c.verify_error;
    return info;
  }

  static CloseInfo local_error(Conn&, std::string text) {
    CloseInfo info;
    info.error = std::move(text);
    return info;
  }

  void write_close(Conn& c, const ngtcp2_connection_close_error& ccerr) {
    if (!c.conn || ngtcp2_conn_is_in_closing_period(c.conn) || ngtcp2_conn_is_in_draining_period(c.conn)) return;
    std::uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
    if (n > 0) {
      Transmit t{c.remote, std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), 0, 0};
      (void)mux_->send(t);
    }
  }

  // Ends the connection: nothing more is read or written for it.
  void end_locked(Conn& c, CloseInfo info, bool notify) {
    if (c.closed) return;
    c.closed = true;
    c.info = std::move(info);
    c.held.clear();
    blocked_.erase(c.shared_from_this());  // a connection holds the driver: no cycle left behind
    uncount_locked(c);
    for (const auto& key : c.cids) by_cid_.erase(key);
    c.cids.clear();
    if (c.timer) c.timer->cancel();
    for (auto& [id, s] : c.streams) s->closed = true;
    for (auto& w : c.handshake_waiters) w->send(false);
    c.handshake_waiters.clear();
    // A connection that completed its handshake stays in the accept queue even
    // closed, so whoever accepts it learns how it ended.
    release_tls(c);
    if (auto it = conns_.find(c.shared_from_this()); it != conns_.end()) {
      // Keep the object alive until this handler is done with it.
      asio::post(strand_, [keep = *it] {});
      conns_.erase(it);
    }
    if (notify) cv_.notify_all();
  }

  void release_tls(Conn& c) {
    if (c.conn) ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
    if (c.session) gnutls_deinit(c.session);
    c.session = nullptr;
  }

  void register_cid(const std::shared_ptr<Conn>& c, std::string key) {
    c->cids.insert(key);
    by_cid_[std::move(key)] = c;
  }

  // --- configuration ---
  static void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = t.max_streams_bidi;
    p.initial_max_streams_uni = t.max_streams_uni;
    p.initial_max_stream_data_bidi_local = t.stream_window;
    p.initial_max_stream_data_bidi_remote = t.stream_window;
    p.initial_max_stream_data_uni = t.stream_window;
    p.initial_max_data = t.connection_window;
    p.max_idle_timeout = ns_of(t.idle_timeout);
    p.grease_quic_bit = 0;  // every packet keeps the fixed bit: the Mux tells QUIC from STUN by it
    p.max_datagram_frame_size = kMaxDatagramFrame;  // so a peer can probe for larger packets
  }
  static void fill_settings(ngtcp2_settings& s, const TransportSettings& t, std::uint64_t max_window) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    s.initial_rtt = static_cast<ngtcp2_duration>(t.initial_rtt.count()) * NGTCP2_MILLISECONDS;
    s.max_window = max_window;
    s.max_stream_window = t.stream_window;
    s.handshake_timeout = ns_of(t.idle_timeout);
    // Cubic and Reno in this ngtcp2 stop growing the window at 2.89 times the
    // best delivery rate times the smallest RTT ever seen. Between nearby
    // hosts that RTT is a fraction of the RTT under load, so the window
    // stays at a few hundred kB and a bulk transfer runs at a third of the
    // link. BBRv2 sizes the window from measured bandwidth and RTT instead.
    s.cc_algo = NGTCP2_CC_ALGO_BBR2;
    s.rand_ctx.native_handle = nullptr;
    if (std::getenv("ZU_QUIC_TRACE")) s.log_printf = &Driver::trace;
  }
  static void trace(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
  }
  void set_path(Conn& c, const UdpEndpoint& remote) {
    c.remote = remote;
    c.local = mux_->local_endpoint();
    ngtcp2_path_storage_init(&c.ps, reinterpret_cast<const ngtcp2_sockaddr*>(c.local.data()),
                             static_cast<ngtcp2_socklen>(c.local.size()),
                             reinterpret_cast<const ngtcp2_sockaddr*>(c.remote.data()),
                             static_cast<ngtcp2_socklen>(c.remote.size()), nullptr);
  }
  // The largest UDP payload the kernel's route to `to` carries, when that is
  // more than a usual link's; 0 otherwise, for a relay channel, or when the
  // kernel cannot tell.
  std::size_t route_payload(const UdpEndpoint& to) {
    const std::size_t mtu = mux_->route_mtu(to);
    const std::size_t headers = to.protocol().family() == AF_INET ? 28 : 48;
    if (mtu <= headers + kUsualLinkPayload) return 0;
    return std::min(mtu - headers, kMaxGsoBytes);
  }
  // Before the connection is made: on a route that takes larger packets the
  // sizes are this endpoint's to choose, from the buffers it hands the
  // library, and start at the least every path carries.
  void plan_packets(Conn& c, ngtcp2_settings& s, const UdpEndpoint& remote) {
    c.large.route = route_payload(remote);
    if (c.large.route == 0) return;
    s.max_tx_udp_payload_size = c.large.route;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
    c.large.rungs.push_back(c.large.route);
    for (std::size_t size : kUsualProbes)
      if (size < c.large.route) c.large.rungs.push_back(size);
  }
  void finish_new(Conn& c, const TransportSettings& t) {
    // ngtcp2 0.12 turns grease_quic_bit on in every new connection whatever
    // the parameters say; the parameters are encoded later, at the first
    // handshake flight, so clearing it here keeps it off the wire.
    const_cast<ngtcp2_transport_params*>(ngtcp2_conn_get_local_transport_params(c.conn))->grease_quic_bit = 0;
    c.driver = this;
    c.keep = shared_from_this();
    c.send_window = t.send_window;
    c.timer.emplace(strand_);
    if (t.keep_alive.count() > 0)
      ngtcp2_conn_set_keep_alive_timeout(c.conn, static_cast<ngtcp2_duration>(t.keep_alive.count()) * NGTCP2_MILLISECONDS);
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<Conn*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
    if (list == nullptr || n == 0) {
      c->verify_error = "el otro lado no presentó certificado";
      return -1;
    }
    auto key = c->tls->check(std::span<const std::uint8_t>(list[0].data, list[0].size));
    if (!key) {
      c->verify_error = key.error().message();
      return -1;
    }
    c->peer_certs.clear();
    for (unsigned i = 0; i < n; ++i) c->peer_certs.emplace_back(list[i].data, list[i].data + list[i].size);
    return 0;
  }

  bool start_tls(Conn& c, const std::shared_ptr<const TlsSetup>& setup, bool server) {
    c.tls = setup;
    const TlsSetup& tls = *setup;
    c.ref.get_conn = &Driver::get_conn;
    c.ref.user_data = &c;
    const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&c.session, flags) != 0) return false;
    const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(c.session)
                                  : ngtcp2_crypto_gnutls_configure_client_session(c.session);
    if (configured != 0 || gnutls_priority_set(c.session, tls.priority) != 0 ||
        gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, tls.cred) != 0)
      return false;
    gnutls_session_set_ptr(c.session, &c.ref);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.alpn.data())),
                        static_cast<unsigned>(tls.alpn.size())};
    if (gnutls_alpn_set_protocols(c.session, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
    if (server) gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(c.session, &Driver::verify_peer);
    ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
    return true;
  }

  // --- callbacks (inside ngtcp2 calls, with mu_ held) ---
  static Conn& C(void* user) { return *static_cast<Conn*>(user); }

  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_fill(std::span(dest, len)); }

  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    Conn& c = C(user);
    cid->datalen = cidlen;
    random_fill(std::span(cid->data, cidlen));
    c.driver->reset_token(token, *cid);
    c.driver->register_cid(c.shared_from_this(), cid_key(cid->data, cid->datalen));
    return 0;
  }
  static int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    Conn& c = C(user);
    const auto key = cid_key(cid->data, cid->datalen);
    c.cids.erase(key);
    c.driver->by_cid_.erase(key);
    return 0;
  }
  static int handshake_completed_cb(ngtcp2_conn*, void* user) {
    Conn& c = C(user);
    c.handshake_done = true;
    // A server's handshake is confirmed as it completes; the library tells
    // only a client.
    if (c.server) c.large.confirmed = true;
    for (auto& w : c.handshake_waiters) w->send(true);
    c.handshake_waiters.clear();
    if (c.server) c.driver->queue_accepted(c);
    c.driver->cv_.notify_all();
    return 0;
  }
  static int handshake_confirmed_cb(ngtcp2_conn*, void* user) {
    C(user).large.confirmed = true;
    return 0;
  }
  // A DATAGRAM frame is only ever a probe's padding.
  static int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t, void*) { return 0; }
  static int probe_acked_cb(ngtcp2_conn*, std::uint64_t id, void* user) {
    Conn& c = C(user);
    if (!c.large.probing || id != c.large.probe_id) return 0;
    // The rungs go largest first: the first size through is the one to keep.
    c.large.probing = false;
    c.large.payload = std::max(c.large.payload, c.large.probe_len);
    c.large.rungs.clear();
    return 0;
  }
  static int probe_lost_cb(ngtcp2_conn*, std::uint64_t id, void* user) {
    Conn& c = C(user);
    if (!c.large.probing || id != c.large.probe_id) return 0;
    c.large.probing = false;
    if (!c.large.rungs.empty()) c.large.rungs.erase(c.large.rungs.begin());
    return 0;
  }
  static int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user) {
    Conn& c = C(user);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = std::make_shared<Stream>();
    s->id = id;
    c.streams[id] = s;
    c.incoming.push_back(s);
    c.driver->cv_.notify_all();
    return 0;
  }
  static int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                                 std::size_t len, void* user, void*) {
    Conn& c = C(user);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) {
      // A stream nobody reads (unidirectional, or already dropped): take its credit back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    Stream& s = *it->second;
    bool news = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (len > 0) {
      c.driver->count_incoming_bytes(c, len);
      std::size_t direct = 0;
      if (s.posted_filled < s.posted.size()) {
        direct = std::min(len, s.posted.size() - s.posted_filled);
        std::memcpy(s.posted.data() + s.posted_filled, data, direct);
        s.posted_filled += direct;
        // Read as it lands: its credit goes back after this drain.
        s.credit += direct;
        c.landed = true;
        news = news || s.posted_filled == s.posted.size();
      }
      if (direct < len) {
        // Packets go into 64 KiB blocks: one allocation per block, not per packet.
        auto& rx = s.rx;
        const std::size_t rest = len - direct;
        if (rx.empty() || rx.back().capacity() - rx.back().size() < rest) {
          rx.push_back(C(user).driver->take_block(std::max<std::size_t>(kBlock, rest)));
        }
        rx.back().insert(rx.back().end(), data + direct, data + len);
        news = true;
      }
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
    if (news) c.driver->callers_news_ = true;
    return 0;
  }
  static int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
    Conn& c = C(user);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return 0;
    Stream& s = *it->second;
    const std::uint64_t upto = offset + len;
    if (upto > s.acked) {
      c.unacked -= std::min(c.unacked, upto - s.acked);
      s.acked = upto;
      if (c.window_waiters > 0) c.driver->callers_news_ = true;
    }
    while (!s.chunks.empty() && s.base + s.chunks.front().size() <= s.acked) {
      s.base += s.chunks.front().size();
      if (!s.chunks.front().owner) c.driver->give_block(std::move(s.chunks.front().block));
      s.chunks.pop_front();
    }
    return 0;
  }
  static int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
    Conn& c = C(user);
    // A finished stream of the peer's hands its place back, so the limit
    // bounds the streams open at once rather than all it ever opens.
    const bool bidi = (id & 0x2) == 0;
    const bool peer_opened = ((id & 0x1) != 0) != c.server;
    if (bidi && peer_opened) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return 0;
    Stream& s = *it->second;
    s.closed = true;
    if (!s.rx_fin) s.reset = true;
    c.unacked -= std::min(c.unacked, s.total - s.acked);
    c.streams.erase(it);
    c.driver->cv_.notify_all();
    return 0;
  }
  static int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
    Conn& c = C(user);
    if (auto it = c.streams.find(id); it != c.streams.end()) it->second->reset = true;
    c.driver->cv_.notify_all();
    return 0;
  }
  // Called when this side stops reading (never for the peer's STOP_SENDING,
  // which the library answers itself): what this side still sends, such as a
  // reply written before the asker's end arrived, goes on.
  static int stop_sending_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
    C(user).driver->cv_.notify_all();
    return 0;
  }
  static int stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    C(user).peer_restarted = true;
    return 0;
  }
  static int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* user) {
    C(user).driver->cv_.notify_all();
    return 0;
  }

  static ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    cb.remove_connection_id = remove_cid_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.stream_open = stream_open_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.stream_stop_sending = stop_sending_cb;
    cb.extend_max_local_streams_bidi = extend_streams_cb;
    cb.recv_stateless_reset = stateless_reset_cb;
    cb.handshake_confirmed = handshake_confirmed_cb;
    cb.recv_datagram = recv_datagram_cb;
    cb.ack_datagram = probe_acked_cb;
    cb.lost_datagram = probe_lost_cb;
    return cb;
  }

  void queue_accepted(Conn& c) {
    std::shared_ptr<Conn> held = c.shared_from_this();
    while (!accept_waiters_.empty()) {
      auto w = accept_waiters_.front();
      accept_waiters_.erase(accept_waiters_.begin());
      if (w->send(make_handle(held))) {
        taken_locked(c);
        return;
      }
    }
    accept_queue_.push_back(held);
  }

  // An incoming connection counts against the limit until it is accepted.
  void taken_locked(Conn& c) { uncount_locked(c); }
  void uncount_locked(Conn& c) {
    if (!c.counted_incoming) return;
    c.counted_incoming = false;
    --incoming_;
    incoming_bytes_ -= c.incoming_bytes;
    c.incoming_bytes = 0;
  }
  // Bytes an attempt buffers before it is accepted count against its limit
  // and the one of all attempts; past either it is closed.
  void count_incoming_bytes(Conn& c, std::size_t len) {
    if (!c.counted_incoming) return;
    c.incoming_bytes += len;
    incoming_bytes_ += len;
    if (c.incoming_bytes > server_.limits.incoming_buffer || incoming_bytes_ > server_.incoming_total_buffer)
      c.over_limit = true;
  }

  std::shared_ptr<QuicConnection> make_handle(const std::shared_ptr<Conn>& c) {
    if (auto h = c->handle.lock()) return h;
    std::shared_ptr<QuicConnection> h(new QuicConnection(c));
    c->handle = h;
    return h;
  }

  // --- writing ---
  // False when the batch is held for later: the socket had no room for it
  // (or for an earlier one), and the flush must stop writing.
  bool send_batch(Conn& c, std::size_t bytes, std::size_t seg) {
    if (bytes == 0) return c.held.empty();
    if (c.held.empty() && send_now(c, std::span<const std::uint8_t>(tx_buf_.data(), bytes), seg)) return true;
    c.held.push_back({std::vector<std::uint8_t>(tx_buf_.data(), tx_buf_.data() + bytes), seg});
    return false;
  }
  // False when the socket would block: the packets are kept rather than
  // lost, which would cost QUIC a loss, a resend and a smaller window.
  bool send_now(Conn& c, std::span<const std::uint8_t> bytes, std::size_t seg) {
    Transmit t{c.remote, bytes, bytes.size() > seg ? seg : 0, 0};
    ++c.counters.send_calls;
    const auto ec = mux_->send(t);
    if (ec == std::errc::operation_would_block) {
      ++c.counters.waited;
      blocked_.insert(c.shared_from_this());
      arm_write();
      return false;
    }
    if (ec) c.counters.lost += seg != 0 ? (bytes.size() + seg - 1) / seg : 1;
    return true;
  }
  // Sends what was held back; false while some of it still waits.
  bool send_held(Conn& c) {
    while (!c.held.empty()) {
      if (!send_now(c, c.held.front().bytes, c.held.front().seg)) return false;
      c.held.pop_front();
    }
    return true;
  }

  // What one flush may send. The pacer spaces flushes by what each sent, but
  // a wake-up here comes a quarter of a millisecond or more after the time it
  // asked for: one send quantum per wake would cap a fast path far below its
  // rate. So a flush sends what the pacing rate allows in a millisecond, at
  // least a quantum and at most kMaxBurstQuanta of them.
  static std::size_t burst_bytes(Conn& c) {
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(c.conn, &cs);
    // Bytes per nanosecond, as the library's own pacer reckons it.
    double rate = cs.pacing_rate;
    if (rate <= 0 && cs.smoothed_rtt > 0) rate = static_cast<double>(cs.cwnd) * 1.25 / static_cast<double>(cs.smoothed_rtt);
    const double in_a_ms = rate * static_cast<double>(NGTCP2_MILLISECONDS);
    if (!(in_a_ms > static_cast<double>(quantum))) return quantum;
    return static_cast<std::size_t>(std::min(in_a_ms, static_cast<double>(kMaxBurstQuanta * quantum)));
  }

  // A write the library refused ends the connection, telling the peer why.
  void fail_write_locked(Conn& c, int liberr) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    write_close(c, ccerr);
    end_locked(c, local_error(c, std::string("QUIC: ") + ngtcp2_strerror(liberr)), true);
  }

  // Sends a probe of the next size to try: a DATAGRAM frame that fills a
  // packet of that size, whose acknowledgement proves the path carries it.
  // False when the connection ended.
  bool probe_locked(Conn& c, ngtcp2_tstamp ts) {
    static const std::vector<std::uint8_t> padding(kMaxGsoBytes);
    const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(c.conn);
    const std::size_t size = c.large.rungs.front();
    if (peer == nullptr || size <= kProbeSlack || peer->max_datagram_frame_size < size) {
      // A peer that takes no frame this large gets no probe of this size.
      c.large.rungs.erase(c.large.rungs.begin());
      return true;
    }
    ngtcp2_vec v{const_cast<std::uint8_t*>(padding.data()), size - kProbeSlack};
    int accepted = 0;
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_writev_datagram(c.conn, &c.ps.path, &pi, tx_buf_.data(), size, &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, c.large.probe_id + 1, &v, 1, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        c.large.rungs.clear();
        return true;
      }
      fail_write_locked(c, static_cast<int>(n));
      return false;
    }
    if (n == 0) return true;  // no room in the window yet
    const auto len = static_cast<std::size_t>(n);
    if (accepted) {
      c.large.probing = true;
      c.large.probe_id += 1;
      c.large.probe_len = len;
      c.large.crowded = c.large.busy = 0;
    } else if (len >= size ? ++c.large.busy == kBusyTries : ++c.large.crowded == kCrowdedTries) {
      // The frame keeps finding no room beside what the packet must carry.
      // A packet that other frames filled (data sent again after a loss goes
      // first) says nothing of the size, so it counts only against a larger
      // bound.
      c.large.rungs.erase(c.large.rungs.begin());
      c.large.crowded = c.large.busy = 0;
    }
    ++c.counters.packets_sent;
    send_batch(c, len, len);
    return true;
  }

  void flush_locked(Conn& c) {
    if (c.closed || !c.conn) return;
    // Nothing new while the socket still holds earlier packets back; the
    // wait for room flushes again.
    if (!send_held(c)) return;
    const ngtcp2_tstamp ts = now_ns();
    // Packets fit the path's size, but the library's path MTU probe may be
    // larger: the room offered is the endpoint's largest payload. Where this
    // endpoint sizes packets itself, the room is the size.
    const bool own_sizes = c.large.route != 0;
    const std::size_t max_pkt = c.packet_payload();
    const std::size_t room = own_sizes ? max_pkt : std::max(max_pkt, ngtcp2_conn_get_max_tx_udp_payload_size(c.conn));
    tx_buf_.resize(std::max(std::min(kMaxGsoSegments * max_pkt, kMaxGsoBytes) + room, c.large.route));
    if (own_sizes && c.large.confirmed && !c.large.probing && !c.large.rungs.empty() && !probe_locked(c, ts)) return;
    const std::size_t max_pkts = std::max<std::size_t>(1, burst_bytes(c) / max_pkt);
    std::size_t off = 0, seg = 0, pkts = 0;
    // Streams go in the order they were opened (lowest id first), as HTTP/3
    // serves streams of one urgency: a reply is sent whole before the next
    // one starts, so replies complete one by one, in the order they were
    // asked for, instead of all of them near the end of the batch, and the
    // asker can ask for the next meanwhile.
    std::vector<Stream*> ready;
    for (auto& [id, s] : c.streams) {
      if (s->sent < s->total || (s->fin_wanted && !s->fin_sent)) ready.push_back(s.get());
    }
    while (pkts < max_pkts) {
      Stream* s = nullptr;
      std::array<ngtcp2_vec, 16> vecs;
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (!ready.empty()) {
        s = ready.front();
        std::uint64_t at = s->sent;
        std::uint64_t chunk_start = s->base;
        for (auto& ch : s->chunks) {
          const std::uint64_t chunk_end = chunk_start + ch.size();
          if (at < chunk_end && nvec < vecs.size()) {
            const std::size_t from = static_cast<std::size_t>(at - chunk_start);
            // ngtcp2 only reads stream data through the vector.
            vecs[nvec++] = ngtcp2_vec{const_cast<std::uint8_t*>(ch.data()) + from, ch.size() - from};
            at = chunk_end;
          }
          chunk_start = chunk_end;
          if (nvec == vecs.size()) break;
        }
        if (s->fin_wanted && at == s->total) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_writev_stream(c.conn, &c.ps.path, &pi, tx_buf_.data() + off, room, &ndatalen, flags,
                                         s ? s->id : -1, nvec ? vecs.data() : nullptr, nvec, ts);
      if (n < 0) {
        if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                  n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->stopped) {
            // The peer asked us to stop: later writes fail rather than queue for nobody.
            s->stopped = true;
            cv_.notify_all();
          }
          std::erase(ready, s);
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          advance(*s, ndatalen, flags);
          if (s->sent >= s->total && (!s->fin_wanted || s->fin_sent)) std::erase(ready, s);
          continue;
        }
        send_batch(c, off, seg);
        fail_write_locked(c, static_cast<int>(n));
        return;
      }
      if (s && ndatalen >= 0) {
        advance(*s, ndatalen, flags);
        if (s->sent >= s->total && (!s->fin_wanted || s->fin_sent)) std::erase(ready, s);
      }
      if (n == 0) break;
      ++pkts;
      ++c.counters.packets_sent;
      const auto len = static_cast<std::size_t>(n);
      if (seg != 0 && len > seg) {
        // Longer than the batch's segments (a probe): the batch goes first.
        send_batch(c, off, seg);
        std::memmove(tx_buf_.data(), tx_buf_.data() + off, len);
        off = 0;
        seg = 0;
      }
      if (seg == 0) seg = len;
      off += len;
      // Segments after the first must be as long as it; a shorter one ends the batch.
      if (len < seg || off / seg >= kMaxGsoSegments || off + seg > kMaxGsoBytes || off + room > tx_buf_.size()) {
        const bool went = send_batch(c, off, seg);
        off = 0;
        seg = 0;
        if (!went) break;
      }
    }
    send_batch(c, off, seg);
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    arm_timer(c);
  }

  static void advance(Stream& s, ngtcp2_ssize ndatalen, std::uint32_t flags) {
    if (ndatalen > 0) s.sent += static_cast<std::uint64_t>(ndatalen);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.sent == s.total && ndatalen >= 0) s.fin_sent = true;
  }

  void arm_timer(Conn& c) {
    if (!c.conn || c.closed) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
    if (expiry == std::numeric_limits<ngtcp2_tstamp>::max()) return;
    // A wait that ends no later stays: re-arming costs a system call on every
    // flush, and a wait that ends early only finds the expiry not yet due.
    if (c.timer_pending && expiry >= c.armed_at) return;
    c.armed_at = expiry;
    c.timer_pending = true;
    c.timer->expires_at(SteadyClock::time_point(std::chrono::nanoseconds(expiry)));
    std::weak_ptr<Driver> weak = shared_from_this();
    c.timer->async_wait([weak, held = c.shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu_);
      held->timer_pending = false;
      self->on_timer(*held);
    });
  }

  void on_timer(Conn& c) {
    if (c.closed || !c.conn) return;
    const ngtcp2_tstamp ts = now_ns();
    if (ngtcp2_conn_get_expiry(c.conn) > ts) {
      arm_timer(c);
      return;
    }
    const int rv = ngtcp2_conn_handle_expiry(c.conn, ts);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      end_locked(c, local_error(c, c.handshake_done ? "sin actividad" : "sin respuesta"), true);
      return;
    }
    if (rv != 0) {
      on_read_error(c, rv);
      return;
    }
    flush_locked(c);
  }

  // --- the callers' side ---
  Result<std::shared_ptr<QuicConnection>> connect(const UdpEndpoint& to, std::string_view server_name) {
    std::lock_guard lock(mu_);
    if (closed_) return fail("el punto QUIC está cerrado");
    if (!client_) return fail("sin configuración de cliente");
    auto c = std::make_shared<Conn>();
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    random_fill(std::span(dcid.data, kCidLen));
    random_fill(std::span(scid.data, kCidLen));
    ngtcp2_transport_params params;
    fill_params(params, client_->transport);
    ngtcp2_settings settings;
    fill_settings(settings, client_->transport, client_->transport.connection_window);
    plan_packets(*c, settings, to);
    set_path(*c, to);
    ngtcp2_callbacks cb = callbacks(false);
    if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                        &params, nullptr, c.get());
        rv != 0)
      return fail(std::string("QUIC: ") + ngtcp2_strerror(rv));
    if (!start_tls(*c, client_->tls, false)) {
      release_tls(*c);
      return fail("TLS: sesión");
    }
    std::string name(server_name);
    gnutls_server_name_set(c->session, GNUTLS_NAME_DNS, name.data(), name.size());
    finish_new(*c, client_->transport);
    c->window_total = client_->transport.connection_window;
    c->streams_total = client_->transport.max_streams_bidi;
    conns_.insert(c);
    register_cid(c, cid_key(scid.data, scid.datalen));
    auto handle = make_handle(c);
    flush_locked(*c);
    arm_read();
    return handle;
  }

  void close_all() {
    std::lock_guard lock(mu_);
    closed_ = true;
    auto all = conns_;
    for (auto& c : all) close_locked(*c, 0, "");
    accept_queue_.clear();
    for (auto& w : accept_waiters_) w->close();
    accept_waiters_.clear();
    cv_.notify_all();
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->mux_->inner().cancel(ec);
    });
  }

  void close_locked(Conn& c, std::uint64_t code, std::string_view reason) {
    if (c.closed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    write_close(c, ccerr);
    CloseInfo info;
    info.application = true;
    info.code = code;
    info.reason = std::string(reason);
    info.error = "cerrada aquí";
    end_locked(c, std::move(info), true);
  }

  // The credit of bytes that landed in waiting readers' buffers, whose
  // readers are not awake to give it.
  void give_landed_credit_locked(Conn& c) {
    if (!c.landed) return;
    c.landed = false;
    if (!c.conn || c.closed) return;
    for (auto& [id, s] : c.streams) {
      if (s->posted.empty() || s->credit == 0) continue;
      ngtcp2_conn_extend_max_stream_offset(c.conn, id, s->credit);
      ngtcp2_conn_extend_max_offset(c.conn, s->credit);
      s->credit = 0;
    }
  }
  // Hands consumed bytes back as flow-control credit.
  void give_credit_locked(Conn& c, Stream& s, bool now) {
    if (s.credit == 0 || !c.conn || c.closed) return;
    if (!now && s.credit < kCreditBatch) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, s.credit);
    ngtcp2_conn_extend_max_offset(c.conn, s.credit);
    s.credit = 0;
    flush_locked(c);
  }
};

}  // namespace quic_detail

using quic_detail::Conn;
using quic_detail::Driver;
using quic_detail::Stream;
using quic_detail::TxChunk;

// ---------------- streams ----------------

QuicStream::QuicStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<Stream> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

QuicStream::~QuicStream() {
  Conn& c = *conn_->conn_;
  std::lock_guard lock(c.driver->mu_);
  if (c.closed || !c.conn || stream_->closed) return;
  // Left unread: tell the peer to stop; left unfinished: reset.
  if (!stream_->fin_wanted) {
    ngtcp2_conn_shutdown_stream(c.conn, stream_->id, 0);
  } else if (!stream_->rx_fin) {
    ngtcp2_conn_shutdown_stream_read(c.conn, stream_->id, 0);
  }
  c.driver->flush_locked(c);
}

std::int64_t QuicStream::id() const noexcept { return stream_->id; }

std::size_t QuicStream::buffered() const {
  std::lock_guard lock(conn_->conn_->driver->mu_);
  std::size_t n = 0;
  for (const auto& chunk : stream_->rx) n += chunk.size();
  return n - stream_->rx_pos;
}

// Under the driver's lock: moves what rx holds into out, up to its size.
std::size_t QuicStream::take_buffered_locked(std::span<std::uint8_t> out) {
  Driver& d = *conn_->conn_->driver;
  Stream& s = *stream_;
  std::size_t n = 0;
  while (n < out.size() && !s.rx.empty()) {
    auto& front = s.rx.front();
    const std::size_t take = std::min(out.size() - n, front.size() - s.rx_pos);
    std::memcpy(out.data() + n, front.data() + s.rx_pos, take);
    n += take;
    s.rx_pos += take;
    if (s.rx_pos == front.size()) {
      d.give_block(std::move(front));
      s.rx.pop_front();
      s.rx_pos = 0;
    }
  }
  s.credit += n;
  return n;
}

// Under the driver's lock: why nothing more can be read, once nothing is buffered.
sync::Io QuicStream::read_stop_locked(bool ready) const {
  const Conn& c = *conn_->conn_;
  const Stream& s = *stream_;
  sync::Io io;
  if (s.rx_fin) {
    io.kind = sync::Io::Kind::End;
  } else if (s.reset || c.closed) {
    io.kind = sync::Io::Kind::Failed;
    io.error = s.reset ? "flujo reiniciado" : (c.info.error.empty() ? "conexión cerrada" : c.info.error);
  } else if (!ready) {
    io.kind = sync::Io::Kind::TimedOut;
  }
  return io;
}

sync::Io QuicStream::read_some(std::span<std::uint8_t> out, sync::Deadline deadline) {
  Conn& c = *conn_->conn_;
  Driver& d = *c.driver;
  std::unique_lock lock(d.mu_);
  Stream& s = *stream_;
  sync::Io io;
  if (out.empty()) return io;
  const bool ready = d.cv_.wait_until(lock, deadline_of(deadline), [&] {
    return !s.rx.empty() || s.rx_fin || s.reset || c.closed;
  });
  if (s.rx.empty()) return read_stop_locked(ready);
  io.count = take_buffered_locked(out);
  d.give_credit_locked(c, s, s.rx.empty());
  return io;
}

sync::Io QuicStream::read_exact(std::span<std::uint8_t> out, sync::Deadline deadline) {
  Conn& c = *conn_->conn_;
  Driver& d = *c.driver;
  std::unique_lock lock(d.mu_);
  Stream& s = *stream_;
  std::size_t done = take_buffered_locked(out);
  bool ready = true;
  if (done < out.size() && !(s.rx_fin || s.reset || c.closed)) {
    // What was taken makes room for what is still to come, before the wait.
    d.give_credit_locked(c, s, true);
    // rx is empty here: the rest lands in out itself.
    s.posted = out.subspan(done);
    s.posted_filled = 0;
    ready = d.cv_.wait_until(lock, deadline_of(deadline), [&] {
      return s.posted_filled == s.posted.size() || !s.rx.empty() || s.rx_fin || s.reset || c.closed;
    });
    done += s.posted_filled;
    s.posted = {};
    s.posted_filled = 0;
    // Bytes that came after the buffer filled, or beside a stream's end.
    done += take_buffered_locked(out.subspan(done));
  }
  d.give_credit_locked(c, s, s.rx.empty());
  sync::Io io;
  if (done < out.size()) io = read_stop_locked(ready);
  io.count = done;
  return io;
}

// Under the driver's lock: waits until the connection's window has room for
// more. Not ok when the stream or the connection can take nothing more.
sync::Io QuicStream::wait_for_window_locked(std::unique_lock<std::mutex>& lock, sync::Deadline deadline) {
  Conn& c = *conn_->conn_;
  Driver& d = *c.driver;
  Stream& s = *stream_;
  sync::Io io;
  ++c.window_waiters;
  const bool ready = d.cv_.wait_until(lock, deadline_of(deadline), [&] {
    return c.unacked < c.send_window || s.reset || s.stopped || s.closed || c.closed;
  });
  --c.window_waiters;
  if (s.reset || s.stopped || s.closed || c.closed) {
    io.kind = sync::Io::Kind::Failed;
    io.error = s.reset || s.stopped ? "flujo reiniciado" : (c.info.error.empty() ? "conexión cerrada" : c.info.error);
  } else if (!ready) {
    io.kind = sync::Io::Kind::TimedOut;
  } else if (s.fin_wanted) {
    io.kind = sync::Io::Kind::Failed;
    io.error = "flujo terminado";
  }
  return io;
}

sync::Io QuicStream::write_all(std::span<const std::uint8_t> data, sync::Deadline deadline) {
  Conn& c = *conn_->conn_;
  Driver& d = *c.driver;
  std::unique_lock lock(d.mu_);
  Stream& s = *stream_;
  sync::Io io;
  while (io.count < data.size()) {
    if (sync::Io wait = wait_for_window_locked(lock, deadline); !wait.ok()) {
      wait.count = io.count;
      return wait;
    }
    // Chunks small enough for the heap: larger ones are fresh mappings whose
    // first touch faults in every page.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(c.send_window - c.unacked, kBlock));
    const std::size_t take = std::min(room, data.size() - io.count);
    TxChunk chunk;
    chunk.block = d.take_block(kBlock);
    chunk.block.assign(data.begin() + io.count, data.begin() + io.count + take);
    chunk.bytes = chunk.block;
    s.chunks.push_back(std::move(chunk));
    s.total += take;
    c.unacked += take;
    io.count += take;
    d.flush_locked(c);
  }
  return io;
}

sync::Io QuicStream::write_owned(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner,
                                 sync::Deadline deadline) {
  Conn& c = *conn_->conn_;
  Driver& d = *c.driver;
  std::unique_lock lock(d.mu_);
  Stream& s = *stream_;
  if (data.empty()) return {};
  // Whole, once the window has room: it may pass the window by this much,
  // bytes that are held anyway, and nothing more queues behind it until the
  // acknowledgements bring the connection back under.
  sync::Io io = wait_for_window_locked(lock, deadline);
  if (!io.ok()) return io;
  TxChunk chunk;
  chunk.owner = std::move(owner);
  chunk.bytes = data;
  s.chunks.push_back(std::move(chunk));
  s.total += data.size();
  c.unacked += data.size();
  io.count = data.size();
  d.flush_locked(c);
  return io;
}

sync::Io QuicStream::finish(sync::Deadline) {
  Conn& c = *conn_->conn_;
  Driver& d = *c.driver;
  std::lock_guard lock(d.mu_);
  sync::Io io;
  if (c.closed || stream_->closed || stream_->reset || stream_->stopped) {
    io.kind = sync::Io::Kind::Failed;
    io.error = c.info.error.empty() ? "flujo cerrado" : c.info.error;
    return io;
  }
  stream_->fin_wanted = true;
  d.flush_locked(c);
  return io;
}

// ---------------- connections ----------------

QuicConnection::~QuicConnection() {
  Conn& c = *conn_;
  if (!c.driver) return;
  std::lock_guard lock(c.driver->mu_);
  c.driver->close_locked(c, 0, "");
}

Result<std::unique_ptr<QuicStream>> QuicConnection::open_stream(sync::Deadline deadline) {
  Conn& c = *conn_;
  Driver& d = *c.driver;
  std::unique_lock lock(d.mu_);
  for (;;) {
    if (c.closed || !c.conn) return fail(c.info.error.empty() ? "conexión cerrada" : c.info.error);
    std::int64_t id = -1;
    const int rv = c.handshake_done ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr) : NGTCP2_ERR_STREAM_ID_BLOCKED;
    if (rv == 0) {
      auto s = std::make_shared<Stream>();
      s->id = id;
      c.streams[id] = s;
      lock.unlock();
      return std::unique_ptr<QuicStream>(new QuicStream(shared_from_this(), std::move(s)));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return fail(std::string("QUIC: ") + ngtcp2_strerror(rv));
    if (d.cv_.wait_until(lock, deadline_of(deadline)) == std::cv_status::timeout &&
        SteadyClock::now() >= deadline_of(deadline))
      return fail("sin flujos disponibles");
  }
}

Result<std::unique_ptr<sync::ByteStream>> QuicConnection::open_bidi_stream(sync::Deadline deadline) {
  auto s = ZU_TRY(open_stream(deadline));
  return std::unique_ptr<sync::ByteStream>(std::move(s));
}

Result<std::unique_ptr<QuicStream>> QuicConnection::accept_stream(sync::Deadline deadline) {
  Conn& c = *conn_;
  Driver& d = *c.driver;
  std::unique_lock lock(d.mu_);
  d.cv_.wait_until(lock, deadline_of(deadline), [&] { return !c.incoming.empty() || c.closed; });
  if (c.incoming.empty()) {
    if (c.closed) return fail(c.info.error.empty() ? "conexión cerrada" : c.info.error);
    return fail("sin flujo entrante");
  }
  auto s = c.incoming.front();
  c.incoming.pop_front();
  lock.unlock();
  return std::unique_ptr<QuicStream>(new QuicStream(shared_from_this(), std::move(s)));
}

std::vector<std::vector<std::uint8_t>> QuicConnection::peer_certificates() const {
  std::lock_guard lock(conn_->driver->mu_);
  return conn_->handshake_done ? conn_->peer_certs : std::vector<std::vector<std::uint8_t>>{};
}

Result<std::vector<std::uint8_t>> QuicConnection::export_keying_material(std::string_view label,
                                                                         std::string_view context,
                                                                         std::size_t length) const {
  std::lock_guard lock(conn_->driver->mu_);
  if (!conn_->session || !conn_->handshake_done) return fail("sin sesión TLS");
  std::vector<std::uint8_t> out(length);
  const int rv = gnutls_prf_rfc5705(conn_->session, label.size(), label.data(), context.size(), context.data(), length,
                                    reinterpret_cast<char*>(out.data()));
  if (rv < 0) return fail(gnutls_strerror(rv));
  return out;
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(conn_->driver->mu_);
  conn_->driver->close_locked(*conn_, code, reason);
}

bool QuicConnection::closed() const {
  std::lock_guard lock(conn_->driver->mu_);
  return conn_->closed;
}

std::optional<CloseInfo> QuicConnection::close_info() const {
  std::lock_guard lock(conn_->driver->mu_);
  if (!conn_->closed) return std::nullopt;
  return conn_->info;
}

std::optional<CloseInfo> QuicConnection::wait_closed(sync::Deadline deadline) const {
  std::unique_lock lock(conn_->driver->mu_);
  conn_->driver->cv_.wait_until(lock, deadline_of(deadline), [&] { return conn_->closed; });
  if (!conn_->closed) return std::nullopt;
  return conn_->info;
}

void QuicConnection::raise_limits(std::uint64_t connection_window, std::uint64_t max_streams_bidi) {
  Conn& c = *conn_;
  std::lock_guard lock(c.driver->mu_);
  if (c.closed || !c.conn) return;
  if (connection_window > c.window_total) {
    ngtcp2_conn_extend_max_offset(c.conn, connection_window - c.window_total);
    c.window_total = connection_window;
  }
  if (max_streams_bidi > c.streams_total) {
    ngtcp2_conn_extend_max_streams_bidi(c.conn, static_cast<std::size_t>(max_streams_bidi - c.streams_total));
    c.streams_total = max_streams_bidi;
  }
  c.driver->flush_locked(c);
}

std::uint64_t QuicConnection::streams_bidi_left() const {
  std::lock_guard lock(conn_->driver->mu_);
  if (!conn_->conn || conn_->closed) return 0;
  return ngtcp2_conn_get_streams_bidi_left(conn_->conn);
}

std::uint64_t QuicConnection::send_credit_left() const {
  std::lock_guard lock(conn_->driver->mu_);
  if (!conn_->conn || conn_->closed) return 0;
  return ngtcp2_conn_get_max_data_left(conn_->conn);
}

UdpEndpoint QuicConnection::remote() const { return conn_->remote; }
bool QuicConnection::is_server() const { return conn_->server; }

QuicConnection::Counters QuicConnection::counters() const {
  std::lock_guard lock(conn_->driver->mu_);
  Counters out = conn_->counters;
  if (conn_->large.route != 0 || conn_->conn) out.packet_size = conn_->packet_payload();
  return out;
}

// ---------------- the endpoint ----------------

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::start(asio::any_io_executor ex, std::shared_ptr<Mux> mux,
                                                          QuicServerConfig server) {
  if (!mux) return fail("sin socket");
  if (!server.tls) return fail("sin configuración de servidor");
  std::shared_ptr<QuicEndpoint> ep(new QuicEndpoint());
  ep->driver_ = std::make_shared<Driver>(std::move(ex), std::move(mux), std::move(server));
  // A first receive leaves the waker with the Mux, so relay datagrams wake
  // the driver as well as the socket does.
  ep->driver_->wake();
  return ep;
}

QuicEndpoint::~QuicEndpoint() { close(); }

void QuicEndpoint::set_default_client_config(QuicClientConfig client) {
  std::lock_guard lock(driver_->mu_);
  driver_->client_ = std::move(client);
}

Result<std::shared_ptr<QuicConnection>> QuicEndpoint::connect(const UdpEndpoint& to, std::string_view server_name) {
  if (to.port() == 0 || to.address().is_unspecified()) return fail("dirección no válida: " + to.address().to_string());
  return driver_->connect(to, server_name);
}

namespace {
Status handshake_status(const Conn& c) {
  if (c.handshake_done && !c.closed) return {};
  if (c.handshake_done) return {};
  return fail(c.info.error.empty() ? "conexión cerrada" : c.info.error);
}
}  // namespace

Awaitable<Status> QuicEndpoint::handshake(std::shared_ptr<QuicConnection> conn) {
  auto slot = std::make_shared<OneShot<bool>>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(driver_->mu_);
    if (conn->conn_->handshake_done || conn->conn_->closed) co_return handshake_status(*conn->conn_);
    conn->conn_->handshake_waiters.push_back(slot);
  }
  co_await slot->receive();
  std::lock_guard lock(driver_->mu_);
  std::erase(conn->conn_->handshake_waiters, slot);
  if (!conn->conn_->handshake_done && !conn->conn_->closed) co_return fail("cancelado");
  co_return handshake_status(*conn->conn_);
}

Status QuicEndpoint::wait_handshake(const std::shared_ptr<QuicConnection>& conn, sync::Deadline deadline) {
  std::unique_lock lock(driver_->mu_);
  driver_->cv_.wait_until(lock, deadline_of(deadline), [&] { return conn->conn_->handshake_done || conn->conn_->closed; });
  if (!conn->conn_->handshake_done && !conn->conn_->closed) return fail("sin respuesta");
  return handshake_status(*conn->conn_);
}

Result<std::shared_ptr<QuicConnection>> QuicEndpoint::accept(sync::Deadline deadline) {
  std::unique_lock lock(driver_->mu_);
  driver_->cv_.wait_until(lock, deadline_of(deadline),
                          [&] { return !driver_->accept_queue_.empty() || driver_->closed_; });
  if (driver_->accept_queue_.empty()) return fail(driver_->closed_ ? "el punto QUIC está cerrado" : "sin conexión entrante");
  auto c = driver_->accept_queue_.front();
  driver_->accept_queue_.pop_front();
  driver_->taken_locked(*c);
  return driver_->make_handle(c);
}

Awaitable<std::optional<std::shared_ptr<QuicConnection>>> QuicEndpoint::async_accept() {
  auto slot = std::make_shared<OneShot<std::shared_ptr<QuicConnection>>>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(driver_->mu_);
    if (!driver_->accept_queue_.empty()) {
      auto c = driver_->accept_queue_.front();
      driver_->accept_queue_.pop_front();
      driver_->taken_locked(*c);
      co_return driver_->make_handle(c);
    }
    if (driver_->closed_) co_return std::nullopt;
    driver_->accept_waiters_.push_back(slot);
  }
  auto got = co_await slot->receive();
  std::lock_guard lock(driver_->mu_);
  std::erase(driver_->accept_waiters_, slot);
  co_return got;
}

void QuicEndpoint::close() {
  if (driver_) driver_->close_all();
}

std::shared_ptr<Mux> QuicEndpoint::mux() const { return driver_->mux_; }

std::size_t QuicEndpoint::connection_count() const {
  std::lock_guard lock(driver_->mu_);
  return driver_->conns_.size();
}

// ---------------- the peer operations ----------------

Result<std::pair<std::shared_ptr<QuicConnection>, PublicKey32>> connection_peer_key(std::shared_ptr<QuicConnection> conn) {
  auto certs = conn->peer_certificates();
  if (certs.empty()) return fail("el otro lado no presentó certificado");
  auto key = KeyHolder{}.check_certificate(certs.front());
  if (!key) return fail(key.error());
  return std::pair{std::move(conn), *key};
}

Awaitable<Result<std::pair<std::shared_ptr<QuicConnection>, PublicKey32>>> transport_connect_peer(
    std::shared_ptr<QuicEndpoint> endpoint, UdpEndpoint to) {
  auto conn = endpoint->connect(to, kPeerServerName);
  if (!conn) co_return std::unexpected(std::move(conn).error());
  Status done = co_await endpoint->handshake(*conn);
  if (!done) co_return std::unexpected(std::move(done).error().context("conectar"));
  co_return connection_peer_key(std::move(*conn));
}

void tune_peer_connection(QuicConnection& conn) { conn.raise_limits(33'554'432, 256); }

Result<std::array<std::uint8_t, 32>> pair_transcript_context(const QuicConnection& conn, std::string_view joiner_key_hex,
                                                             std::string_view host_key_hex) {
  std::string context;
  context.reserve(joiner_key_hex.size() + 1 + host_key_hex.size());
  context.append(joiner_key_hex).append("|").append(host_key_hex);
  auto bytes = conn.export_keying_material("zusync pair v1", context, 32);
  if (!bytes) return fail("exportador TLS");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace zu::net
