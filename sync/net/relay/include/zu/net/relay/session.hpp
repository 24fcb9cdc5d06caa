// One relay connection and what runs on it: the layered connect (TCP, outer
// TLS, WebSocket, inner TLS pinned to the service's key with this device's
// certificate), the writer (queued frames, one flush per batch, a keep-alive
// every 20 s), the reader (channel datagrams to the multiplexer, service
// messages to `inbound`), the forwarders of the multiplexer's datagram queues,
// and the two conversation steps rendezvous_send and rendezvous_request.
// A RelaySession is held by one task; its queues are safe from any thread.
// Dropping it stops every task of the connection wherever it waits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu/async.hpp"
#include "zu/error.hpp"
#include "zu/log.hpp"
#include "zu/net/identity.hpp"
#include "zu/net/relay/frame.hpp"
#include "zu/net/relay/queue.hpp"
#include "zu/net/relay/tls_stream.hpp"
#include "zu/net/relay/websocket.hpp"
#include "zu/sync/relay.hpp"

namespace zu::net {

inline constexpr std::size_t kRelayOutboundRoom = 1'024;
inline constexpr std::size_t kRelayInboundRoom = 64;
inline constexpr std::size_t kRelayChannelQueueRoom = 512;
inline constexpr std::chrono::milliseconds kRelayKeepAlive{20'000};

// A relay as the connect step needs it.
struct RelayPathTarget {
  std::string url;  // as configured
  std::string region;
  std::array<std::uint8_t, 32> pin{};  // SHA-256 of the service's Ed25519 key
  std::optional<WsTarget> ws;          // the parsed URL; none when it is no relay URL
};

// Where the reader hands channel datagrams: the node's multiplexer. Never waits.
class RelayDatagramPort {
 public:
  virtual ~RelayDatagramPort() = default;
  // `link` names the datagram queue whose routes own the channel.
  virtual void deliver(std::uint64_t link, std::uint64_t channel, std::vector<std::uint8_t> bytes) = 0;
};

// A queue of (channel, datagram) that the multiplexer fills without waiting;
// its forwarder carries the entries onto the connection.
class RelayDatagramSource {
 public:
  virtual ~RelayDatagramSource() = default;
  virtual std::uint64_t link() const = 0;
  // Nothing once the queue is closed and empty.
  virtual Awaitable<std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>>> next() = 0;
  virtual void close() = 0;
};

struct RelaySessionState;

class RelaySession {
 public:
  explicit RelaySession(std::shared_ptr<RelaySessionState> state);
  RelaySession(RelaySession&&) noexcept;
  RelaySession& operator=(RelaySession&&) noexcept;
  ~RelaySession();

  // Writer, reader, then one forwarder per datagram queue.
  std::size_t task_count() const;
  RelayQueue<RelayFrame>& outbound();
  RelayQueue<sync::FromRelay>& inbound();
  // Starts a forwarder for the queue (open_relay_datagram_queue's second half).
  void add_datagram_queue(std::shared_ptr<RelayDatagramSource> source);
  // From now on every service message is read and dropped, so that a full
  // `inbound` can never hold up the channel datagrams behind it.
  void discard_inbound();

 private:
  void drop();
  std::shared_ptr<RelaySessionState> state_;
};

struct RelayConnectLimits {
  WsLimits ws;
  std::chrono::milliseconds inner_tls{8'000};
};

// The layers in order; errors as the layers report them, "dirección de cita
// mala: {url}", "conectar: el relevo no termina el saludo", and "el relevo no
// tiene la llave esperada (o no es Zu Desk)" over the inner handshake's error.
Awaitable<Result<RelaySession>> connect_relay_path(RelayPathTarget target, const DeviceIdentity& identity,
                                                   std::shared_ptr<RelayDatagramPort> port, LogSink log,
                                                   RelayConnectLimits limits = {});

// The writer and reader over a finished inner TLS connection, on its own strand.
RelaySession start_relay_session(boost::asio::any_io_executor ex, std::shared_ptr<TlsOverWs> tls,
                                 std::shared_ptr<RelayDatagramPort> port, LogSink log);

// Queues one message; "cita cerrada" once the writer has ended.
Awaitable<Status> rendezvous_send(RelaySession& session, const sync::ToRelay& message);
// The next message: one already queued at once, else within the time-out.
// Errors: "conectar: la cita no contesta", "conectar: la cita se cerró".
Awaitable<Result<sync::FromRelay>> rendezvous_request(RelaySession& session, std::chrono::milliseconds timeout,
                                                      AsyncClock& clock = steady_async_clock());

}  // namespace zu::net
