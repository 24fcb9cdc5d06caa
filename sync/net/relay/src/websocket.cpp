// The one translation unit with Boost.Beast in it: it costs about 40 s to compile.
#include "zu/net/relay/websocket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <variant>
#include <vector>

#include "zu/name_lookup.hpp"

namespace zu::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as the first element of a tuple instead of as exceptions, so each call has to
// look at its code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Only codes of the system category keep their number. TLS and WebSocket codes are numbered in
// their own categories and would be mistaken for system errors, so they are stored as 0.
Error io_error(const boost::system::error_code& ec) {
  return Error(ec.message()).set_os_error(ec.category() == boost::system::system_category() ? ec.value() : 0);
}

template <class Stream>
class BeastLink final : public WsLink {
 public:
  // Expects a stream whose WebSocket handshake is already done; ws_handshake and ws_accept see to
  // that for the client and server sides.
  explicit BeastLink(websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  // Gives one of three results: the bytes of a message, an empty optional when the peer has ended
  // the connection, or an error. A close frame and a bare end of the stream count alike as an end.
  Awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_binary() override {
    for (;;) {
      // A fresh buffer for each message, so the bytes of a skipped one do not run into the next.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream)
        co_return std::optional<std::vector<std::uint8_t>>();
      if (ec) co_return fail(io_error(ec));
      // Text messages and empty ones are passed over, so a caller that gets a vector can rely on
      // it holding at least one byte.
      if (!ws_.got_binary() || n == 0) continue;
      const auto data = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      co_return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(p, p + data.size()));
    }
  }

  // The bytes are taken by value and so live in the coroutine frame until the write has finished.
  Awaitable<Status> write_binary(std::vector<std::uint8_t> bytes) override {
    // Beast sends text unless told otherwise, and read_binary at the other end would skip a text
    // message.
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kTuple);
    (void)n;
    if (ec) co_return fail(io_error(ec));
    co_return Status{};
  }

  Awaitable<void> close() override {
    // Sends a close frame and waits for the peer's. The result does not matter, since the
    // connection is being given up either way.
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
    (void)ec;
  }

  // Closes the socket at once, with no close frame. A read or write in progress then completes
  // with an error, which frees the coroutine that waits on it. The codes are ignored because the
  // socket may already be closed.
  void cancel() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  websocket::stream<Stream> ws_;
};

// The outer layer checks no certificate: the inner TLS decides who the service is.
std::shared_ptr<asio::ssl::context> make_web_tls_client_config() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_none);
  // ALPN names carry a length byte in front: 8, then the eight letters of http/1.1. The upgrade
  // request is written in HTTP/1.1, so a server must not choose HTTP/2 here.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn);
  return ctx;
}
// One for the process; each connection's SSL holds its own reference.
std::shared_ptr<asio::ssl::context> web_tls_client_config() {
  static const auto ctx = make_web_tls_client_config();
  return ctx;
}

template <class Stream>
Awaitable<Result<std::unique_ptr<WsLink>>> ws_handshake(websocket::stream<Stream> ws, const WsTarget& target,
                                                        std::chrono::milliseconds limit) {
  // The TCP stream's own timer is turned off because the WebSocket layer brings its timeouts;
  // Beast asks for one of the two, not both.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever finishes first decides, and the other is cancelled: index 0 is the handshake, index
  // 1 the limit. On failure the stream is destroyed with this frame, which closes the connection.
  auto outcome = co_await (ws.async_handshake(target.host_header, target.path, kTuple) || timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return fail("conectar: la cita no contesta");
  if (auto [ec] = std::get<0>(outcome); ec) co_return fail(io_error(ec).context("conectar: WebSocket de la cita"));
  co_return std::unique_ptr<WsLink>(std::make_unique<BeastLink<Stream>>(std::move(ws)));
}

}  // namespace

// Goes through name lookup and TCP, then TLS if the target asks for it, then the WebSocket
// upgrade. Each stage has its own limit, so the longest wait is the sum of those that run. The
// target is taken by value because the waits refer to it.
Awaitable<Result<std::unique_ptr<WsLink>>> ws_connect(WsTarget target, WsLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  {
    // Resolution and connection share the TCP limit.
    auto connect = [&]() -> Awaitable<Result<void>> {
      // The system resolver on a thread of its own: the timer ends this wait
      // even while the resolver stalls.
      auto answers = co_await lookup_name(target.host, std::to_string(target.port));
      if (!answers) co_return Result<void>(std::unexpected(std::move(answers).error()));
      std::vector<tcp::endpoint> eps;
      for (const auto& a : *answers) eps.emplace_back(a.address, a.port);
      // Tries the addresses in the order of the lookup until one accepts. The list lives in this
      // coroutine's frame, which lasts as long as the attempt.
      auto [cec, ep] = co_await asio::async_connect(stream.socket(), eps, kTuple);
      (void)ep;
      if (cec) co_return Result<void>(fail(io_error(cec)));
      co_return Result<void>{};
    };
    asio::steady_timer timer(ex, limits.tcp);
    auto outcome = co_await (connect() || timer.async_wait(kTuple));
    if (outcome.index() == 1)
      co_return fail("conectar: " + target.host + ":" + std::to_string(target.port) + " no contesta");
    if (auto done = std::get<0>(std::move(outcome)); !done) co_return fail(std::move(done).error());
  }
  boost::system::error_code ignored;
  // Sends small messages at once instead of holding them to be joined with later ones. A failure
  // costs only speed, so the code is ignored.
  stream.socket().set_option(tcp::no_delay(true), ignored);
  if (!target.tls) co_return co_await ws_handshake(websocket::stream<beast::tcp_stream>(std::move(stream)), target,
                                                   limits.websocket);

  auto ctx = web_tls_client_config();
  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(target.host, addr_ec);
  // The host must parse as an address or look like a name. "::1" has colons but parses, so it
  // passes; "a:b" fails both tests and is refused.
  const bool dns_name = !target.host.empty() && target.host.find_first_of(" /\\@:[]") == std::string::npos;
  if (addr_ec && !dns_name) co_return fail("nombre de servidor malo");
  websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(std::move(stream), *ctx);
  // SNI carries names only, never an address literal.
  if (addr_ec) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str());
  {
    // Bounded like the other steps, so a stalled server cannot hold the task.
    asio::steady_timer timer(ex, limits.tls);
    // The TLS layer needs its own handshake before the WebSocket one, which sends its HTTP request
    // through it.
    auto outcome = co_await (ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple) ||
                             timer.async_wait(kTuple));
    if (outcome.index() == 1) co_return fail(Error("conectar: la web no termina el saludo").context("TLS de la web"));
    if (auto [ec] = std::get<0>(outcome); ec) co_return fail(io_error(ec).context("TLS de la web"));
  }
  co_return co_await ws_handshake(std::move(ws), target, limits.websocket);
}

// The server side: a null context means a plain WebSocket, otherwise TLS comes first. The socket
// is owned from here on, so an early return closes it.
Awaitable<Result<std::unique_ptr<WsLink>>> ws_accept(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  beast::tcp_stream stream(std::move(socket));
  if (!tls) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // Beast's server settings also ping a quiet peer and drop it when it stays silent.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [ec] = co_await ws.async_accept(kTuple);
    if (ec) co_return fail(io_error(ec));
    co_return std::unique_ptr<WsLink>(std::make_unique<BeastLink<beast::tcp_stream>>(std::move(ws)));
  }
  websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(std::move(stream), *tls);
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) co_return fail(io_error(hec).context("TLS"));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [ec] = co_await ws.async_accept(kTuple);
  if (ec) co_return fail(io_error(ec));
  co_return std::unique_ptr<WsLink>(
      std::make_unique<BeastLink<asio::ssl::stream<beast::tcp_stream>>>(std::move(ws)));
}

}  // namespace zu::net
