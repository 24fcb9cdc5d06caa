// The WebSocket under a relay connection, at the level of whole messages:
// the client side (TCP, an optional outer TLS layer that checks nothing, the
// opening handshake) and the server side the local test relay accepts with.
// Boost.Beast lives behind this interface only. One read and one write may be
// outstanding at once, from the link's executor; cancel() may come from it too.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zu/async.hpp"
#include "zu/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zu::net {

class WsLink {
 public:
  virtual ~WsLink() = default;
  // The next non-empty binary message; text, ping and pong messages are
  // skipped. Nothing when the peer closed the WebSocket or the stream ended.
  virtual Awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_binary() = 0;
  // One binary message with all the bytes.
  virtual Awaitable<Status> write_binary(std::vector<std::uint8_t> bytes) = 0;
  // Starts the closing handshake; the outcome is not reported.
  virtual Awaitable<void> close() = 0;
  // Closes the socket at once: pending reads and writes end with an error.
  virtual void cancel() = 0;
};

struct WsTarget {
  std::string host;  // to resolve and, with TLS, to name (no brackets)
  std::uint16_t port = 0;
  bool tls = false;
  std::string path;  // request target
  std::string host_header;  // "{host}:{port}" as the URL writes the host
};

struct WsLimits {
  std::chrono::milliseconds tcp{6'000};
  std::chrono::milliseconds tls{8'000};
  std::chrono::milliseconds websocket{8'000};
};

// Errors: "conectar: {host}:{port} no contesta", the I/O error of the TCP
// connect, "nombre de servidor malo", "TLS de la web" over the TLS error,
// "conectar: la cita no contesta", "conectar: WebSocket de la cita" over the
// WebSocket error.
Awaitable<Result<std::unique_ptr<WsLink>>> ws_connect(WsTarget target, WsLimits limits = {});

// The server's side of one accepted TCP connection, with TLS when `tls` is given.
Awaitable<Result<std::unique_ptr<WsLink>>> ws_accept(boost::asio::ip::tcp::socket socket,
                                                     std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace zu::net
