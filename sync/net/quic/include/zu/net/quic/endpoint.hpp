// Peer connections over QUIC (TLS 1.3, certificates on both sides) and the
// endpoint that carries them over a Mux: connection-id routing, an accept
// queue with limits, timers, and streams with back-pressure. The endpoint's
// driver runs on the executor it is given; every public operation is safe
// from any thread, and the blocking stream calls must not be made from a
// thread that runs that executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu/async.hpp"
#include "zu/error.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/quic/mux.hpp"
#include "zu/sync/frame.hpp"

namespace zu::net {

inline constexpr std::string_view kPeerServerName = "veltrano";
inline constexpr std::string_view kPeerAlpn = "zusync/1";

struct IncomingLimits {
  std::uint64_t max_incoming = 256;
  std::uint64_t incoming_buffer = 65'536;
  std::uint32_t initial_window = 65'536;
};

// The transport parameters both sides announce (standard ones only).
struct TransportSettings {
  std::chrono::milliseconds keep_alive{2'000};
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds initial_rtt{10};
  std::uint64_t max_streams_bidi = 256;
  std::uint64_t max_streams_uni = 256;
  std::uint64_t stream_window = 8'388'608;
  std::uint64_t connection_window = 33'554'432;
  std::uint64_t send_window = 33'554'432;  // unacknowledged bytes a connection buffers
};

// Idle time-outs of 2^62 ms or more are cut below that bound.
TransportSettings quic_transport_config(std::chrono::milliseconds keep_alive, std::chrono::milliseconds idle_timeout);

struct TlsSetup;  // the TLS library's credentials, shared read-only

struct QuicClientConfig {
  std::shared_ptr<const TlsSetup> tls;
  TransportSettings transport;
};
struct QuicServerConfig {
  std::shared_ptr<const TlsSetup> tls;
  TransportSettings transport;
  IncomingLimits limits;
  std::uint64_t incoming_total_buffer = 0;  // max_incoming x incoming_buffer / 4
  // Stateless reset tokens are derived from this key and the connection id,
  // so an endpoint restarted with the same identity can still end a peer's
  // connection to its previous run. Derived from the identity's private key.
  SecretBytes reset_key;
};

// Errors: the TLS library's refusal of the key or certificate.
Result<QuicClientConfig> quic_client_config(const DeviceIdentity& identity, std::string_view alpn,
                                            std::chrono::milliseconds keep_alive, std::chrono::milliseconds idle);
Result<QuicServerConfig> quic_server_config(const DeviceIdentity& identity, std::string_view alpn,
                                            std::chrono::milliseconds keep_alive, std::chrono::milliseconds idle,
                                            IncomingLimits limits);

class QuicEndpoint;
class QuicConnection;
namespace quic_detail {
struct Conn;
struct Stream;
class Driver;
}  // namespace quic_detail

// How a connection ended.
struct CloseInfo {
  bool application = false;  // an application close (else transport, idle or local)
  std::uint64_t code = 0;
  std::string reason;
  std::string error;  // our side's account: a TLS or verification failure, "idle"
};

// One bidirectional stream as a byte stream. Writes wait while the
// connection's unacknowledged bytes fill its send window; reads hand back
// flow-control credit as they consume.
class QuicStream final : public sync::ByteStream {
 public:
  ~QuicStream() override;
  sync::Io read_exact(std::span<std::uint8_t> out, sync::Deadline deadline) override;
  sync::Io write_all(std::span<const std::uint8_t> data, sync::Deadline deadline) override;
  sync::Io finish(sync::Deadline deadline) override;
  sync::Io read_some(std::span<std::uint8_t> out, sync::Deadline deadline) override;
  // As write_all, without a copy: data stays where it is, kept alive by
  // owner, until the peer has acknowledged it or the stream is gone.
  sync::Io write_owned(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner,
                       sync::Deadline deadline);
  std::int64_t id() const noexcept;
  // Bytes received and not yet read.
  std::size_t buffered() const;

 private:
  friend class QuicConnection;
  QuicStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<quic_detail::Stream> stream);
  std::size_t take_buffered_locked(std::span<std::uint8_t> out);
  sync::Io read_stop_locked(bool ready) const;
  sync::Io wait_for_window_locked(std::unique_lock<std::mutex>& lock, sync::Deadline deadline);
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<quic_detail::Stream> stream_;
};

// A handle on one connection; the last handle closing closes it (code 0).
class QuicConnection final : public sync::PeerConnection, public std::enable_shared_from_this<QuicConnection> {
 public:
  ~QuicConnection() override;
  Result<std::unique_ptr<sync::ByteStream>> open_bidi_stream(sync::Deadline deadline) override;
  Result<std::unique_ptr<QuicStream>> open_stream(sync::Deadline deadline);
  // The next stream the peer opened.
  Result<std::unique_ptr<QuicStream>> accept_stream(sync::Deadline deadline);

  // The peer's certificates as sent (end entity first); empty before the
  // handshake or when it sent none.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;
  // RFC 5705 / RFC 8446 7.5 keying material.
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label, std::string_view context,
                                                           std::size_t length) const;
  void close(std::uint64_t code, std::string_view reason);
  bool closed() const;
  std::optional<CloseInfo> close_info() const;
  // Waits until the connection has ended.
  std::optional<CloseInfo> wait_closed(sync::Deadline deadline) const;

  // Raises the connection's receive window and the peer's bidirectional
  // stream limit to these totals (never lowers them).
  void raise_limits(std::uint64_t connection_window, std::uint64_t max_streams_bidi);
  // How many more bidirectional streams this side may open now.
  std::uint64_t streams_bidi_left() const;
  // Bytes this side may still send before the peer's connection window stops it.
  std::uint64_t send_credit_left() const;
  UdpEndpoint remote() const;
  bool is_server() const;

  struct Counters {
    // lost: packets in sends the socket refused with an error (QUIC sends
    // their data again); waited: sends that found the socket's buffer full
    // and were made again once it had room (nothing lost)
    std::uint64_t packets_sent = 0, packets_received = 0, send_calls = 0, lost = 0, waited = 0;
    // the UDP payload this connection's packets fill now
    std::uint64_t packet_size = 0;
  };
  Counters counters() const;

 private:
  friend class QuicEndpoint;
  friend class QuicStream;
  friend class quic_detail::Driver;
  explicit QuicConnection(std::shared_ptr<quic_detail::Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<quic_detail::Conn> conn_;
};

class QuicEndpoint {
 public:
  // Endpoint settings are the QUIC library's defaults, but the greased fixed
  // bit is never announced, so every QUIC packet has bit 0x40 set.
  static Result<std::shared_ptr<QuicEndpoint>> start(boost::asio::any_io_executor ex, std::shared_ptr<Mux> mux,
                                                     QuicServerConfig server);
  ~QuicEndpoint();
  void set_default_client_config(QuicClientConfig client);

  // Starts a connection; errors: no default client configuration, endpoint
  // closed, an address the QUIC library refuses.
  Result<std::shared_ptr<QuicConnection>> connect(const UdpEndpoint& to, std::string_view server_name);
  // Waits for the handshake of a connection from connect(); the failure's text.
  Awaitable<Status> handshake(std::shared_ptr<QuicConnection> conn);
  Status wait_handshake(const std::shared_ptr<QuicConnection>& conn, sync::Deadline deadline);

  // The next incoming connection whose handshake completed.
  Result<std::shared_ptr<QuicConnection>> accept(sync::Deadline deadline);
  Awaitable<std::optional<std::shared_ptr<QuicConnection>>> async_accept();

  // Closes every connection and stops the driver.
  void close();
  std::shared_ptr<Mux> mux() const;
  std::size_t connection_count() const;

 private:
  QuicEndpoint() = default;
  std::shared_ptr<quic_detail::Driver> driver_;
};

inline Result<std::shared_ptr<QuicEndpoint>> start_quic_endpoint(boost::asio::any_io_executor ex, std::shared_ptr<Mux> mux,
                                                                 QuicServerConfig server) {
  return QuicEndpoint::start(std::move(ex), std::move(mux), std::move(server));
}

// The peer's key from a dialled or accepted connection. Errors: "el otro lado
// no presentó certificado", "sin certificado", the certificate's key errors;
// on an error the handle given is released.
Result<std::pair<std::shared_ptr<QuicConnection>, PublicKey32>> connection_peer_key(
    std::shared_ptr<QuicConnection> conn);
// Dials with the default client configuration and server name "veltrano";
// a failed handshake has the context "conectar". No time-out of its own.
Awaitable<Result<std::pair<std::shared_ptr<QuicConnection>, PublicKey32>>> transport_connect_peer(
    std::shared_ptr<QuicEndpoint> endpoint, UdpEndpoint to);
// A member's accepted connection: 32 MiB of receive window, 256 streams.
void tune_peer_connection(QuicConnection& conn);

// The pairing transcript context: 32 bytes exported under "zusync pair v1"
// with the joiner's key hex, "|", the host's key hex. Error: "exportador TLS".
Result<std::array<std::uint8_t, 32>> pair_transcript_context(const QuicConnection& conn, std::string_view joiner_key_hex,
                                                             std::string_view host_key_hex);

}  // namespace zu::net
